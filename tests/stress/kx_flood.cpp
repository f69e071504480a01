// Flood: library threads deliver a stream of messages to open test windows while
// a UI-thread timer measures how late it fires. Prints the longest stall of the
// UI thread, the growth of peak memory, the burst lines left at "Req." although
// their reply was delivered, and the throughput of the message path.
//
//   kx_flood [--messages N] [--windows W] [--threads T]
//   kx_flood --hidden      the windows are not shown (nothing is painted)
//   kx_flood --hostile     a 50 MB message and one with a million entries,
//                          each naming a burst line at its very end
//
// Exits non-zero only when a delivered reply was lost.

#include "KX_StandIn.h"
#include "uKX_Msg_QtStrings.h"
#include "uKX_Msg_Testform.h"
#include "uKX_FloodSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <thread>
#include <vector>

#include <time.h>

namespace {

qint64 StatusKiB(const char *aField)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(aField))
            return line.mid(qsizetype(strlen(aField))).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

qint64 PeakRssKiB()
{
    return StatusKiB("VmHWM:");
}


TKX_String Message(const QString &aSenderID)
{
    const QString sep(QChar(0x1D));
    return KX_ToKX(QStringLiteral("MsgType=msgLogin") + sep + QStringLiteral("SenderID=") + aSenderID + sep
                   + QStringLiteral("FromServiceID=KX_StandIn") + sep
                   + QStringLiteral("FromClientID={5B1A3C2D-0000-4000-8000-000000000001}") + sep
                   + QStringLiteral("ToClientIDs=") + aSenderID + sep + QStringLiteral("ToServiceID=Login") + sep
                   + QStringLiteral("TimeStamps=2026-12-15T12:00:00.123456Z;2026-12-15T12:00:00.123789Z") + sep
                   + QStringLiteral("Body=Database=KX_StandIn;Username=") + aSenderID + sep
                   + QStringLiteral("Status=accepted"));
}


// Two hostile messages from a library thread, each naming a burst line only at
// its very end: 50 MB of text, and a million entries.
int Hostile(QApplication &aApp, const std::vector<std::unique_ptr<TTestform>> &aForms,
            const std::vector<IKX_MsgListener *> &aListeners, const QStringList &aTrackedIDs)
{
    const qint64 rssBefore = StatusKiB("VmRSS:");
    TPulse pulse;
    std::atomic<bool> sent{false};
    std::thread library([&] {
        const QString sep(QChar(0x1D));
        {
            QString big = QStringLiteral("MsgType=msgLogin") + sep + QStringLiteral("Body=");
            big += QString(25 * 1024 * 1024, QChar(u'x')); // 50 MB of UTF-16
            big += sep + QStringLiteral("SenderID=") + aTrackedIDs[0];
            const TKX_String msg = KX_ToKX(big);
            big.clear();
            big.squeeze();
            for (IKX_MsgListener *l : aListeners)
                l->DoOnMsg(msg);
        }
        {
            QString many;
            many.reserve(1'000'000 * 12);
            for (int i = 0; i < 1'000'000; ++i)
                many += QStringLiteral("k%1=v").arg(i) + sep;
            many += QStringLiteral("SenderID=") + aTrackedIDs[1];
            const TKX_String msg = KX_ToKX(many);
            many.clear();
            many.squeeze();
            for (IKX_MsgListener *l : aListeners)
                l->DoOnMsg(msg);
        }
        sent = true;
    });
    auto marked = [&] {
        int n = 0;
        for (const auto &form : aForms)
            for (const QString &line : MemoLines(form.get()))
                if (line == aTrackedIDs[0] + QStringLiteral("=done")
                    || line == aTrackedIDs[1] + QStringLiteral("=done"))
                    ++n;
        return n;
    };
    QElapsedTimer settle;
    settle.start();
    // The UI thread sleeps until it has something to do, as it does in the
    // program: a loop that never sleeps is a CPU hog to the scheduler, which
    // then keeps it off a CPU for a whole time slice of the library thread's.
    // The pulse wakes it every 5 ms at least.
    while ((!sent || marked() < 2) && settle.elapsed() < 60000)
        aApp.processEvents(QEventLoop::WaitForMoreEvents);
    library.join();
    aApp.processEvents();
    const qint64 rssAfter = StatusKiB("VmRSS:");
    const int done = marked();
    std::printf("hostile messages: 50 MB, and 1,000,000 entries, to %zu windows\n", aListeners.size());
    std::printf("longest UI stall: %.1f ms (goal: under 50 ms)\n", pulse.LongestStallMs());
    pulse.PrintLongest();
    std::printf("resident memory before %.1f MiB, after %.1f MiB (change %+.2f MiB)\n", double(rssBefore) / 1024.0,
                double(rssAfter) / 1024.0, double(rssAfter - rssBefore) / 1024.0);
    std::printf("burst lines they named marked done: %d of 2\n", done);
    return done == 2 ? 0 : 1;
}

