// uKX_FloodSupport.cpp

#include "uKX_FloodSupport.h"

#include "uKX_Msg_Testform.h"

#include <QPlainTextEdit>

#include <cstdio>
#include <ctime>

#include <sys/resource.h>

TThreadCounters TThreadCounters::Now()
{
    // Both clock and usage are read for the calling thread only, so two snapshots can be
    // subtracted only if the same thread took them.
    TThreadCounters c;
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    c.CpuNs = qint64(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec;
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    c.MinorFaults = usage.ru_minflt;
    c.MajorFaults = usage.ru_majflt;
    c.Waits = usage.ru_nvcsw;
    c.Preemptions = usage.ru_nivcsw;
    return c;
}

TThreadCounters TThreadCounters::operator-(const TThreadCounters &aBefore) const
{
    return {CpuNs - aBefore.CpuNs, MinorFaults - aBefore.MinorFaults, MajorFaults - aBefore.MajorFaults,
            Waits - aBefore.Waits, Preemptions - aBefore.Preemptions};
}

TPulse::TPulse()
{
    FClock.start();
    FTimer.setTimerType(Qt::PreciseTimer);
    FTimer.setInterval(5);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
        const qint64 now = FClock.nsecsElapsed();
        const TThreadCounters counters = TThreadCounters::Now();
        // The first tick only sets the baseline, as FLastTick is still 0. Later ticks subtract the
        // 5 ms interval: ticks 12 ms apart make a 7 ms stall, and FLongestGapNs keeps the full 12
        // ms so that it covers the same stretch as the counter difference.
        if (FLastTick && now - FLastTick - 5'000'000 > FLongestStallNs) {
            FLongestStallNs = now - FLastTick - 5'000'000;
            FDuringLongest = counters - FLastCounters;
            FLongestGapNs = now - FLastTick;
        }
        FLastTick = now;
        FLastCounters = counters;
    });
    FTimer.start();
}

void TPulse::PrintLongest() const
{
    const TThreadCounters &c = FDuringLongest;
    // Time off a CPU is the gap minus the CPU time: a 12 ms gap with 4 ms of CPU time prints 8 ms.
    std::printf("  in its %.1f ms between ticks the UI thread ran %.1f ms, off a CPU %.1f ms: %ld page faults "
                "(%ld major), %ld waits (a lock or the event loop), %ld preemptions (the scheduler)\n",
                double(FLongestGapNs) / 1e6, double(c.CpuNs) / 1e6, double(FLongestGapNs - c.CpuNs) / 1e6,
                c.MinorFaults + c.MajorFaults, c.MajorFaults, c.Waits, c.Preemptions);
}

QStringList MemoLines(TTestform *aForm)
{
    // The form must have a QPlainTextEdit named Memo1. Blank lines are dropped.
    return aForm->findChild<QPlainTextEdit *>(QStringLiteral("Memo1"))->toPlainText().split(u'\n', Qt::SkipEmptyParts);
}

long LinesLeftAtReq(const std::vector<std::unique_ptr<TTestform>> &aForms, const QStringList &aIDs, long aCount)
{
    long left = 0;
    for (long i = 0; i < aCount; ++i) {
        for (const auto &form : aForms) {
            // Counts once per form, so one ID waiting in two windows adds 2. The whole line must
            // match, and aCount must not exceed the size of aIDs.
            if (MemoLines(form.get()).contains(aIDs[i] + QStringLiteral("=Req.")))
                ++left;
        }
    }
    return left;
}
