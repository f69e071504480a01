// uKX_Check_Cases.cpp
//
// Every case runs in a fresh process with a fresh library, so a case may leave
// listeners registered and threads stuck: the process ends right after its
// verdict. Listeners are never freed for the same reason: the library may still
// hold them.

#include "uKX_Check_Cases.h"

#include "uKX_Check_Child.h"
#include "uKX_Check_Probe.h"
#include "uKX_Check_Text.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>

namespace kx_check {

namespace {

struct TVerdict
{
    enum TKind { Fail, Skip } Kind;
    std::string Reason;
};

[[noreturn]] void Fail(const std::string &aReason)
{
    throw TVerdict{TVerdict::Fail, aReason};
}

// A call into the library: one scoped step (so that a crash or a hang names
// it), and any exception fails the case with its text.
template <class TCall> void Call(const std::string &aWhat, TCall &&aCall)
{
    const TStep step(aWhat);
    try {
        aCall();
    } catch (...) {
        Fail(aWhat + " threw " + DescribeCurrentException());
    }
}

// How long a case waits for something, to a deadline within its time limit,
// and the words for it, from the time really waited.
class TWait
{
public:
    TWait(TClock::time_point aUntil, double aTimeout)
        : FStart(TClock::now())
        , FUntil(aUntil)
        , FTimeout(aTimeout)
    { }
    TClock::time_point Until() const { return FUntil; }
    // At most aSeconds from now, and not past the deadline: a grace period.
    TClock::time_point Grace(double aSeconds) const
    {
        return std::min(FUntil,
                        TClock::now()
                            + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(aSeconds)));
    }
    // "within 8.5 s (--timeout 10)"
    std::string Text() const
    {
        const double waited = std::chrono::duration<double>(std::min(TClock::now(), FUntil) - FStart).count();
        char timeout[32];
        snprintf(timeout, sizeof timeout, "%g", FTimeout);
        return "within " + FormatSeconds(waited) + " (--timeout " + timeout + ")";
    }

private:
    TClock::time_point FStart;
    TClock::time_point FUntil;
    double FTimeout;
};

// Work on a thread of its own that the case can wait for with a time limit.
// A worker still stuck in the library when the case ends is left behind.
class TWorker
{
public:
    explicit TWorker(std::function<void()> aBody)
        : FState(std::make_shared<TState>())
    {
        FThread = std::thread([state = FState, body = std::move(aBody)] {
            NameWorkerThread();
            std::string failure;
            try {
                body();
            } catch (const TVerdict &verdict) {
                failure = verdict.Reason;
            } catch (...) {
                failure = "the check itself failed: " + DescribeCurrentException();
            }
            std::lock_guard<std::mutex> lock(state->Lock);
            state->Failure = failure;
            state->Done = true;
            state->Changed.notify_all();
        });
        FId = FThread.get_id();
    }
    TWorker(const TWorker &) = delete;
    TWorker &operator=(const TWorker &) = delete;
    ~TWorker()
    {
        if (WaitDone(TClock::now()))
            FThread.join();
        else
            FThread.detach();
    }

    bool WaitDone(TClock::time_point aUntil)
    {
        std::unique_lock<std::mutex> lock(FState->Lock);
        return FState->Changed.wait_until(lock, aUntil, [&] { return FState->Done; });
    }
    // Fails the case with the worker's failure, if it had one.
    void Check()
    {
        std::lock_guard<std::mutex> lock(FState->Lock);
        if (!FState->Failure.empty())
            Fail(FState->Failure);
    }
    std::thread::id Id() const { return FId; }

private:
    struct TState
    {
        std::mutex Lock;
        std::condition_variable Changed;
        bool Done = false;
        std::string Failure;
    };
    std::shared_ptr<TState> FState;
    std::thread FThread;
    std::thread::id FId;
};

// A value that one thread sets and another waits for.
class TSignal
{
public:
    void Set(int aValue)
    {
        std::lock_guard<std::mutex> lock(FLock);
        FValue = aValue;
        FChanged.notify_all();
    }
    int WaitAtLeast(int aValue, TClock::time_point aUntil)
    {
        std::unique_lock<std::mutex> lock(FLock);
        FChanged.wait_until(lock, aUntil, [&] { return FValue >= aValue; });
        return FValue;
    }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FValue = 0;
};

const char *KindName(int aKind)
{
    static const char *const names[] = {"msgNone",        "msgBroker", "msgClientList",
                                        "msgServiceList", "msgLogin",  "msgUpdate"};
    return aKind >= 0 && aKind < 6 ? names[aKind] : "a value outside TKX_MsgClientType";
}

} // namespace

class TCaseEnv
{
public:
    TCaseEnv(TEntryFunction aEntry, double aLimit)
        : Limit(aLimit)
        , FEntry(aEntry)
        , FStart(TClock::now())
        // What is left of the limit after the budget is the time to give a verdict.
        , FDeadline(FStart
                    + std::chrono::duration_cast<TClock::duration>(
                        std::chrono::duration<double>(aLimit - std::max(1.0, 0.15 * aLimit))))
    { }

