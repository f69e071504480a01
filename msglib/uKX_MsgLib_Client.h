// uKX_MsgLib_Client.h - what every client of ours shares: one client per
// process, its listeners, the two operations that only read a message, and the
// exit guard that stops every call into listeners before the process's
// objects go.
//
// Rule: no listener is called once the destruction of a listener with static
// storage may have begun. C++ and std::atexit run in one order, the reverse of
// registration: the destructor of a static object is registered when its
// construction completes, so a handler registered later runs earlier. The
// first time a listener in static storage (of the program or any library)
// registers, an exit handler that stops every call into listeners is
// registered with it: it runs before that listener's destructor, and before
// the destructor of every static object made before it. One handler per such
// object at most, and at most KMaxExitHandlers in all, so that a flood of
// registrations does not grow the process's exit list. A listener on the heap
// or the stack must unregister before it goes, as always; a static listener
// must register after its constructor has completed (not from inside it).
// ProcessClient<T>() also makes the exit guard before the client, which stops
// the client's own work at the end; the client is never destroyed (the
// library holds one reference of its own, so callers' AddRef and Release
// never end it).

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

    // Exit handlers registered for listeners in static storage, at most.
    static constexpr size_t KMaxExitHandlers = 256;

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
