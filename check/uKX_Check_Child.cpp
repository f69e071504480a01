// uKX_Check_Child.cpp

#include "uKX_Check_Child.h"

#include "uKX_Check_Platform.h"
#include "uKX_Check_Text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

namespace kx_check {

namespace {

// The thread's name for reports, readable from the crash handler.
thread_local char GThreadName[40];
// Counting starts at 1 for the main thread, so the first worker is named "worker 2".
std::atomic<int> GWorkers{1};
std::atomic<int> GLibraryThreads{0};

void SetThreadName(const std::string &aName)
{
    // snprintf cuts a long name to 39 characters and still ends it with a zero, so the crash
    // handler can read the buffer at any length.
    snprintf(GThreadName, sizeof GThreadName, "%s", aName.c_str());
}

const char *CrashingThread()
{
    // Reads the buffer as it stands instead of calling ThreadName(), which builds strings: a crash
    // handler cannot count on the heap. A thread that was not named before gets the general
    // wording.
    return GThreadName[0] ? GThreadName : "a thread of the library's";
}

std::vector<const TJob *> &Jobs()
{
    // A function-local static, so the list exists as soon as the first TJob constructor asks for
    // it, whatever order the static objects of different files are built in.
    static std::vector<const TJob *> jobs;
    return jobs;
}

// The child's side of every job: crashes reported, then the job.
int ChildMain(const std::function<int()> &aBody)
{
    platform::CatchCrashes(&CrashingThread);
    std::set_terminate([] {
        // The text completes the sentence "std::terminate called ..." in CrashFailure. Rethrowing
        // makes the exception current in a handler, where it can be described; a terminate with no
        // exception in flight keeps the first wording.
        std::string what = "without an exception";
        if (std::current_exception()) {
            try {
                throw;
            } catch (...) {
                what = "on " + DescribeCurrentException();
            }
        }
        TChannel::Send("TERMINATE", ThreadName() + "\t" + what);
        platform::Abort();
    });
    SetThreadName("the main thread");
    // The process then ends at once: what the library does at exit is no part of the case.
    return aBody();
}

// --- parent side ---

void TakeLines(std::string &aPending, std::vector<TRecord> &aRecords)
{
    // Takes complete lines and leaves an unfinished tail for the next read. With "STEP\tworker
    // 2\tX\nPA" pending, one record results, Kind "STEP" and Text "worker 2\tX", and "PA" stays.
    // The split is at the first tab; later tabs remain in Text as field separators.
    size_t end;
    while ((end = aPending.find('\n')) != std::string::npos) {
        const std::string line = aPending.substr(0, end);
        aPending.erase(0, end + 1);
        const size_t tab = line.find('\t');
        aRecords.push_back({line.substr(0, tab), tab == std::string::npos ? std::string() : line.substr(tab + 1)});
    }
}

// Shows that a child is still running: a line redrawn in place on a terminal, or a single plain
// line where stderr goes elsewhere, so that a log does not fill with spinner frames.
class TProgress
{
public:
    explicit TProgress(const std::string &aLabel)
        : FLabel(aLabel)
        , FTty(platform::ErrorIsTerminal())
    { }
    ~TProgress()
    {
        // Wipes the spinner line, so the next output starts in a clean first column.
        if (FShown && FTty)
            fprintf(stderr, "\r\033[K");
        fflush(stderr);
    }
    void Tick(double aSeconds)
    {
        // An empty label turns the display off, and a child that ends within a second shows
        // nothing.
        if (FLabel.empty() || aSeconds < 1.0)
            return;
        if (FTty) {
            static const char spinner[] = "|/-\\";
            fprintf(stderr, "\r\033[K%c %s  %.1f s", spinner[FTicks++ % 4], FLabel.c_str(), aSeconds);
            fflush(stderr);
            FShown = true;
        } else if (!FShown) {
            fprintf(stderr, "%s: still running...\n", FLabel.c_str());
            fflush(stderr);
            FShown = true;
        }
    }

private:
    std::string FLabel;
    bool FTty;
    bool FShown = false;
    unsigned FTicks = 0;
};

std::string BaseName(const std::string &aPath)
{
    const size_t slash = aPath.rfind('/');
    return slash == std::string::npos ? aPath : aPath.substr(slash + 1);
}

// "at address 0x0, in libX.so+0x1139 (Crash()+0x11)" from a CRASH record.
std::string CrashPlace(const TRecord &aCrash)
{
    // Once the thread is removed, the fields are: 0 signal in hexadecimal, 1 address, 2 pc, 3
    // module path, 4 offset in the module, 5 symbol, 6 offset in the symbol. Later ones may be
    // missing, so each use checks the count first.
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        const size_t tab = aCrash.Text.find('\t', start);
        fields.push_back(aCrash.Text.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    fields.erase(fields.begin()); // the thread
    std::string out;
    const int signal = fields.empty() ? 0 : static_cast<int>(std::stoul(fields[0], nullptr, 16));
    if (fields.size() > 1 && platform::CrashHasAddress(signal))
        out += " at address " + fields[1];
    // The module needs its path and offset, five fields; the symbol needs two more. Without a
    // module the bare pc is given, unless it is 0x0.
    if (fields.size() > 4) {
        out += ", in " + BaseName(fields[3]) + "+" + fields[4];
        if (fields.size() > 6)
            out += " (" + Demangle(fields[5]) + "+" + fields[6] + ")";
    } else if (fields.size() > 2 && fields[2] != "0x0") {
        out += ", at pc " + fields[2];
    }
    return out;
}

} // namespace

void TChannel::Send(const char *aKind, const std::string &aText)
{
    // The text is cut before the line break is added, so even a cut record still ends properly.
    // Breaks inside the text become blanks, since TakeLines would read them as the end of the
    // record; tabs are left alone because they separate fields.
    std::string line = std::string(aKind) + "\t" + aText.substr(0, 3900);
    for (char &c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    line.push_back('\n');
    platform::SendToParent(line.data(), line.size());
}

namespace {

// The calls still open on each thread of a case's process, and the last one
// each thread saw return, as its STEP and RET records tell them.
class TCalls
{
public:
    // Replays the records in the order they arrived: STEP puts a call on its thread's stack, RET
    // takes it off. What is left at the end was still running when the process ended or was
    // stopped.
    explicit TCalls(const std::vector<TRecord> &aRecords)
    {
        for (const TRecord &record : aRecords) {
            if (record.Kind != "STEP" && record.Kind != "RET")
                continue;
            const size_t tab = record.Text.find('\t');
            const std::string thread = record.Text.substr(0, tab);
            const std::string what = tab == std::string::npos ? std::string() : record.Text.substr(tab + 1);
            std::vector<std::string> &calls = FOpen[thread];
            if (record.Kind == "STEP") {
                calls.push_back(what);
            } else {
                // Searches from the newest call, so that of two open calls with the same text the
                // inner one is closed.
                for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
                    if (*it == what) {
                        // erase needs a forward iterator, and base() points one past the element,
                        // hence the step. With calls A, B, A and a RET for A, it points at index 0
                        // + 2, the last A.
                        calls.erase(std::next(it).base());
                        break;
                    }
                }
                FReturned[thread] = what;
            }
        }
    }

    // "DoRequestLogin(...) on worker 2; UnRegisterListener(...) on the main thread", skipping aExcept.
    std::string Running(const std::string &aExcept = {}) const
    {
        // Threads come in the sort order of their names, and the calls of one thread from the
        // outermost to the innermost.
        std::string out;
        for (const auto &[thread, calls] : FOpen) {
            if (thread == aExcept)
                continue;
            for (const std::string &call : calls)
                out += (out.empty() ? "" : "; ") + call + " on " + thread;
        }
        return out;
    }

    // ", on <thread>, during X" or ", on <thread>, after X had returned", then the others still running.
    std::string Where(const std::string &aThread) const
    {
        std::string out;
        // With no thread known, just the list of running calls is given. Otherwise an open call
        // takes precedence over a returned one, and back() is the innermost.
        if (!aThread.empty()) {
            out += ", on " + aThread;
            const auto calls = FOpen.find(aThread);
            const auto returned = FReturned.find(aThread);
            if (calls != FOpen.end() && !calls->second.empty())
                out += ", during " + calls->second.back();
            else if (returned != FReturned.end())
                out += ", after " + returned->second + " had returned";
        }
        const std::string others = Running(aThread);
        return others.empty() ? out : out + " (still running: " + others + ")";
    }

    // The call that returned last on the thread whose name sorts last.
    std::string LastReturned() const { return FReturned.empty() ? std::string() : FReturned.rbegin()->second; }

private:
    std::map<std::string, std::vector<std::string>> FOpen;
    std::map<std::string, std::string> FReturned;
};

std::string HangFailure(const TChildOutcome &aOutcome, const TCalls &aCalls, double aTimeoutSeconds)
{
    // Open calls are the best lead to a hang, so they are named in both messages; the last
    // returned call is used when none is open.
    const std::string hanging = aCalls.Running();
    if (aOutcome.HungAtExit) {
        return "exit() did not end the process in " + FormatSeconds(aOutcome.ExitGrace)
            + ": an exit handler, a static destructor or a thread of the library holds it"
            + (hanging.empty() ? std::string() : " (still running: " + hanging + ")");
    }
    const std::string last = aCalls.LastReturned();
    return "no answer in " + FormatSeconds(aTimeoutSeconds)
        + (!hanging.empty()   ? " (hanging in " + hanging + ")"
               : last.empty() ? std::string()
                              : " (no call was running; the last to return was " + last + ")");
}

std::string CrashFailure(const TChildOutcome &aOutcome, const TCalls &aCalls, bool aExiting)
{
    const std::string name = platform::CrashName(aOutcome.Code);
    std::string out = std::string(aExiting ? "crashed in exit() with " : "crashed with ") + name;
    std::string thread;
    // A TERMINATE record replaces the opening words, since it tells more than the signal that
    // follows it; the signal's name stays in brackets.
    if (const TRecord *terminate = aOutcome.Last("TERMINATE")) {
        const size_t tab = terminate->Text.find('\t');
        thread = terminate->Text.substr(0, tab);
        out = std::string(aExiting ? "in exit(), " : "") + "std::terminate called "
            + (tab == std::string::npos ? std::string() : terminate->Text.substr(tab + 1)) + " (" + name + ")";
    }
    if (const TRecord *crash = aOutcome.Last("CRASH")) {
        // The thread from TERMINATE is kept if there is one, because it comes from ThreadName(),
        // as in the STEP records, and Where() finds the calls by that name.
        if (thread.empty())
            thread = crash->Text.substr(0, crash->Text.find('\t'));
        out += CrashPlace(*crash);
    }
    return out + aCalls.Where(thread);
}

std::string ExitFailure(const TChildOutcome &aOutcome, const TCalls &aCalls, bool aExiting)
{
    // A sanitizer, or the library, usually says why in its last line.
    const std::string &output = aOutcome.Output;
    std::string last;
    // Finds the last line that is not empty. For "a\nbad\n", end is 4 and start is 1, so 3
    // characters from index 2 are taken: "bad". Output made of line breaks alone leaves last
    // empty.
    size_t end = output.find_last_not_of("\r\n");
    if (end != std::string::npos) {
        const size_t start = output.find_last_of('\n', end);
        last = output.substr(start == std::string::npos ? 0 : start + 1,
                             end + 1 - (start == std::string::npos ? 0 : start + 1));
    }
    const std::string others = aCalls.Running();
    return "the process ended with exit status " + std::to_string(aOutcome.Code) + (aExiting ? " in exit()" : "")
        + (others.empty() ? std::string() : " during " + others)
        + (last.empty() ? std::string() : "; its last output: \"" + VisibleBytes(last, 300) + "\"");
}

} // namespace

std::string TChildOutcome::Failure(double aTimeoutSeconds) const
{
    const TCalls calls(Records);
    const bool exiting = Last("EXITING") != nullptr;
    switch (End) {
    case TimedOut:
        return HangFailure(*this, calls, aTimeoutSeconds);
    case Signaled:
        return CrashFailure(*this, calls, exiting);
    case Exited:
        // An empty result means that the process itself ended normally; it says nothing about the
        // verdict the case sent.
        return Code == 0 ? std::string() : ExitFailure(*this, calls, exiting);
    case NotStarted:
        break;
    }
    return "the case process could not be started";
}

void EndThroughExit(int aStatus)
{
    // EXITING must go out before exit(): from it the parent starts the exit grace, and reports
    // then speak of exit(). The flushes come first too, so that output is not lost if an exit
    // handler hangs or crashes.
    TChannel::Send("EXITING", ThreadName());
    fflush(stdout);
    fflush(stderr);
    exit(aStatus);
}

std::string ThreadName()
{
    // A thread that is neither the main one nor a worker gets its number the first time it is
    // asked for, and keeps it because the buffer is per thread.
    if (!GThreadName[0])
        SetThreadName("library thread " + std::to_string(++GLibraryThreads));
    return GThreadName;
}

void NameWorkerThread()
{
    // Names the calling thread, so it has to run on the worker itself and before its first record;
    // records under two names would be taken for two threads.
    SetThreadName("worker " + std::to_string(++GWorkers));
}

TStep::TStep(std::string aWhat)
    : FWhat(std::move(aWhat))
{
    // STEP here and RET in the destructor bracket a call. If the call hangs or crashes, RET is
    // missing, which is how TCalls knows what was running.
    TChannel::Send("STEP", ThreadName() + "\t" + FWhat);
}

TStep::~TStep()
{
    // Also sent when an exception leaves the scope, so a call that threw counts as returned in the
    // reports.
    TChannel::Send("RET", ThreadName() + "\t" + FWhat);
}

TJob::TJob(const char *aName, TBody aBody)
    : Name(aName)
    , Body(aBody)
{
    // The list holds a bare pointer, so a job must stay alive and in place until RunJobIfAsked has
    // searched the list.
    Jobs().push_back(this);
}

void RunJobIfAsked(int argc, char **argv)
{
    std::string name;
    std::vector<std::string> arguments;
    // In a process that was not started as a child, this returns and the program goes on as usual.
    // In a child, one of the EndAtOnce calls below ends the process, with the job's status or with
    // 3 for an unknown name.
    if (!platform::TakeChildSide(argc, argv, name, arguments))
        return;
    for (const TJob *job : Jobs()) {
        if (name == job->Name)
            platform::EndAtOnce(ChildMain([&] { return job->Body(arguments); }));
    }
    fprintf(stderr, "KX_MsgClient_Check: no job \"%s\"\n", name.c_str());
    platform::EndAtOnce(3);
}

std::string JobNumber(double aValue)
{
    char text[40];
    // 17 significant digits are enough to read back the same double: 0.1 is written as
    // 0.10000000000000001 and becomes 0.1 again.
    snprintf(text, sizeof text, "%.17g", aValue);
    return text;
}

double JobNumber(const std::string &aText)
{
    // Text that does not begin with a number gives 0.
    return strtod(aText.c_str(), nullptr);
}

TChildOutcome RunInChild(const TJob &aJob, const std::vector<std::string> &aArguments, double aTimeoutSeconds,
                         const std::string &aProgressLabel, bool aKeepOutput, double aExitGrace)
{
    TChildOutcome outcome;
    outcome.ExitGrace = aExitGrace;
    double exitDeadline = -1; // from EXITING on: the child's time to end
    size_t seen = 0;          // records looked at for EXITING
    const auto start = std::chrono::steady_clock::now();
    platform::TChildProcess child;
    // The job is handed over both as a name with arguments and as a function to call; either way
    // it runs through ChildMain, so crashes are reported alike.
    if (!child.Start(
            aJob.Name, aArguments, [&] { return ChildMain([&] { return aJob.Body(aArguments); }); }, aKeepOutput))
        return outcome;

    std::string pending;
    TProgress progress(aProgressLabel);
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    while (true) {
        for (; seen < outcome.Records.size(); ++seen) {
            // The first EXITING sets the deadline and later ones do not move it.
            if (exitDeadline < 0 && outcome.Records[seen].Kind == "EXITING")
                exitDeadline = elapsed() + aExitGrace;
        }
        // The grace can shorten the time but not extend it. With a timeout of 10 s and a grace of
        // 2 s, EXITING at 3 s gives a limit of 5 s, while at 9.5 s the limit stays 10 s.
        const double limit = exitDeadline >= 0 ? std::min(aTimeoutSeconds, exitDeadline) : aTimeoutSeconds;
        const double left = limit - elapsed();
        if (left <= 0) {
            outcome.End = TChildOutcome::TimedOut;
            // Asked before Kill() below, which would make any child look ended.
            outcome.HungAtExit = exitDeadline >= 0 && !child.Ended();
            break;
        }
        if (child.Pump(left, pending, outcome.Output))
            break;
        TakeLines(pending, outcome.Records);
        // Keeps the tail, where ExitFailure looks for the last line. Trimming to half the
        // threshold means that not every read has to move the text: 16385 bytes become 8192.
        if (outcome.Output.size() > 16384)
            outcome.Output.erase(0, outcome.Output.size() - 8192);
        progress.Tick(elapsed());
    }
    child.Kill();
    outcome.Seconds = elapsed();
    // After a timeout the child's status is not read, since it would reflect the Kill() above and
    // not an end of its own.
    if (outcome.End != TChildOutcome::TimedOut) {
        outcome.End = child.End() == platform::TChildProcess::Crashed ? TChildOutcome::Signaled : TChildOutcome::Exited;
        outcome.Code = child.Code();
    }
    return outcome;
}

} // namespace kx_check
