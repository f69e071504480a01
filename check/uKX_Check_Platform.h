// uKX_Check_Platform.h - what KX_MsgClient_Check asks of the operating system,
// in one room: loading the library under test and naming why it cannot load,
// running a piece of work in a process of its own under a time limit with
// its output captured, and catching a crash there with its address and
// module. uKX_Check_Platform_Windows.cpp is its Windows side; the POSIX side
// is still spread over uKX_Check_Load.cpp and uKX_Check_Child.cpp and moves
// behind this header next, so that nothing else in the checker knows the
// platform.
//
// Texts are UTF-8; paths too.

#pragma once

#include "uKX_MsgClientIntf.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kx_check::platform {

using TEntryFunction = IKX_MsgClient *(KX_CALL *)();

// The library at aPath, loaded into this process, and its entry function.
// Error, when it did not load, starts with what went wrong: "not found: ",
// "wrong architecture: ", "missing dependency: ", "no such symbol: " or
// "cannot load: ".
struct TLoaded
{
    TEntryFunction Entry = nullptr;
    std::string Error;
};
TLoaded LoadLibraryFile(const std::string &aPath);

// "0x00007ffb12345678 in KX_MsgClient.dll+0x1a2b", or the bare address when no
// module holds it.
std::string DescribeAddress(const void *aAddress);

// In a process of the checker's: from now on an unhandled crash of any thread
// calls aReport with "EXCEPTION_ACCESS_VIOLATION (0xC0000005) at <address>"
// and the process ends with the crash's code. aReport must not allocate
// much: the heap may be what broke.
void CatchCrashes(void (*aReport)(const char *aDescription));

// "Wine 8.0" when this process runs under Wine, else empty: figures measured
// there are Wine's, not Windows' (the --bench page says so).
std::string UnderWine();

// This program's own file.
std::string OwnExecutable();

// A process of its own: this program again with aArguments, stdout and stderr
// captured together, killed with everything it started once aTimeoutSeconds
// have passed. aOnLine sees each line of output as it comes, on another thread.
struct TProcessOutcome
{
    enum TEnd { Exited, Crashed, TimedOut, NotStarted } End = NotStarted;
    uint32_t Code = 0; // exit status, or the crash's exception code
    double Seconds = 0;
    std::string Output;
    std::string Error; // when NotStarted: why
};
TProcessOutcome RunSelf(const std::vector<std::string> &aArguments, double aTimeoutSeconds,
                        const std::function<void(const std::string &)> &aOnLine = {});

} // namespace kx_check::platform
