// uKX_Check_Platform_Windows.cpp - the Windows side of uKX_Check_Platform.h:
// LoadLibraryEx, a process started again from this program's own file in a
// job object (Windows has no fork), inherited pipes, and an unhandled
// exception filter.

#include "uKX_Check_Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fstream>
#include <mutex>
#include <type_traits>

namespace kx_check::platform {

namespace {

// Asks for the converted length first, then converts into a string of that size. The byte count is
// passed explicitly, so no terminator is counted or stored.
std::wstring Wide(const std::string &aText)
{
    // MultiByteToWideChar treats a length of 0 as an error, so empty text has to return before the
    // calls.
    if (aText.empty())
        return std::wstring();
    const int size = MultiByteToWideChar(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), &out[0], size);
    return out;
}

// The reverse of Wide(), with the same measure-then-convert pair and the same early return for
// empty text.
std::string Narrow(const std::wstring &aText)
{
    if (aText.empty())
        return std::string();
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), &out[0], size, nullptr, nullptr);
    return out;
}

// aDigits is a minimum width filled with zeros, not a limit: Hex(0x1C4, 4) gives "0x01c4", and a
// longer value keeps its full length.
std::string Hex(uint64_t aValue, int aDigits)
{
    char text[32];
    snprintf(text, sizeof text, "0x%0*llx", aDigits, static_cast<unsigned long long>(aValue));
    return text;
}

// A null module stands for the program itself, which is how OwnExecutable() uses this. Gives an
// empty string when Windows reports no name.
std::string ModuleFile(HMODULE aModule)
{
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length = GetModuleFileNameW(aModule, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0)
            return std::string();
        // On truncation GetModuleFileNameW returns the buffer size itself, so only a smaller
        // length is a complete name. Otherwise the buffer doubles, 260 to 520 and so on, and the
        // call is repeated.
        if (length < path.size()) {
            path.resize(length);
            return Narrow(path);
        }
        path.resize(path.size() * 2);
    }
}

// What a PE file says of itself: its machine and the DLLs it imports by name.
struct TPeFacts
{
    // Set once the PE signature is found, even if the import table turns out to be unreadable.
    // Machine has meaning only when this is true.
    bool Valid = false;
    uint16_t Machine = 0;
    std::vector<std::string> Imports;
};

