// A listener in static storage, made after the library's first use and never
// unregistered: C++ destroys it before anything made earlier, the library's
// exit guard among them. No call may reach it once its destructor has begun.
//
//   kx_static_listener     exits 0; 1 with a line on stderr when the listener
//                          was called after its destructor began
//
// main returns with one reply still due (KX_MSGCLIENT_DELAY_MS); the
// listener's destructor frees what DoOnMsg uses and waits for that reply.
// Before delivery stopped at exit in time, it reached the half-destroyed
// listener (and AddressSanitizer saw the freed memory used).

#include "uKX_MsgClientImpl.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include <unistd.h>

namespace {

// Outside the listener: read after its destructor has begun.
std::atomic<bool> GDestroying{false};
std::atomic<int> GReplies{0};
std::mutex GLock;
std::condition_variable GArrived;

class TStaticListener final : public TKX_Implements<TKX_NotOwned, IKX_MsgListener>
{
public:
    TStaticListener()
        : FLines(std::make_unique<std::string>())
    { }
    ~TStaticListener() override
    {
        GDestroying = true;
        FLines.reset();
        // The reply still due comes within the library's delay; it must not reach us.
        std::unique_lock<std::mutex> lock(GLock);
        GArrived.wait_for(lock, std::chrono::seconds(3), [&] { return GReplies.load() > 1; });
    }

    void KX_CALL DoOnMsg(const TKX_String &aMsgText) override
    {
        if (GDestroying) {
            std::fputs("kx_static_listener: FAIL: DoOnMsg reached a listener whose destructor had begun\n", stderr);
            _exit(1);
        }
        FLines->append(aMsgText.ToUtf8());
        std::lock_guard<std::mutex> lock(GLock);
        ++GReplies;
        GArrived.notify_all();
    }

private:
    std::unique_ptr<std::string> FLines;
};

} // namespace

int main()
{
    // The first use of the library: whatever it makes now is destroyed after
    // the listener below.
    IKX_MsgClient *const client = KX_MsgClientIntf();
    static TStaticListener listener;
    client->RegisterListener(listener.AsIInterface());
    client->DoRequestLogin(TKX_String(u"{before-exit}"));
    {
        std::unique_lock<std::mutex> lock(GLock);
        if (!GArrived.wait_for(lock, std::chrono::seconds(10), [] { return GReplies.load() > 0; })) {
            std::fputs("kx_static_listener: no reply within 10 s\n", stderr);
            return 2;
        }
    }
    client->DoRequestLogin(TKX_String(u"{due-at-exit}"));
    return 0; // the listener stays registered
}
