// uKX_MsgLib_Client.cpp

#include "uKX_MsgLib_Client.h"

#include "uKX_MsgLib_File.h"
#include "uKX_MsgLib_Text.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace kx_msglib {

namespace {

// The clients whose listeners an exit handler stops, and the static listeners
// already covered by one. Never destroyed: exit handlers read it to the end.
struct TExitStops
{
    std::mutex Lock; // guards all below
    std::vector<TListenerRegistry *> Registries;
    std::vector<const void *> Covered;
    size_t Handlers = 0;
};

TExitStops &ExitStops()
{
    static TExitStops *const stops = new TExitStops;
    return *stops;
}

void StopListenersAtExit()
{
    std::vector<TListenerRegistry *> registries;
    {
        std::lock_guard<std::mutex> lock(ExitStops().Lock);
        registries = ExitStops().Registries;
    }
    for (TListenerRegistry *registry : registries)
        registry->StopCalls();
}

} // namespace

void KX_CALL TClientBase::RegisterListener(IInterface *aListener)
{
    BeforeCall(TClientCall::RegisterListener);
    FRegistry.Register(aListener);
    if (!IsStaticObject(aListener))
        return;
    TExitStops &stops = ExitStops();
    std::lock_guard<std::mutex> lock(stops.Lock);
    if (std::find(stops.Registries.begin(), stops.Registries.end(), &FRegistry) == stops.Registries.end())
        stops.Registries.push_back(&FRegistry);
    if (stops.Handlers >= KMaxExitHandlers
        || std::find(stops.Covered.begin(), stops.Covered.end(), aListener) != stops.Covered.end())
        return;
    // Registered now, it runs before the destructor of this listener, whose
    // construction has completed.
    if (std::atexit(&StopListenersAtExit) == 0) {
        ++stops.Handlers;
        stops.Covered.push_back(aListener);
    }
}

void KX_CALL TClientBase::UnRegisterListener(IInterface *aListener)
{
    BeforeCall(TClientCall::UnRegisterListener);
    FRegistry.UnRegister(aListener);
}

TKX_MsgClientType KX_CALL TClientBase::GetMsgType(const TKX_String &aMsgText, TKX_MsgHeader &aHeader)
{
    BeforeCall(TClientCall::GetMsgType);
    const TKX_MsgClientType kind = ParseMessage(aMsgText, aHeader);
    // The library hands out no password, in no record (TKX_Msg does the same).
    aHeader.Body = WithoutPassword(aHeader.Body);
    return kind;
}

void KX_CALL TClientBase::GetLoginData(IKX_MsgLogin *aMsg, TKX_MsgLoginData &aResult)
{
    BeforeCall(TClientCall::GetLoginData);
    if (!aMsg)
        throw std::invalid_argument("GetLoginData: the message is null");
    aMsg->Data(aResult);
}

void TClientBase::Shutdown() noexcept
{
    FRegistry.StopCalls();
    Stop();
}

} // namespace kx_msglib
