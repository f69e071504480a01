#pragma once

// One test window wired to fakes, and the small helpers its tests share.

#include "uKX_Msg_TestFakes.h"
#include "uKX_Msg_QtStrings.h"
#include "uKX_Msg_TestformLogic.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QStringList>

#include <QThread>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <time.h>

inline const QRegularExpression
    KX_GuidPattern(QStringLiteral("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$"));

// A message text from its entries, separated as a library separates them.
inline QString KX_Msg(const QStringList &aEntries, QChar aSeparator = QChar(0x1D))
{
    return aEntries.join(aSeparator);
}

// Wall clock in microseconds since the Unix epoch, as a library stamps.
inline qint64 KX_UtcMicrosNow()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// One point of a "TimeStamps" entry, e.g. 2026-12-15T12:00:00.123456Z.
inline QString KX_Stamp(qint64 aUtcMicros)
{
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(aUtcMicros / 1000, Qt::UTC);
    return t.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) + u'.'
        + QStringLiteral("%1").arg(aUtcMicros % 1000000, 6, 10, QLatin1Char('0')) + u'Z';
}

// Now as an OLE date in local time, worked out through the C library rather
// than through Qt, so that it checks the window's own arithmetic.
inline double KX_OleNowLocal()
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const time_t seconds = system_clock::to_time_t(now);
    tm local{};
    localtime_r(&seconds, &local);
    const double fraction = double(duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000) / 1e6;
    const double localSeconds = double(seconds) + double(local.tm_gmtoff) + fraction;
    return localSeconds / 86400.0 + 25569.0; // 25569: 1899-12-30 to 1970-01-01
}

// A thread of a library, of either kind it may use, joined on the way out
// whatever happens.
class TLibraryThread
{
public:
    TLibraryThread(bool aQThread, std::function<void()> aWork)
    {
        if (aQThread) {
            FQThread.reset(QThread::create(std::move(aWork)));
            FQThread->start();
        } else {
            FStdThread = std::thread(std::move(aWork));
        }
    }
    ~TLibraryThread() { Join(); }
    void Join()
    {
        if (FQThread)
            FQThread->wait();
        if (FStdThread.joinable())
            FStdThread.join();
    }

private:
    std::unique_ptr<QThread> FQThread;
    std::thread FStdThread;
};

// A test window without widgets: fake view, fake client, and the logic between
// them. Members end in reverse order, so the logic goes first.
struct TRig
{
    TFakeView View;
    TKX_Ptr<TFakeClient> Client = TFakeClient::Create();
    std::unique_ptr<TTestformLogic> Logic;

    explicit TRig(TTestformLogic::TOptions aOptions = {}, QObject *aComponent = nullptr)
    {
        if (!aOptions.ClientSource)
            aOptions.ClientSource = Client->Source();
        Logic = std::make_unique<TTestformLogic>(View, aComponent, std::move(aOptions));
    }

    void Create() { Logic->FormCreate(nullptr); }
    void Burst() { Logic->btnMultiLoginClick(nullptr); }

    // The name of memo line aNumber, counted from 1 as a user would.
    QString Id(int aNumber) const { return View.Lines().at(aNumber - 1).section(u'=', 0, 0); }
};