    const double Limit;

    // A new reference from the entry function; a null one fails the case.
    IKX_MsgClient *NewReference()
    {
        IKX_MsgClient *client = nullptr;
        Call("KX_MsgClientIntf()", [&] { client = FEntry(); });
        if (!client)
            Fail("KX_MsgClientIntf() returned null");
        return client;
    }
    TEntryFunction Entry() const { return FEntry; }
    // The case's client, taken once and kept.
    IKX_MsgClient *Client()
    {
        if (!FClient)
            FClient = NewReference();
        return FClient;
    }

    // A wait from now to the case's deadline: replies are awaited as long as the
    // time limit allows, and the case still ends with a reason instead of being killed.
    TWait Wait() const { return TWait(FDeadline, Limit); }
    // aShare of the time from now to the deadline.
    TWait Wait(double aShare) const
    {
        const TClock::time_point now = TClock::now();
        return TWait(now
                         + std::chrono::duration_cast<TClock::duration>(
                             std::max(FDeadline - now, TClock::duration::zero()) * aShare),
                     Limit);
    }

    long NextSeq() { return ++FSeq; }
    // Our sender ids, shaped like the program's, plus aSuffix.
    static TKX_String Id(long aSeq, std::u16string_view aSuffix = {})
    {
        return TKX_String(TProbe::IdText(aSeq) + std::u16string(aSuffix));
    }

    template <class T> T &Keep(T *aObject)
    {
        return *aObject; // deliberately never freed: the library may still hold it
    }

private:
    TEntryFunction FEntry;
    IKX_MsgClient *FClient = nullptr;
    const TClock::time_point FStart;
    const TClock::time_point FDeadline;
    std::atomic<long> FSeq{0};
};

namespace {

std::string LoginCall(const TKX_String &aId)
{
    return "DoRequestLogin(" + Quoted(View(aId)) + ")";
}

const TKX_String &UpdateFile()
{
    // Like the program, which asks for an update of its own executable.
    static const TKX_String file = [] {
        char path[PATH_MAX];
        return TKX_String::FromUtf8(realpath("/proc/self/exe", path) ? path : "/proc/self/exe");
    }();
    return file;
}

std::string UpdateCall(const TKX_String &aId)
{
    return "DoRequestUpdate(" + Quoted(View(UpdateFile())) + ", " + Quoted(View(aId)) + ")";
}

long Login(TCaseEnv &aEnv, IKX_MsgClient *aClient, long aSeq = -1)
{
    const long seq = aSeq >= 0 ? aSeq : aEnv.NextSeq();
    const TKX_String id = TCaseEnv::Id(seq);
    Call(LoginCall(id), [&] { aClient->DoRequestLogin(id); });
    return seq;
}

long Update(TCaseEnv &aEnv, IKX_MsgClient *aClient)
{
    const long seq = aEnv.NextSeq();
    const TKX_String id = TCaseEnv::Id(seq);
    Call(UpdateCall(id), [&] { aClient->DoRequestUpdate(UpdateFile(), id); });
    return seq;
}

void Register(IKX_MsgClient *aClient, IInterface *aListener, const std::string &aWho = "the listener")
{
    Call("RegisterListener(" + aWho + ")", [&] { aClient->RegisterListener(aListener); });
}

void UnRegister(IKX_MsgClient *aClient, IInterface *aListener, const std::string &aWho = "the listener")
{
    Call("UnRegisterListener(" + aWho + ")", [&] { aClient->UnRegisterListener(aListener); });
}

// "2 of 5 replies had not arrived within 8.5 s (--timeout 10), the first to X"
// aProbe: the listener that waited, for the messages it got instead.
std::string Missing(const std::vector<std::string> &aMissing, size_t aTotal, const TWait &aWait, TProbe &aProbe)
{
    return std::to_string(aMissing.size()) + " of " + std::to_string(aTotal) + " replies had not arrived "
        + aWait.Text() + ", the first to " + aMissing.front() + aProbe.Strays();
}

struct TSample
{
    std::string Request;
    TKX_String Id;
    TKX_String Text;
};

// Letters beyond ASCII, one beyond the BMP (a surrogate pair), and length:
// the program's ids are 38 characters, a library must not count on that.
const std::u16string &WideSuffix()
{
    static const std::u16string suffix = [] {
        std::u16string out;
        while (out.size() < 260)
            out += u"-Gr\u00FC\u00DFe-\u20AC-\U0001F600";
        return out;
    }();
    return suffix;
}

// A login and an update (and with aWide a login under a long id beyond ASCII),
// sent at once and awaited as long as the time limit allows; what came back.
std::vector<TSample> Samples(TCaseEnv &aEnv, bool aWide = false)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    struct TPlan
    {
        long Seq;
        TKX_String Id;
        std::string Request;
    };
    std::vector<TPlan> plan;
    const TWait wait = aEnv.Wait();
    const long plainSeq = aEnv.NextSeq();
    plan.push_back({plainSeq, TCaseEnv::Id(plainSeq), LoginCall(TCaseEnv::Id(plainSeq))});
    Call(plan.back().Request, [&] { client->DoRequestLogin(plan.back().Id); });
    if (aWide) {
        const long seq = aEnv.NextSeq();
        plan.push_back({seq, TCaseEnv::Id(seq, WideSuffix()), LoginCall(TCaseEnv::Id(seq, WideSuffix()))});
        Call(plan.back().Request, [&] { client->DoRequestLogin(plan.back().Id); });
    }
    const long updateSeq = aEnv.NextSeq();
    plan.push_back({updateSeq, TCaseEnv::Id(updateSeq), UpdateCall(TCaseEnv::Id(updateSeq))});
    Call(plan.back().Request, [&] { client->DoRequestUpdate(UpdateFile(), plan.back().Id); });

