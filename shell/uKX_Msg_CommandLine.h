#pragma once

// What the program does with its command line before the application object
// exists. Without options it does nothing here: it starts as it always has.
// --help and --version answer and end the program; --leak-exit-status sets
// how a run ends that leaked; everything else is Qt's (-platform, -display,
// ...), as before.

#include <QtGlobal>

#include <cstdio>
#include <functional>

// The exit status when no display could be opened.
inline constexpr int KX_ExitNoDisplay = 3;

// The exit status for a command line the program does not take.
inline constexpr int KX_ExitUsage = 2;

// What the command line asks of a start.
struct TKX_StartOptions
{
    // The exit status after the memory report found a leak; 0 (the default)
    // ends such a run as any other.
    int LeakExitStatus = 0;
};

// -1: go on and start, with aOptions filled in; else the exit status, after
// printing to aOut (an error to stderr).
int KX_HandleCommandLine(int argc, char **argv, FILE *aOut, TKX_StartOptions *aOptions = nullptr);

// While it lives (around the making of the application object), a platform
// that cannot start ends the program with a message that says no display was
// found, and KX_ExitNoDisplay, instead of Qt's abort. aCleanup runs first:
// the program ends without unwinding.
class TNoDisplayGuard
{
public:
    explicit TNoDisplayGuard(std::function<void()> aCleanup);
    ~TNoDisplayGuard();
    TNoDisplayGuard(const TNoDisplayGuard &) = delete;
    TNoDisplayGuard &operator=(const TNoDisplayGuard &) = delete;

private:
    QtMessageHandler FPrevious = nullptr;
};
