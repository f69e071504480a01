// uKX_Check_Kit.cpp

#include "uKX_Check_Kit.h"

#include "uKX_Check_Platform.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace kx_check {

// Gives the checks their common tools: the texts of the promises, verdicts thrown as TVerdict,
// waits cut from one time budget, worker threads, and calls into the library that go through Call
// under a readable label. A case gets a TCaseEnv, takes its client from there, registers a TProbe
// and sends requests whose ids carry a sequence number, by which the probe finds the replies.
// Samples and EveryKind do this whole round and return the message texts. A verdict on a worker's
// thread is stored in the state it shares with TWorker, and reaches the case once WaitDone and
// then Check are called.
const char *KindName(TKind aKind)
{
    switch (aKind) {
    case TKind::Promise:
        return "promise";
    case TKind::Recommended:
        return "recommended";
    case TKind::Report:
        return "report";
    }
    return "?";
}

namespace promise {
// The words of docs/contract-promises.md.
// clang-format off
const TPromise EntryNotNull{"P-entry-not-null", "KX_MsgClientIntf returns a usable client on every call, never a null pointer."};
// The first letter of an id is more than a label: KindOf derives the kind of the promise from it,
// so changing the letter changes how the promise is classed.
const TPromise EntrySameClient{"P-entry-same-client", "Every call of KX_MsgClientIntf reaches the same client: a listener registered through the reference of one call receives the messages that answer requests made through the reference of a later call, even when every earlier reference has been released."};
const TPromise QueryInterface{"P-query-interface", "RegisterListener is given a plain IInterface reference. The library reaches the listener by asking that reference for IKX_MsgListener through QueryInterface, never by a cast."};
const TPromise MinusOne{"P-unowned-listener", "A listener reference need not own its object: it may answer -1 to AddRef and Release, and is then called as any other."};
const TPromise NoLateCall{"P-no-late-call", "Once UnRegisterListener has returned, the library makes no call of that listener: no new DoOnMsg begins, and neither QueryInterface, AddRef nor Release is called on it, from any thread."};
const TPromise Delivery{"P-delivery", "For each message it receives, the library calls DoOnMsg of every registered listener with the message text; every login and update request is answered by a message."};
const TPromise BeforeReturn{"P-before-return", "Request operations report nothing back directly; what comes back comes through DoOnMsg, and may arrive before the request operation has returned, which then still returns."};
const TPromise TextFormat{"P-text-format", "Entries separated by U+001D (GROUP SEPARATOR), each \"name=value\": the name is the text before the first \"=\", the value the text after it."};
const TPromise SenderId{"P-text-sender-id", "The entry \"SenderID\" carries the sender id of the request that the message answers (for a login, the string given to DoRequestLogin), whole."};
const TPromise NoLineBreaks{"P-text-no-breaks", "In every message, of every kind, no name or value holds U+001D, CR or LF."};
const TPromise ReplyKind{"P-reply-kind", "A reply names its kind in the entry \"MsgType\": msgLogin for a login, msgUpdate for an update."};
const TPromise Exceptions{"P-exceptions", "What the library throws is a C++ exception derived from std::exception, with a message."};
const TPromise ExitClean{"P-exit-clean", "A process that has unregistered its listeners and ends with exit() ends cleanly and at once: no exit handler, static destructor or thread of the library crashes, aborts or hangs it."};
// From here on the ids begin with R, which KindOf turns into TKind::Recommended.
const TPromise UnregisterInside{"R-unregister-inside", "UnRegisterListener may be called from inside DoOnMsg, also for the listener being called, without deadlock."};
const TPromise UnregisterWaits{"R-unregister-waits", "UnRegisterListener waits for a delivery to that listener still running on another thread before it returns."};
const TPromise BadInput{"R-bad-input", "A bad sender id (empty, or holding U+001D, CR or LF), or such a file name, raises std::invalid_argument."};
const TPromise GetMsgType{"R-get-msg-type", "GetMsgType parses the library's own messages: their kind, and SenderID into the header."};
const TPromise AnyThread{"R-any-thread", "The library accepts calls on any thread, also from inside DoOnMsg."};
// The O of these last two has no case of its own in KindOf and falls to its default,
// TKind::Report.
const TPromise DeliveryThread{"O-delivery-thread", "The thread DoOnMsg is called on: any thread, including the one inside a request call, and several at once."};
const TPromise OtherRequests{"O-other-requests", "What DoRequestClientList and DoRequestServiceList bring."};
// clang-format on
} // namespace promise