    probe.WaitUntil(wait.Until(), [&] {
        for (const TPlan &item : plan) {
            if (!probe.Has(item.Seq))
                return false;
        }
        return true;
    });
    std::vector<TSample> out;
    for (const TPlan &item : plan) {
        if (const std::optional<TKX_String> text = probe.FirstWith(item.Seq))
            out.push_back({item.Request, item.Id, *text});
    }
    if (out.empty()) {
        Fail("none of " + std::to_string(plan.size()) + " replies arrived " + wait.Text()
             + ", so there was no message text to examine, the first request " + plan.front().Request + probe.Strays());
    }
    return out;
}

// --- entry ---

std::string EntryNotNull(TCaseEnv &aEnv)
{
    const int calls = 100;
    std::vector<IKX_MsgClient *> references;
    for (int i = 1; i <= calls; ++i) {
        IKX_MsgClient *client = nullptr;
        Call("KX_MsgClientIntf() (call " + std::to_string(i) + ")", [&] { client = aEnv.Entry()(); });
        if (!client)
            Fail("call " + std::to_string(i) + " of " + std::to_string(calls) + " of KX_MsgClientIntf() returned null");
        references.push_back(client);
    }
    for (IKX_MsgClient *client : references)
        Call("Release() of a client reference", [&] { client->Release(); });
    return {};
}

std::string EntrySameClient(TCaseEnv &aEnv)
{
    TProbe &probe = aEnv.Keep(new TProbe);
    IKX_MsgClient *first = aEnv.NewReference();
    Register(first, &probe, "the listener, through the first reference");
    Call("Release() of the first reference", [&] { first->Release(); });
    IKX_MsgClient *second = aEnv.NewReference();
    const TWait wait = aEnv.Wait();
    const long seq = Login(aEnv, second);
    if (!probe.WaitSeq(seq, wait.Until())) {
        Fail("a listener registered through the first reference (released since) heard no reply to "
             + LoginCall(TCaseEnv::Id(seq)) + " made through a second reference " + wait.Text()
             + (first != second ? "; the two calls returned different objects" : ""));
    }
    UnRegister(second, &probe);
    return {};
}

// --- registration ---

std::string RegisterQueryInterface(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &target = aEnv.Keep(new TProbe);
    TSplitRef &reference = aEnv.Keep(new TSplitRef(target));
    Register(client, &reference, "an IInterface whose IKX_MsgListener is another object");
    const TWait wait = aEnv.Wait();
    const long seq = Login(aEnv, client);
    const bool heard = target.WaitUntil(wait.Until(), [&] { return reference.BlindCalls > 0 || target.Has(seq); })
        && reference.BlindCalls == 0;
    if (reference.BlindCalls > 0) {
        Fail("DoOnMsg was called on the IInterface object given to RegisterListener, not on the IKX_MsgListener "
             "its QueryInterface answered: the library casts the reference instead of asking QueryInterface");
    }
    if (!heard) {
        Fail(reference.ListenerQueries == 0
                 ? "the library never asked QueryInterface for IKX_MsgListener, and no reply to "
                     + LoginCall(TCaseEnv::Id(seq)) + " reached the listener " + wait.Text()
                 : "QueryInterface answered IKX_MsgListener, but no reply to " + LoginCall(TCaseEnv::Id(seq))
                     + " reached that listener " + wait.Text());
    }
    UnRegister(client, &reference);
    return {};
}

