// uKX_MsgLib_Client.cpp

#include "uKX_MsgLib_Client.h"

#include "uKX_MsgLib_Text.h"

#include <stdexcept>

namespace kx_msglib {

void KX_CALL TClientBase::RegisterListener(IInterface *aListener)
{
    BeforeCall(TClientCall::RegisterListener);
    FRegistry.Register(aListener);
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
