// uKX_Check_Platform_Posix.cpp - the POSIX side of uKX_Check_Platform.h:
// dlopen, fork, poll and signals.

#include "uKX_Check_Platform.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace kx_check::platform {

namespace {

// --- the library under test ---

const char *const KLibraryName = "libKX_MsgClient.so";
// Looked up by its plain name, so an entry function with C++ linkage, whose exported name is
// mangled, is not found.
const char *const KEntryName = "KX_MsgClientIntf";

// What the first 20 bytes of a file say about it. Elf stays false, and the rest zero, for a file
// that cannot be read, is shorter than that or has no ELF magic.
struct TElfKind
{
    bool Elf = false;
    int Class = 0; // ELFCLASS32 / ELFCLASS64
    int Data = 0;  // ELFDATA2LSB / ELFDATA2MSB
    int Type = 0;
    int Machine = 0;
};

TElfKind ReadElfKind(const std::string &aPath)
{
    // 16 identification bytes, then the type and the machine with two bytes each. These lie at the
    // same offsets in 32-bit and 64-bit files, so one read serves both.
    TElfKind kind;
    unsigned char header[20] = {};
    std::ifstream file(aPath, std::ios::binary);
    if (!file.read(reinterpret_cast<char *>(header), sizeof header))
        return kind;
    if (memcmp(header, ELFMAG, SELFMAG) != 0)
        return kind;
    kind.Elf = true;
    kind.Class = header[EI_CLASS];
    kind.Data = header[EI_DATA];
    const bool big = kind.Data == ELFDATA2MSB;
    // Put together by the file's own byte order, not this machine's, so that a foreign file is
    // still named correctly. In a little-endian x86-64 library the bytes 03 00 give 3 (ET_DYN) and
    // 3e 00 give 62 (EM_X86_64).
    kind.Type = big ? (header[16] << 8) | header[17] : header[16] | (header[17] << 8);
    kind.Machine = big ? (header[18] << 8) | header[19] : header[18] | (header[19] << 8);
    return kind;
}

std::string MachineName(int aMachine)
{
    switch (aMachine) {
    case EM_386:
        return "Intel 80386";
    case EM_X86_64:
        return "x86-64";
    case EM_ARM:
        return "ARM";
    case EM_AARCH64:
        return "AArch64";
    case EM_RISCV:
        return "RISC-V";
    case EM_PPC:
        return "PowerPC";
    case EM_PPC64:
        return "PowerPC64";
    case EM_S390:
        return "IBM S/390";
    case EM_MIPS:
        return "MIPS";
    case EM_LOONGARCH:
        return "LoongArch";
    default:
        return "machine " + std::to_string(aMachine);
    }
}

std::string Describe(const TElfKind &aKind)
{
    return std::string("ELF ")
        + (aKind.Class == ELFCLASS32       ? "32-bit"
               : aKind.Class == ELFCLASS64 ? "64-bit"
                                           : "?-bit")
        + (aKind.Data == ELFDATA2MSB ? " big-endian " : " ") + MachineName(aKind.Machine);
}

// Why the file at aPath cannot be this process's library, or "" when it might be.
std::string ElfProblem(const std::string &aPath)
{
    const TElfKind kind = ReadElfKind(aPath);
    if (!kind.Elf)
        return "not a shared library: " + aPath + " is no ELF file";
    // The running executable is the measure: a library must match its class, byte order and
    // machine to be loaded into this process. If it cannot be read, the comparison is left out and
    // dlopen decides.
    const TElfKind own = ReadElfKind("/proc/self/exe");
    if (own.Elf && (kind.Class != own.Class || kind.Data != own.Data || kind.Machine != own.Machine))
        return "wrong architecture: " + aPath + " is " + Describe(kind) + ", this tool is " + Describe(own);
    // Checked after the architecture, so a foreign object file is reported as foreign first. Other
    // types pass here and are left to dlopen.
    if (kind.Type == ET_REL)
        return "not a shared library: " + aPath + " is an object file (link it with -shared)";
    return {};
}

// "/usr/bin/tool" gives "/usr/bin" and "tool" gives ".". A file in the root gives "", which still
// works as a prefix, since callers add a slash.
std::string Directory(const std::string &aPath)
{
    const size_t slash = aPath.rfind('/');
    return slash == std::string::npos ? std::string(".") : aPath.substr(0, slash);
}

std::string OwnDirectory()
{
    char path[PATH_MAX];
    // readlink adds no terminating zero, so one byte is kept free for it.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = 0;
    return Directory(path);
}

// The folders the dynamic loader searches for the program's library, in its order.
std::vector<std::string> SearchFolders()
{
    std::vector<std::string> out;
    if (const char *list = getenv("LD_LIBRARY_PATH")) {
        std::string rest = list;
        size_t start = 0;
        while (start <= rest.size()) {
            const size_t colon = rest.find_first_of(":;", start);
            // Without a further colon the length is npos and the item runs to the end: "/a:/b"
            // gives "/a" from 0 to 2, then "/b" from 3.
            const std::string item = rest.substr(start, colon == std::string::npos ? colon : colon - start);
            if (!item.empty())
                out.push_back(item);
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
    }
    out.push_back(OwnDirectory());
    out.push_back(OwnDirectory() + "/../lib");
    out.push_back(OwnDirectory() + "/../lib/KX_MsgClient/standin"); // where the packages put it
    return out;
}

// The first libKX_MsgClient.so in the search folders, or "".
std::string FindInFolders()
{
    for (const std::string &folder : SearchFolders()) {
        const std::string candidate = folder + "/" + KLibraryName;
        struct stat info
        { };
        // Only existence counts here; whether the file fits this process is for ElfProblem to say.
        if (stat(candidate.c_str(), &info) == 0)
            return candidate;
    }
    return {};
}

// dlerror's text turned into the reason a library author needs.
std::string Classify(const std::string &aError, const std::string &aPath)
{
    const std::string cannotOpen = ": cannot open shared object file";
    const size_t open = aError.find(cannotOpen);
    // Without a dependency part the name starts the text: "libfoo.so.1: cannot open shared object
    // file: ..." gives "libfoo.so.1". A name that is neither the path asked for nor the library's
    // own must be something the library needs.
    if (open != std::string::npos) {
        // "<library>: <dependency>: cannot open shared object file: ..."
        const size_t before = aError.rfind(": ", open > 0 ? open - 1 : 0);
        const std::string name =
            before == std::string::npos ? aError.substr(0, open) : aError.substr(before + 2, open - before - 2);
        if (name != aPath && name != KLibraryName)
            return "missing dependency: " + name + " (needed by " + aPath + ", not found by the dynamic loader)";
        return "not found: " + aError;
    }
    const size_t undefined = aError.find("undefined symbol: ");
    if (undefined != std::string::npos) {
        // 18 is the length of "undefined symbol: ", so what follows is the symbol's name.
        return "missing dependency: the library needs the symbol " + aError.substr(undefined + 18)
            + ", which no library it links defines (link with -Wl,--no-undefined to see this at build time)";
    }
    if (aError.find("wrong ELF class") != std::string::npos || aError.find("ELF file") != std::string::npos)
        return "wrong architecture: " + aError;
    return aError;
}

// Called when dlopen was given the bare library name and could not find that name itself, as
// opposed to one of its dependencies.
std::string NotFoundHere()
{
    // The loader passes over a library of another architecture without a word.
    const std::string candidate = FindInFolders();
    if (!candidate.empty()) {
        const std::string problem = ElfProblem(candidate);
        if (!problem.empty())
            return problem;
    }
    std::string folders;
    for (const std::string &folder : SearchFolders())
        folders += (folders.empty() ? "" : ", ") + folder;
    return std::string("not found: no ") + KLibraryName + " in " + folders
        + " (LD_LIBRARY_PATH first, then beside KX_MsgClient_Check and where the packages put the stand-in)";
}


// Falls back to aPath as given when it cannot be resolved, so the result is absolute only for a
// path that exists.
std::string RealPath(const std::string &aPath)
{
    char absolute[PATH_MAX];
    return realpath(aPath.c_str(), absolute) ? std::string(absolute) : aPath;
}

// --- the child's side: crash reports, written with async-signal-safe calls only ---

int GChannelFd = -1;
const char *(*GThreadName)() = nullptr;

// One record, built in a fixed buffer on the handler's stack because a crashed thread may hold the
// heap's lock. Text that does not fit is cut, not refused.
class TLine
{
public:
    void Add(const char *aText)
    {
        // Stops two bytes short of the end, which leaves room for the newline that Send adds. A
        // null text adds nothing.
        while (aText && *aText && FLength < sizeof FBuffer - 2)
            FBuffer[FLength++] = *aText++;
    }
    void AddHex(uintptr_t aValue)
    {
        char digits[2 + 2 * sizeof aValue];
        size_t n = 0;
        // The digits come out lowest first and are copied backwards: 31 yields "f", "1" and is
        // written as 0x1f. The loop runs at least once, so zero becomes 0x0.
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
        SendToParent(FBuffer, FLength);
    }

private:
    char FBuffer[1024];
    size_t FLength = 0;
};

// The program counter at the crash, from the saved registers. 0 on other processors, and
// CrashHandler then leaves the module and symbol out of its record.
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

void CrashHandler(int aSignal, siginfo_t *aInfo, void *aContext)
{
    const uintptr_t pc = FaultingPc(aContext);
    TLine line;
    line.Add("CRASH\t");
    // The name function runs inside this handler, so it must not allocate or take locks.
    line.Add(GThreadName ? GThreadName() : "a thread of the library's");
    line.Add("\t");
    line.AddHex(static_cast<uintptr_t>(aSignal));
    line.Add("\t");
    line.AddHex(reinterpret_cast<uintptr_t>(aInfo ? aInfo->si_addr : nullptr));
    line.Add("\t");
    line.AddHex(pc);
    Dl_info info{};
    void *entry = nullptr;
    // The record ends after pc when no loaded module holds that address, as after a call through a
    // null pointer. A reader must accept it with or without the module and symbol fields.
    if (pc && dladdr1(reinterpret_cast<void *>(pc), &info, &entry, RTLD_DL_SYMENT) && info.dli_fname) {
        const auto *symbol = static_cast<const ElfW(Sym) *>(entry);
        line.Add("\t");
        line.Add(info.dli_fname);
        line.Add("\t");
        // The offset from the module's load address stays the same from run to run, while pc
        // itself moves with address randomization.
        line.AddHex(pc - reinterpret_cast<uintptr_t>(info.dli_fbase));
        // Only a symbol that really spans pc: the nearest export may be far away.
        const uintptr_t start = reinterpret_cast<uintptr_t>(info.dli_saddr);
        // With a symbol at 0x1000 of size 0x40, a pc of 0x1010 is reported as the symbol plus
        // 0x10, while 0x1050 gets no symbol.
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

// --- the parent's side ---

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

} // namespace

TLoaded FindLibrary(const std::string &aOption)
{
    TLoaded out;
    std::string path = aOption;
    if (!path.empty()) {
        struct stat info
        { };
        if (stat(path.c_str(), &info) != 0) {
            out.Error = "not found: " + path + " (" + strerror(errno) + ")";
            return out;
        }
        const std::string problem = ElfProblem(path);
        if (!problem.empty()) {
            out.Error = problem;
            return out;
        }
        // dlopen searches its folders for a name without a slash. The resolved path makes it load
        // exactly the file checked above.
        path = RealPath(path);
    }
    if (path.empty()) {
        // The loader's order for the program's NEEDED entry: LD_LIBRARY_PATH, then
        // its RUNPATH. Searched here, not left to dlopen, because a sanitizer's
        // dlopen interceptor would hide this executable's RUNPATH from the loader.
        const std::string candidate = FindInFolders();
        if (!candidate.empty()) {
            path = RealPath(candidate);
            const std::string problem = ElfProblem(path);
            if (!problem.empty()) {
                out.Error = problem;
                return out;
            }
        }
    }
    // Still nothing: the system's folders, as the loader tries last.
    void *handle = dlopen(path.empty() ? KLibraryName : path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *error = dlerror();
        const std::string text = error ? error : "dlopen failed";
        // Only a text that begins with the library's own name means that the library is missing.
        // One that begins with another name is a missing dependency, which Classify words.
        if (path.empty() && text.rfind(std::string(KLibraryName) + ": cannot open", 0) == 0)
            out.Error = NotFoundHere();
        else
            out.Error = Classify(text, path.empty() ? KLibraryName : path);
        return out;
    }
    if (path.empty()) {
        // The loader found the library by itself in the system's folders; its link map tells which
        // file that was.
        link_map *map = nullptr;
        if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
            path = RealPath(map->l_name);
    }
    // The handle is never closed, since Entry points into the loaded library.
    out.Entry = reinterpret_cast<TEntryFunction>(dlsym(handle, KEntryName));
    if (!out.Entry) {
        out.Error = std::string("no such symbol: ") + path + " does not export " + KEntryName
            + " (declare it through uKX_MsgClientIntf.h, extern \"C\" with default visibility)";
        return out;
    }
    out.Path = path;
    return out;
}

TLoaded LoadLibraryFile(const std::string &aPath)
{
    TLoaded out;
    // RTLD_NOW resolves every function at once, so a missing symbol shows here as an error that
    // Classify can name, and not as a sudden end at the first call in the middle of a case.
    void *handle = dlopen(aPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *error = dlerror();
        out.Error = Classify(error ? error : "dlopen failed", aPath);
        return out;
    }
    void *entry = dlsym(handle, KEntryName);
    if (!entry) {
        out.Error = std::string("no such symbol: ") + KEntryName;
        return out;
    }
    out.Entry = reinterpret_cast<TEntryFunction>(entry);
    out.Path = aPath;
    return out;
}

// --- a process of its own ---

struct TChildProcess::TState
{
    // Above 0 only between a successful Start and Kill; the destructor and Kill go by it.
    pid_t Pid = -1;
    int Fds[2] = {-1, -1}; // the channel, then stdout and stderr
    // Set by Pump when the child has ended. The child is not reaped yet, so Status is still unset.
    bool Exited = false;
    // Filled in by Kill's waitpid; End and Code have nothing to tell before that.
    int Status = 0;
};

TChildProcess::TChildProcess()
    : F(new TState)
{ }

TChildProcess::~TChildProcess()
{
    if (F->Pid > 0)
        Kill();
}

bool TChildProcess::Start(const std::string & /*aJob*/, const std::vector<std::string> & /*aArguments*/,
                          const std::function<int()> &aChildMain, bool aKeepOutput)
{
    int control[2];
    int output[2] = {-1, -1};
    // Close-on-exec, so that a program the library starts does not inherit the channel and hold it
    // open.
    if (pipe2(control, O_CLOEXEC) != 0)
        return false;
    if (aKeepOutput && pipe2(output, O_CLOEXEC) != 0) {
        close(control[0]);
        close(control[1]);
        return false;
    }
    // Text still in the stdio buffers would be copied by the fork and could be written twice.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leads a process group of its own, whose id is its pid. Kill relies on that to
        // reach everything the child started.
        setpgid(0, 0);
        close(control[0]);
        GChannelFd = control[1];
        if (aKeepOutput) {
            close(output[0]);
            // The copies made by dup2 lose the close-on-exec flag, so programs started by the
            // library still write into the captured output.
            dup2(output[1], STDOUT_FILENO);
            dup2(output[1], STDERR_FILENO);
            close(output[1]);
        }
        // The child must never return from here: it would run on as a second copy of the parent.
        EndAtOnce(aChildMain());
    }
    // The parent has to drop its writing ends, or its reads would never see the end of the stream.
    close(control[1]);
    if (aKeepOutput)
        close(output[1]);
    if (pid < 0) {
        close(control[0]);
        if (aKeepOutput)
            close(output[0]);
        return false;
    }
    setpgid(pid, pid); // also here, so that a kill cannot miss an early grandchild
    F->Pid = pid;
    F->Fds[0] = control[0];
    F->Fds[1] = aKeepOutput ? output[0] : -1;
    return true;
}

// One round of waiting and reading, to be called again until it returns true. The round that
// notices the child's end still returns false; later rounds poll without waiting and return true
// once nothing is left to read.
bool TChildProcess::Pump(double aSeconds, std::string &aRecords, std::string &aOutput)
{
    pollfd polls[2];
    nfds_t count = 0;
    for (const int fd : F->Fds) {
        if (fd >= 0)
            polls[count++] = {fd, POLLIN, 0};
    }
    // With both pipes closed only the child's end is awaited: looked for
    // often, so that a case that has ended costs no idle wait.
    const int wait = static_cast<int>(std::min(aSeconds * 1000.0, count > 0 ? 100.0 : 2.0)) + 1;
    // Once the child has ended, whatever is still in the pipes is read before stopping.
    const int ready = poll(count > 0 ? polls : nullptr, count, F->Exited ? 0 : wait);
    // Does not ask for closed pipes: a helper left behind may keep them open for as long as it
    // lives, and silence after the child's end is enough.
    if (F->Exited && ready <= 0)
        return true;
    for (nfds_t i = 0; i < count; ++i) {
        // A pipe closed at the other end reports POLLHUP without POLLIN. Any event therefore leads
        // to a read, which then finds the end and closes the descriptor.
        if (polls[i].revents == 0)
            continue;
        if (polls[i].fd == F->Fds[0])
            ReadAvailable(F->Fds[0], aRecords);
        else
            ReadAvailable(F->Fds[1], aOutput);
    }
    // Ended, but kept as a zombie so that its process group id stays ours until the kill.
    siginfo_t info{};
    if (!F->Exited && waitid(P_PID, static_cast<id_t>(F->Pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0
        && info.si_pid == F->Pid)
        F->Exited = true;
    return false;
}

bool TChildProcess::Ended() const
{
    return F->Exited;
}

void TChildProcess::Kill()
{
    if (F->Pid <= 0)
        return;
    // The minus sign addresses the whole process group. A child that has already ended keeps its
    // own status, so End and Code still tell its real end; one killed here counts as Crashed with
    // SIGKILL.
    kill(-F->Pid, SIGKILL); // the child's helpers, and the child itself after a hang
    // Reaps the child and gives its pid back to the system, so the group must not be signalled
    // after this. A wait broken off by a signal is repeated.
    while (waitpid(F->Pid, &F->Status, 0) < 0 && errno == EINTR) {
    }
    // Makes a second Kill, or the destructor after a Kill, do nothing.
    F->Pid = -1;
    for (int &fd : F->Fds) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

TChildProcess::TEnd TChildProcess::End() const
{
    return WIFSIGNALED(F->Status) ? Crashed : Exited;
}

int TChildProcess::Code() const
{
    return WIFSIGNALED(F->Status) ? WTERMSIG(F->Status) : WEXITSTATUS(F->Status);
}

std::string CrashName(int aCode)
{
    // Null for a number without a short name, and the number itself is then shown.
    const char *abbrev = sigabbrev_np(aCode);
    const char *text = strsignal(aCode);
    std::string out = abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(aCode);
    if (text)
        out += std::string(" (") + text + ")";
    return out;
}

bool CrashHasAddress(int aCode)
{
    // For SIGFPE or SIGILL the reported address is that of the instruction, not of memory it
    // touched.
    return aCode == SIGSEGV || aCode == SIGBUS;
}

bool ErrorIsTerminal()
{
    return isatty(STDERR_FILENO) == 1;
}

bool TakeChildSide(int, char **, std::string &, std::vector<std::string> &)
{
    return false;
}

void SendToParent(const char *aData, size_t aSize)
{
    // One write of less than PIPE_BUF bytes: lines of several threads never mix.
    if (GChannelFd >= 0)
        (void)!write(GChannelFd, aData, aSize);
}

void CatchCrashes(const char *(*aThreadName)())
{
    GThreadName = aThreadName;
    // A thread that ran out of stack has no room left for the handler. sigaltstack sets this spare
    // one for the calling thread only, and SA_ONSTACK makes the handler use it.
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
}

void Abort()
{
    std::abort();
}

void EndAtOnce(int aStatus)
{
    _exit(aStatus);
}

// --- this process and its files ---

std::vector<std::string> Arguments(int argc, char **argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

std::string UnderWine()
{
    return {};
}

std::string OwnExecutable()
{
    return RealPath("/proc/self/exe");
}

unsigned long ProcessId()
{
    return static_cast<unsigned long>(getpid());
}

bool UtcTime(std::time_t aTime, std::tm &aUtc)
{
    // gmtime_r fills the caller's own struct, where gmtime would share one among all threads.
    return gmtime_r(&aTime, &aUtc) != nullptr;
}

// Inet sockets (TCP or UDP) this process holds.
int NetworkSockets()
{
    // The tables list the sockets of every process in the network namespace. Their inode numbers
    // are collected first, then matched with the descriptors this process has open.
    std::set<std::string> inodes;
    for (const char *table :
         {"/proc/self/net/tcp", "/proc/self/net/tcp6", "/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode: the tenth field
            std::istringstream fields(line);
            std::string field;
            int index = 0;
            // Stops with the tenth field in hand: index is 9 after nine fields, and the tenth read
            // ends the loop without counting.
            while (fields >> field && index < 9)
                ++index;
            if (index == 9 && !field.empty())
                inodes.insert(field);
        }
    }
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(dir)) {
            char target[64];
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            target[n] = '\0';
            const std::string text = target;
            // The link reads "socket:[12345]": 8 characters before the number and one after it, so
            // 14 - 9 leaves the 5 digits. Unix sockets look the same but are in none of the
            // tables. Descriptors are counted, so a duplicated one counts twice.
            if (text.rfind("socket:[", 0) == 0 && inodes.count(text.substr(8, text.size() - 9)))
                ++count;
        }
        closedir(dir);
    }
    return count;
}

std::string LongPathTo(const std::string &aFile)
{
    // aFile must be absolute, as its first character is dropped in favour of this slash.
    // "/usr/bin/x" becomes "/./././" and so on up to 2,001 characters, then "usr/bin/x", which is
    // still the same file.
    std::string longPath = "/";
    while (longPath.size() < 2000)
        longPath += "./";
    return longPath + aFile.substr(1);
}

std::string TooLongPath(const std::string &aName)
{
    std::string tooLong = "/kx-check-no-such-folder";
    // With a PATH_MAX of 4096 the folders alone reach at least 5,096 characters, so the system
    // refuses the path for its length before it looks for any folder.
    while (tooLong.size() < PATH_MAX + 1000)
        tooLong += "/a-folder-that-is-not-there";
    return tooLong + "/" + aName;
}

bool CanWriteFile(const std::string &aFile, std::string &aError)
{
    // Opened for appending, so that an existing file stays as it is until the run writes it.
    std::ofstream file(aFile, std::ios::binary | std::ios::app);
    if (!file) {
        aError = aFile + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool WriteWholeFile(const std::string &aFile, const std::string &aText, std::string &aError)
{
    std::ofstream file(aFile, std::ios::binary | std::ios::trunc);
    // The flush is part of the test: a full disk may show only when the buffered text is really
    // written.
    if (!file || !file.write(aText.data(), static_cast<std::streamsize>(aText.size())) || !file.flush()) {
        aError = aFile + ": " + strerror(errno);
        return false;
    }
    return true;
}

std::string MakeTempFile(const std::string &aName, const std::string &aText, std::string &aFolder)
{
    const char *tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kx-check-XXXXXX";
    // mkdtemp replaces the six X in place, so it needs the string's own buffer. The new folder is
    // unique, which lets the file keep exactly the name aName.
    if (!mkdtemp(dir.data()))
        return {};
    aFolder = dir;
    const std::string file = dir + "/" + aName;
    if (FILE *out = fopen(file.c_str(), "wb")) {
        fputs(aText.c_str(), out);
        fclose(out);
    }
    return file;
}

void RemoveTempFile(const std::string &aFile, const std::string &aFolder)
{
    // The file goes first, because rmdir removes only an empty folder. Empty names are passed
    // over.
    if (!aFile.empty())
        remove(aFile.c_str());
    if (!aFolder.empty())
        rmdir(aFolder.c_str());
}

} // namespace kx_check::platform
