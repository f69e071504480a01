// What one keystroke in the memo costs as the memo grows: the window keeps the
// names of the memo's lines for the inbox, and a keystroke must cost the line
// it touches, not the whole memo. A key typed into a line in the middle of a
// memo of 10, 10,000 and 100,000 name–value lines, and taken back.
// The ratio of the largest to the smallest says how flat it is.

#include "uKX_Msg_FormSupport.h"
#include "uKX_Msg_Testform.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QUuid>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

void Key(QWidget *aTarget, Qt::Key aKey, const QString &aText)
{
    QKeyEvent press(QEvent::KeyPress, aKey, Qt::NoModifier, aText);
    QCoreApplication::sendEvent(aTarget, &press);
    QKeyEvent release(QEvent::KeyRelease, aKey, Qt::NoModifier, aText);
    QCoreApplication::sendEvent(aTarget, &release);
}

void BM_Keystroke(benchmark::State &aState)
{
    const int lines = int(aState.range(0));
    // No library behind the window: its requests are not what is measured.
    TTestformLogic::TOptions options;
    options.ClientSource = [] { return TKX_Ptr<IKX_MsgClient>(); };
    KX_SetExceptionReporter([](QObject *, const QString &) {});
    auto form = std::make_unique<TTestform>(nullptr, options);
    auto *memo = form->findChild<QPlainTextEdit *>(QStringLiteral("Memo1"));
    // The first line is the widest: the editor's layout looks at every line
    // for the new widest one when the widest gets shorter, which is Qt's own
    // cost and not what is measured here.
    QStringList text{QStringLiteral("widest=") + QString(80, u'w')};
    text.reserve(lines);
    for (int i = 1; i < lines; ++i)
        text.append(QUuid::createUuid().toString(QUuid::WithBraces).toUpper() + QStringLiteral("=Req."));
    memo->setPlainText(text.join(u'\n'));
    form->show();
    QCoreApplication::processEvents();
    QTextCursor cursor(memo->document()->findBlockByNumber(lines / 2));
    cursor.movePosition(QTextCursor::EndOfBlock);
    memo->setTextCursor(cursor);
    memo->setFocus();

    for (auto _ : aState) {
        Key(memo, Qt::Key_X, QStringLiteral("x"));
        Key(memo, Qt::Key_Backspace, QString());
        aState.PauseTiming();
        QCoreApplication::processEvents(); // paint outside the figure, as a user waits for it anyway
        aState.ResumeTiming();
    }
    // Two keys an iteration.
    aState.counters["per_key_us"] =
        benchmark::Counter(double(aState.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                           benchmark::Counter::kIs1000);
    if (memo->document()->findBlockByNumber(lines / 2).text() != text[lines / 2])
        aState.SkipWithError("the keys did not leave the line as it was");
    form.reset();
    KX_SetExceptionReporter({});
}

// Keeps each run's time per iteration for the ratio.
class TRatioReporter : public benchmark::ConsoleReporter
{
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run> &aRuns) override
    {
        for (const Run &run : aRuns) {
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                FTimes[run.run_name.str()] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration && !FTimes.count(run.run_name.str()))
                FTimes[run.run_name.str()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(aRuns);
    }

    void PrintRatio(const std::string &aName, const std::string &aBase) const
    {
        const auto name = FTimes.find(aName), base = FTimes.find(aBase);
        if (name == FTimes.end() || base == FTimes.end() || base->second <= 0)
            return;
        std::printf("ratio %s/%s = %.2f\n", aName.c_str(), aBase.c_str(), name->second / base->second);
    }

private:
    std::map<std::string, double> FTimes;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    QApplication app(argc, argv);
    benchmark::RegisterBenchmark("keystroke", BM_Keystroke)
        ->Arg(10)
        ->Arg(10000)
        ->Arg(100000)
        ->Unit(benchmark::kMicrosecond);
    TRatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                  : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    reporter.PrintRatio("keystroke/100000", "keystroke/10");
    reporter.PrintRatio("keystroke/10000", "keystroke/10");
    benchmark::Shutdown();
    return 0;
}