// The list is kept by hand: a promise added above has to be entered here as well, or callers that
// go through the list won't meet it. It holds addresses of the constants, so a promise can be
// compared by pointer.
const std::vector<const TPromise *> &AllPromises()
{
    namespace P = promise;
    static const std::vector<const TPromise *> all = {
        &P::EntryNotNull, &P::EntrySameClient, &P::QueryInterface, &P::MinusOne,         &P::NoLateCall,
        &P::Delivery,     &P::BeforeReturn,    &P::TextFormat,     &P::SenderId,         &P::NoLineBreaks,
        &P::ReplyKind,    &P::Exceptions,      &P::ExitClean,      &P::UnregisterInside, &P::UnregisterWaits,
        &P::BadInput,     &P::GetMsgType,      &P::AnyThread,      &P::DeliveryThread,   &P::OtherRequests,
    };
    return all;
}

// Reads the first letter of the id alone: "P-delivery" is a promise, "R-bad-input" a
// recommendation, and any other letter a mere report.
TKind KindOf(const TPromise &aPromise)
{
    switch (aPromise.Id[0]) {
    case 'P':
        return TKind::Promise;
    case 'R':
        return TKind::Recommended;
    default:
        return TKind::Report;
    }
}

// Doesn't return: the verdict travels as an exception and ends the check from whatever depth it is
// called at. Code between here and the case must therefore not swallow exceptions. On a worker's
// thread TWorker catches it and Check throws it again.
void Fail(const std::string &aReason)
{
    throw TVerdict{TVerdict::Fail, aReason};
}

// Stores the address of aBroken, not a copy, so the promise must outlive the exception. The
// constants above do; a temporary would not.
void Fail(const std::string &aReason, const TPromise &aBroken)
{
    throw TVerdict{TVerdict::Fail, aReason, &aBroken};
}

void Skip(const std::string &aReason)
{
    throw TVerdict{TVerdict::Skip, aReason};
}

// --- waiting ---

namespace {

// Turns fractional seconds into whole ticks of the clock, which the time point arithmetic below
// needs; what is smaller than a tick is cut off.
TClock::duration Duration(double aSeconds)
{
    return std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(aSeconds));
}

} // namespace

// The start is taken here, so a TWait made before the requests are sent counts the time of sending
// as waited too. aTimeout plays no part in the waiting; it is kept for Text.
TWait::TWait(TClock::time_point aUntil, double aTimeout)
    : FStart(TClock::now())
    , FUntil(aUntil)
    , FTimeout(aTimeout)
{ }

// A shorter wait inside this one, never past its end: half a second asked for with 0.2 s left
// gives 0.2 s.
TClock::time_point TWait::Grace(double aSeconds) const
{
    return std::min(FUntil, TClock::now() + Duration(aSeconds));
}

std::string TWait::Text() const
{
    // Time after the deadline is not counted as waiting, so a message put together late still
    // names the span that was really allowed. The lower bound of zero in the return covers a wait
    // whose end was already past when it was made.
    const double waited = std::chrono::duration<double>(std::min(TClock::now(), FUntil) - FStart).count();
    char timeout[32];
    snprintf(timeout, sizeof timeout, "%g", FTimeout);
    return "within " + FormatSeconds(std::max(0.0, waited)) + " (--timeout " + timeout + ")";
}

// The budget starts running at construction. A limit of 10 s keeps back 1.5 s and sets the
// deadline at 8.5 s; a limit of 4 s keeps back the minimum of 1 s and sets it at 3 s.
TCaseEnv::TCaseEnv(TEntryFunction aEntry, double aLimit)
    : Limit(aLimit)
    , FEntry(aEntry)
    // What is left of the limit after the budget is the time to give a verdict.
    , FDeadline(TClock::now() + Duration(aLimit - std::max(1.0, 0.15 * aLimit)))
{ }

