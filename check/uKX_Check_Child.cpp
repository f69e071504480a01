// uKX_Check_Child.cpp

#include "uKX_Check_Child.h"

#include "uKX_Check_Text.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace kx_check {

namespace {

int GChannelFd = -1;

// The thread's name for reports, readable from the crash handler.
thread_local char GThreadName[40];
std::atomic<int> GWorkers{1};
std::atomic<int> GLibraryThreads{0};

void SetThreadName(const std::string &aName)
{
    snprintf(GThreadName, sizeof GThreadName, "%s", aName.c_str());
}

// --- child side: crash reports, written with async-signal-safe calls only ---

class TLine
{
public:
    void Add(const char *aText)
    {
        while (aText && *aText && FLength < sizeof FBuffer - 2)
            FBuffer[FLength++] = *aText++;
    }
    void AddHex(uintptr_t aValue)
    {
        char digits[2 + 2 * sizeof aValue];
        size_t n = 0;
        do {
            digits[n++] = "0123456789abcdef"[aValue & 0xF];
            aValue >>= 4;
        } while (aValue);
        Add("0x");
        while (n > 0 && FLength < sizeof FBuffer - 2)
            FBuffer[FLength++] = digits[--n];
    }
    void Send()
    {
        FBuffer[FLength++] = '\n';
        if (GChannelFd >= 0)
            (void)!write(GChannelFd, FBuffer, FLength);
    }

private:
    char FBuffer[1024];
    size_t FLength = 0;
};

uintptr_t FaultingPc(void *aContext)
{
    const auto *context = static_cast<const ucontext_t *>(aContext);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(context->uc_mcontext.pc);
#else
    (void)context;
    return 0;
#endif
}

// CRASH <thread> <signal> <address> <pc> <file> <file offset> <symbol> <symbol offset>, tab-separated.
void CrashHandler(int aSignal, siginfo_t *aInfo, void *aContext)
{
    const uintptr_t pc = FaultingPc(aContext);
    TLine line;
    line.Add("CRASH\t");
    line.Add(GThreadName[0] ? GThreadName : "a thread of the library's");
    line.Add("\t");
    line.AddHex(static_cast<uintptr_t>(aSignal));
    line.Add("\t");
    line.AddHex(reinterpret_cast<uintptr_t>(aInfo ? aInfo->si_addr : nullptr));
    line.Add("\t");
    line.AddHex(pc);
    Dl_info info{};
    void *entry = nullptr;
    if (pc && dladdr1(reinterpret_cast<void *>(pc), &info, &entry, RTLD_DL_SYMENT) && info.dli_fname) {
        const auto *symbol = static_cast<const ElfW(Sym) *>(entry);
        line.Add("\t");
        line.Add(info.dli_fname);
        line.Add("\t");
        line.AddHex(pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
        // Only a symbol that really spans pc: the nearest export may be far away.
        const uintptr_t start = reinterpret_cast<uintptr_t>(info.dli_saddr);
        if (info.dli_sname && symbol && pc >= start && pc - start < symbol->st_size) {
            line.Add("\t");
            line.Add(info.dli_sname);
            line.Add("\t");
            line.AddHex(pc - start);
        }
    }
    line.Send();
    raise(aSignal); // SA_RESETHAND: now the default action ends the process
}

void InstallCrashHandlers()
{
    static char altStack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = altStack;
    stack.ss_size = sizeof altStack;
    sigaltstack(&stack, nullptr);

    struct sigaction action
    { };
    action.sa_sigaction = CrashHandler;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        sigaction(signal, &action, nullptr);

    std::set_terminate([] {
        std::string what = "without an exception";
        if (std::current_exception()) {
            try {
                throw;
            } catch (...) {
                what = "on " + DescribeCurrentException();
            }
        }
        TChannel::Send("TERMINATE", ThreadName() + "\t" + what);
        std::abort();
    });
}

// --- parent side ---

void ReadAvailable(int &aFd, std::string &aInto)
{
    char buffer[4096];
    const ssize_t n = read(aFd, buffer, sizeof buffer);
    if (n > 0) {
        aInto.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(aFd);
        aFd = -1;
    }
}

void TakeLines(std::string &aPending, std::vector<TRecord> &aRecords)
{
    size_t end;
    while ((end = aPending.find('\n')) != std::string::npos) {
        const std::string line = aPending.substr(0, end);
        aPending.erase(0, end + 1);
        const size_t tab = line.find('\t');
        aRecords.push_back({line.substr(0, tab), tab == std::string::npos ? std::string() : line.substr(tab + 1)});
    }
}

class TProgress
{
public:
    explicit TProgress(const std::string &aLabel)
        : FLabel(aLabel)
        , FTty(isatty(STDERR_FILENO) == 1)
    { }
    ~TProgress()
    {
        if (FShown && FTty)
            fprintf(stderr, "\r\033[K");
        fflush(stderr);
    }
    void Tick(double aSeconds)
    {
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
    if (fields.size() > 1 && (signal == SIGSEGV || signal == SIGBUS))
        out += " at address " + fields[1];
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
    if (GChannelFd < 0)
        return;
    std::string line = std::string(aKind) + "\t" + aText.substr(0, 3900);
    for (char &c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    line.push_back('\n');
    // One write of less than PIPE_BUF bytes: lines of several threads never mix.
    (void)!write(GChannelFd, line.data(), line.size());
}

std::string TChildOutcome::Failure(double aTimeoutSeconds) const
{
    // The calls open on each thread, and the last one each thread saw return.
    std::map<std::string, std::vector<std::string>> open;
    std::map<std::string, std::string> returned;
    for (const TRecord &record : Records) {
        if (record.Kind != "STEP" && record.Kind != "RET")
            continue;
        const size_t tab = record.Text.find('\t');
        const std::string thread = record.Text.substr(0, tab);
        const std::string what = tab == std::string::npos ? std::string() : record.Text.substr(tab + 1);
        std::vector<std::string> &calls = open[thread];
        if (record.Kind == "STEP") {
            calls.push_back(what);
        } else {
            for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
                if (*it == what) {
                    calls.erase(std::next(it).base());
                    break;
                }
            }
            returned[thread] = what;
        }
    }
    // "DoRequestLogin(...) on worker 2; UnRegisterListener(...) on the main thread", skipping aExcept.
    const auto running = [&](const std::string &aExcept) {
        std::string out;
        for (const auto &[thread, calls] : open) {
            if (thread == aExcept)
                continue;
            for (const std::string &call : calls)
                out += (out.empty() ? "" : "; ") + call + " on " + thread;
        }
        return out;
    };
    // ", on <thread>, during X" or ", on <thread>, after X had returned", then the others still running.
    const auto where = [&](const std::string &aThread) {
        std::string out;
        if (!aThread.empty()) {
            out += ", on " + aThread;
            const auto calls = open.find(aThread);
            if (calls != open.end() && !calls->second.empty())
                out += ", during " + calls->second.back();
            else if (returned.count(aThread))
                out += ", after " + returned[aThread] + " had returned";
        }
        const std::string others = running(aThread);
        return others.empty() ? out : out + " (still running: " + others + ")";
    };
    const bool exiting = Last("EXITING") != nullptr;
    switch (End) {
    case TimedOut: {
        if (HungAtExit) {
            const std::string hanging = running({});
            return "exit() did not end the process in " + FormatSeconds(ExitGrace)
                + ": an exit handler, a static destructor or a thread of the library holds it"
                + (hanging.empty() ? std::string() : " (still running: " + hanging + ")");
        }
        const std::string hanging = running({});
        std::string last;
        for (const auto &[thread, call] : returned)
            last = call;
        return "no answer in " + FormatSeconds(aTimeoutSeconds)
            + (!hanging.empty()   ? " (hanging in " + hanging + ")"
                   : last.empty() ? std::string()
                                  : " (no call was running; the last to return was " + last + ")");
    }
    case Signaled: {
        std::string out = std::string(exiting ? "crashed in exit() with " : "crashed with ") + SignalName(Code);
        std::string thread;
        if (const TRecord *terminate = Last("TERMINATE")) {
            const size_t tab = terminate->Text.find('\t');
            thread = terminate->Text.substr(0, tab);
            out = std::string(exiting ? "in exit(), " : "") + "std::terminate called "
                + (tab == std::string::npos ? std::string() : terminate->Text.substr(tab + 1)) + " (" + SignalName(Code)
                + ")";
        }
        if (const TRecord *crash = Last("CRASH")) {
            if (thread.empty())
                thread = crash->Text.substr(0, crash->Text.find('\t'));
            out += CrashPlace(*crash);
        }
        return out + where(thread);
    }
    case Exited: {
        if (Code == 0)
            return {};
        // A sanitizer, or the library, usually says why in its last line.
        std::string last;
        size_t end = Output.find_last_not_of("\r\n");
        if (end != std::string::npos) {
            const size_t start = Output.find_last_of('\n', end);
            last = Output.substr(start == std::string::npos ? 0 : start + 1,
                                 end + 1 - (start == std::string::npos ? 0 : start + 1));
        }
        const std::string others = running({});
        return "the process ended with exit status " + std::to_string(Code) + (exiting ? " in exit()" : "")
            + (others.empty() ? std::string() : " during " + others)
            + (last.empty() ? std::string() : "; its last output: \"" + VisibleBytes(last, 300) + "\"");
    }
    case NotStarted:
        break;
    }
    return "the case process could not be started";
}

void EndThroughExit(int aStatus)
{
    TChannel::Send("EXITING", ThreadName());
    fflush(stdout);
    fflush(stderr);
    exit(aStatus);
}

std::string ThreadName()
{
    if (!GThreadName[0])
        SetThreadName("library thread " + std::to_string(++GLibraryThreads));
    return GThreadName;
}

void NameWorkerThread()
{
    SetThreadName("worker " + std::to_string(++GWorkers));
}

TStep::TStep(std::string aWhat)
    : FWhat(std::move(aWhat))
{
    TChannel::Send("STEP", ThreadName() + "\t" + FWhat);
}

TStep::~TStep()
{
    TChannel::Send("RET", ThreadName() + "\t" + FWhat);
}

std::string SignalName(int aSignal)
{
    const char *abbrev = sigabbrev_np(aSignal);
    const char *text = strsignal(aSignal);
    std::string out = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(aSignal);
    if (text)
        out += std::string(" (") + text + ")";
    return out;
}

TChildOutcome RunInChild(const std::function<int()> &aBody, double aTimeoutSeconds, const std::string &aProgressLabel,
                         bool aKeepOutput, double aExitGrace)
{
    TChildOutcome outcome;
    outcome.ExitGrace = aExitGrace;
    double exitDeadline = -1; // from EXITING on: the child's time to end
    size_t seen = 0;          // records looked at for EXITING
    int control[2];
    int output[2] = {-1, -1};
    if (pipe2(control, O_CLOEXEC) != 0)
        return outcome;
    if (aKeepOutput && pipe2(output, O_CLOEXEC) != 0) {
        close(control[0]);
        close(control[1]);
        return outcome;
    }
    fflush(stdout);
    fflush(stderr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        close(control[0]);
        GChannelFd = control[1];
        if (aKeepOutput) {
            close(output[0]);
            dup2(output[1], STDOUT_FILENO);
            dup2(output[1], STDERR_FILENO);
            close(output[1]);
        }
        InstallCrashHandlers();
        SetThreadName("the main thread");
        const int status = aBody();
        // No exit handlers: what the library does at exit is no part of the case.
        _exit(status);
    }
    close(control[1]);
    if (aKeepOutput)
        close(output[1]);
    if (pid < 0) {
        close(control[0]);
        if (aKeepOutput)
            close(output[0]);
        return outcome;
    }
    setpgid(pid, pid); // also here, so that a kill cannot miss an early grandchild

    int fds[2] = {control[0], aKeepOutput ? output[0] : -1};
    std::string pending;
    TProgress progress(aProgressLabel);
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    bool exited = false;
    while (true) {
        pollfd polls[2];
        nfds_t count = 0;
        for (const int fd : fds) {
            if (fd >= 0)
                polls[count++] = {fd, POLLIN, 0};
        }
        for (; seen < outcome.Records.size(); ++seen) {
            if (exitDeadline < 0 && outcome.Records[seen].Kind == "EXITING")
                exitDeadline = elapsed() + aExitGrace;
        }
        const double limit = exitDeadline >= 0 ? std::min(aTimeoutSeconds, exitDeadline) : aTimeoutSeconds;
        const double left = limit - elapsed();
        if (left <= 0) {
            outcome.End = TChildOutcome::TimedOut;
            outcome.HungAtExit = exitDeadline >= 0 && !exited;
            break;
        }
        // With both pipes closed only the child's end is awaited: looked for
        // often, so that a case that has ended costs no idle wait.
        const int wait = static_cast<int>(std::min(left * 1000.0, count > 0 ? 100.0 : 2.0)) + 1;
        // Once the child has ended, whatever is still in the pipes is read before stopping.
        const int ready = poll(count > 0 ? polls : nullptr, count, exited ? 0 : wait);
        if (exited && ready <= 0)
            break;
        for (nfds_t i = 0; i < count; ++i) {
            if (polls[i].revents == 0)
                continue;
            int &fd = polls[i].fd == fds[0] ? fds[0] : fds[1];
            if (&fd == &fds[0]) {
                ReadAvailable(fd, pending);
                TakeLines(pending, outcome.Records);
            } else {
                ReadAvailable(fd, outcome.Output);
                if (outcome.Output.size() > 16384)
                    outcome.Output.erase(0, outcome.Output.size() - 8192);
            }
        }
        // Ended, but kept as a zombie so that its process group id stays ours until the kill below.
        siginfo_t info{};
        if (!exited && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0
            && info.si_pid == pid)
            exited = true;
        progress.Tick(elapsed());
    }
    kill(-pid, SIGKILL); // the child's helpers, and the child itself after a hang
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (int &fd : fds) {
        if (fd >= 0)
            close(fd);
    }
    outcome.Seconds = elapsed();
    if (outcome.End != TChildOutcome::TimedOut) {
        if (WIFSIGNALED(status)) {
            outcome.End = TChildOutcome::Signaled;
            outcome.Code = WTERMSIG(status);
        } else {
            outcome.End = TChildOutcome::Exited;
            outcome.Code = WEXITSTATUS(status);
        }
    }
    return outcome;
}

} // namespace kx_check
