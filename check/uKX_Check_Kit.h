// uKX_Check_Kit.h - what every case is written with.
//
// HOW TO ADD A CASE
//   1. Find its group file, uKX_Check_Case<Group>.cpp, or start one: a file
//      that ends with its rows in <Group>Cases(), declared in uKX_Check_Cases.h
//      and joined in AllCases() in uKX_Check_Cases.cpp, in the order --list shows.
//   2. Write the body, std::string MyCase(TCaseEnv &aEnv). Reach the library
//      through the calls below (or a TStep around a call of your own), so that a
//      crash or a hang names the call. Wait with one TWait from aEnv.Wait() and
//      say aWait.Text() when time ran out. End with Fail("what the library did")
//      or return a note for PASS. Never skip because the case is only a
//      recommendation: the row's kind says so, and the runner decides.
//   3. Add its row at the end of the file: id, title, kind, and the rule of
//      docs/contract-promises.md (promise::...) that the case checks. A new rule
//      goes into that document, into promise:: and into AllPromises().
//   4. Add a library that breaks just that rule (a mutant): a switch in
//      tests/check/uKX_FaultyLib.cpp (C++) or examples/c-library (C) and a row
//      in tests/check/mutants.txt. A rule without a mutant fails a test.
//
// Every case runs in a fresh process with a fresh library, so a case may leave
// listeners registered and threads stuck: the process ends right after its
// verdict. Listeners are never freed for the same reason: the library may still
// hold them.

#pragma once

#include "uKX_Check_Child.h"
#include "uKX_Check_Load.h"
#include "uKX_Check_Probe.h"
#include "uKX_Check_Text.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kx_check {

// --- rows ---

// What a failed case means: FAIL for a broken promise; for a recommendation or
// what the header leaves open, a SKIP that says what the library does.
enum class TKind { Promise, Recommended, Report };
const char *KindName(TKind aKind);

// A rule of docs/contract-promises.md: its id and its words there. The id's
// first letter is its kind: P a promise, R recommended, O left open.
struct TPromise
{
    const char *Id; // "P-no-late-call"
    const char *Text;
};

class TCaseEnv;

struct TCaseInfo
{
    const char *Id; // "group.name"
    const char *Title;
    TKind Kind;
    const TPromise *Promise;
    // Returns a note for PASS ("" for none); fails by Fail (or the runner's kind).
    std::string (*Run)(TCaseEnv &aEnv);
    // A second sentence that the case may find broken; its FAIL then cites that one.
    const TPromise *AlsoPromise = nullptr;
    // Passed only by a library that throws C++ exceptions: one that cannot throw
    // (written in C, Rust, Zig) SKIPs it. Only recommended cases may need that.
    bool NeedsException = false;
    // The case's process ends through exit(), as the program does, instead of
    // _exit: exit handlers and static destructors run, within an exit grace.
    bool EndsThroughExit = false;
};

// The rules of docs/contract-promises.md that the cases check.
namespace promise {
extern const TPromise EntryNotNull, EntrySameClient, QueryInterface, MinusOne, NoLateCall, Delivery, BeforeReturn;
extern const TPromise TextFormat, SenderId, NoLineBreaks, ReplyKind, Exceptions, ExitClean;
extern const TPromise UnregisterInside, UnregisterWaits, BadInput, GetMsgType, AnyThread;
extern const TPromise DeliveryThread, OtherRequests;
} // namespace promise
// Every rule, in the document's order.
const std::vector<const TPromise *> &AllPromises();
// A rule's kind from its id: TKind::Promise for "P-...", and so on.
TKind KindOf(const TPromise &aPromise);

// --- verdicts from inside a case ---

struct TVerdict
{
    enum TEnd { Fail, Skip, Error } End;
    std::string Reason;
    const TPromise *Broken = nullptr; // a FAIL of the case's AlsoPromise
};
// The library broke what the case checks.
[[noreturn]] void Fail(const std::string &aReason);
// The library broke aBroken, the case's AlsoPromise.
[[noreturn]] void Fail(const std::string &aReason, const TPromise &aBroken);
// Nothing to judge, for a reason outside the library.
[[noreturn]] void Skip(const std::string &aReason);

// --- waiting ---

// How long a case waits for something, to a deadline within its time limit,
// with the words for it, from the time really waited.
class TWait
{
public:
    TWait(TClock::time_point aUntil, double aTimeout);
    TClock::time_point Until() const { return FUntil; }
    // At most aSeconds from now, and not past the deadline: a grace period.
    TClock::time_point Grace(double aSeconds) const;
    // "within 8.5 s (--timeout 10)"
    std::string Text() const;

private:
    TClock::time_point FStart;
    TClock::time_point FUntil;
    double FTimeout;
};

// What a case has: the library's entry function, its time, its sender ids.
class TCaseEnv
{
public:
    TCaseEnv(TEntryFunction aEntry, double aLimit);

