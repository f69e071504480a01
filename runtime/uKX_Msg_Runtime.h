#pragma once

// What every part of the program uses of its run-time: clocks, and the rule
// for a failure that must not escape.

#include <QString>

#include <exception>

// The current local date-time as an OLE Automation date: days since
// 1899-12-30 with the time of day as the fraction.
double KX_NowOle();

// Nanoseconds on a monotonic clock, comparable across threads.
qint64 KX_MonotonicNs() noexcept;

// The message of the exception being handled: what() of a std::exception, or
// an empty string for anything else. Call it only from inside a catch block.
QString KX_CurrentExceptionText() noexcept;

// Writes the exception being handled to the log as a warning: aWhat, then
// its message. Call it only from inside a catch block.
void KX_LogException(const char *aWhat) noexcept;

// Runs aWork; an exception that leaves it is logged with aWhat and goes no
// further. For code that a library or the event loop calls, where nothing
// may escape.
template <class F> void KX_LogAndGoOn(const char *aWhat, F &&aWork) noexcept
{
    try {
        aWork();
    } catch (...) {
        KX_LogException(aWhat);
    }
}