// Parses the file by hand instead of loading it, so it also works for a library of the other
// architecture. A file that cannot be read gives no data and comes back with Valid false.
TPeFacts ReadPe(const std::string &aPath)
{
    TPeFacts facts;
    std::ifstream file(Wide(aPath).c_str(), std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Both readers give 0 for an offset past the end of the data, so a truncated file yields zeros
    // that the later checks and loops stop on.
    const auto u16 = [&](size_t at) {
        return at + 2 <= data.size() ? *reinterpret_cast<const uint16_t *>(&data[at]) : 0;
    };
    const auto u32 = [&](size_t at) {
        return at + 4 <= data.size() ? *reinterpret_cast<const uint32_t *>(&data[at]) : 0;
    };
    if (data.size() < 0x40 || data[0] != 'M' || data[1] != 'Z')
        return facts;
    // The DOS header keeps the offset of the PE header at 0x3C. The 24 bytes required there are
    // the 4-byte signature and the 20-byte file header.
    const size_t pe = u32(0x3C);
    if (pe + 24 > data.size() || std::memcmp(&data[pe], "PE\0\0", 4) != 0)
        return facts;
    facts.Valid = true;
    facts.Machine = u16(pe + 4);
    const size_t sections = u16(pe + 6);
    const size_t optional = pe + 24;
    const size_t optionalSize = u16(pe + 20);
    // The 64-bit optional header (magic 0x20B) has wider fields, so its data directories start at
    // 112 instead of 96.
    const bool pe32plus = u16(optional) == 0x20B;
    const size_t directories = optional + (pe32plus ? 112 : 96);
    // The first two directories, 8 bytes each, must lie inside the optional header. If not, the
    // facts go back with the machine but no imports.
    if (directories + 16 > optional + optionalSize)
        return facts;
    const uint32_t importRva = u32(directories + 8); // directory 1: imports
    const size_t sectionTable = optional + optionalSize;
    // Turns an address in the loaded image into an offset in the file through the section that
    // covers it. With a section at 0x1000 whose data begins at 0x400 in the file, 0x1234 becomes
    // 0x400 + 0x234 = 0x634. 0 means that no section covers the address.
    const auto offsetOf = [&](uint32_t aRva) -> size_t {
        for (size_t i = 0; i < sections; ++i) {
            const size_t s = sectionTable + i * 40;
            const uint32_t va = u32(s + 12), size = std::max(u32(s + 8), u32(s + 16)), raw = u32(s + 20);
            if (aRva >= va && aRva < va + size)
                return raw + (aRva - va);
        }
        return 0;
    };
    // Import descriptors are 20 bytes each with the address of the DLL name at +12. A zero name
    // ends the list, and an import table that offsetOf cannot place skips the loop altogether.
    for (size_t entry = offsetOf(importRva); entry && entry + 20 <= data.size() && u32(entry + 12); entry += 20) {
        const size_t name = offsetOf(u32(entry + 12));
        // strnlen keeps the name within the file data even when its terminator is absent.
        if (name && name < data.size())
            facts.Imports.emplace_back(&data[name], strnlen(&data[name], data.size() - name));
    }
    return facts;
}

// Supplies the words for the wrong-architecture message. A machine without a case is shown by
// number, such as "machine 0x01c4".
std::string MachineName(uint16_t aMachine)
{
    switch (aMachine) {
    case IMAGE_FILE_MACHINE_I386:
        return "32-bit x86 (i686)";
    case IMAGE_FILE_MACHINE_AMD64:
        return "64-bit x86 (x86_64)";
    case 0xAA64:
        return "64-bit ARM";
    default:
        return "machine " + Hex(aMachine, 4);
    }
}

// Derived from the pointer size: 8 bytes count as x86_64, anything else as i686. LoadLibraryFile
// compares the library's machine with this.
constexpr uint16_t KOwnMachine = sizeof(void *) == 8 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;


// The command line as CommandLineToArgvW reads it back.
std::wstring Quote(const std::wstring &aArg)
{
    // Every argument gets quotes, needed or not, so spaces and empty arguments survive the trip to
    // the child.
    std::wstring out = L"\"";
    size_t slashes = 0;
    for (wchar_t c : aArg) {
        // Backslashes are held back and counted, because their meaning depends on whether a quote
        // follows them.
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Before a quote, each backslash is doubled and one more escapes the quote: one backslash
        // and a quote become three backslashes and the quote. Before other characters the
        // backslashes stay as they are, so C:\dir is unchanged.
        out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    // The closing quote follows these, so trailing backslashes are doubled; otherwise the last one
    // would escape that quote and the next argument would run into this one.
    out.append(2 * slashes, L'\\');
    return out + L"\"";
}

// Marks a process as the child. Start() puts it first after the program name, and TakeChildSide()
// looks for it in that place.
const wchar_t *const KJobOption = L"--kx-job";

// --- the child's side ---

HANDLE GChannel = INVALID_HANDLE_VALUE;
// Held by SendToParent() for a whole write. WriteChannel() itself takes no lock, so that
// SendCrash() can go around it.
std::mutex GChannelLock;
// Called from inside the crash handler on the crashing thread, so it should do very little. While
// it is null, SendCrash() uses a fixed text instead.
const char *(*GThreadName)() = nullptr;

// The crash's code for an abort(): Windows' own, as its C run-times end with it.
constexpr DWORD KAbortCode = 0x40000015; // STATUS_FATAL_APP_EXIT

void WriteChannel(const char *aData, size_t aSize)
{
    DWORD written = 0;
    // A pipe write may take fewer bytes than offered, so the rest is sent in further rounds. A
    // failed write ends the loop silently, as there is nobody left to tell.
    while (aSize > 0 && WriteFile(GChannel, aData, static_cast<DWORD>(aSize), &written, nullptr) && written > 0) {
        aData += written;
        aSize -= written;
    }
}

// One CRASH record, built in a fixed buffer: the heap may be what broke.
void SendCrash(DWORD aCode, uintptr_t aAddress, const void *aPc)
{
    char line[1400];
    // Tab-separated fields: thread name, exception code, touched address, and the address of the
    // crashing instruction. The module's file name and the offset inside it follow when they can
    // be found.
    int n = snprintf(line, sizeof line, "CRASH\t%s\t0x%lx\t0x%llx\t0x%llx",
                     GThreadName ? GThreadName() : "a thread of the library's", static_cast<unsigned long>(aCode),
                     static_cast<unsigned long long>(aAddress),
                     static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(aPc)));
    HMODULE module = nullptr;
    wchar_t wide[1024];
    char file[1024];
    // Finds the module that contains the instruction without changing its reference count. An
    // abort passes a null address and so sends the record without the two module fields.
    if (aPc
        && GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(aPc), &module)
        && module) {
        const DWORD length = GetModuleFileNameW(module, wide, 1024);
        // A length of 1024 would mean a truncated path, whose file name could be wrong, so the
        // module fields are left out then.
        if (length > 0 && length < 1024) {
            // Walks back from the end to the last separator, so that the record carries the file
            // name without its folder.
            const wchar_t *name = wide + length;
            while (name > wide && name[-1] != L'\\' && name[-1] != L'/')
                --name;
            const int bytes = WideCharToMultiByte(CP_UTF8, 0, name, -1, file, sizeof file, nullptr, nullptr);
            // The offset from the module's base stays the same wherever the DLL was loaded: an
            // instruction at 0x10001234 in a module at 0x10000000 gives 0x1234.
            if (bytes > 0)
                n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "\t%s\t0x%llx", file,
                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(aPc)
                                                              - reinterpret_cast<uintptr_t>(module)));
        }
    }
    // snprintf returns the length it wanted, not the length it wrote. Capping at 1398 leaves room
    // for the newline, so a cut record still ends as a line and the reader can tell it from what
    // follows.
    if (n < 0 || static_cast<size_t>(n) >= sizeof line - 1)
        n = static_cast<int>(sizeof line - 2);
    line[n++] = '\n';
    WriteChannel(line, static_cast<size_t>(n)); // no lock: the crashed thread may hold it
}

