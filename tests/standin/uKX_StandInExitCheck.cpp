// Ends the process in the middle of things; the stand-in must let it exit with
// 0, without hanging and without calling a listener once exit has begun.
//
//   KX_StandInExitCheck queued      replies due later and a listener still registered
//   KX_StandInExitCheck delivering  main returns while a DoOnMsg runs on the delivery thread
//   KX_StandInExitCheck on-delivery a listener calls exit() on the delivery thread

#include "KX_StandIn.h"
#include "uKX_MsgClientImpl.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <unistd.h>

namespace {

constexpr auto KWait = std::chrono::seconds(30);

// Deliberately never destroyed: the delivery thread may still look at it while
// the process ends.
struct TShared
{
    std::mutex Lock;
    std::condition_variable Changed;
    bool Entered = false;
    bool Release = false;
    std::atomic<bool> MainReturned{false};
};
TShared &Shared()
{
    static TShared *const shared = new TShared;
    return *shared;
}

void FailIfExiting(const char *aWhat)
{
    if (Shared().MainReturned) {
        fprintf(stderr, "listener %s called after main returned\n", aWhat);
        _exit(3);
    }
}

// Not owned, as a window's listener; no reference call may come once main has returned.
class TExitRefs
{
public:
    static constexpr bool DeletesAtZero() noexcept { return false; }
    int32_t AddRef() noexcept
    {
        FailIfExiting("AddRef");
        return -1;
    }
    int32_t Release() noexcept
    {
        FailIfExiting("Release");
        return -1;
    }
};

class TExitListener final : public TKX_Implements<TExitRefs, IKX_MsgListener>
{
public:
    explicit TExitListener(std::string aMode)
        : FMode(std::move(aMode))
    { }

    TKX_Result KX_CALL QueryInterface(const TKX_GUID &aIID, void **aObj) override
    {
        FailIfExiting("QueryInterface");
        return TKX_Implements::QueryInterface(aIID, aObj);
    }
    void KX_CALL DoOnMsg(const TKX_String &) override
    {
        if (FMode == "on-delivery")
            std::exit(0);
        if (FMode == "delivering") {
            std::unique_lock<std::mutex> lock(Shared().Lock);
            if (!Shared().Entered) {
                Shared().Entered = true;
                Shared().Changed.notify_all();
                Shared().Changed.wait_for(lock, KWait, [] { return Shared().Release; });
            }
            return;
        }
        FailIfExiting("DoOnMsg");
    }

private:
    const std::string FMode;
};

int Fail(const char *aWhy)
{
    fprintf(stderr, "%s\n", aWhy);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "queued" && mode != "delivering" && mode != "on-delivery")
        return Fail("usage: KX_StandInExitCheck queued|delivering|on-delivery");

    auto *listener = new TExitListener(mode); // outlives main on purpose
    {
        const TKX_Ptr<IKX_MsgClient> client = KX_GetMsgClient();
        client->RegisterListener(listener);

        if (mode == "queued") {
            if (KX_StandInSetOption("KX_MSGCLIENT_DELAY_MS", "600000", nullptr, 0) != 0)
                return Fail("cannot set the delay");
            client->DoRequestLogin(TKX_String(u"exit"));
            client->DoRequestUpdate(TKX_String(u"/proc/self/exe"), TKX_String(u"exit"));
            client->DoRequestServiceList(TKX_String(u"exit"));
            if (KX_StandInWaitIdle(0) != 0)
                return Fail("the replies should still be queued");
        } else if (mode == "delivering") {
            for (int i = 0; i < 5; ++i)
                client->DoRequestClientList(TKX_String(u"exit"));
            std::unique_lock<std::mutex> lock(Shared().Lock);
            if (!Shared().Changed.wait_for(lock, KWait, [] { return Shared().Entered; }))
                return Fail("no delivery began");
            Shared().Release = true;
            Shared().Changed.notify_all();
        } else {
            client->DoRequestLogin(TKX_String(u"exit"));
            // exit() on the delivery thread ends the process; main only waits for that.
            std::unique_lock<std::mutex> lock(Shared().Lock);
            Shared().Changed.wait_for(lock, KWait, [] { return Shared().Release; });
            return Fail("the listener did not end the process");
        }
    }
    Shared().MainReturned = mode == "queued";
    return 0;
}