    const double Limit;

    // A new reference from the entry function; a null one fails the case.
    IKX_MsgClient *NewReference();
    TEntryFunction Entry() const { return FEntry; }
    // The case's client, taken once and kept.
    IKX_MsgClient *Client();

    // From now to the case's deadline: replies are awaited as long as the time
    // limit allows, and the case still ends with a reason instead of being killed.
    TWait Wait() const;
    // aShare of the time from now to the deadline.
    TWait Wait(double aShare) const;

    long NextSeq() { return ++FSeq; }
    // Our sender ids, shaped like the program's, plus aSuffix.
    static TKX_String Id(long aSeq, std::u16string_view aSuffix = {});

    template <class T> T &Keep(T *aObject)
    {
        return *aObject; // deliberately never freed: the library may still hold it
    }

private:
    TEntryFunction FEntry;
    IKX_MsgClient *FClient = nullptr;
    const TClock::time_point FDeadline;
    std::atomic<long> FSeq{0};
};

// Work on a thread of its own that the case can wait for with a time limit.
// A worker still stuck in the library when the case ends is left behind.
class TWorker
{
public:
    explicit TWorker(std::function<void()> aBody);
    TWorker(const TWorker &) = delete;
    TWorker &operator=(const TWorker &) = delete;
    ~TWorker();

    bool WaitDone(TClock::time_point aUntil);
    // Ends the case as the worker's body ended it, if it did.
    void Check();
    std::thread::id Id() const { return FId; }

private:
    struct TState;
    std::shared_ptr<TState> FState;
    std::thread FThread;
    std::thread::id FId;
};

// A value that one thread sets and another waits for.
class TSignal
{
public:
    void Set(int aValue);
    int WaitAtLeast(int aValue, TClock::time_point aUntil);

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    int FValue = 0;
};

// --- calls into the library ---

// One scoped step (so that a crash or a hang names it); any exception fails the
// case with its text.
template <class TCall> void Call(const std::string &aWhat, TCall &&aCall)
{
    const TStep step(aWhat);
    try {
        aCall();
    } catch (...) {
        Fail(aWhat + " threw " + DescribeCurrentException());
    }
}

// The file the program asks an update for: its own executable.
const TKX_String &UpdateFile();
// Full paths of any length, as the header allows: the executable, a long path to
// it, one beyond PATH_MAX, a file whose name is beyond ASCII, such a path that
// does not exist, and a path that does not exist. The files it makes are
// removed when the object goes.
class TUpdateFiles
{
public:
    TUpdateFiles();
    ~TUpdateFiles();
    TUpdateFiles(const TUpdateFiles &) = delete;
    TUpdateFiles &operator=(const TUpdateFiles &) = delete;
    const std::vector<TKX_String> &Files() const { return FFiles; }

private:
    std::string FDir;
    std::string FMade;
    std::vector<TKX_String> FFiles;
};
std::string LoginCall(const TKX_String &aId);
std::string UpdateCall(const TKX_String &aId, const TKX_String &aFile = UpdateFile());
// DoRequestLogin under our sender id number aSeq (a new one for -1); returns the number.
long Login(TCaseEnv &aEnv, IKX_MsgClient *aClient, long aSeq = -1);
long Update(TCaseEnv &aEnv, IKX_MsgClient *aClient, const TKX_String &aFile = UpdateFile());
void Register(IKX_MsgClient *aClient, IInterface *aListener, const std::string &aWho = "the listener");
void UnRegister(IKX_MsgClient *aClient, IInterface *aListener, const std::string &aWho = "the listener");
// "msgLogin"
const char *MsgTypeName(int aType);

// --- probes' findings ---

// "2 of 5 replies had not arrived within 8.5 s (--timeout 10), the first to X";
// aProbe is the listener that waited, for the messages it got instead.
std::string Missing(const std::vector<std::string> &aMissing, size_t aTotal, const TWait &aWait, TProbe &aProbe);
std::string LateCallsReason(const std::string &aWho, const std::vector<TReceived> &aLate);

// Letters beyond ASCII, one beyond the BMP, and length: an id suffix.
const std::u16string &WideSuffix();

struct TSample
{
    std::string Request;
    TKX_String Id;
    TKX_String Text;
};
// A login and an update (and with aWide a login under a long id beyond ASCII),
// sent at once and awaited as long as the time limit allows; what came back.
// Fails when nothing came back.
std::vector<TSample> Samples(TCaseEnv &aEnv, bool aWide = false);
// Every kind of reply: a login, an update of the executable and of a file that
// is not there, a client list and a service list. Lists are left to the
// library: what came of them within a short grace after the rest. aOthers gets
// every other message that arrived meanwhile (the library's own).
std::vector<TSample> EveryKind(TCaseEnv &aEnv, std::vector<TKX_String> &aOthers);

} // namespace kx_check
