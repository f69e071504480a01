// uKX_Check_Child.h - running one piece of work in a child process of its own.
//
// The child reports over a channel of its own, one line per record: a word, a tab and a text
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
    int Code = 0; // exit status, or the signal or exception that ended it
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
};

// A piece of work that runs in a process of its own, known by its name, so
// that where there is no fork (Windows) a new start of this program finds it.
// Defined at namespace scope, where it registers itself; its arguments are
// the whole of what it gets from the parent.
struct TJob
{
    using TBody = int (*)(const std::vector<std::string> &aArguments);
    TJob(const char *aName, TBody aBody);
    const char *Name;
    TBody Body;
};
// A number as a job's argument, and back, to the last bit.
std::string JobNumber(double aValue);
double JobNumber(const std::string &aText);

// First in main: in a process started for a job, runs the job and ends the
// process; else returns at once.
void RunJobIfAsked(int argc, char **argv);

// Runs aJob in a process of its own and waits for it at most aTimeoutSeconds;
// then the process and everything it started are killed. The job's result is
// the exit status; the process ends at once, so that no exit handler runs,
// unless the job ends it itself through EndThroughExit. With aProgressLabel,
// progress shows on stderr once it takes over a second. aKeepOutput: the
// child's stdout/stderr are captured instead of shared. aExitGrace: how long a
// child that announced EndThroughExit may take to end, within the time limit.
TChildOutcome RunInChild(const TJob &aJob, const std::vector<std::string> &aArguments, double aTimeoutSeconds,
                         const std::string &aProgressLabel, bool aKeepOutput = true, double aExitGrace = 3.0);

// Child side: ends the process the way a program ends, through exit(aStatus),
// with the exit handlers and static destructors of every library loaded. The
// parent hears EXITING first and then gives the child its exit grace.
[[noreturn]] void EndThroughExit(int aStatus);

} // namespace kx_check