// Asks the library again on every call, unlike Client, which is what a check of several references
// needs. A null result ends the case here, so callers can use the pointer without a test.
IKX_MsgClient *TCaseEnv::NewReference()
{
    IKX_MsgClient *client = nullptr;
    Call("KX_MsgClientIntf()", [&] { client = FEntry(); });
    if (!client)
        Fail("KX_MsgClientIntf() returned null");
    return client;
}

// Fetches the reference on first use and hands out the same one afterwards, so the entry function
// isn't called before a case needs a client.
IKX_MsgClient *TCaseEnv::Client()
{
    if (!FClient)
        FClient = NewReference();
    return FClient;
}

// Runs to the deadline of the whole case, so waits made one after the other share what is left
// instead of each getting a full limit.
TWait TCaseEnv::Wait() const
{
    return TWait(FDeadline, Limit);
}

// A part of what is left now, for cases with several stages: with 6 s left a share of 0.5 gives 3
// s. After the deadline nothing is left and the wait ends at once. The text still names the full
// limit.
TWait TCaseEnv::Wait(double aShare) const
{
    const TClock::time_point now = TClock::now();
    const auto left = std::max(FDeadline - now, TClock::duration::zero());
    return TWait(now + std::chrono::duration_cast<TClock::duration>(left * aShare), Limit);
}

// The sequence number makes the id unique within a case as long as it comes from NextSeq. A suffix
// changes the id but not the number, so Samples can look up the reply to a suffixed id by its
// number alone.
TKX_String TCaseEnv::Id(long aSeq, std::u16string_view aSuffix)
{
    return TKX_String(TProbe::IdText(aSeq) + std::u16string(aSuffix));
}

// Owned jointly by the TWorker and its thread, so that a thread left behind by the destructor
// still has a valid place to report to. Lock guards Done and Ending; an empty Ending with Done set
// means that the body returned normally.
struct TWorker::TState
{
    std::mutex Lock;
    std::condition_variable Changed;
    bool Done = false;
    std::optional<TVerdict> Ending;
};

TWorker::TWorker(std::function<void()> aBody)
    : FState(std::make_shared<TState>())
{
    // Captures the shared state and the body, not this: the thread may go on after the TWorker is
    // gone.
    FThread = std::thread([state = FState, body = std::move(aBody)] {
        NameWorkerThread();
        std::optional<TVerdict> ending;
        try {
            body();
        } catch (const TVerdict &verdict) {
            // Nothing may escape from here, since an exception leaving a thread's function ends
            // the process through std::terminate. A verdict is kept as it is; anything else
            // becomes an Error verdict that names the thread.
            ending = verdict;
        } catch (...) {
            ending = TVerdict{TVerdict::Error,
                              "the check itself failed on " + ThreadName() + ": " + DescribeCurrentException()};
        }
        std::lock_guard<std::mutex> lock(state->Lock);
        // Ending is set before Done and under the same lock, so whoever sees Done also sees the
        // verdict.
        state->Ending = ending;
        state->Done = true;
        state->Changed.notify_all();
    });
    // Saved now because the thread object loses its id when it is joined or detached.
    FId = FThread.get_id();
}

// Joins a thread whose body has finished, which takes next to no time, and lets any other go.
// Joining one that hangs in the library would hang the check as well, and destroying it without
// either step would call std::terminate. What the body refers to must therefore live longer than
// the TWorker.
TWorker::~TWorker()
{
    if (WaitDone(TClock::now()))
        FThread.join();
    else
        FThread.detach();
}

// Returns whether the body has finished, at the latest at aUntil. The condition is tested before
// waiting too, so a time already past makes this a plain query, as the destructor uses it.
bool TWorker::WaitDone(TClock::time_point aUntil)
{
    std::unique_lock<std::mutex> lock(FState->Lock);
    return FState->Changed.wait_until(lock, aUntil, [&] { return FState->Done; });
}

