// kx_check_platform_test.cpp - the Windows side of the checker's platform room
// (check/uKX_Check_Platform.h) under Wine, case by case:
//   kx_check_platform_test.exe <stand-in DLL> <C library DLL> <DLL with a
//       missing dependency> <DLL without the entry> <scratch folder>
// Loading names each way a library fails to load; a process of its own has
// its records and its output captured apart, is timed out and, when it
// crashes, described by exception, address and module; and it knows that it
// runs under Wine. Prints one line per check and exits 0 when all passed.

#include "uKX_Check_Platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace kx_check::platform;

namespace {

int GFailed = 0;

void Check(bool aOk, const std::string &aWhat)
{
    std::printf("%s: %s\n", aOk ? "PASS" : "FAIL", aWhat.c_str());
    std::fflush(stdout);
    GFailed += aOk ? 0 : 1;
}

bool Has(const std::string &aText, const std::string &aPart)
{
    return aText.find(aPart) != std::string::npos;
}

std::string WithoutCr(std::string aText) // stdout in text mode writes CR LF
{
    aText.erase(std::remove(aText.begin(), aText.end(), '\r'), aText.end());
    return aText;
}

const char *MainThread()
{
    return "the main thread";
}

int Child(const std::string &aWhat)
{
    CatchCrashes(&MainThread);
    if (aWhat == "crash") {
        // The top of the address space belongs to the system on both targets.
        int *volatile nowhere = reinterpret_cast<int *>(~static_cast<uintptr_t>(0) - 0xFFFF);
        *nowhere = 1;
    } else if (aWhat == "abort") {
        std::abort();
    } else if (aWhat == "hang") {
        for (int i = 0; i < 600; ++i) // bounded: ten minutes at most
            Sleep(1000);
    } else if (aWhat == "print") {
        SendToParent("NOTE\tfrom the child\n", 20);
        std::printf("hello\nworld\n");
        std::fflush(stdout);
        return 7;
    }
    return 0;
}

struct TRun
{
    bool Started = false;
    bool Ended = false; // before the time limit
    TChildProcess::TEnd End = TChildProcess::Exited;
    uint32_t Code = 0;
    std::string Records;
    std::string Output;
    double Seconds = 0;
};

// aJob in a process of its own, as the checker runs a case.
TRun RunChild(const std::string &aJob, double aLimit)
{
    TRun run;
    TChildProcess child;
    const DWORD started = GetTickCount();
    run.Started = child.Start(aJob, {}, {}, true);
    while (run.Started && !run.Ended && (GetTickCount() - started) / 1000.0 < aLimit)
        run.Ended = child.Pump(0.1, run.Records, run.Output);
    child.Kill();
    run.End = child.End();
    run.Code = static_cast<uint32_t>(child.Code());
    run.Seconds = (GetTickCount() - started) / 1000.0;
    return run;
}

// A file that is a PE image of the other Windows target, as far as its headers go.
std::string ForeignPe(const std::string &aFolder)
{
    std::vector<char> image(512, 0);
    image[0] = 'M', image[1] = 'Z';
    image[0x3C] = 0x40;
    std::memcpy(&image[0x40], "PE\0\0", 4);
    const uint16_t machine = sizeof(void *) == 8 ? 0x14C : 0x8664;
    std::memcpy(&image[0x44], &machine, 2);
    const std::string path = aFolder + "\\foreign.dll";
    std::ofstream(path.c_str(), std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    return path;
}

} // namespace

int main(int argc, char **argv)
{
    std::string job;
    std::vector<std::string> arguments;
    if (TakeChildSide(argc, argv, job, arguments))
        EndAtOnce(Child(job));
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: kx_check_platform_test.exe <stand-in> <C library> <missing dependency> "
                     "<no entry> <scratch folder>\n");
        return 2;
    }
    struct TLoadCase
    {
        const char *What;
        std::string Path;
        const char *Expect; // start of the error, or "" for a library that loads
        const char *Names;  // a part of the error that names the culprit
    };
    const TLoadCase loads[] = {
        {"the stand-in", argv[1], "", ""},
        {"the C library", argv[2], "", ""},
        {"a missing file", std::string(argv[5]) + "\\nothing-here.dll", "not found: ", "nothing-here.dll"},
        {"a DLL of the other target", ForeignPe(argv[5]),
         "wrong architecture: ", sizeof(void *) == 8 ? "i686" : "x86_64"},
        {"a DLL whose dependency is missing", argv[3], "missing dependency: ", "KX_FaultyHelper.dll"},
        {"a DLL without the entry", argv[4], "no such symbol: ", "KX_MsgClientIntf"},
    };
    for (const TLoadCase &c : loads) {
        const TLoaded loaded = LoadLibraryFile(c.Path);
        bool ok = *c.Expect ? loaded.Error.rfind(c.Expect, 0) == 0 && Has(loaded.Error, c.Names) && !loaded.Entry
                            : loaded.Error.empty() && loaded.Entry;
        if (ok && loaded.Entry) {
            IKX_MsgClient *client = loaded.Entry();
            ok = client != nullptr;
            if (client)
                client->Release();
        }
        Check(ok, std::string("load ") + c.What + ": " + (loaded.Error.empty() ? "a client" : loaded.Error));
    }

    const TRun printed = RunChild("print", 60);
    Check(printed.Ended && printed.End == TChildProcess::Exited && printed.Code == 7
              && WithoutCr(printed.Output) == "hello\nworld\n" && printed.Records == "NOTE\tfrom the child\n",
          "a process of its own: exit status " + std::to_string(printed.Code)
              + ", its output and its records captured apart");

    const TRun crashed = RunChild("crash", 60);
    Check(crashed.Ended && crashed.End == TChildProcess::Crashed && crashed.Code == 0xC0000005u
              && Has(crashed.Records, "CRASH\tthe main thread\t0xc0000005\t0x")
              && Has(crashed.Records, "\tkx_check_platform_test.exe\t0x")
              && CrashName(static_cast<int>(crashed.Code)) == "EXCEPTION_ACCESS_VIOLATION (0xC0000005)",
          "a crash is caught with its address and module: " + crashed.Records.substr(0, crashed.Records.find('\n')));

    const TRun aborted = RunChild("abort", 60);
    Check(aborted.Ended && aborted.End == TChildProcess::Crashed && Has(aborted.Records, "CRASH\tthe main thread\t")
              && Has(CrashName(static_cast<int>(aborted.Code)), "abort()"),
          "abort() ends the process as a crash: " + CrashName(static_cast<int>(aborted.Code)));

    const TRun hung = RunChild("hang", 2);
    Check(!hung.Ended && hung.Seconds < 30, "a hang ends at the time limit (" + std::to_string(hung.Seconds) + " s)");

    const std::string wine = UnderWine();
    Check(wine.rfind("Wine ", 0) == 0, "it knows it runs under Wine: " + wine);

    std::printf("%d failed\n", GFailed);
    return GFailed == 0 ? 0 : 1;
}
