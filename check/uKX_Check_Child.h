// uKX_Check_Child.h - running one piece of work in a child process of its own.
//
// The child reports over a pipe, one line per record: a word, a tab and a text
// (STEP the call in progress, NOTE, PASS/FAIL/SKIP, CRASH, ...). The parent
// keeps the child's time limit, shows progress and turns a crash or a hang
// into a reason.

#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kx_check {

// Child side.
class TChannel
{
public:
    // One line to the parent; aText must not contain a line break. Any thread.
    static void Send(const char *aKind, const std::string &aText);
};

// The calling thread as reports name it: "the main thread", "worker 2", or
// "library thread 1" for a thread of the library's that entered the check.
std::string ThreadName();
// Called first on each thread that the check starts itself.
void NameWorkerThread();

// One call into the library, as a scope: STEP on entry and RET on exit, each
// tagged with the thread, so that a crash or a hang names every call still open.
class TStep
{
public:
    explicit TStep(std::string aWhat);
    ~TStep();
    TStep(const TStep &) = delete;
    TStep &operator=(const TStep &) = delete;

private:
    std::string FWhat;
};

struct TRecord
{
    std::string Kind;
    std::string Text;
};

struct TChildOutcome
{
    enum TEnd { Exited, Signaled, TimedOut, NotStarted } End = NotStarted;
    int Code = 0; // exit status or signal number
    double Seconds = 0;
    std::vector<TRecord> Records; // in the order sent
    std::string Output;           // the end of what the child wrote to stdout and stderr
    // The child had sent EXITING (it called exit()) and then did not end in
    // time: killed after the exit grace, not at the time limit.
    bool HungAtExit = false;
    double ExitGrace = 0;

    // The last aCount lines the child wrote (stdout and stderr), each made
    // visible, empty lines left out; led by an earlier line that names a
    // panic, a failed assertion or a sanitizer's finding, if there is one.
    std::vector<std::string> LastLines(size_t aCount) const;

    // The last record of aKind, or null.
    const TRecord *Last(const char *aKind) const;
    // How the child ended, for a reason: the crash, the hang or the exit, with
    // the thread and every call still open ("" for a clean exit with status 0).
    std::string Failure(double aTimeoutSeconds) const;
    bool Clean() const { return End == Exited && Code == 0; }
};

// Runs aBody in a forked child (its own process group) and waits for it at most
// aTimeoutSeconds; then the whole group is killed. aBody's result is the exit
// status; the child ends with _exit, so that no exit handler runs, unless aBody
// ends it itself through EndThroughExit. With aProgressLabel, progress shows on
// stderr once it takes over a second. aKeepOutput: the child's stdout/stderr
// are captured instead of shared. aExitGrace: how long a child that announced
// EndThroughExit may take to end, within the time limit.
TChildOutcome RunInChild(const std::function<int()> &aBody, double aTimeoutSeconds, const std::string &aProgressLabel,
                         bool aKeepOutput = true, double aExitGrace = 3.0);

// Child side: ends the process the way a program ends, through exit(aStatus),
// with the exit handlers and static destructors of every library loaded. The
// parent hears EXITING first and then gives the child its exit grace.
[[noreturn]] void EndThroughExit(int aStatus);

// "SIGSEGV (Segmentation fault)"
std::string SignalName(int aSignal);

} // namespace kx_check