LONG WINAPI OnCrash(EXCEPTION_POINTERS *aInfo)
{
    const EXCEPTION_RECORD *record = aInfo->ExceptionRecord;
    // For these two codes Windows puts the address that was read or written in the second
    // parameter. Other exceptions send 0, and CrashHasAddress() lets the parent tell the cases
    // apart.
    const bool touched =
        (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION || record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR)
        && record->NumberParameters >= 2;
    SendCrash(record->ExceptionCode, touched ? record->ExceptionInformation[1] : 0, record->ExceptionAddress);
    return EXCEPTION_EXECUTE_HANDLER; // the process ends with the exception's code
}

// Ends the process with KAbortCode, which End() recognises as a crash. Returning instead would let
// the C run-time finish with its plain exit status 3.
void OnAbort(int)
{
    SendCrash(KAbortCode, 0, nullptr);
    TerminateProcess(GetCurrentProcess(), KAbortCode);
}

// --- the parent's side ---

// Reads one pipe until every writer is gone, on a thread of its own.
struct TReader
{
    HANDLE Pipe = nullptr;
    HANDLE Thread = nullptr;
    // One event shared by both readers of a child and owned by TChildProcess::TState, so Stop()
    // leaves it open.
    HANDLE Data = nullptr; // set when there is something new
    std::mutex Lock;
    std::string Buffer;
    std::atomic<bool> Done{false};

    // Ends when ReadFile fails, which for a pipe happens once the last write handle is closed. The
    // parent must therefore close its own copies of the write ends.
    static DWORD WINAPI Run(void *aSelf)
    {
        auto *self = static_cast<TReader *>(aSelf);
        char buffer[4096];
        DWORD got = 0;
        while (ReadFile(self->Pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            std::lock_guard<std::mutex> lock(self->Lock);
            self->Buffer.append(buffer, got);
            SetEvent(self->Data);
        }
        // Set before the event, so that a Pump() woken by this last signal already sees the reader
        // as finished.
        self->Done = true;
        SetEvent(self->Data);
        return 0;
    }
    // Takes over aPipe, which Stop() closes, but only borrows aData.
    bool Start(HANDLE aPipe, HANDLE aData)
    {
        Pipe = aPipe;
        Data = aData;
        Thread = CreateThread(nullptr, 0, &Run, this, 0, nullptr);
        return Thread != nullptr;
    }
    // Moves what has come into aInto; true when it moved anything.
    bool Take(std::string &aInto)
    {
        std::lock_guard<std::mutex> lock(Lock);
        if (Buffer.empty())
            return false;
        aInto += Buffer;
        Buffer.clear();
        return true;
    }
    // A reader that has no thread counts as finished. That keeps the unused Output reader from
    // holding up Pump() when the child shares this process's output.
    bool Finished() const { return !Thread || Done; }
    // The thread is waited for before its pipe is closed, since it may still be reading from it.
    // Both handles are cleared, so a second call does nothing.
    void Stop()
    {
        if (Thread) {
            if (WaitForSingleObject(Thread, 2000) == WAIT_TIMEOUT) {
                CancelSynchronousIo(Thread); // a writer outside the job still holds the pipe
                WaitForSingleObject(Thread, 2000);
            }
            CloseHandle(Thread);
            Thread = nullptr;
        }
        if (Pipe) {
            CloseHandle(Pipe);
            Pipe = nullptr;
        }
    }
};

} // namespace

