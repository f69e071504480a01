// uKX_MsgLib_Registry.h - the registered listeners and the calls into them.

#pragma once

#include "uKX_MsgClientIntf.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kx_msglib {

struct TRegistration;

class TListenerRegistry
{
public:
    // Throws std::invalid_argument for null or for an object without IKX_MsgListener.
    void Register(IInterface *aRef);
    // Returns once no other thread is inside a DoOnMsg of that listener, with
    // the listener's references released: also when called from inside its
    // own DoOnMsg, no call of the listener comes after this returns.
    void UnRegister(IInterface *aRef);
    // Hands one message to every listener registered now, in registration order.
    // aBuildText runs once, just before the first listener is called.
    void Deliver(const std::function<TKX_String()> &aBuildText);
    // From now on no listener is called or released: the process is ending and
    // the listeners' objects may soon be gone. Returns once the calls running on
    // other threads have returned, or after KStopWait (a listener that waits for
    // the exiting thread must not hang the exit).
    void StopCalls();
    static constexpr auto KStopWait = std::chrono::seconds(2);

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::vector<std::shared_ptr<TRegistration>> FItems;
    bool FStopped = false;
    int FInFlight = 0; // DoOnMsg calls running, of all listeners, on all threads
};

} // namespace kx_msglib