// Throws the worker's verdict on the calling thread, where it can end the case. It doesn't wait:
// while the body still runs it returns without a word, so WaitDone has to come first.
void TWorker::Check()
{
    std::lock_guard<std::mutex> lock(FState->Lock);
    if (FState->Ending)
        throw *FState->Ending;
}

// Replaces the value, it doesn't add to it. All waiters are woken because they may be waiting for
// different values.
void TSignal::Set(int aValue)
{
    std::lock_guard<std::mutex> lock(FLock);
    FValue = aValue;
    FChanged.notify_all();
}

// Returns the value as it stands when the wait ends. After a timeout that is less than aValue, and
// the comparison is how a caller tells the two apart.
int TSignal::WaitAtLeast(int aValue, TClock::time_point aUntil)
{
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait_until(lock, aUntil, [&] { return FValue >= aValue; });
    return FValue;
}

// --- calls into the library ---

std::string LoginCall(const TKX_String &aId)
{
    return "DoRequestLogin(" + Quoted(View(aId)) + ")";
}

const TKX_String &UpdateFile()
{
    // Like the program, which asks for an update of its own executable.
    static const TKX_String file = TKX_String::FromUtf8(platform::OwnExecutable());
    return file;
}

// Gathers paths of different shapes for update requests: existing files, a very long path, one too
// long to resolve, and names that don't exist. A check that takes them in turn covers these
// without knowing which is which.
TUpdateFiles::TUpdateFiles()
{
    FFiles.push_back(UpdateFile());
    // The same file, by a path of about 2,000 characters.
    FFiles.push_back(TKX_String::FromUtf8(platform::LongPathTo(platform::OwnExecutable())));
    // Longer than any path the system resolves.
    FFiles.push_back(TKX_String::FromUtf8(platform::TooLongPath("KX_MsgClient_Test")));
    // A real file whose name is beyond ASCII, one character beyond the BMP.
    FMade = platform::MakeTempFile("Gr\u00FC\u00DFe-\u20AC-\U0001F600.exe", "an update source\n", FDir);
    // The system may refuse such a file name; the list then has five entries instead of six, so
    // nobody should count on a fixed number or position.
    if (!FMade.empty())
        FFiles.push_back(TKX_String::FromUtf8(FMade));
    // The folder doesn't exist, so this tries a name beyond ASCII without needing a file. The next
    // one is its plain ASCII counterpart, which tells trouble with the missing file from trouble
    // with the characters.
    FFiles.push_back(
        TKX_String::FromUtf8("/kx-check-no-such-folder/\u65E5\u672C\u8A9E/Gr\u00FC\u00DFe-\U0001F600.exe"));
    FFiles.push_back(TKX_String::FromUtf8("/kx-check-no-such-folder/KX_MsgClient_Test"));
}

// Removes the one file that was made; the other entries are just paths. The object has to stay
// alive until the library is done with that file.
TUpdateFiles::~TUpdateFiles()
{
    platform::RemoveTempFile(FMade, FDir);
}

std::string UpdateCall(const TKX_String &aId, const TKX_String &aFile)
{
    return "DoRequestUpdate(" + Quoted(View(aFile)) + ", " + Quoted(View(aId)) + ")";
}

// A negative aSeq means "take the next number"; 0 and above are used as given, for a case that
// fixed its numbers beforehand. The returned number is the key to look for in the probe, and the
// reply itself isn't awaited.
long Login(TCaseEnv &aEnv, IKX_MsgClient *aClient, long aSeq)
{
    const long seq = aSeq >= 0 ? aSeq : aEnv.NextSeq();
    const TKX_String id = TCaseEnv::Id(seq);
    Call(LoginCall(id), [&] { aClient->DoRequestLogin(id); });
    return seq;
}

long Update(TCaseEnv &aEnv, IKX_MsgClient *aClient, const TKX_String &aFile)
{
    const long seq = aEnv.NextSeq();
    const TKX_String id = TCaseEnv::Id(seq);
    Call(UpdateCall(id, aFile), [&] { aClient->DoRequestUpdate(aFile, id); });
    return seq;
}

