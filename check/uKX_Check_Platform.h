// uKX_Check_Platform.h - what KX_MsgClient_Check asks of the operating system,
// in one room: loading the library under test and naming why it cannot load,
// running a job in a process of its own under a time limit with its records
// and output captured, catching a crash there with its address and module,
// and the few facts about files and this process that the cases need.
// uKX_Check_Platform_Posix.cpp is its POSIX side, uKX_Check_Platform_Windows.cpp
// its Windows side; nothing else in the checker knows the platform.
//
// Texts are UTF-8; paths too.

#pragma once

#include "uKX_MsgClientIntf.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kx_check::platform {

using TEntryFunction = IKX_MsgClient *(KX_CALL *)();

// --- the library under test ---

// Path is absolute once the library loaded. Error, when it did not, starts
// with what went wrong: "not found: ", "wrong architecture: ", "missing
// dependency: ", "no such symbol: ", "not a shared library: " or "cannot load: ".
struct TLoaded
{
    TEntryFunction Entry = nullptr;
    std::string Path;
    std::string Error;
};
// In a throw-away process (the library's constructors may crash or hang): the
// library at aOption, or without it the one the program would load, found the
// way the system's loader finds it for the program.
TLoaded FindLibrary(const std::string &aOption);
// In a case's process: the library at aPath, as FindLibrary found it.
TLoaded LoadLibraryFile(const std::string &aPath);

// --- a process of its own: the parent's side ---

// One job in a process of its own. On POSIX a fork runs aChildMain; on Windows,
// which cannot fork, this program starts again with the job's name and
// arguments, and TakeChildSide there hands them back.
class TChildProcess
{
public:
    enum TEnd { Exited, Crashed };

    TChildProcess();
    ~TChildProcess(); // kills a child still running
    TChildProcess(const TChildProcess &) = delete;
    TChildProcess &operator=(const TChildProcess &) = delete;

    // aKeepOutput: the child's stdout and stderr are captured, else shared.
    // False when no process could be started.
    bool Start(const std::string &aJob, const std::vector<std::string> &aArguments,
               const std::function<int()> &aChildMain, bool aKeepOutput);
    // Waits for the child at most aSeconds, appending what it sent on its
    // channel to aRecords and what it wrote to stdout and stderr to aOutput.
    // True once the child has ended and everything it wrote has been read.
    bool Pump(double aSeconds, std::string &aRecords, std::string &aOutput);
    // The child has ended (what it wrote may not all be read yet).
    bool Ended() const;
    // Kills the child and everything it started, and waits for it.
    void Kill();
    // After Kill: how it ended, with its exit status or crash code (CrashName).
    TEnd End() const;
    int Code() const;

private:
    struct TState;
    std::unique_ptr<TState> F;
};

// "SIGSEGV (Segmentation fault)", "EXCEPTION_ACCESS_VIOLATION (0xC0000005)".
std::string CrashName(int aCode);
// The crash names the address the program touched (a bad memory access).
bool CrashHasAddress(int aCode);
// Progress may be redrawn in place on stderr.
bool ErrorIsTerminal();

// --- a process of its own: the child's side ---

// In main, before anything else: when this process was started as a job's
// process (Windows), takes over its channel to the parent and returns true
// with the job's name and arguments. Always false on POSIX.
bool TakeChildSide(int argc, char **argv, std::string &aJob, std::vector<std::string> &aArguments);
// One whole line (or several) to the parent; safe in a crash handler.
void SendToParent(const char *aData, size_t aSize);
// From now on a crash of any thread sends the parent, in one write,
// "CRASH\t<thread>\t<code>\t<address>\t<pc>[\t<file>\t<offset>[\t<symbol>\t<offset>]]\n"
// (numbers in hex with 0x, file without its folder on Windows) and ends the
// process with the crash. aThreadName runs in the crash handler.
void CatchCrashes(const char *(*aThreadName)());
// Ends the process as a crash would (std::terminate's end).
[[noreturn]] void Abort();
// Ends the process with aStatus at once: no exit handler, no static destructor
// and no library's unload code runs.
[[noreturn]] void EndAtOnce(int aStatus);

// --- this process and its files ---

// The program's arguments in UTF-8 (Windows hands main() its code page's).
std::vector<std::string> Arguments(int argc, char **argv);

// "Wine 8.0" when this process runs under Wine, else empty: figures measured
// there are Wine's, not Windows' (the --bench page says so).
std::string UnderWine();
// This program's own file, absolute.
std::string OwnExecutable();
unsigned long ProcessId();
// aTime in UTC, from any thread; false when it has none.
bool UtcTime(std::time_t aTime, std::tm &aUtc);
// TCP and UDP sockets this process holds.
int NetworkSockets();
// aFile again, by a path of about 2,000 characters.
std::string LongPathTo(const std::string &aFile);
// A path to aName longer than any path the system resolves.
std::string TooLongPath(const std::string &aName);
// The file aFile can be written; an existing one is left as it is. aError:
// the file and the system's reason.
bool CanWriteFile(const std::string &aFile, std::string &aError);
// aText as the whole of aFile.
bool WriteWholeFile(const std::string &aFile, const std::string &aText, std::string &aError);
// A new file aName with aText in a new folder of the temporary folder: its
// path, and the folder in aFolder; "" when it could not be made.
std::string MakeTempFile(const std::string &aName, const std::string &aText, std::string &aFolder);
void RemoveTempFile(const std::string &aFile, const std::string &aFolder);

} // namespace kx_check::platform