std::string RegisterMinusOneRefs(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe(true));
    const std::string who = "a listener whose AddRef and Release answer -1";
    Register(client, &probe, who);
    // A burst, every reply counted: a library may drop the listener only after
    // the first call, when its Release answers -1.
    const int count = 10;
    const TWait wait = aEnv.Wait();
    std::vector<long> seqs;
    for (int i = 0; i < count; ++i)
        seqs.push_back(Login(aEnv, client));
    probe.WaitUntil(wait.Until(), [&] { return probe.Distinct() >= seqs.size(); });
    std::vector<std::string> missing;
    for (const long seq : seqs) {
        if (!probe.Has(seq))
            missing.push_back(LoginCall(TCaseEnv::Id(seq)));
    }
    if (!missing.empty()) {
        Fail(who + " heard " + std::to_string(count - missing.size()) + " of " + std::to_string(count)
             + " replies: " + Missing(missing, seqs.size(), wait, probe)
             + (probe.Count() > 0 ? " (a library that takes -1 from Release for \"gone\" drops it after the first call)"
                                  : ""));
    }
    UnRegister(client, &probe, who);
    return {};
}

std::string RegisterAgain(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    const TWait wait = aEnv.Wait();
    const long first = Login(aEnv, client);
    if (!probe.WaitSeq(first, wait.Until()))
        Fail("no reply to the first " + LoginCall(TCaseEnv::Id(first)) + " reached the listener " + wait.Text());
    UnRegister(client, &probe);
    Register(client, &probe, "the same listener again");
    const long second = Login(aEnv, client);
    if (!probe.WaitSeq(second, wait.Until())) {
        Fail("after RegisterListener, UnRegisterListener and RegisterListener again, no reply to "
             + LoginCall(TCaseEnv::Id(second)) + " reached the listener " + wait.Text());
    }
    UnRegister(client, &probe);
    return {};
}

// --- unregistering ---

std::string LateCallsReason(const std::string &aWho, const std::vector<TReceived> &aLate)
{
    return std::to_string(aLate.size()) + " call(s) of DoOnMsg of " + aWho
        + " began after its UnRegisterListener had returned, the first with \"" + Visible(aLate.front().Text, 200)
        + "\"";
}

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
    TProbe &probe = aEnv.Keep(new TProbe);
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
    return std::string("supported: UnRegisterListener returned inside DoOnMsg, ")
        + (thread == sender.Id() ? "inside the request call" : "on a thread of the library's");
}

// --- delivery ---

std::string DeliveryRequests(TCaseEnv &aEnv, bool aUpdate)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    const int count = aUpdate ? 5 : 20;
    const TWait wait = aEnv.Wait();
    std::vector<long> seqs;
    for (int i = 0; i < count; ++i)
        seqs.push_back(aUpdate ? Update(aEnv, client) : Login(aEnv, client));
    probe.WaitUntil(wait.Until(), [&] { return probe.Distinct() >= seqs.size(); });
    std::vector<std::string> missing;
    for (const long seq : seqs) {
        if (!probe.Has(seq))
            missing.push_back(aUpdate ? UpdateCall(TCaseEnv::Id(seq)) : LoginCall(TCaseEnv::Id(seq)));
    }
    if (!missing.empty())
        Fail(Missing(missing, seqs.size(), wait, probe));
    UnRegister(client, &probe);
    return {};
}

std::string DeliveryLogin(TCaseEnv &aEnv)
{
    return DeliveryRequests(aEnv, false);
}

std::string DeliveryUpdate(TCaseEnv &aEnv)
{
    return DeliveryRequests(aEnv, true);
}

std::string DeliveryAllListeners(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    const int count = 5;
    std::vector<TProbe *> probes;
    for (int i = 0; i < count; ++i) {
        probes.push_back(&aEnv.Keep(new TProbe));
        Register(client, probes.back(), "listener " + std::to_string(i + 1));
    }
    // One request on behalf of each listener; every listener must hear all of them.
    const TWait wait = aEnv.Wait();
    std::vector<long> seqs;
    for (int i = 0; i < count; ++i)
        seqs.push_back(Login(aEnv, client));
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < count; ++k) {
            if (probes[i]->WaitSeq(seqs[k], wait.Until()))
                continue;
            int heard = 0;
            for (const long seq : seqs)
                heard += probes[i]->Has(seq) ? 1 : 0;
            Fail("listener " + std::to_string(i + 1) + " of " + std::to_string(count) + " did not receive the reply to "
                 + LoginCall(TCaseEnv::Id(seqs[k])) + " (made for listener " + std::to_string(k + 1) + "); it heard "
                 + std::to_string(heard) + " of the " + std::to_string(count) + " replies " + wait.Text());
        }
    }
    return {};
}

std::string DeliveryBeforeReturn(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    std::atomic<bool> &inside = aEnv.Keep(new std::atomic<bool>(false));
    std::atomic<bool> &requesting = aEnv.Keep(new std::atomic<bool>(false));
    probe.SetHook([inside = &inside, requesting = &requesting](const TKX_String &) {
        if (requesting->load())
            inside->store(true);
    });
    Register(client, &probe);
    const TWait wait = aEnv.Wait();
    const long seq = aEnv.NextSeq();
    TWorker sender([&] {
        requesting = true;
        Login(aEnv, client, seq);
        requesting = false;
    });
    if (!probe.WaitSeq(seq, wait.Until()))
        Fail("no reply to " + LoginCall(TCaseEnv::Id(seq)) + " arrived " + wait.Text());
    if (!sender.WaitDone(wait.Until()))
        Fail(LoginCall(TCaseEnv::Id(seq)) + " did not return " + wait.Text() + " after its reply had been delivered");
    sender.Check();
    return inside ? "the reply arrived inside the request call" : "the reply arrived after the request call returned";
}

