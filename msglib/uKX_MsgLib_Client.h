// uKX_MsgLib_Client.h - what every client of ours shares: one client per
// process, its listeners, the two operations that only read a message, and the
// exit guard that stops every call into listeners before the process's
// objects go.
//
// Rule: ProcessClient<T>() makes the exit guard before the client, so the
// guard exists before any listener can register; the client is never
// destroyed (the library holds one reference of its own, so callers' AddRef
// and Release never end it).

#pragma once

#include "uKX_MsgClientImpl.h"
#include "uKX_MsgLib_Registry.h"

namespace kx_msglib {

// The client's operations, in slot order.
enum class TClientCall : unsigned {
    RegisterListener,
    UnRegisterListener,
    DoRequestLogin,
    DoRequestUpdate,
    DoRequestClientList,
    DoRequestServiceList,
    GetMsgType,
    GetLoginData
};

class TClientBase : public TKX_Implements<TKX_ProcessWide, IKX_MsgClient>
{
public:
    void KX_CALL RegisterListener(IInterface *aListener) override;
    void KX_CALL UnRegisterListener(IInterface *aListener) override;
    TKX_MsgClientType KX_CALL GetMsgType(const TKX_String &aMsgText, TKX_MsgHeader &aHeader) override;
    void KX_CALL GetLoginData(IKX_MsgLogin *aMsg, TKX_MsgLoginData &aResult) override;

    // At process exit: no listener is called or released from now on, then
    // the client stops its own work (Stop).
    void Shutdown() noexcept;

protected:
    ~TClientBase() override = default;
    // Called first by every operation: a client may refuse it by throwing.
    virtual void BeforeCall(TClientCall) const { }
    virtual void Stop() noexcept { }

    TListenerRegistry FRegistry; // guarded by its own lock
};

// Stops one client at process exit (or when the library is unloaded).
class TExitGuard
{
public:
    TExitGuard() noexcept = default;
    TExitGuard(const TExitGuard &) = delete;
    TExitGuard &operator=(const TExitGuard &) = delete;
    ~TExitGuard()
    {
        if (FClient)
            FClient->Shutdown();
    }
    void Watch(TClientBase *aClient) noexcept { FClient = aClient; }

private:
    TClientBase *FClient = nullptr;
};

template <class T> T &ProcessClient()
{
    static TExitGuard guard;
    static T *const client = [] {
        T *made = new T();
        guard.Watch(made);
        return made;
    }();
    return *client;
}

} // namespace kx_msglib
