// What one message costs the test window on its UI thread, set beside the
// cheapest thing that could be done with the same text: one pass over it.
// The ratio says how far the window's handling is from reading the message
// once; it is printed for people to watch, never asserted.

#include "uKX_Msg_QtStrings.h"
#include "uKX_Msg_TestFakes.h"
#include "uKX_Msg_TestformLogic.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QStringList>
#include <QThread>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

// A reply as a library delivers it, naming aSenderID.
QString MessageText(const QString &aSenderID)
{
    return QStringList{
        QStringLiteral("MsgType=msgLogin"),
        QStringLiteral("FromServiceID=KX_LoginService"),
        QStringLiteral("FromClientID={6F9619FF-8B86-D011-B42D-00C04FC964FF}"),
        QStringLiteral("ToClientIDs={6F9619FF-8B86-D011-B42D-00C04FC964FF};{0F8FAD5B-D9CB-469F-A165-70867728950E}"),
        QStringLiteral("ToServiceID=KX_Broker"),
        QStringLiteral("SenderID=") + aSenderID,
        QStringLiteral("TimeStamps=2026-12-15T12:00:00.123456Z;2026-12-15T12:00:00.123789Z"),
        QStringLiteral("Body=Database=KX_Main;Username=tester"),
        QStringLiteral("Status=accepted"),
    }
        .join(QChar(0x1D));
}

// One test window after a burst: ten memo lines waiting for their replies,
// reached the way a library reaches it.
class TWindow
{
public:
    TWindow()
    {
        TTestformLogic::TOptions options;
        options.ClientSource = FClient->Source();
        FLogic = std::make_unique<TTestformLogic>(FView, nullptr, std::move(options));
        FLogic->FormCreate(nullptr);
        FLogic->btnMultiLoginClick(nullptr);
        void *obj = nullptr;
        if (IInterface *registered = FClient->Listeners().value(0))
            registered->QueryInterface(IKX_MsgListener::IID(), &obj);
        FListener = static_cast<IKX_MsgListener *>(obj);
    }
    ~TWindow()
    {
        if (FListener)
            FListener->Release();
    }

    IKX_MsgListener *Listener() const { return FListener; }
    const TFakeView &View() const { return FView; }
    QString Id(int aNumber) const { return FView.Lines().value(aNumber - 1).section(u'=', 0, 0); }
    // The text of a reply to memo line 5, or to a request of some other window.
    TKX_String Text(bool aForeign) const
    {
        return KX_ToKX(MessageText(aForeign ? TTestformLogic::NewGuidText() : Id(5)));
    }

private:
    TFakeView FView;
    TKX_Ptr<TFakeClient> FClient = TFakeClient::Create();
    std::unique_ptr<TTestformLogic> FLogic;
    IKX_MsgListener *FListener = nullptr;
};

void BM_MessagePath(benchmark::State &aState, bool aForeign)
{
    // The window's UI thread is the one that made it; this must be that thread
    // too, or the message would take the queued path instead.
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
        aState.SkipWithError("not on the UI thread");
        return;
    }
    TWindow window;
    if (!window.Listener()) {
        aState.SkipWithError("the window registered no listener");
        return;
    }
    const TKX_String text = window.Text(aForeign);
    const int writesBefore = window.View().MemoWrites();
    for (auto _ : aState)
        window.Listener()->DoOnMsg(text);

    const bool done = window.View().Lines().value(4).endsWith(QStringLiteral("=done"));
    if (!aForeign && !done)
        aState.SkipWithError("line 5 was not marked done");
    if (aForeign && window.View().MemoWrites() != writesBefore)
        aState.SkipWithError("a foreign message changed the memo");
}

void BM_Scan(benchmark::State &aState, bool aForeign)
{
    const TWindow window;
    const TKX_String text = window.Text(aForeign);
    const char16_t *const begin = text.Data();
    const char16_t *const end = begin + text.Length();
    for (auto _ : aState) {
        int separators = 0;
        unsigned sum = 0;
        for (const char16_t *p = begin; p != end; ++p) {
            separators += *p == 0x1D;
            sum += *p;
        }
        benchmark::DoNotOptimize(separators);
        benchmark::DoNotOptimize(sum);
    }
}

// Shows the runs as usual and keeps each benchmark's time per iteration: the
// mean when repetitions give one, else its run.
class TRatioReporter : public benchmark::ConsoleReporter
{
public:
    explicit TRatioReporter(OutputOptions aOptions)
        : ConsoleReporter(aOptions)
    { }

    void ReportRuns(const std::vector<Run> &aRuns) override
    {
        for (const Run &run : aRuns) {
            if (run.error_occurred)
                continue;
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean")
                FMeans[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration)
                FLast[name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(aRuns);
    }

    void PrintRatio(const std::string &aName, const std::string &aBase) const
    {
        const double name = Time(aName);
        const double base = Time(aBase);
        if (name <= 0 || base <= 0)
            return; // filtered out or failed
        std::printf("ratio %s/%s = %.1f\n", aName.c_str(), aBase.c_str(), name / base);
    }

private:
    double Time(const std::string &aName) const
    {
        if (const auto mean = FMeans.find(aName); mean != FMeans.end())
            return mean->second;
        const auto last = FLast.find(aName);
        return last == FLast.end() ? 0 : last->second;
    }

    std::map<std::string, double> FMeans, FLast;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QCoreApplication app(argc, argv);

    // One time unit for all, so that the ratios compare like with like.
    benchmark::RegisterBenchmark("message_path", BM_MessagePath, false)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("scan", BM_Scan, false)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("foreign_message", BM_MessagePath, true)->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("scan_foreign", BM_Scan, true)->Unit(benchmark::kNanosecond);

    // A reporter of our own is not told about --benchmark_color: colour on a
    // terminal only, so that logs stay plain.
    TRatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                  : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    reporter.PrintRatio("message_path", "scan");
    reporter.PrintRatio("foreign_message", "scan_foreign");
    benchmark::Shutdown();
    return 0;
}