std::string DeliveryGetMsgTypeInside(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    enum { Parsing = 1, Parsed = 2 };
    TSignal &state = aEnv.Keep(new TSignal);
    std::atomic<bool> &inside = aEnv.Keep(new std::atomic<bool>(false));
    std::atomic<bool> &requesting = aEnv.Keep(new std::atomic<bool>(false));
    std::atomic<bool> &once = aEnv.Keep(new std::atomic<bool>(false));
    // A listener that looks at what it got through the library (the program never does).
    probe.SetHook(
        [client, state = &state, inside = &inside, requesting = &requesting, once = &once](const TKX_String &aText) {
            if (once->exchange(true))
                return;
            inside->store(requesting->load());
            state->Set(Parsing);
            {
                const TStep step("GetMsgType(the reply) from inside DoOnMsg");
                try {
                    TKX_MsgHeader header;
                    client->GetMsgType(aText, header);
                } catch (...) {
                }
            }
            state->Set(Parsed);
        });
    Register(client, &probe);
    const TWait wait = aEnv.Wait();
    TWorker sender([&] {
        requesting = true;
        Login(aEnv, client);
        requesting = false;
    });
    if (state.WaitAtLeast(Parsing, wait.Until()) == 0)
        Fail("no reply arrived " + wait.Text());
    const TWait call(wait.Grace(2.0), aEnv.Limit);
    if (state.WaitAtLeast(Parsed, call.Until()) == Parsing) {
        Fail(std::string("GetMsgType, called from DoOnMsg ")
             + (inside ? "while the reply was delivered inside DoRequestLogin" : "on the library's delivery thread")
             + ", did not return " + call.Text() + ": the library holds a lock while it calls listeners");
    }
    return std::string("GetMsgType returned inside DoOnMsg, ")
        + (inside ? "inside the request call" : "on the library's delivery thread");
}

std::string DeliveryThread(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    const int count = 10;
    const TWait wait = aEnv.Wait();
    std::vector<long> seqs;
    for (int i = 0; i < count; ++i)
        seqs.push_back(Login(aEnv, client));
    probe.WaitUntil(wait.Until(), [&] { return probe.Distinct() >= seqs.size(); });
    const std::vector<TReceived> received = probe.Received();
    if (received.empty())
        Fail("no reply arrived " + wait.Text());
    std::set<std::thread::id> threads;
    size_t onCaller = 0;
    for (const TReceived &item : received) {
        threads.insert(item.Thread);
        onCaller += item.Thread == std::this_thread::get_id() ? 1 : 0;
    }
    const std::string of = " (" + std::to_string(received.size()) + " replies)";
    if (onCaller == received.size())
        return "replies come on the caller's thread, inside the request call" + of;
    if (onCaller == 0) {
        return "replies come on "
            + (threads.size() == 1 ? std::string("one thread") : std::to_string(threads.size()) + " threads")
            + " of the library's own" + of;
    }
    return std::to_string(onCaller) + " replies came on the caller's thread, the others on "
        + std::to_string(threads.size() - 1) + " other thread(s)" + of;
}

std::string DeliveryOtherRequests(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    struct TOther
    {
        const char *Name;
        void (KX_CALL IKX_MsgClient::*Request)(const TKX_String &);
        long Seq;
        std::string What;
    };
    TOther others[] = {{"DoRequestClientList", &IKX_MsgClient::DoRequestClientList, 0, {}},
                       {"DoRequestServiceList", &IKX_MsgClient::DoRequestServiceList, 0, {}}};
    const TWait wait = aEnv.Wait();
    std::vector<long> sent;
    for (TOther &other : others) {
        other.Seq = aEnv.NextSeq();
        const TKX_String id = TCaseEnv::Id(other.Seq);
        const TStep step(std::string(other.Name) + "(" + Quoted(View(id)) + ")");
        try {
            (client->*other.Request)(id);
            sent.push_back(other.Seq);
        } catch (...) {
            other.What = "threw " + DescribeCurrentException();
        }
    }
    probe.WaitUntil(wait.Until(), [&] {
        for (const long seq : sent) {
            if (!probe.Has(seq))
                return false;
        }
        return true;
    });
    std::string report;
    bool allAnswered = true;
    for (TOther &other : others) {
        if (other.What.empty()) {
            if (const std::optional<TKX_String> text = probe.FirstWith(other.Seq)) {
                other.What = "\"" + Visible(*text, 160) + "\"";
            } else {
                other.What = "no reply " + wait.Text();
                allAnswered = false;
            }
        } else {
            allAnswered = false;
        }
        report += (report.empty() ? "" : "; ") + std::string(other.Name) + ": " + other.What;
    }
    if (!allAnswered)
        Fail(report + " (the header leaves these requests to the library)");
    return report;
}

