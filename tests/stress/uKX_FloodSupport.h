// uKX_FloodSupport.h - what the flood programs share: how late the UI thread
// answers (a 5 ms timer whose ticks come late when the UI thread is held up,
// and what the thread's own counters did during the longest hold-up), and what
// the windows' memos show.

#pragma once

#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <vector>

class TTestform;

// The lines of a window's memo, as the user sees them.
QStringList MemoLines(TTestform *aForm);
// How many of the first aCount of aIDs still read "Req." in any of aForms.
long LinesLeftAtReq(const std::vector<std::unique_ptr<TTestform>> &aForms, const QStringList &aIDs, long aCount);

// What the UI thread's own counters say about a stretch of time: whether it
// ran (its CPU time), page-faulted, blocked (voluntary switches: a lock, a
// wait) or was pushed off a CPU by others (involuntary switches: the scheduler).
struct TThreadCounters
{
    qint64 CpuNs = 0;
    long MinorFaults = 0, MajorFaults = 0, Waits = 0, Preemptions = 0;

    static TThreadCounters Now();
    TThreadCounters operator-(const TThreadCounters &aBefore) const;
};

// The UI thread's pulse: a 5 ms timer, and how late each tick comes. For the
// latest tick, what the UI thread's counters did meanwhile: the stall's cause.
class TPulse
{
public:
    TPulse();
    double LongestStallMs() const { return double(FLongestStallNs) / 1e6; }
    // Where the UI thread was during the longest stall.
    void PrintLongest() const;

private:
    QElapsedTimer FClock;
    QTimer FTimer;
    qint64 FLastTick = 0;
    qint64 FLongestStallNs = 0;
    qint64 FLongestGapNs = 0;
    TThreadCounters FLastCounters;
    TThreadCounters FDuringLongest;
};
