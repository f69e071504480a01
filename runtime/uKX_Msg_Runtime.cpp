/*
 * Reads the wall and steady clocks, and turns the exception being handled into text, which the
 * warning log builds on.
 */
#include "uKX_Msg_Runtime.h"

#include <QDate>
#include <QDateTime>

#include <chrono>

double KX_NowOle()
{
    // Read once, so date and time cannot straddle midnight.
    const QDateTime now = QDateTime::currentDateTime();
    static const QDate epoch(1899, 12, 30);
    // Noon on 1900-01-01 gives 2 + 0.5 = 2.5.
    return double(epoch.daysTo(now.date())) + double(now.time().msecsSinceStartOfDay()) / 86400000.0;
}

qint64 KX_MonotonicNs() noexcept
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

QString KX_CurrentExceptionText() noexcept
{
    try {
        // Rethrows to recover the type; with no exception being handled this ends the program.
        throw;
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return {};
    }
}

void KX_LogException(const char *aWhat) noexcept
{
    const QString text = KX_CurrentExceptionText();
    // Also empty when what() itself is empty.
    if (text.isEmpty())
        qWarning("%s", aWhat);
    else
        qWarning("%s: %s", aWhat, qPrintable(text));
}