// --- message text ---

std::string TextSeparators(TCaseEnv &aEnv)
{
    for (const TSample &sample : Samples(aEnv)) {
        const std::u16string_view text = View(sample.Text);
        const std::vector<TEntry> entries = SplitEntries(text);
        for (size_t i = 0; i < entries.size(); ++i) {
            // The program reads each entry as a line, and an empty line is no entry.
            if (!entries[i].HasEquals && entries[i].Name.empty())
                continue;
            const std::string where = "entry " + std::to_string(i + 1) + " of the reply to " + sample.Request;
            if (!entries[i].HasEquals)
                Fail(where + ", \"" + Visible(entries[i].Name, 60) + "\", has no \"=\": \"" + Visible(text) + "\"");
            if (entries[i].Name.empty())
                Fail(where + " has an empty name: \"" + Visible(text) + "\"");
        }
        size_t equals = 0;
        for (const char16_t c : text)
            equals += c == u'=' ? 1 : 0;
        if (entries.size() == 1 && equals > 1) {
            Fail("the reply to " + sample.Request
                 + " holds no U+001D; its entries seem to be joined by something else: \"" + Visible(text) + "\"");
        }
    }
    return {};
}

std::string TextSenderId(TCaseEnv &aEnv)
{
    for (const TSample &sample : Samples(aEnv, true)) {
        const std::vector<TEntry> entries = SplitEntries(View(sample.Text));
        const TEntry *sender = FindEntry(entries, u"SenderID");
        if (!sender)
            Fail("the reply to " + sample.Request + " has no SenderID entry: \"" + Visible(sample.Text) + "\"");
        // The program matches without regard to case.
        if (!SameText(sender->Value, View(sample.Id))) {
            const std::u16string_view asked = View(sample.Id);
            const bool cut =
                sender->Value.size() < asked.size() && SameText(sender->Value, asked.substr(0, sender->Value.size()));
            Fail("the reply to " + sample.Request + " carries SenderID=" + Quoted(sender->Value)
                 + (cut ? ", the first " + std::to_string(sender->Value.size()) + " of " + std::to_string(asked.size())
                            + " UTF-16 code units of the id"
                        : std::string())
                 + ": \"" + Visible(sample.Text) + "\"");
        }
    }
    return {};
}

std::string TextNoLineBreaks(TCaseEnv &aEnv)
{
    for (const TSample &sample : Samples(aEnv)) {
        for (const TEntry &entry : SplitEntries(View(sample.Text))) {
            const auto breaks = [](std::u16string_view aPart) { return aPart.find_first_of(u"\r\n") != aPart.npos; };
            if (breaks(entry.Value) || breaks(entry.Name)) {
                Fail("the entry \"" + Visible(entry.Name, 60) + "\" of the reply to " + sample.Request
                     + " holds a CR or LF: \"" + Visible(sample.Text) + "\"");
            }
        }
    }
    return {};
}

std::string TextGetMsgType(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    for (const TSample &sample : Samples(aEnv)) {
        const bool login = sample.Request.rfind("DoRequestLogin", 0) == 0;
        const TKX_MsgClientType expected = login ? msgLogin : msgUpdate;
        TKX_MsgHeader header;
        TKX_MsgClientType kind = msgNone;
        Call("GetMsgType(the reply to " + sample.Request + ")",
             [&] { kind = client->GetMsgType(sample.Text, header); });
        if (kind != expected) {
            Fail("GetMsgType returned " + std::string(KindName(kind)) + " for the library's own reply to "
                 + sample.Request + ", expected " + KindName(expected) + ": \"" + Visible(sample.Text) + "\"");
        }
        // The header must say what the text says, or what was asked when the text cannot be read.
        const std::vector<TEntry> entries = SplitEntries(View(sample.Text));
        const TEntry *sender = FindEntry(entries, u"SenderID");
        const std::u16string_view carried = sender ? sender->Value : View(sample.Id);
        if (!SameText(View(header.SenderID), carried)) {
            Fail("GetMsgType gave SenderID " + Quoted(View(header.SenderID)) + " for the reply to " + sample.Request
                 + ", whose text carries " + Quoted(carried) + ": \"" + Visible(sample.Text) + "\"");
        }
    }
    return {};
}

// --- load ---

