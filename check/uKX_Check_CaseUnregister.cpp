// uKX_Check_CaseUnregister.cpp - leaving: no late call, and leaving from inside DoOnMsg

#include "uKX_Check_Cases.h"

#include "uKX_Check_Kit.h"

#include <thread>

namespace kx_check {

namespace {

std::string UnregisterNoLateCall(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    // The listener that leaves sits between two that stay. Both hold the delivery
    // of the second reply, and whichever is called first holds it while the
    // listener leaves: in whatever order a library calls a copy of its list, the
    // leaving listener is then still ahead.
    TProbe &first = aEnv.Keep(new TProbe);
    TProbe &leaving = aEnv.Keep(new TProbe);
    TProbe &last = aEnv.Keep(new TProbe);
    Register(client, &first, "a listener that stays, registered first");
    Register(client, &leaving, "the listener that leaves");
    Register(client, &last, "a listener that stays, registered last");
    const TWait wait = aEnv.Wait();
    first.HoldAt(1, wait.Until());
    last.HoldAt(1, wait.Until());
    const int burst = 40;
    TWorker sender([&] {
        for (int i = 0; i < burst; ++i)
            Login(aEnv, client);
    });
    TProbe *holder = nullptr;
    while (!holder && TClock::now() < wait.Until()) {
        for (TProbe *probe : {&first, &last}) {
            if (!holder && probe->WaitHeld(wait.Grace(0.02)))
                holder = probe;
        }
    }
    if (holder && holder->HeldThread() != sender.Id())
        sender.WaitDone(wait.Until());

    TWorker leave([&] {
        UnRegister(client, &leaving, "the listener that leaves");
        leaving.Close();
    });
    // A library may wait for the held delivery to end before it returns.
    leave.WaitDone(wait.Grace(1.0));
    first.Open();
    last.Open();
    if (!leave.WaitDone(wait.Until()))
        Fail("UnRegisterListener did not return " + wait.Text());
    leave.Check();
    sender.WaitDone(wait.Until());
    sender.Check();
    // Whatever was on its way has been delivered once a later request's reply arrives.
    first.WaitSeq(Login(aEnv, client), wait.Until());
    const std::vector<TReceived> late = leaving.LateCalls();
    if (!late.empty()) {
        Fail(LateCallsReason("the listener", late) + " (a delivery was held at the listener registered "
             + (holder == &first ? "before" : "after") + " it when it left)");
    }
    return {};
}

std::string UnregisterFromInside(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    // References that count: a library that releases it after this call
    // returned breaks a promise, even on this recommended path.
    TRefProbe &probe = aEnv.Keep(new TRefProbe);
    enum { Called = 1, Returned = 2, Threw = 3 };
    TSignal &state = aEnv.Keep(new TSignal);
    std::string &thrown = aEnv.Keep(new std::string);
    std::atomic<bool> &once = aEnv.Keep(new std::atomic<bool>(false));
    std::thread::id &thread = aEnv.Keep(new std::thread::id);
    // The hook may outlive this function: it holds pointers to kept objects only.
    probe.SetHook(
        [client, probe = &probe, state = &state, thrown = &thrown, once = &once, thread = &thread](const TKX_String &) {
            if (once->exchange(true))
                return;
            *thread = std::this_thread::get_id();
            state->Set(Called);
            const TStep step("UnRegisterListener(the listener) from inside its DoOnMsg");
            try {
                client->UnRegisterListener(probe);
                probe->Close();
                state->Set(Returned);
            } catch (...) {
                *thrown = DescribeCurrentException();
                state->Set(Threw);
            }
        });
    Register(client, &probe);
    const TWait wait = aEnv.Wait();
    TWorker sender([&] { Login(aEnv, client); });
    if (state.WaitAtLeast(Called, wait.Until()) == 0)
        Fail("no reply arrived " + wait.Text() + ", so DoOnMsg never ran");
    const int reached = state.WaitAtLeast(Returned, wait.Until());
    if (reached == Called)
        Fail("UnRegisterListener, called from inside DoOnMsg, did not return " + wait.Text() + " (a deadlock)");
    if (reached == Threw)
        Fail("refused: UnRegisterListener, called from inside DoOnMsg, threw " + thrown);
    sender.WaitDone(wait.Until());
    sender.Check();
    // The library goes on delivering once the listener has left.
    TProbe &after = aEnv.Keep(new TProbe);
    Register(client, &after, "a second listener");
    const long seq = Login(aEnv, client);
    if (!after.WaitSeq(seq, wait.Until())) {
        Fail("after UnRegisterListener from inside DoOnMsg had returned, no reply to " + LoginCall(TCaseEnv::Id(seq))
             + " reached a listener " + wait.Text());
    }
    std::this_thread::sleep_until(wait.Grace(0.1));
    const std::vector<std::string> late = probe.LateCalls();
    if (!late.empty()) {
        Fail(std::to_string(late.size())
                 + " call(s) of the listener came after its UnRegisterListener, called from "
                   "inside its own DoOnMsg, had returned, the first: "
                 + late.front() + " (release it before UnRegisterListener returns, or never)",
             promise::NoLateCall);
    }
    return std::string("supported: UnRegisterListener returned inside DoOnMsg, ")
        + (thread == sender.Id() ? "inside the request call" : "on a thread of the library's");
}

// No call of any method after UnRegisterListener has returned, Release
// included, watched until a later reply has come round and a while after
// (unregister.from-inside watches a listener that leaves from inside DoOnMsg).
std::string UnregisterNoLateRelease(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    const TWait wait = aEnv.Wait();
    TRefProbe &outside = aEnv.Keep(new TRefProbe);
    Register(client, &outside, "a listener that leaves from the main thread");
    Login(aEnv, client);
    if (!outside.WaitCount(1, wait.Until()))
        Fail("no reply reached the listener " + wait.Text());
    UnRegister(client, &outside, "a listener that leaves from the main thread");
    outside.Close();

    // A later reply has come round, and then a while for a library's timers.
    TProbe &after = aEnv.Keep(new TProbe);
    Register(client, &after, "a listener that stays");
    const long seq = Login(aEnv, client);
    after.WaitSeq(seq, wait.Until());
    std::this_thread::sleep_until(wait.Grace(0.1));

    const std::vector<std::string> late = outside.LateCalls();
    if (!late.empty()) {
        Fail("of a listener that left from the main thread, " + std::to_string(late.size())
             + " call(s) came after its UnRegisterListener had returned, the first: " + late.front()
             + " (a listener may be freed once it has left)");
    }
    return {};
}

// While a delivery to a listener runs on one thread, the listener leaves on
// another: a library that waits returns only once the delivery is done.
std::string UnregisterWaits(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    const TWait wait = aEnv.Wait();
    probe.HoldAt(0, wait.Until());
    TWorker sender([&] { Login(aEnv, client); });
    if (!probe.WaitHeld(wait.Until()))
        Fail("no reply arrived " + wait.Text());
    const std::string holder = probe.HeldThread() == sender.Id() ? "the requesting thread, inside its request call"
                                                                 : "a thread of the library's";
    // The time to return is counted from the call, not from the thread's start.
    TSignal &calling = aEnv.Keep(new TSignal);
    TWorker leave([&] {
        calling.Set(1);
        UnRegister(client, &probe);
    });
    calling.WaitAtLeast(1, wait.Until());
    const TWait held(wait.Grace(0.1), aEnv.Limit);
    const bool returnedWhileHeld = leave.WaitDone(held.Until());
    probe.Open();
    if (!leave.WaitDone(wait.Until()))
        Fail("UnRegisterListener did not return " + wait.Text() + ", also after the delivery had ended");
    leave.Check();
    if (returnedWhileHeld) {
        Fail("UnRegisterListener returned while a delivery to that listener was still running on " + holder
             + ": a caller cannot tell when its listener is no longer in use");
    }
    return "UnRegisterListener waited for the delivery still running on " + holder;
}

} // namespace

const std::vector<TCaseInfo> &UnregisterCases()
{
    using K = TKind;
    namespace P = promise;
    static const std::vector<TCaseInfo> rows = {
        {"unregister.no-late-call", "no call of a listener begins after UnRegisterListener returned", K::Promise,
         &P::NoLateCall, UnregisterNoLateCall},
        {"unregister.no-late-release", "no Release, AddRef or any call of a listener after UnRegisterListener returned",
         K::Promise, &P::NoLateCall, UnregisterNoLateRelease},
        {"unregister.from-inside", "UnRegisterListener from inside DoOnMsg, and no call after it returned",
         K::Recommended, &P::UnregisterInside, UnregisterFromInside, &P::NoLateCall},
        {"unregister.waits", "UnRegisterListener waits for a delivery running on another thread", K::Recommended,
         &P::UnregisterWaits, UnregisterWaits},
    };
    return rows;
}

} // namespace kx_check