// Checks in order for the file, its architecture, its dependencies and its entry point, so that
// each failure gets its own message. Entry stays unset or null when Error is filled in.
TLoaded LoadLibraryFile(const std::string &aPath)
{
    TLoaded loaded;
    loaded.Path = aPath;
    std::wstring path = Wide(aPath);
    for (wchar_t &c : path) // the loader's search flags want the system's separators
        if (c == L'/')
            c = L'\\';
    // Tested before loading because LoadLibraryExW reports ERROR_MOD_NOT_FOUND both for an absent
    // file and for an absent dependency. Past this point that code can be read as the latter.
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        loaded.Error = "not found: " + aPath;
        return loaded;
    }
    const TPeFacts facts = ReadPe(aPath);
    // A file that is no valid PE passes this test and is left for LoadLibraryExW to refuse.
    if (facts.Valid && facts.Machine != KOwnMachine) {
        loaded.Error = "wrong architecture: " + aPath + " is built for " + MachineName(facts.Machine)
            + ", this checker for " + MachineName(KOwnMachine) + " (use the checker of the library's kind)";
        return loaded;
    }
    // The library's own folder first for the DLLs it needs, as beside a program.
    const HMODULE module =
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (!module) {
        const DWORD code = GetLastError();
        if (code == ERROR_MOD_NOT_FOUND) {
            std::string missing;
            for (const std::string &name : facts.Imports) {
                // Opening each import as a data file shows whether it can be found without running
                // its code. Only direct imports are tried, so the list can be empty when a DLL
                // further down is missing; the message then says so in general terms.
                const HMODULE dependency = LoadLibraryExW(Wide(name).c_str(), nullptr,
                                                          LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
                if (dependency)
                    FreeLibrary(dependency);
                else
                    missing += (missing.empty() ? "" : ", ") + name;
            }
            loaded.Error = "missing dependency: " + aPath + " needs "
                + (missing.empty() ? std::string("a DLL that is not found") : missing);
        } else if (code == ERROR_BAD_EXE_FORMAT || !facts.Valid) {
            loaded.Error = "cannot load: " + aPath + " is no Windows DLL";
        } else {
            loaded.Error = "cannot load: " + aPath + " (Windows error " + std::to_string(code) + ")";
        }
        return loaded;
    }
    loaded.Entry =
        reinterpret_cast<TEntryFunction>(reinterpret_cast<void *>(GetProcAddress(module, "KX_MsgClientIntf")));
    if (!loaded.Entry)
        loaded.Error = "no such symbol: " + aPath
            + " does not export KX_MsgClientIntf by that plain name (a .def file exports it so, also on 32-bit "
              "Windows)";
    return loaded;
}

// A given path is made absolute and loaded. Without one, the first folder that holds the DLL
// decides: its candidate comes back here as the option, and a load failure there is reported
// instead of trying later folders.
TLoaded FindLibrary(const std::string &aOption)
{
    if (!aOption.empty()) {
        // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR needs a full path, so a relative one is resolved
        // against the current folder first. If that fails, the option is used as it was given.
        std::wstring full(32768, L'\0');
        const DWORD length =
            GetFullPathNameW(Wide(aOption).c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
        return LoadLibraryFile(length > 0 && length < full.size() ? Narrow(full.substr(0, length)) : aOption);
    }
    // Where Windows finds the DLL of a program bound to it: beside the
    // program first, then in the folders of PATH.
    std::vector<std::string> folders;
    std::string own = OwnExecutable();
    folders.push_back(own.substr(0, own.find_last_of("\\/")));
    // With no buffer the call returns the size including the terminator; the second call returns
    // the length without it, and the resize cuts the string to that.
    const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size > 0) {
        std::wstring path(size, L'\0');
        path.resize(GetEnvironmentVariableW(L"PATH", &path[0], size));
        size_t start = 0;
        // Splits at semicolons and skips empty items: "A;;B" adds A and B. The last item has no
        // semicolon after it and ends the loop.
        while (start <= path.size()) {
            const size_t semicolon = path.find(L';', start);
            const std::wstring item =
                path.substr(start, semicolon == std::wstring::npos ? semicolon : semicolon - start);
            if (!item.empty())
                folders.push_back(Narrow(item));
            if (semicolon == std::wstring::npos)
                break;
            start = semicolon + 1;
        }
    }
    std::string searched;
    for (const std::string &folder : folders) {
        const std::string candidate = folder + "\\KX_MsgClient.dll";
        if (GetFileAttributesW(Wide(candidate).c_str()) != INVALID_FILE_ATTRIBUTES)
            return FindLibrary(candidate);
        searched += (searched.empty() ? "" : ", ") + folder;
    }
    TLoaded loaded;
    loaded.Error = "not found: no KX_MsgClient.dll in " + searched
        + " (beside KX_MsgClient_Check.exe first, then the folders of PATH)";
    return loaded;
}