std::string LoadManyListeners(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    const int listeners = 20;
    const int leaving = 10; // the second half leaves halfway through
    const int senders = 4;
    const int perSender = 100;
    const TWait wait = aEnv.Wait();
    // Registered first, so that a library that calls a copy of its list in order
    // still has the leaving listeners ahead of the held delivery.
    TProbe &gate = aEnv.Keep(new TProbe);
    Register(client, &gate, "listener 1");
    gate.HoldAt(perSender / 2, wait.Until());
    std::vector<TProbe *> probes;
    for (int i = 0; i < listeners; ++i) {
        probes.push_back(&aEnv.Keep(new TProbe));
        Register(client, probes.back(), "listener " + std::to_string(i + 2));
    }

    std::vector<long> seqs;
    const auto phase = [&] {
        std::vector<std::vector<long>> planned(senders);
        for (auto &plan : planned) {
            for (int i = 0; i < perSender; ++i) {
                plan.push_back(aEnv.NextSeq());
                seqs.push_back(plan.back());
            }
        }
        std::vector<std::unique_ptr<TWorker>> workers;
        for (const auto &plan : planned) {
            workers.push_back(std::make_unique<TWorker>([&aEnv, client, plan] {
                for (const long seq : plan)
                    Login(aEnv, client, seq);
            }));
        }
        return workers;
    };
    const auto finish = [&](std::vector<std::unique_ptr<TWorker>> &aWorkers) {
        for (auto &worker : aWorkers) {
            if (!worker->WaitDone(wait.Until()))
                Fail("requests from " + std::to_string(senders) + " threads did not return " + wait.Text());
            worker->Check();
        }
    };

    // Half the listeners leave, on two threads, while the first phase's replies are on their way.
    auto first = phase();
    if (gate.WaitHeld(wait.Until())) {
        bool held = false;
        for (const auto &worker : first)
            held = held || worker->Id() == gate.HeldThread();
        for (auto &worker : first) {
            if (!held)
                worker->WaitDone(wait.Until());
        }
    }
    std::vector<std::unique_ptr<TWorker>> leavers;
    for (int half = 0; half < 2; ++half) {
        leavers.push_back(std::make_unique<TWorker>([&, half] {
            for (int i = leaving + half; i < listeners; i += 2) {
                UnRegister(client, probes[i], "listener " + std::to_string(i + 2));
                probes[i]->Close();
            }
        }));
    }
    leavers[0]->WaitDone(wait.Grace(1.0));
    gate.Open();
    finish(leavers);
    finish(first);
    auto second = phase();
    finish(second);

    std::vector<TProbe *> staying(probes.begin(), probes.begin() + leaving);
    staying.insert(staying.begin(), &gate);
    for (size_t i = 0; i < staying.size(); ++i) {
        TProbe &probe = *staying[i];
        probe.WaitUntil(wait.Until(), [&] { return probe.Distinct() >= seqs.size(); });
        std::vector<std::string> missing;
        for (const long seq : seqs) {
            if (!probe.Has(seq))
                missing.push_back(LoginCall(TCaseEnv::Id(seq)));
        }
        if (!missing.empty()) {
            Fail("at listener " + std::to_string(i + 1) + " of " + std::to_string(listeners + 1) + ", "
                 + Missing(missing, seqs.size(), wait, probe) + " (" + std::to_string(senders) + " threads sending)");
        }
    }
    for (int i = leaving; i < listeners; ++i) {
        const std::vector<TReceived> late = probes[i]->LateCalls();
        if (!late.empty())
            Fail(LateCallsReason("listener " + std::to_string(i + 2), late));
    }
    return {};
}

// --- exceptions ---

struct TBadInput
{
    std::string Call;
    std::function<void()> Run;
};

// Every request with a sender id that the text cannot carry, and an update of an empty file name.
std::vector<TBadInput> BadInputs(IKX_MsgClient *aClient, bool aSenderIds, bool aFileName, bool aLists)
{
    std::vector<TBadInput> out;
    if (aSenderIds) {
        std::vector<std::u16string> bad = {u"", u"chk", u"chk", u"chk"};
        bad[1].push_back(0x1D);
        bad[1] += u"x";
        bad[2] += u"\rx";
        bad[3] += u"\nx";
        for (const std::u16string &text : bad) {
            const TKX_String id(text);
            const std::string shown = Quoted(text);
            out.push_back({"DoRequestLogin(" + shown + ")", [aClient, id] { aClient->DoRequestLogin(id); }});
            out.push_back({"DoRequestUpdate(" + Quoted(View(UpdateFile())) + ", " + shown + ")",
                           [aClient, id] { aClient->DoRequestUpdate(UpdateFile(), id); }});
            if (aLists) {
                out.push_back(
                    {"DoRequestClientList(" + shown + ")", [aClient, id] { aClient->DoRequestClientList(id); }});
                out.push_back(
                    {"DoRequestServiceList(" + shown + ")", [aClient, id] { aClient->DoRequestServiceList(id); }});
            }
        }
    }
    if (aFileName) {
        const TKX_String id = TCaseEnv::Id(0);
        out.push_back({"DoRequestUpdate(\"\", " + Quoted(View(id)) + ")",
                       [aClient, id] { aClient->DoRequestUpdate(TKX_String(), id); }});
    }
    return out;
}

