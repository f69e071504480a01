// kx_check_platform_test.cpp - the Windows side of the checker's platform room
// (check/uKX_Check_Platform.h) under Wine, case by case:
//   kx_check_platform_test.exe <stand-in DLL> <C library DLL> <DLL with a
//       missing dependency> <DLL without the entry> <scratch folder>
// Loading names each way a library fails to load; a process of its own is
// captured, timed out and, when it crashes, described by exception, address
// and module; and it knows that it runs under Wine. Prints one line per check and exits 0 when all passed.

#include "uKX_Check_Platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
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

void Report(const char *aDescription)
{
    char line[600];
    const int n = std::snprintf(line, sizeof line, "CRASH\t%s\n", aDescription);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(n), &written, nullptr);
}

int Child(const std::string &aWhat)
{
    CatchCrashes(&Report);
    if (aWhat == "crash") {
        // The top of the address space belongs to the system on both targets.
        int *volatile nowhere = reinterpret_cast<int *>(~static_cast<uintptr_t>(0) - 0xFFFF);
        *nowhere = 1;
    } else if (aWhat == "hang") {
        for (int i = 0; i < 600; ++i) // bounded: ten minutes at most
            Sleep(1000);
    } else if (aWhat == "print") {
        std::printf("hello\nworld\n");
        std::fflush(stdout);
        return 7;
    }
    return 0;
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
    if (argc == 3 && std::string(argv[1]) == "--child")
        return Child(argv[2]);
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

    std::vector<std::string> lines;
    const TProcessOutcome printed =
        RunSelf({"--child", "print"}, 60, [&lines](const std::string &aLine) { lines.push_back(aLine); });
    Check(printed.End == TProcessOutcome::Exited && printed.Code == 7 && lines.size() == 2 && lines[0] == "hello"
              && lines[1] == "world",
          "a process of its own: exit status " + std::to_string(printed.Code) + ", output captured line by line");

    const TProcessOutcome crashed = RunSelf({"--child", "crash"}, 60);
    Check(crashed.End == TProcessOutcome::Crashed && crashed.Code == 0xC0000005u
              && Has(crashed.Output, "CRASH\tEXCEPTION_ACCESS_VIOLATION (0xC0000005) at 0x")
              && Has(crashed.Output, " in kx_check_platform_test.exe+0x"),
          "a crash is caught with its address and module: " + crashed.Output.substr(0, crashed.Output.find('\n')));

    const TProcessOutcome hung = RunSelf({"--child", "hang"}, 2);
    Check(hung.End == TProcessOutcome::TimedOut && hung.Seconds < 30,
          "a hang ends at the time limit (" + std::to_string(hung.Seconds) + " s)");

    const std::string wine = UnderWine();
    Check(wine.rfind("Wine ", 0) == 0, "it knows it runs under Wine: " + wine);

    std::printf("%d failed\n", GFailed);
    return GFailed == 0 ? 0 : 1;
}
