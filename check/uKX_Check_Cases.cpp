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
[[noreturn]] void Skip(const std::string &aReason)
{
    throw TVerdict{TVerdict::Skip, aReason};
}

std::string Seconds(double aSeconds)
{
    char text[32];
    snprintf(text, sizeof text, "%g s", aSeconds);
    return text;
}

// A call into the library: shown as the step in progress (so that a crash or a
// hang names it), and any exception fails the case with its text.
template <class TCall> void Call(const std::string &aWhat, TCall &&aCall)
{
    TChannel::Send("STEP", aWhat);
    try {
        aCall();
    } catch (...) {
        Fail(aWhat + " threw " + DescribeCurrentException());
    }
    TChannel::Send("RET", aWhat);
}

// Work on a thread of its own that the case can wait for with a time limit.
// A worker still stuck in the library when the case ends is left behind.
class TWorker
{
public:
    explicit TWorker(std::function<void()> aBody)
        : FState(std::make_shared<TState>())
    {
        FThread = std::thread([state = FState, body = std::move(aBody)] {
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
        , FDeadline(FStart + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(aLimit * 0.6)))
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

    // Replies are awaited until this point at most, so that the case ends in its
    // time limit with a reason instead of being killed.
    TClock::time_point Deadline() const { return FDeadline; }
    // aShare of the time limit from now, but no later than Deadline().
    TClock::time_point Within(double aShare) const
    {
        const auto wait = std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(Limit * aShare));
        return std::min(FDeadline, TClock::now() + wait);
    }
    std::string WaitText(double aShare) const { return Seconds(Limit * aShare); }

    long NextSeq() { return ++FSeq; }
    // Our sender ids: "chk-<pid>-<seq>" plus aSuffix.
    static TKX_String Id(long aSeq, std::u16string_view aSuffix = {})
    {
        return TKX_String(TProbe::IdPrefix() + U16(std::to_string(aSeq)) + std::u16string(aSuffix));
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

// "no reply to X in 6 s; 3 of 5 arrived"
std::string Missing(const std::vector<std::string> &aMissing, size_t aTotal, const std::string &aWait)
{
    std::string out = "no reply to " + aMissing.front();
    if (aMissing.size() > 1)
        out += " and " + std::to_string(aMissing.size() - 1) + " more request(s)";
    return out + " in " + aWait + "; " + std::to_string(aTotal - aMissing.size()) + " of " + std::to_string(aTotal)
        + " arrived";
}

struct TSample
{
    std::string Request;
    TKX_String Id;
    TKX_String Text;
};

// A login and an update, each awaited in turn; what came back. aNonAscii: the
// login's sender id also carries letters beyond ASCII and one beyond the BMP.
std::vector<TSample> Samples(TCaseEnv &aEnv, bool aNonAscii = false, bool aUpdate = true)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    std::vector<TSample> out;
    // Letters beyond ASCII, and one beyond the BMP (a surrogate pair).
    static const std::u16string_view KWide = u"-Gr\u00FC\u00DFe-\u20AC-\U0001F600";
    const long wideSeq = aNonAscii ? aEnv.NextSeq() : -2;
    const auto take = [&](const std::string &aRequest, long aSeq, const std::function<void()> &aCall) {
        Call(aRequest, aCall);
        if (probe.WaitSeq(aSeq, aEnv.Within(0.25)))
            out.push_back({aRequest, TCaseEnv::Id(aSeq, aSeq == wideSeq ? KWide : u""), *probe.FirstWith(aSeq)});
    };
    const long plainSeq = aEnv.NextSeq();
    const TKX_String plain = TCaseEnv::Id(plainSeq);
    take(LoginCall(plain), plainSeq, [&] { client->DoRequestLogin(plain); });
    if (aNonAscii) {
        const TKX_String wide = TCaseEnv::Id(wideSeq, KWide);
        take(LoginCall(wide), wideSeq, [&] { client->DoRequestLogin(wide); });
    }
    if (aUpdate) {
        const long seq = aEnv.NextSeq();
        const TKX_String id = TCaseEnv::Id(seq);
        take(UpdateCall(id), seq, [&] { client->DoRequestUpdate(UpdateFile(), id); });
    }
    if (out.empty())
        Skip("no reply arrived in " + aEnv.WaitText(0.25) + " to examine (see delivery.login)");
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
    const long seq = Login(aEnv, second);
    if (!probe.WaitSeq(seq, aEnv.Within(0.5))) {
        Fail("a listener registered through the first reference (released since) heard no reply to "
             + LoginCall(TCaseEnv::Id(seq)) + " made through a second reference in " + aEnv.WaitText(0.5)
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
    const long seq = Login(aEnv, client);
    const auto until = aEnv.Within(0.5);
    const bool heard = target.WaitUntil(until, [&] { return reference.BlindCalls > 0 || target.Has(seq); })
        && reference.BlindCalls == 0;
    if (reference.BlindCalls > 0) {
        Fail("DoOnMsg was called on the IInterface object given to RegisterListener, not on the IKX_MsgListener "
             "its QueryInterface answered: the library casts the reference instead of asking QueryInterface");
    }
    if (!heard) {
        Fail(reference.ListenerQueries == 0
                 ? "the library never asked QueryInterface for IKX_MsgListener, and no reply to "
                     + LoginCall(TCaseEnv::Id(seq)) + " reached the listener"
                 : "QueryInterface answered IKX_MsgListener, but no reply to " + LoginCall(TCaseEnv::Id(seq))
                     + " reached that listener in " + aEnv.WaitText(0.5));
    }
    UnRegister(client, &reference);
    return {};
}

std::string RegisterMinusOneRefs(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe(true));
    Register(client, &probe, "a listener whose AddRef and Release answer -1");
    const long seq = Login(aEnv, client);
    if (!probe.WaitSeq(seq, aEnv.Within(0.5))) {
        Fail("no reply to " + LoginCall(TCaseEnv::Id(seq))
             + " reached a listener whose AddRef and Release answer -1, in " + aEnv.WaitText(0.5));
    }
    UnRegister(client, &probe, "a listener whose AddRef and Release answer -1");
    return {};
}

std::string RegisterAgain(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    const long first = Login(aEnv, client);
    if (!probe.WaitSeq(first, aEnv.Within(0.3)))
        Skip("no reply to the first " + LoginCall(TCaseEnv::Id(first)) + " (see delivery.login)");
    UnRegister(client, &probe);
    Register(client, &probe, "the same listener again");
    const long second = Login(aEnv, client);
    if (!probe.WaitSeq(second, aEnv.Within(0.3))) {
        Fail("after RegisterListener, UnRegisterListener and RegisterListener again, no reply to "
             + LoginCall(TCaseEnv::Id(second)) + " reached the listener in " + aEnv.WaitText(0.3));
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
    TProbe &leaving = aEnv.Keep(new TProbe);
    TProbe &watcher = aEnv.Keep(new TProbe);
    Register(client, &leaving, "the listener that leaves");
    Register(client, &watcher, "a second listener that stays");
    // The watcher holds the delivery of the second reply, so that the others are
    // still on their way when the first listener leaves.
    watcher.HoldAt(1, aEnv.Within(0.4));
    const int burst = 40;
    TWorker sender([&] {
        for (int i = 0; i < burst; ++i)
            Login(aEnv, client);
    });
    if (watcher.WaitHeld(aEnv.Within(0.3)) && watcher.HeldThread() != sender.Id())
        sender.WaitDone(aEnv.Within(0.3));

    TWorker leave([&] {
        UnRegister(client, &leaving, "the listener that leaves");
        leaving.Close();
    });
    // A library may wait for the held delivery to end before it returns.
    leave.WaitDone(aEnv.Within(0.1));
    watcher.Open();
    if (!leave.WaitDone(aEnv.Deadline()))
        Fail("UnRegisterListener did not return in " + aEnv.WaitText(0.6));
    leave.Check();
    sender.WaitDone(aEnv.Deadline());
    sender.Check();

    // Watch a while longer: requests after the unregister, each awaited.
    for (int i = 0; i < 5; ++i)
        watcher.WaitSeq(Login(aEnv, client), aEnv.Within(0.1));
    const std::vector<TReceived> late = leaving.LateCalls();
    if (!late.empty())
        Fail(LateCallsReason("the listener", late));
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
            TChannel::Send("STEP", "UnRegisterListener(the listener) from inside its DoOnMsg");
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
    TWorker sender([&] { Login(aEnv, client); });
    const int reached = state.WaitAtLeast(Returned, aEnv.Within(0.4));
    const std::string advice = "; the header recommends it, the program does not rely on it";
    if (reached == 0)
        Skip("no reply arrived in " + aEnv.WaitText(0.4) + ", so DoOnMsg never ran (see delivery.login)");
    if (reached == Called)
        Skip("UnRegisterListener, called from inside DoOnMsg, did not return in " + aEnv.WaitText(0.4) + " (a deadlock)"
             + advice);
    if (reached == Threw)
        Skip("refused: UnRegisterListener, called from inside DoOnMsg, threw " + thrown + advice);
    sender.WaitDone(aEnv.Deadline());
    sender.Check();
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
    std::vector<long> seqs;
    for (int i = 0; i < count; ++i)
        seqs.push_back(aUpdate ? Update(aEnv, client) : Login(aEnv, client));
    std::vector<std::string> missing;
    for (const long seq : seqs) {
        if (!probe.WaitSeq(seq, aEnv.Deadline()))
            missing.push_back(aUpdate ? UpdateCall(TCaseEnv::Id(seq)) : LoginCall(TCaseEnv::Id(seq)));
    }
    if (!missing.empty())
        Fail(Missing(missing, seqs.size(), aEnv.WaitText(0.6)));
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
    std::vector<long> seqs;
    for (int i = 0; i < count; ++i)
        seqs.push_back(Login(aEnv, client));
    for (int i = 0; i < count; ++i) {
        for (int k = 0; k < count; ++k) {
            if (probes[i]->WaitSeq(seqs[k], aEnv.Deadline()))
                continue;
            int heard = 0;
            for (const long seq : seqs)
                heard += probes[i]->Has(seq) ? 1 : 0;
            Fail("listener " + std::to_string(i + 1) + " of " + std::to_string(count) + " did not receive the reply to "
                 + LoginCall(TCaseEnv::Id(seqs[k])) + " (made for listener " + std::to_string(k + 1) + "); it heard "
                 + std::to_string(heard) + " of the " + std::to_string(count) + " replies in " + aEnv.WaitText(0.6));
        }
    }
    return {};
}

std::string DeliveryBeforeReturn(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    enum { Parsing = 1, Parsed = 2 };
    TSignal &state = aEnv.Keep(new TSignal);
    std::atomic<bool> &inside = aEnv.Keep(new std::atomic<bool>(false));
    std::atomic<bool> &requesting = aEnv.Keep(new std::atomic<bool>(false));
    std::atomic<bool> &once = aEnv.Keep(new std::atomic<bool>(false));
    // A listener that looks at what it got, as a listener may: through the library.
    probe.SetHook(
        [client, state = &state, inside = &inside, requesting = &requesting, once = &once](const TKX_String &aText) {
            if (once->exchange(true))
                return;
            inside->store(requesting->load());
            state->Set(Parsing);
            try {
                TKX_MsgHeader header;
                client->GetMsgType(aText, header);
            } catch (...) {
            }
            state->Set(Parsed);
        });
    Register(client, &probe);
    TWorker sender([&] {
        requesting = true;
        Login(aEnv, client);
        requesting = false;
    });
    const int reached = state.WaitAtLeast(Parsed, aEnv.Within(0.5));
    if (reached == 0)
        Skip("no reply arrived in " + aEnv.WaitText(0.5) + " (see delivery.login)");
    if (reached == Parsing) {
        Fail(std::string("GetMsgType, called from DoOnMsg ")
             + (inside ? "while the reply was delivered inside DoRequestLogin" : "on the library's delivery thread")
             + ", did not return in " + aEnv.WaitText(0.5)
             + ": the library seems to hold a lock while it calls listeners");
    }
    if (!sender.WaitDone(aEnv.Deadline()))
        Fail("DoRequestLogin did not return in " + aEnv.WaitText(0.6) + " after its reply had been delivered");
    sender.Check();
    return inside ? "the reply arrived inside the request call" : "the reply arrived after the request call returned";
}

std::string DeliveryThread(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    const int count = 10;
    std::vector<long> seqs;
    for (int i = 0; i < count; ++i)
        seqs.push_back(Login(aEnv, client));
    probe.WaitUntil(aEnv.Within(0.5), [&] { return probe.Count() >= static_cast<size_t>(count); });
    const std::vector<TReceived> received = probe.Received();
    if (received.empty())
        Skip("no reply arrived in " + aEnv.WaitText(0.5) + " (see delivery.login)");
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
    };
    const TOther others[] = {{"DoRequestClientList", &IKX_MsgClient::DoRequestClientList},
                             {"DoRequestServiceList", &IKX_MsgClient::DoRequestServiceList}};
    std::string report;
    bool allAnswered = true;
    for (const TOther &other : others) {
        const long seq = aEnv.NextSeq();
        const TKX_String id = TCaseEnv::Id(seq);
        const std::string call = std::string(other.Name) + "(" + Quoted(View(id)) + ")";
        std::string what;
        TChannel::Send("STEP", call);
        try {
            (client->*other.Request)(id);
            if (probe.WaitSeq(seq, aEnv.Within(0.2))) {
                for (const TReceived &item : probe.Received()) {
                    if (item.Seq == seq) {
                        what = "\"" + Visible(item.Text, 160) + "\"";
                        break;
                    }
                }
            } else {
                what = "no reply in " + aEnv.WaitText(0.2);
                allAnswered = false;
            }
        } catch (const std::exception &) {
            what = "threw " + DescribeCurrentException();
            allAnswered = false;
        } catch (...) {
            Fail(call + " threw " + DescribeCurrentException());
        }
        report += (report.empty() ? "" : "; ") + std::string(other.Name) + ": " + what;
    }
    if (!allAnswered)
        Skip(report + " (the header promises nothing for these requests)");
    return report;
}

// --- message text ---

std::string TextSeparators(TCaseEnv &aEnv)
{
    for (const TSample &sample : Samples(aEnv)) {
        const std::u16string_view text = View(sample.Text);
        const std::vector<TEntry> entries = SplitEntries(text);
        for (size_t i = 0; i < entries.size(); ++i) {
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
        if (sender->Value != View(sample.Id)) {
            Fail("the reply to " + sample.Request + " carries SenderID=" + Quoted(sender->Value) + ": \""
                 + Visible(sample.Text) + "\"");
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
        if (View(header.SenderID) != carried) {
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
    std::vector<TProbe *> probes;
    for (int i = 0; i < listeners; ++i) {
        probes.push_back(&aEnv.Keep(new TProbe));
        Register(client, probes.back(), "listener " + std::to_string(i + 1));
    }
    // Registered last, so that every other listener has had a message when it is held.
    TProbe &gate = aEnv.Keep(new TProbe);
    Register(client, &gate, "listener " + std::to_string(listeners + 1));
    gate.HoldAt(perSender / 2, aEnv.Within(0.3));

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
            if (!worker->WaitDone(aEnv.Deadline()))
                Fail("requests from " + std::to_string(senders) + " threads did not return in " + aEnv.WaitText(0.6));
            worker->Check();
        }
    };

    // Half the listeners leave, on two threads, while the first phase's replies are on their way.
    auto first = phase();
    if (gate.WaitHeld(aEnv.Within(0.3))) {
        bool held = false;
        for (const auto &worker : first)
            held = held || worker->Id() == gate.HeldThread();
        for (auto &worker : first) {
            if (!held)
                worker->WaitDone(aEnv.Within(0.3));
        }
    }
    std::vector<std::unique_ptr<TWorker>> leavers;
    for (int half = 0; half < 2; ++half) {
        leavers.push_back(std::make_unique<TWorker>([&, half] {
            for (int i = leaving + half; i < listeners; i += 2) {
                UnRegister(client, probes[i], "listener " + std::to_string(i + 1));
                probes[i]->Close();
            }
        }));
    }
    leavers[0]->WaitDone(aEnv.Within(0.1));
    gate.Open();
    finish(leavers);
    finish(first);
    auto second = phase();
    finish(second);

    std::vector<TProbe *> staying(probes.begin(), probes.begin() + leaving);
    staying.push_back(&gate);
    for (size_t i = 0; i < staying.size(); ++i) {
        TProbe &probe = *staying[i];
        probe.WaitUntil(aEnv.Deadline(), [&] { return probe.Distinct() >= seqs.size(); });
        std::vector<long> lost;
        for (const long seq : seqs) {
            if (!probe.Has(seq))
                lost.push_back(seq);
        }
        if (!lost.empty()) {
            const int number = &probe == &gate ? listeners + 1 : static_cast<int>(i) + 1;
            Fail("lost replies: listener " + std::to_string(number) + " of " + std::to_string(listeners + 1)
                 + " is missing " + std::to_string(lost.size()) + " of " + std::to_string(seqs.size())
                 + " replies after " + aEnv.WaitText(0.6) + ", the first to " + LoginCall(TCaseEnv::Id(lost.front()))
                 + " (" + std::to_string(senders) + " threads sending)");
        }
    }
    for (int i = leaving; i < listeners; ++i) {
        const std::vector<TReceived> late = probes[i]->LateCalls();
        if (!late.empty())
            Fail(LateCallsReason("listener " + std::to_string(i + 1), late));
    }
    return {};
}

// --- exceptions ---

// "" when aCall throws std::invalid_argument with a message, else what it did.
template <class TCall> std::string BadInputProblem(const std::string &aWhat, TCall &&aCall, std::string &aExample)
{
    TChannel::Send("STEP", aWhat);
    try {
        aCall();
        return aWhat + " returned without throwing";
    } catch (const std::invalid_argument &e) {
        if (!e.what() || !*e.what())
            return aWhat + " threw std::invalid_argument with an empty message";
        if (aExample.empty())
            aExample = aWhat + " threw " + DescribeCurrentException();
        return {};
    } catch (...) {
        return aWhat + " threw " + DescribeCurrentException() + ", expected std::invalid_argument with a message";
    }
}

std::string ExceptionsBadSenderId(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    std::vector<std::u16string> bad = {u"", u"chk", u"chk", u"chk"};
    bad[1].push_back(0x1D);
    bad[1] += u"x";
    bad[2] += u"\rx";
    bad[3] += u"\nx";
    std::string example;
    for (const std::u16string &text : bad) {
        const TKX_String id(text);
        const std::string shown = Quoted(text);
        const std::string problems[] = {
            BadInputProblem(
                "DoRequestLogin(" + shown + ")", [&] { client->DoRequestLogin(id); }, example),
            BadInputProblem(
                "DoRequestUpdate(" + Quoted(View(UpdateFile())) + ", " + shown + ")",
                [&] { client->DoRequestUpdate(UpdateFile(), id); }, example),
            BadInputProblem(
                "DoRequestClientList(" + shown + ")", [&] { client->DoRequestClientList(id); }, example),
            BadInputProblem(
                "DoRequestServiceList(" + shown + ")", [&] { client->DoRequestServiceList(id); }, example),
        };
        for (const std::string &problem : problems) {
            if (!problem.empty())
                Fail(problem);
        }
    }
    return example;
}

std::string ExceptionsBadFileName(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    const TKX_String id = TCaseEnv::Id(aEnv.NextSeq());
    std::string example;
    const std::string problem = BadInputProblem(
        "DoRequestUpdate(\"\", " + Quoted(View(id)) + ")", [&] { client->DoRequestUpdate(TKX_String(), id); }, example);
    if (!problem.empty())
        Fail(problem);
    return example;
}

} // namespace

const std::vector<TCaseInfo> &AllCases()
{
    static const std::vector<TCaseInfo> cases = {
        {"entry.not-null", "KX_MsgClientIntf returns a client on every call", EntryNotNull},
        {"entry.same-client", "every call reaches the same client, also after earlier references are released",
         EntrySameClient},
        {"register.query-interface", "the listener is reached through QueryInterface, not a cast",
         RegisterQueryInterface},
        {"register.minus-one-refs", "a listener whose AddRef and Release answer -1 is accepted", RegisterMinusOneRefs},
        {"register.again", "register, unregister and register the same listener again", RegisterAgain},
        {"unregister.no-late-call", "no call of a listener begins after UnRegisterListener returned",
         UnregisterNoLateCall},
        {"unregister.from-inside", "UnRegisterListener from inside DoOnMsg (recommended)", UnregisterFromInside},
        {"delivery.login", "a reply for each login request", DeliveryLogin},
        {"delivery.update", "a reply for each update request", DeliveryUpdate},
        {"delivery.all-listeners", "each reply reaches every registered listener", DeliveryAllListeners},
        {"delivery.before-return", "a reply may come inside the request call; DoOnMsg may call GetMsgType",
         DeliveryBeforeReturn},
        {"delivery.thread", "the thread replies come on (report)", DeliveryThread},
        {"delivery.other-requests", "what client and service list requests bring (report)", DeliveryOtherRequests},
        {"text.separators", "entries are separated by U+001D and read name=value", TextSeparators},
        {"text.sender-id", "SenderID is the request's sender id, also beyond ASCII", TextSenderId},
        {"text.no-line-breaks", "no entry holds CR or LF", TextNoLineBreaks},
        {"text.get-msg-type", "GetMsgType reads the library's own messages", TextGetMsgType},
        {"load.many-listeners", "21 listeners, 4 sending threads, 10 leaving; nothing lost, nothing late",
         LoadManyListeners},
        {"exceptions.bad-sender-id", "a bad sender id raises std::invalid_argument with a message",
         ExceptionsBadSenderId},
        {"exceptions.bad-file-name", "an empty file name raises std::invalid_argument with a message",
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