struct TChildProcess::TState
{
    HANDLE Process = nullptr;
    HANDLE Job = nullptr;
    HANDLE Data = nullptr;
    TReader Channel;
    TReader Output;
    // Set by Pump() when it sees the process end. From then on Code is final and Kill() does not
    // ask for it again.
    bool Exited = false;
    DWORD Code = 0;
};

TChildProcess::TChildProcess()
    : F(new TState)
{ }

// Kill() stops the reader threads, which signal the Data event, so the event may be closed only
// after it.
TChildProcess::~TChildProcess()
{
    if (F->Process)
        Kill();
    if (F->Data)
        CloseHandle(F->Data);
}

// The function parameter goes unused: the new process starts at its own main and learns its job
// from the command line through TakeChildSide(). False means that no child is running and the pipe
// handles made here are closed again.
bool TChildProcess::Start(const std::string &aJob, const std::vector<std::string> &aArguments,
                          const std::function<int()> & /*aChildMain*/, bool aKeepOutput)
{
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE channelRead = nullptr, channelWrite = nullptr, outputRead = nullptr, outputWrite = nullptr;
    if (!CreatePipe(&channelRead, &channelWrite, &inherit, 1 << 16))
        return false;
    // The pipe was created with both ends inheritable, but only the write end is meant for the
    // child.
    SetHandleInformation(channelRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE out = nullptr, err = nullptr;
    if (aKeepOutput) {
        if (!CreatePipe(&outputRead, &outputWrite, &inherit, 1 << 16)) {
            CloseHandle(channelRead);
            CloseHandle(channelWrite);
            return false;
        }
        SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
        // Both streams go into one pipe, so the kept output has them in the order they were
        // written.
        out = err = outputWrite;
    } else {
        // Shared: this process's own, made inheritable for the child.
        const HANDLE self = GetCurrentProcess();
        DuplicateHandle(self, GetStdHandle(STD_OUTPUT_HANDLE), self, &out, 0, TRUE, DUPLICATE_SAME_ACCESS);
        DuplicateHandle(self, GetStdHandle(STD_ERROR_HANDLE), self, &err, 0, TRUE, DUPLICATE_SAME_ACCESS);
    }
    // Reading from NUL gives end of file at once, so the child cannot wait for input or take the
    // parent's.
    const HANDLE input =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);

    const std::wstring self = Wide(OwnExecutable());
    // An inherited handle has the same value in the child, so the channel can be passed as a
    // decimal number. The result is program, option, job, handle and then the extra arguments, the
    // order TakeChildSide() expects.
    std::wstring command = Quote(self) + L" " + KJobOption + L" " + Quote(Wide(aJob)) + L" "
        + std::to_wstring(reinterpret_cast<uintptr_t>(channelWrite));
    for (const std::string &arg : aArguments)
        command += L" " + Quote(Wide(arg));

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    // Everything the child starts stays in its job and ends with it.
    F->Job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    // The job's handle also closes when this process dies, so the child does not outlive a parent
    // that ended early.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (F->Job)
        SetInformationJobObject(F->Job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    // Text still buffered here would otherwise appear after the child's output when both write to
    // the same place.
    fflush(stdout);
    fflush(stderr);
    // Started suspended so that it is in the job before it runs any code and can start helpers.
    // CreateProcessW may write into the command line, hence the modifiable buffer.
    const BOOL created = CreateProcessW(self.c_str(), &command[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                        nullptr, &startup, &process);
    // The child has its own copies by now. Keeping the write ends open here would keep the readers
    // from ever seeing the end of the pipes. When out and err are the same handle, it is closed
    // once.
    for (HANDLE handle : {channelWrite, out, err == out ? nullptr : err, input}) {
        if (handle && handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
    if (!created) {
        CloseHandle(channelRead);
        if (outputRead)
            CloseHandle(outputRead);
        if (F->Job)
            CloseHandle(F->Job);
        F->Job = nullptr;
        return false;
    }
    if (F->Job)
        AssignProcessToJobObject(F->Job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    F->Process = process.hProcess;
    // An auto-reset event: each successful wait clears it, so Pump() sleeps again until a reader
    // signals something new.
    F->Data = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    F->Channel.Start(channelRead, F->Data);
    if (outputRead)
        F->Output.Start(outputRead, F->Data);
    return true;
}

// One step of the caller's loop, to be repeated until it returns true. Text is appended to the two
// strings, and a step that delivered some returns false at once, without waiting.
bool TChildProcess::Pump(double aSeconds, std::string &aRecords, std::string &aOutput)
{
    const bool channel = F->Channel.Take(aRecords);
    const bool output = F->Output.Take(aOutput);
    if (channel || output)
        return false;
    // The exit alone is not enough, as the pipes may still hold text that the readers have not
    // fetched.
    if (F->Exited && F->Channel.Finished() && F->Output.Finished())
        return true;
    // Caps one step at about a tenth of a second: 0.05 gives 51 ms, and 5 gives 101 ms. The added
    // millisecond keeps a zero request from turning into a busy loop.
    const DWORD wait = static_cast<DWORD>(std::min(aSeconds * 1000.0, 100.0)) + 1;
    const HANDLE handles[2] = {F->Process, F->Data};
    // An ended process stays signalled and would end each wait immediately, so after the exit only
    // the event is waited for.
    const DWORD which = WaitForMultipleObjects(F->Exited ? 1 : 2, F->Exited ? &F->Data : handles, FALSE, wait);
    if (!F->Exited && which == WAIT_OBJECT_0) {
        F->Exited = true;
        GetExitCodeProcess(F->Process, &F->Code);
        // Helpers the child left behind may hold its pipes: they end with it.
        if (F->Job)
            TerminateJobObject(F->Job, 1);
    }
    return false;
}

// Looks without waiting and records nothing, so Pump() still has to notice the exit and fetch the
// code.
bool TChildProcess::Ended() const
{
    return F->Exited || WaitForSingleObject(F->Process, 0) == WAIT_OBJECT_0;
}

// Does nothing once the process handle is gone, so the destructor may follow an explicit call.
void TChildProcess::Kill()
{
    if (!F->Process)
        return;
    // Ending the whole job first also ends helpers that hold the pipes, which lets the readers
    // finish in Stop() by themselves.
    if (F->Job)
        TerminateJobObject(F->Job, 1);
    // An exit already seen keeps its code. Otherwise the process is also ended directly, which
    // covers a child without a job, and a child stopped this way has code 1.
    if (!F->Exited) {
        TerminateProcess(F->Process, 1);
        WaitForSingleObject(F->Process, 5000);
        GetExitCodeProcess(F->Process, &F->Code);
    }
    F->Channel.Stop();
    F->Output.Stop();
    CloseHandle(F->Process);
    F->Process = nullptr;
    if (F->Job) {
        CloseHandle(F->Job);
        F->Job = nullptr;
    }
}

TChildProcess::TEnd TChildProcess::End() const
{
    // Windows error statuses begin with the hex digit C, as in 0xC0000005. KAbortCode begins with
    // 4 and needs its own test. An ordinary status such as 1 counts as Exited.
    return (F->Code & 0xF0000000u) == 0xC0000000u || F->Code == KAbortCode ? Crashed : Exited;
}

int TChildProcess::Code() const
{
    // High codes turn negative here: 0xC0000005 becomes -1073741819. CrashName() and
    // CrashHasAddress() cast back to DWORD before comparing.
    return static_cast<int>(F->Code);
}

// Gives the name with the code, such as "EXCEPTION_ACCESS_VIOLATION (0xC0000005)". Codes without a
// name still show their number after "the exception".
std::string CrashName(int aCode)
{
    const DWORD code = static_cast<DWORD>(aCode);
    const char *name = code == EXCEPTION_ACCESS_VIOLATION ? "EXCEPTION_ACCESS_VIOLATION"
        : code == EXCEPTION_IN_PAGE_ERROR                 ? "EXCEPTION_IN_PAGE_ERROR"
        : code == EXCEPTION_STACK_OVERFLOW                ? "EXCEPTION_STACK_OVERFLOW"
        : code == EXCEPTION_ILLEGAL_INSTRUCTION           ? "EXCEPTION_ILLEGAL_INSTRUCTION"
        : code == EXCEPTION_PRIV_INSTRUCTION              ? "EXCEPTION_PRIV_INSTRUCTION"
        : code == EXCEPTION_INT_DIVIDE_BY_ZERO            ? "EXCEPTION_INT_DIVIDE_BY_ZERO"
        : code == EXCEPTION_BREAKPOINT                    ? "EXCEPTION_BREAKPOINT"
        : code == 0xC0000409                              ? "STATUS_STACK_BUFFER_OVERRUN"
        : code == KAbortCode                              ? "STATUS_FATAL_APP_EXIT"
        : code == 0xE06D7363 || code == 0x20474343        ? "an uncaught C++ exception"
                                                          : "the exception";
    char text[80];
    snprintf(text, sizeof text, "%s (0x%08lX%s)", name, static_cast<unsigned long>(code),
             code == KAbortCode ? ", abort()" : "");
    return text;
}

// Must name the same two codes as OnCrash(). For others the record's address is a plain 0, which
// would read like a null pointer.
bool CrashHasAddress(int aCode)
{
    const DWORD code = static_cast<DWORD>(aCode);
    return code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_IN_PAGE_ERROR;
}

bool ErrorIsTerminal()
{
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails when the stream goes to a file or a pipe. On a console this also
    // switches escape sequences on, and a console that refuses them counts as no terminal.
    return GetConsoleMode(err, &mode) && SetConsoleMode(err, mode | 0x0004 /* virtual terminal processing */);
}

bool TakeChildSide(int, char **, std::string &aJob, std::vector<std::string> &aArguments)
{
    // The wide command line: an argv in the ANSI code page would lose what it cannot spell.
    int count = 0;
    wchar_t **args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!args)
        return false;
    // Program, option, job and channel make four, the least a child is started with. In any other
    // case the output parameters are left untouched.
    const bool job = count >= 4 && std::wstring(args[1]) == KJobOption;
    if (job) {
        aJob = Narrow(args[2]);
        GChannel = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(wcstoull(args[3], nullptr, 10)));
        for (int i = 4; i < count; ++i)
            aArguments.push_back(Narrow(args[i]));
    }
    LocalFree(args);
    return job;
}

void SendToParent(const char *aData, size_t aSize)
{
    // The channel is set only in a child, so in other processes the call does nothing.
    if (GChannel == INVALID_HANDLE_VALUE)
        return;
    std::lock_guard<std::mutex> lock(GChannelLock); // lines of several threads never mix
    WriteChannel(aData, aSize);
}

void CatchCrashes(const char *(*aThreadName)())
{
    // Stored before the handlers are installed, so that a crash right afterwards can already name
    // its thread.
    GThreadName = aThreadName;
    // Without these modes Windows may show a dialog box, and the child would hang until somebody
    // closed it.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(&OnCrash);
    signal(SIGABRT, &OnAbort); // abort() and a failed assert(), which end with exit status 3 otherwise
}

// Calls the handler directly instead of raising the signal, so the record goes out even if SIGABRT
// was given another handler.
void Abort()
{
    OnAbort(SIGABRT);
    std::abort();
}

// Skips atexit functions, static destructors and the flushing of stdio buffers, so output that
// matters must be flushed before.
void EndAtOnce(int aStatus)
{
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(aStatus));
    std::abort(); // not reached
}

// --- this process and its files ---

std::vector<std::string> Arguments(int argc, char **argv)
{
    int count = 0;
    wchar_t **args = CommandLineToArgvW(GetCommandLineW(), &count);
    // If Windows cannot split the line, the arguments the C run-time supplied are used as they
    // are.
    if (!args)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(Narrow(args[i]));
    LocalFree(args);
    // What the checker prints is UTF-8 too.
    SetConsoleOutputCP(CP_UTF8);
    return out;
}

std::string UnderWine()
{
    // Wine's ntdll exports its version; Windows' has no such function.
    using TVersion = const char *(__cdecl *)();
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto version = ntdll
        ? reinterpret_cast<TVersion>(reinterpret_cast<void *>(GetProcAddress(ntdll, "wine_get_version")))
        : nullptr;
    return version ? std::string("Wine ") + version() : std::string();
}

std::string OwnExecutable()
{
    return ModuleFile(nullptr);
}


unsigned long ProcessId()
{
    return GetCurrentProcessId();
}

bool UtcTime(std::time_t aTime, std::tm &aUtc)
{
    return gmtime_s(&aUtc, &aTime) == 0;
}

// Adds up this process's entries in the TCP and UDP tables for IPv4 and IPv6. A table that cannot
// be read adds nothing to the count.
int NetworkSockets()
{
    const DWORD self = GetCurrentProcessId();
    int count = 0;
    // The null pointer passed as aTable is not dereferenced; it only carries the table's type, so
    // one body serves four structures.
    const auto rows = [&](auto aGet, int aFamily, auto aTable, auto aKind) {
        using TTable = std::remove_pointer_t<decltype(aTable)>;
        ULONG size = 0;
        aGet(nullptr, &size, FALSE, aFamily, aKind, 0);
        // The table can grow between the call that asks for its size and the one that fills it,
        // hence the spare 1024 bytes.
        std::vector<char> buffer(size + 1024);
        size = static_cast<ULONG>(buffer.size());
        if (aGet(buffer.data(), &size, FALSE, aFamily, aKind, 0) != NO_ERROR)
            return;
        const auto *table = reinterpret_cast<const TTable *>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i)
            count += table->table[i].dwOwningPid == self ? 1 : 0;
    };
    rows(&GetExtendedTcpTable, AF_INET, static_cast<MIB_TCPTABLE_OWNER_PID *>(nullptr), TCP_TABLE_OWNER_PID_ALL);
    rows(&GetExtendedTcpTable, AF_INET6, static_cast<MIB_TCP6TABLE_OWNER_PID *>(nullptr), TCP_TABLE_OWNER_PID_ALL);
    rows(&GetExtendedUdpTable, AF_INET, static_cast<MIB_UDPTABLE_OWNER_PID *>(nullptr), UDP_TABLE_OWNER_PID);
    rows(&GetExtendedUdpTable, AF_INET6, static_cast<MIB_UDP6TABLE_OWNER_PID *>(nullptr), UDP_TABLE_OWNER_PID);
    return count;
}

// Each added "\." names the same folder again, so the path still leads to the same file but is far
// longer than MAX_PATH. aFile must contain a separator: without one, the last substr throws
// std::out_of_range.
std::string LongPathTo(const std::string &aFile)
{
    const size_t slash = aFile.find_last_of("\\/");
    std::string path = aFile.substr(0, slash);
    while (path.size() < 2000)
        path += "\\.";
    return path + aFile.substr(slash);
}

// Goes past 32767 characters, the most a Windows path can have, so it cannot be opened whatever
// exists on the disk.
std::string TooLongPath(const std::string &aName)
{
    std::string tooLong = "C:\\kx-check-no-such-folder";
    while (tooLong.size() < 32767 + 1000)
        tooLong += "\\a-folder-that-is-not-there";
    return tooLong + "\\" + aName;
}

namespace {

// fopen with a UTF-8 name, which the C run-time would read in the ANSI code page.
bool WriteTo(const std::string &aFile, const wchar_t *aMode, const std::string &aText, std::string &aError)
{
    FILE *file = _wfopen(Wide(aFile).c_str(), aMode);
    bool ok = file && fwrite(aText.data(), 1, aText.size(), file) == aText.size();
    // Saved at once, because the fclose that follows may change errno.
    const int error = errno;
    // fclose comes before ok in the condition, so an open file is closed even after a failed
    // write. Its result counts too, since buffered text may reach the disk only here.
    ok = file && fclose(file) == 0 && ok;
    if (!ok)
        aError = aFile + ": " + strerror(error ? error : errno);
    return ok;
}

} // namespace

// Writes nothing, but a file that did not exist is created and stays behind empty.
bool CanWriteFile(const std::string &aFile, std::string &aError)
{
    // Opened for appending, so that an existing file stays as it is until the run writes it.
    return WriteTo(aFile, L"ab", std::string(), aError);
}

// Replaces earlier contents. The binary mode keeps line ends exactly as they are in aText.
bool WriteWholeFile(const std::string &aFile, const std::string &aText, std::string &aError)
{
    return WriteTo(aFile, L"wb", aText, aError);
}

// Puts the file in a new folder of its own, so aName can be kept exactly. Returns an empty string
// and leaves aFolder alone when there is no temporary path or the folder cannot be made.
std::string MakeTempFile(const std::string &aName, const std::string &aText, std::string &aFolder)
{
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0 || length > MAX_PATH)
        return {};
    // The process id separates checkers that run at the same time, and the atomic counter
    // separates calls within one: the first folder of process 1234 is kx-check-1234-1.
    static std::atomic<unsigned> serial{0};
    const std::wstring folder = std::wstring(temp, length) + L"kx-check-" + std::to_wstring(GetCurrentProcessId())
        + L"-" + std::to_wstring(++serial);
    if (!CreateDirectoryW(folder.c_str(), nullptr))
        return {};
    aFolder = Narrow(folder);
    const std::wstring file = folder + L"\\" + Wide(aName);
    const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(handle, aText.data(), static_cast<DWORD>(aText.size()), &written, nullptr);
        CloseHandle(handle);
    }
    return Narrow(file);
}

// The file goes first, because RemoveDirectoryW removes only an empty folder. Empty names are
// skipped, so the results of a MakeTempFile() that made nothing can be passed in.
void RemoveTempFile(const std::string &aFile, const std::string &aFolder)
{
    if (!aFile.empty())
        DeleteFileW(Wide(aFile).c_str());
    if (!aFolder.empty())
        RemoveDirectoryW(Wide(aFolder).c_str());
}

} // namespace kx_check::platform