// Fails unless every bad input raises std::invalid_argument; returns an example.
std::string ExpectInvalidArgument(const std::vector<TBadInput> &aInputs)
{
    std::string example;
    for (const TBadInput &input : aInputs) {
        const TStep step(input.Call);
        try {
            input.Run();
        } catch (const std::invalid_argument &) {
            if (example.empty())
                example = input.Call + " threw " + DescribeCurrentException();
            continue;
        } catch (...) {
            Fail(input.Call + " threw " + DescribeCurrentException() + ", not std::invalid_argument");
        }
        Fail(input.Call + " returned without throwing");
    }
    return example;
}

std::string ExceptionsBadSenderId(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    return ExpectInvalidArgument(BadInputs(client, true, false, false));
}

std::string ExceptionsBadFileName(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    return ExpectInvalidArgument(BadInputs(client, false, true, false));
}

std::string ExceptionsStdException(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    // Bad input need not be refused; what is thrown must be a std::exception with a message.
    const std::vector<TBadInput> inputs = BadInputs(client, true, true, true);
    int thrown = 0;
    for (const TBadInput &input : inputs) {
        const TStep step(input.Call);
        try {
            input.Run();
        } catch (const std::exception &e) {
            if (!e.what() || !*e.what())
                Fail(input.Call + " threw " + DescribeCurrentException());
            ++thrown;
        } catch (...) {
            Fail(input.Call + " threw " + DescribeCurrentException());
        }
    }
    return std::to_string(thrown) + " of " + std::to_string(inputs.size())
        + " requests with bad input threw, each a std::exception with a message";
}

} // namespace

const std::vector<TCaseInfo> &AllCases()
{
    using K = TKind;
    static const std::vector<TCaseInfo> cases = {
        {"entry.not-null", "KX_MsgClientIntf returns a client on every call", K::Promise, EntryNotNull},
        {"entry.same-client", "every call reaches the same client, also after earlier references are released",
         K::Promise, EntrySameClient},
        {"register.query-interface", "the listener is reached through QueryInterface, not a cast", K::Promise,
         RegisterQueryInterface},
        {"register.minus-one-refs", "a listener whose AddRef and Release answer -1 hears every reply", K::Promise,
         RegisterMinusOneRefs},
        {"register.again", "register, unregister and register the same listener again", K::Promise, RegisterAgain},
        {"unregister.no-late-call", "no call of a listener begins after UnRegisterListener returned", K::Promise,
         UnregisterNoLateCall},
        {"unregister.from-inside", "UnRegisterListener from inside DoOnMsg", K::Recommended, UnregisterFromInside},
        {"delivery.login", "a reply for each login request", K::Promise, DeliveryLogin},
        {"delivery.update", "a reply for each update request", K::Promise, DeliveryUpdate},
        {"delivery.all-listeners", "each reply reaches every registered listener", K::Promise, DeliveryAllListeners},
        {"delivery.before-return", "a reply may come inside the request call, which still returns", K::Promise,
         DeliveryBeforeReturn},
        {"delivery.get-msg-type-inside", "GetMsgType called from inside DoOnMsg", K::Report, DeliveryGetMsgTypeInside},
        {"delivery.thread", "the thread replies come on", K::Report, DeliveryThread},
        {"delivery.other-requests", "what client and service list requests bring", K::Report, DeliveryOtherRequests},
        {"text.separators", "entries are separated by U+001D and read name=value", K::Promise, TextSeparators},
        {"text.sender-id", "SenderID is the request's sender id, also long and beyond ASCII", K::Promise, TextSenderId},
        {"text.no-line-breaks", "no entry holds CR or LF", K::Promise, TextNoLineBreaks},
        {"text.get-msg-type", "GetMsgType reads the library's own messages", K::Recommended, TextGetMsgType},
        {"load.many-listeners", "21 listeners, 4 sending threads, 10 leaving; nothing lost, nothing late", K::Promise,
         LoadManyListeners},
        {"exceptions.std-exception", "what a request throws is a std::exception with a message", K::Promise,
         ExceptionsStdException},
        {"exceptions.bad-sender-id", "a bad sender id raises std::invalid_argument", K::Recommended,
         ExceptionsBadSenderId},
        {"exceptions.bad-file-name", "an empty file name raises std::invalid_argument", K::Recommended,
         ExceptionsBadFileName},
    };
    return cases;
}

int RunCase(const TCaseInfo &aCase, const std::string &aLibraryPath, double aTimeoutSeconds)
{
    std::string error;
    const TEntryFunction entry = OpenLibrary(aLibraryPath, error);
    if (!entry) {
        TChannel::Send("FAIL", "the library did not load this time: " + error);
        return 0;
    }
    try {
        TCaseEnv env(entry, aTimeoutSeconds);
        TChannel::Send("PASS", aCase.Run(env));
    } catch (const TVerdict &verdict) {
        TChannel::Send(verdict.Kind == TVerdict::Fail ? "FAIL" : "SKIP", verdict.Reason);
    } catch (...) {
        TChannel::Send("FAIL", "the check itself failed: " + DescribeCurrentException());
    }
    return 0;
}

} // namespace kx_check
