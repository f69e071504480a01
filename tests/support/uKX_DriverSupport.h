// uKX_DriverSupport.h - for the headless programs that drive a library through
// the test window's logic: a failed expectation ends the run with its reason,
// and waiting runs the event loop, as the program's own loop would.

#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QString>

#include <stdexcept>

// Throws std::runtime_error with aWhat unless aHeld.
inline void KX_Require(bool aHeld, const QString &aWhat)
{
    if (!aHeld)
        throw std::runtime_error(aWhat.toStdString());
}

// Runs the event loop until aDone holds; false when aMs ran out first.
template <class TDone> bool KX_WaitFor(int aMs, TDone aDone)
{
    const QDeadlineTimer deadline(aMs);
    while (!aDone()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}
