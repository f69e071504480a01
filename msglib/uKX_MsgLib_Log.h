// uKX_MsgLib_Log.h - a library's notes on stderr.

#pragma once

#include <cstdio>
#include <exception>
#include <string>

namespace kx_msglib {

// What each line begins with, so that a user sees which library wrote it
// ("KX_MsgClient stand-in"). Defined once by every binary that links this code.
extern const char *const KLogPrefix;

// One line on stderr, in one write so that lines of several threads do not mix.
// Never given anything a caller might consider secret.
inline void Log(const std::string &aLine) noexcept
{
    try {
        const std::string line = std::string(KLogPrefix) + ": " + aLine + "\n";
        std::fputs(line.c_str(), stderr);
    } catch (...) {
        // Out of memory while noting something: the note is the less important part.
    }
}

// Runs aWork; an exception that leaves it is noted as "<aWhat>: <message><aThen>"
// and goes no further. For the library's own threads, where nothing may escape.
template <class F> void LogAndGoOn(const char *aWhat, const char *aThen, F &&aWork) noexcept
{
    try {
        aWork();
    } catch (const std::exception &e) {
        Log(std::string(aWhat) + ": " + e.what() + aThen);
    } catch (...) {
        Log(std::string(aWhat) + aThen);
    }
}

} // namespace kx_msglib