long ArgValue(const QStringList &aArgs, const QString &aName, long aDefault)
{
    const qsizetype i = aArgs.indexOf(aName);
    if (i < 0 || i + 1 >= aArgs.size())
        return aDefault;
    bool ok = false;
    const long v = aArgs[i + 1].toLong(&ok);
    if (!ok || v <= 0) {
        std::fprintf(stderr, "%s needs a positive whole number\n", qPrintable(aName));
        std::exit(2);
    }
    return v;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const long messages = ArgValue(args, QStringLiteral("--messages"), 1000000);
    const int windowCount = int(ArgValue(args, QStringLiteral("--windows"), 10));
    const int threadCount = int(ArgValue(args, QStringLiteral("--threads"), 4));
    const bool hostile = args.contains(QStringLiteral("--hostile"));
    const bool hidden = args.contains(QStringLiteral("--hidden"));

    // The library's own replies stay away: only the flood answers the bursts.
    char error[256];
    if (KX_StandInSetOption("KX_MSGCLIENT_REPLIES", "drop", error, sizeof error) != 0) {
        std::fprintf(stderr, "%s\n", error);
        return 2;
    }

    std::vector<std::unique_ptr<TTestform>> forms;
    std::vector<IKX_MsgListener *> listeners;
    std::vector<TKX_String> tracked, foreign;
    QStringList trackedIDs;
    for (int w = 0; w < windowCount; ++w) {
        forms.push_back(std::make_unique<TTestform>());
        TTestform *form = forms.back().get();
        if (!hidden)
            form->show();
        form->Logic().btnMultiLoginClick(nullptr);
        for (const QString &line : MemoLines(form)) {
            const QString id = line.section(u'=', 0, 0);
            trackedIDs << id;
            tracked.push_back(Message(id));
        }
        void *obj = nullptr;
        form->Logic().AsInterface()->QueryInterface(IKX_MsgListener::IID(), &obj);
        listeners.push_back(static_cast<IKX_MsgListener *>(obj));
    }
    app.processEvents();
    if (hostile)
        return Hostile(app, forms, listeners, trackedIDs);

    for (int i = 0; i < 1000; ++i)
        foreign.push_back(Message(TTestformLogic::NewGuidText()));
    auto pulse = std::make_unique<TPulse>();

    const qint64 peakBefore = PeakRssKiB();
    std::atomic<long> next{0};
    std::atomic<int> running{threadCount};
    QElapsedTimer floodClock;
    floodClock.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&] {
            for (long i; (i = next.fetch_add(1, std::memory_order_relaxed)) < messages;) {
                // One in ten names a burst line, the rest are someone else's.
                const TKX_String &msg =
                    i % 10 == 0 ? tracked[size_t(i / 10) % tracked.size()] : foreign[size_t(i) % foreign.size()];
                for (IKX_MsgListener *l : listeners)
                    l->DoOnMsg(msg);
            }
            running.fetch_sub(1);
        });
    }
    while (running.load() > 0)
        app.processEvents(QEventLoop::AllEvents, 5);
    const double floodSeconds = double(floodClock.nsecsElapsed()) / 1e9;
    for (std::thread &t : threads)
        t.join();

    // Whatever is still on its way to the UI thread arrives now.
    const long deliveredTracked = std::min<long>((messages + 9) / 10, long(tracked.size()));
    const auto leftAtReq = [&] { return LinesLeftAtReq(forms, trackedIDs, deliveredTracked); };
    QElapsedTimer settle;
    settle.start();
    while (leftAtReq() > 0 && settle.elapsed() < 10000)
        app.processEvents(QEventLoop::AllEvents, 5);
    const double longestStallMs = pulse->LongestStallMs();
    const auto printLongest = [pulse = std::move(pulse)] { pulse->PrintLongest(); };
    const long left = leftAtReq();
    const qint64 peakAfter = PeakRssKiB();

    std::printf("windows: %d, library threads: %d, messages: %ld\n", windowCount, threadCount, messages);
    std::printf("longest UI stall: %.1f ms (goal: under 50 ms)\n", longestStallMs);
    printLongest();
    std::printf("peak memory growth: %.2f MiB (goal: under 16 MiB)\n", double(peakAfter - peakBefore) / 1024.0);
    std::printf("lines left at Req. whose reply was delivered: %ld (must be 0)\n", left);
    std::printf("messages per second: %.0f (%.0f deliveries to windows per second)\n", double(messages) / floodSeconds,
                double(messages) * double(windowCount) / floodSeconds);
    std::fflush(stdout);
    KX_StandInSetOption("KX_MSGCLIENT_REPLIES", "normal", error, sizeof error);
    return left == 0 ? 0 : 1;
}
