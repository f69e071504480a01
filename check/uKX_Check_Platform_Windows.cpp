// uKX_Check_Platform_Windows.cpp - the Windows side of uKX_Check_Platform.h.

#include "uKX_Check_Platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace kx_check::platform {

namespace {

std::wstring Wide(const std::string &aText)
{
    if (aText.empty())
        return std::wstring();
    const int size = MultiByteToWideChar(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, aText.data(), static_cast<int>(aText.size()), &out[0], size);
    return out;
}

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

std::string Hex(uint64_t aValue, int aDigits)
{
    char text[32];
    snprintf(text, sizeof text, "0x%0*llx", aDigits, static_cast<unsigned long long>(aValue));
    return text;
}

std::string ModuleFile(HMODULE aModule)
{
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length = GetModuleFileNameW(aModule, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0)
            return std::string();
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
    bool Valid = false;
    uint16_t Machine = 0;
    std::vector<std::string> Imports;
};

TPeFacts ReadPe(const std::string &aPath)
{
    TPeFacts facts;
    std::ifstream file(Wide(aPath).c_str(), std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto u16 = [&](size_t at) {
        return at + 2 <= data.size() ? *reinterpret_cast<const uint16_t *>(&data[at]) : 0;
    };
    const auto u32 = [&](size_t at) {
        return at + 4 <= data.size() ? *reinterpret_cast<const uint32_t *>(&data[at]) : 0;
    };
    if (data.size() < 0x40 || data[0] != 'M' || data[1] != 'Z')
        return facts;
    const size_t pe = u32(0x3C);
    if (pe + 24 > data.size() || std::memcmp(&data[pe], "PE\0\0", 4) != 0)
        return facts;
    facts.Valid = true;
    facts.Machine = u16(pe + 4);
    const size_t sections = u16(pe + 6);
    const size_t optional = pe + 24;
    const size_t optionalSize = u16(pe + 20);
    const bool pe32plus = u16(optional) == 0x20B;
    const size_t directories = optional + (pe32plus ? 112 : 96);
    if (directories + 16 > optional + optionalSize)
        return facts;
    const uint32_t importRva = u32(directories + 8); // directory 1: imports
    const size_t sectionTable = optional + optionalSize;
    const auto offsetOf = [&](uint32_t aRva) -> size_t {
        for (size_t i = 0; i < sections; ++i) {
            const size_t s = sectionTable + i * 40;
            const uint32_t va = u32(s + 12), size = std::max(u32(s + 8), u32(s + 16)), raw = u32(s + 20);
            if (aRva >= va && aRva < va + size)
                return raw + (aRva - va);
        }
        return 0;
    };
    for (size_t entry = offsetOf(importRva); entry && entry + 20 <= data.size() && u32(entry + 12); entry += 20) {
        const size_t name = offsetOf(u32(entry + 12));
        if (name && name < data.size())
            facts.Imports.emplace_back(&data[name], strnlen(&data[name], data.size() - name));
    }
    return facts;
}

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

constexpr uint16_t KOwnMachine = sizeof(void *) == 8 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;

void (*GReport)(const char *) = nullptr;

LONG WINAPI OnCrash(EXCEPTION_POINTERS *aInfo)
{
    char text[512];
    const EXCEPTION_RECORD *record = aInfo->ExceptionRecord;
    const char *name = record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION           ? "EXCEPTION_ACCESS_VIOLATION"
        : record->ExceptionCode == EXCEPTION_STACK_OVERFLOW                          ? "EXCEPTION_STACK_OVERFLOW"
        : record->ExceptionCode == EXCEPTION_ILLEGAL_INSTRUCTION                     ? "EXCEPTION_ILLEGAL_INSTRUCTION"
        : record->ExceptionCode == EXCEPTION_INT_DIVIDE_BY_ZERO                      ? "EXCEPTION_INT_DIVIDE_BY_ZERO"
        : record->ExceptionCode == 0xE06D7363 || record->ExceptionCode == 0x20474343 ? "an uncaught C++ exception"
                                                                                     : "an exception";
    snprintf(text, sizeof text, "%s (0x%08lX) at %s", name, static_cast<unsigned long>(record->ExceptionCode),
             DescribeAddress(record->ExceptionAddress).c_str());
    if (GReport)
        GReport(text);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

TLoaded LoadLibraryFile(const std::string &aPath)
{
    TLoaded loaded;
    std::wstring path = Wide(aPath);
    for (wchar_t &c : path) // the loader's search flags want the system's separators
        if (c == L'/')
            c = L'\\';
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        loaded.Error = "not found: " + aPath;
        return loaded;
    }
    const TPeFacts facts = ReadPe(aPath);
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

std::string DescribeAddress(const void *aAddress)
{
    const std::string address = Hex(reinterpret_cast<uintptr_t>(aAddress), 2 * sizeof(void *));
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(aAddress), &module)
        || !module)
        return address;
    std::string file = ModuleFile(module);
    const size_t slash = file.find_last_of("\\/");
    if (slash != std::string::npos)
        file = file.substr(slash + 1);
    const uintptr_t offset = reinterpret_cast<uintptr_t>(aAddress) - reinterpret_cast<uintptr_t>(module);
    return address + " in " + file + "+" + Hex(offset, 1);
}

void CatchCrashes(void (*aReport)(const char *aDescription))
{
    GReport = aReport;
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(&OnCrash);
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

TProcessOutcome RunSelf(const std::vector<std::string> &aArguments, double aTimeoutSeconds,
                        const std::function<void(const std::string &)> &aOnLine)
{
    TProcessOutcome outcome;
    const auto started = std::chrono::steady_clock::now();
    // The command line as CommandLineToArgvW reads it back.
    const auto quote = [](const std::wstring &aArg) {
        std::wstring out = L"\"";
        size_t slashes = 0;
        for (wchar_t c : aArg) {
            if (c == L'\\') {
                ++slashes;
                continue;
            }
            out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
            slashes = 0;
            out += c;
        }
        out.append(2 * slashes, L'\\');
        return out + L"\"";
    };
    const std::wstring self = Wide(OwnExecutable());
    std::wstring command = quote(self);
    for (const std::string &arg : aArguments)
        command += L" " + quote(Wide(arg));

    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        outcome.Error = "no pipe (Windows error " + std::to_string(GetLastError()) + ")";
        return outcome;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process = {};
    // Everything the child starts stays in its job and ends with it.
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job)
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    const BOOL created = CreateProcessW(self.c_str(), &command[0], nullptr, nullptr, TRUE,
                                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    CloseHandle(writeEnd);
    if (!created) {
        outcome.Error = "cannot start " + Narrow(self) + " (Windows error " + std::to_string(GetLastError()) + ")";
        CloseHandle(readEnd);
        if (job)
            CloseHandle(job);
        return outcome;
    }
    if (job)
        AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);

    // The output, read until every writer is gone, line by line.
    std::mutex outputLock;
    std::thread reader([&] {
        char buffer[4096];
        std::string line;
        DWORD got = 0;
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            std::lock_guard<std::mutex> lock(outputLock);
            outcome.Output.append(buffer, got);
            for (DWORD i = 0; i < got; ++i) {
                if (buffer[i] == '\n') {
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    if (aOnLine)
                        aOnLine(line);
                    line.clear();
                } else {
                    line += buffer[i];
                }
            }
        }
        if (!line.empty() && aOnLine)
            aOnLine(line);
    });
    const DWORD limit = static_cast<DWORD>(aTimeoutSeconds * 1000);
    const bool timedOut = WaitForSingleObject(process.hProcess, limit) == WAIT_TIMEOUT;
    if (timedOut) {
        if (job)
            TerminateJobObject(job, 1);
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 5000);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    // Children of the child may hold the pipe open: the job ends them too.
    if (job)
        TerminateJobObject(job, 1);
    reader.join();
    CloseHandle(readEnd);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    if (job)
        CloseHandle(job);
    outcome.Code = code;
    outcome.End = timedOut                    ? TProcessOutcome::TimedOut
        : (code & 0xF0000000u) == 0xC0000000u ? TProcessOutcome::Crashed
                                              : TProcessOutcome::Exited;
    outcome.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return outcome;
}

} // namespace kx_check::platform