// aWho appears just in the label of the step, where it tells several listeners apart when a crash
// or a hang is reported.
void Register(IKX_MsgClient *aClient, IInterface *aListener, const std::string &aWho)
{
    Call("RegisterListener(" + aWho + ")", [&] { aClient->RegisterListener(aListener); });
}

void UnRegister(IKX_MsgClient *aClient, IInterface *aListener, const std::string &aWho)
{
    Call("UnRegisterListener(" + aWho + ")", [&] { aClient->UnRegisterListener(aListener); });
}

// "2 of 5 replies had not arrived within 8.5 s (--timeout 10), the first to X"
// aProbe: the listener that waited, for the messages it got instead.
std::string Missing(const std::vector<std::string> &aMissing, size_t aTotal, const TWait &aWait, TProbe &aProbe)
{
    // Names the first missing reply, so aMissing must not be empty. The probe's strays come last,
    // to show whether something else arrived in place of the reply.
    return std::to_string(aMissing.size()) + " of " + std::to_string(aTotal) + " replies had not arrived "
        + aWait.Text() + ", the first to " + aMissing.front() + aProbe.Strays();
}

// Letters beyond ASCII, one beyond the BMP (a surrogate pair), and length:
// the program's ids are 38 characters, a library must not count on that.
const std::u16string &WideSuffix()
{
    // A piece is 11 UTF-16 units long, as the last character takes two. The loop stops after 24
    // pieces with 264 units, and since whole pieces are added, no surrogate pair is cut in half.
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
std::vector<TSample> Samples(TCaseEnv &aEnv, bool aWide)
{
    IKX_MsgClient *client = aEnv.Client();
    // Handed to aEnv because the probe stays registered when this function returns; as a local
    // object it would be gone while the library could still call it.
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    struct TPlan
    {
        long Seq;
        TKX_String Id;
        std::string Request;
    };
    std::vector<TPlan> plan;
    // Made before the first request, so the time that the calls themselves take comes off the same
    // budget.
    const TWait wait = aEnv.Wait();
    const long plainSeq = aEnv.NextSeq();
    plan.push_back({plainSeq, TCaseEnv::Id(plainSeq), LoginCall(TCaseEnv::Id(plainSeq))});
    // The lambda refers into the plan, which is fine because the call is over before the next
    // push_back can move the entries.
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
    // Some replies are enough to examine texts, so a missing one is left out quietly. Having none
    // at all is a failure, as the caller's check would otherwise pass without having looked at
    // anything.
    if (out.empty()) {
        Fail("none of " + std::to_string(plan.size()) + " replies arrived " + wait.Text()
             + ", so there was no message text to examine, the first request " + plan.front().Request + probe.Strays());
    }
    return out;
}

// Sends a login, an update of an existing file, one of a missing file and the two list requests,
// and returns the texts that answer them. Messages that belong to none of the ids are appended to
// aOthers, which isn't cleared first.
std::vector<TSample> EveryKind(TCaseEnv &aEnv, std::vector<TKX_String> &aOthers)
{
    IKX_MsgClient *client = aEnv.Client();
    TProbe &probe = aEnv.Keep(new TProbe);
    Register(client, &probe);
    struct TPlan
    {
        long Seq;
        std::string Request;
        bool Required;
    };
    std::vector<TPlan> plan;
    const TWait wait = aEnv.Wait();
    const auto add = [&](bool aRequired, const std::string &aCall,
                         const std::function<void(const TKX_String &)> &aRun) {
        const long seq = aEnv.NextSeq();
        const TKX_String id = TCaseEnv::Id(seq);
        const std::string call = aCall + "(" + Quoted(View(id)) + ")";
        if (aRequired) {
            Call(call, [&] { aRun(id); });
        } else {
            // What a list request brings is left to the library, a refusal or
            // a hang too: asked on a thread of its own, awaited a short while.
            auto &sent = aEnv.Keep(new std::atomic<bool>(false));
            // Everything is captured by value, and sent lives in aEnv, because a request that
            // hangs leaves this thread running after the function has returned.
            TWorker &worker = aEnv.Keep(new TWorker([call, aRun, id, sent = &sent] {
                const TStep step(call);
                try {
                    aRun(id);
                    // Reached just when the request returned normally, so a refusal by exception
                    // leaves it false although the worker counts as done.
                    sent->store(true);
                } catch (...) {
                }
            }));
            // A list request that was refused or is still running never enters the plan, so no
            // time is spent waiting for its reply.
            if (!worker.WaitDone(wait.Grace(0.5)) || !sent.load())
                return;
        }
        // Entered after the call, when the reply may already be there. That does no harm, since
        // the probe is asked by number later on.
        plan.push_back({seq, call, aRequired});
    };
    const TKX_String missing = TKX_String::FromUtf8("/kx-check-no-such-folder/KX_MsgClient_Test");
    add(true, "DoRequestLogin", [&](const TKX_String &aId) { client->DoRequestLogin(aId); });
    add(true, "DoRequestUpdate", [&](const TKX_String &aId) { client->DoRequestUpdate(UpdateFile(), aId); });
    // The lambda above builds its label from the id alone, while an update also names a file; the
    // full text is put in for the reports. The last entry is surely the one just added, because a
    // required request is always entered unless it throws.
    plan.back().Request = UpdateCall(TCaseEnv::Id(plan.back().Seq));
    add(true, "DoRequestUpdate", [&](const TKX_String &aId) { client->DoRequestUpdate(missing, aId); });
    plan.back().Request = UpdateCall(TCaseEnv::Id(plan.back().Seq), missing);
    add(false, "DoRequestClientList", [client](const TKX_String &aId) { client->DoRequestClientList(aId); });
    add(false, "DoRequestServiceList", [client](const TKX_String &aId) { client->DoRequestServiceList(aId); });
    const auto arrived = [&](bool aAll) {
        for (const TPlan &item : plan) {
            if ((aAll || item.Required) && !probe.Has(item.Seq))
                return false;
        }
        return true;
    };
    // Two stages: the required replies may use up the whole budget, then the list replies get at
    // most half a second more. A library that doesn't answer lists thus costs little time and no
    // failure.
    probe.WaitUntil(wait.Until(), [&] { return arrived(false); });
    probe.WaitUntil(wait.Grace(0.5), [&] { return arrived(true); });
    std::vector<TSample> out;
    for (const TPlan &item : plan) {
        if (const std::optional<TKX_String> text = probe.FirstWith(item.Seq))
            out.push_back({item.Request, TCaseEnv::Id(item.Seq), *text});
    }
    if (out.empty()) {
        Fail("none of " + std::to_string(plan.size()) + " replies arrived " + wait.Text()
             + ", so there was no message text to examine, the first request " + plan.front().Request + probe.Strays());
    }
    for (const TReceived &received : probe.Received()) {
        // A negative number marks a message in which the probe found none of the ids sent.
        if (received.Seq < 0)
            aOthers.push_back(received.Text);
    }
    return out;
}

const char *MsgTypeName(int aType)
{
    // The position is the numeric value of the type, 4 for "msgLogin", so the names must stay in
    // the order of TKX_MsgClientType, and a new one needs the bound of 6 raised as well.
    static const char *const names[] = {"msgNone",        "msgBroker", "msgClientList",
                                        "msgServiceList", "msgLogin",  "msgUpdate"};
    return aType >= 0 && aType < 6 ? names[aType] : "a value outside TKX_MsgClientType";
}

std::string LateCallsReason(const std::string &aWho, const std::vector<TReceived> &aLate)
{
    // Quotes the first late message, so aLate must have at least one entry.
    return std::to_string(aLate.size()) + " call(s) of DoOnMsg of " + aWho
        + " began after its UnRegisterListener had returned, the first with \"" + Visible(aLate.front().Text, 200)
        + "\"";
}

} // namespace kx_check
