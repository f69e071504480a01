// uKX_Check_Bench.cpp

#include "uKX_Check_Bench.h"

#include "uKX_Check_Child.h"
#include "uKX_Check_Histogram.h"
#include "uKX_Check_Platform.h"
#include "uKX_Check_Probe.h"
#include "uKX_Check_Round.h"
#include "uKX_Check_Text.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kx_check {

namespace {

// A line of the figures, on stdout and to the parent for the HTML page.
[[gnu::format(gnu_printf, 1, 2)]] void Print(const char *aFormat, ...)
{
    // Longer lines are cut to 1023 characters, on stdout as well as in the record.
    char line[1024];
    va_list args;
    va_start(args, aFormat);
    vsnprintf(line, sizeof line, aFormat, args);
    va_end(args);
    fputs(line, stdout);
    // The record goes without the newlines at its end; those inside the text stay.
    std::string text = line;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    TChannel::Send("FIG", text);
}

// Passes each delivery on to a TRound. All counters of a benchmark share one TRound, so a login
// heard by ten listeners raises its count by ten.
class TCounter final : public TListenerBase
{
public:
    explicit TCounter(TRound &aRound)
        : FRound(aRound)
    { }
    void KX_CALL DoOnMsg(const TKX_String &aMsgText) override { FRound.Delivered(aMsgText.Length()); }

private:
    // Not owned; it has to outlive the counter, which is why RunBench never deletes the round.
    TRound &FRound;
};

// Stays all zero when there were no samples.
struct TStats
{
    double Min = 0, P50 = 0, P90 = 0, P99 = 0, Max = 0; // microseconds
};

// Takes a copy because it sorts; the caller's samples keep the order in which they were measured.
TStats Statistics(std::vector<double> aMicros)
{
    TStats out;
    if (aMicros.empty())
        return out;
    std::sort(aMicros.begin(), aMicros.end());
    const auto at = [&](double aShare) {
        // Takes the nearest sample without interpolating. With 10 samples, p50 gives 0.5 * 9 + 0.5
        // = 5, the sixth smallest, and p99 gives 8.91 + 0.5, cut to 9, which is the maximum.
        const size_t index = static_cast<size_t>(aShare * static_cast<double>(aMicros.size() - 1) + 0.5);
        return aMicros[std::min(index, aMicros.size() - 1)];
    };
    out.Min = aMicros.front();
    out.P50 = at(0.50);
    out.P90 = at(0.90);
    out.P99 = at(0.99);
    out.Max = aMicros.back();
    return out;
}

// Counts in double, so fractions of a microsecond are kept.
double Micros(TClock::duration aDuration)
{
    return std::chrono::duration<double, std::micro>(aDuration).count();
}

// The floor: one thread copies a message of aLength code units into a shared
// slot and signals; the other wakes, copies it out and notes the time; then it
// signals back. aMicros gets each hand-off.
void PingPong(long aCount, size_t aLength, std::vector<double> &aMicros)
{
    const std::u16string message(aLength, u'x');
    // Guards slot, full, stop and received; both threads touch these only while holding it.
    std::mutex lock;
    std::condition_variable changed;
    std::u16string slot;
    bool full = false;
    bool stop = false;
    TClock::time_point received;
    std::thread partner([&] {
        std::u16string copy;
        std::unique_lock<std::mutex> guard(lock);
        while (true) {
            // The predicate covers spurious wake-ups and also a message placed before this thread
            // first waits. The wait gives up the lock, which is what lets the other side fill the
            // slot.
            changed.wait(guard, [&] { return full || stop; });
            if (stop)
                return;
            copy = slot;
            // Taken after the copy, so the cost of copying out is part of the hand-off.
            received = TClock::now();
            full = false;
            changed.notify_all();
        }
    });
    aMicros.clear();
    for (long i = 0; i < aCount; ++i) {
        // Taken before the lock, so getting the lock and copying the message in are counted too.
        const TClock::time_point sent = TClock::now();
        std::unique_lock<std::mutex> guard(lock);
        slot = message;
        full = true;
        changed.notify_all();
        // Waits until the partner has emptied the slot, so no message is overwritten and received
        // belongs to this one.
        changed.wait(guard, [&] { return !full; });
        // Read while guard still holds the lock. Only the way there is measured; the signal back
        // is not.
        aMicros.push_back(Micros(received - sent));
    }
    {
        // Setting stop under the lock keeps it from falling between the partner's test and its
        // sleep, where the signal would be lost and the join would hang.
        std::lock_guard<std::mutex> guard(lock);
        stop = true;
        changed.notify_all();
    }
    partner.join();
}

// The floor of throughput: aSenders threads hand aEach messages of aLength
// code units each to one receiving thread, through a queue under one lock;
// the receiver copies each out. Messages per second.
double FloorThroughput(int aSenders, long aEach, size_t aLength)
{
    const std::u16string message(aLength, u'x');
    // The receiver stops by this count, so no stop flag is needed; the senders together must push
    // exactly as many.
    const long total = aSenders * aEach;
    const size_t bound = 1024; // senders wait when the receiver falls this far behind
    std::mutex lock;
    // Serves two conditions, a message waiting and room in the queue. Hence notify_all: a single
    // wake-up could reach a thread that waits for the other one.
    std::condition_variable changed;
    std::deque<std::u16string> queue;
    std::thread receiver([&] {
        std::u16string copy;
        std::unique_lock<std::mutex> guard(lock);
        for (long received = 0; received < total; ++received) {
            changed.wait(guard, [&] { return !queue.empty(); });
            // Moves the string out; the copy of each message is made by push_back on the sending
            // side.
            copy = std::move(queue.front());
            queue.pop_front();
            changed.notify_all();
        }
    });
    // Starts before the sending threads exist, so creating them counts; MeasureThroughput does the
    // same for the library, which keeps the two comparable.
    const TClock::time_point start = TClock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < aSenders; ++t) {
        senders.emplace_back([&] {
            for (long i = 0; i < aEach; ++i) {
                // Locks anew for each message, which gives the receiver and the other senders
                // their turn.
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return queue.size() < bound; });
                queue.push_back(message);
                changed.notify_all();
            }
        });
    }
    // The senders finish first; the receiver then still empties what is left in the queue, at most
    // 1024 messages, and that time counts too.
    for (std::thread &sender : senders)
        sender.join();
    receiver.join();
    const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
    return seconds > 0 ? static_cast<double>(total) / seconds : 0.0;
}

// Logins one at a time, each awaited until every listener has it. False when a reply went missing.
bool RoundTrips(IKX_MsgClient *aClient, TRound &aRound, long aListeners, long aCount, double aWait,
                std::vector<double> &aMicros)
{
    const TKX_String id = TKX_String::FromUtf8("chk-bench");
    aMicros.clear();
    aMicros.reserve(static_cast<size_t>(aCount));
    const auto wait = std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(aWait));
    for (long i = 0; i < aCount; ++i) {
        // The target is a running total and must be set before the request, since the reply may
        // arrive during the call. With 30 deliveries so far and 10 listeners it is 40. aListeners
        // must equal the number registered.
        aRound.Expect(aRound.Count() + aListeners);
        const TClock::time_point sent = TClock::now();
        aClient->DoRequestLogin(id);
        TClock::time_point done;
        // Each request gets the full wait anew. done receives the time the sample ends with.
        if (!aRound.Wait(TClock::now() + wait, done)) {
            Print("  request %ld of %ld: no reply reached all %ld listener(s) in %s\n", i + 1, aCount, aListeners,
                  FormatSeconds(aWait).c_str());
            return false;
        }
        // Ends at the delivery that completes the target, so with ten listeners it is the time
        // until the last of them was served.
        aMicros.push_back(Micros(done - sent));
    }
    return true;
}

// One measurement for the HTML page: its percentiles and a log-scaled histogram.
void SendSeries(const char *aName, const char *aWho, const TStats &aStats, const std::vector<double> &aMicros)
{
    // HistogramBucket has to return an index below KHistogramBuckets, as it is used unchecked.
    std::vector<long> counts(KHistogramBuckets, 0);
    for (const double micros : aMicros)
        ++counts[HistogramBucket(micros)];
    char stats[160];
    snprintf(stats, sizeof stats, "%.3f,%.3f,%.3f,%.3f,%.3f", aStats.Min, aStats.P50, aStats.P90, aStats.P99,
             aStats.Max);
    // Four fields parted by tabs: name, kind, the five statistics and the bucket counts, the last
    // two with commas inside. A name must therefore contain no tab.
    std::string text = std::string(aName) + "\t" + aWho + "\t" + stats + "\t";
    for (size_t i = 0; i < counts.size(); ++i)
        text += (i ? "," : "") + std::to_string(counts[i]);
    TChannel::Send("HIST", text);
}

// What every figure is given with: its value in each run, interleaved with the
// floor's, so that a reader can tell a result from noise.
struct TSpread
{
    // Low and High are the extremes of the runs, not percentiles.
    double Median = 0, Low = 0, High = 0;
};

TSpread Spread(std::vector<double> aValues)
{
    TSpread out;
    if (aValues.empty())
        return out;
    std::sort(aValues.begin(), aValues.end());
    const size_t n = aValues.size();
    // An even number of runs takes the mean of the middle two: 1, 2, 4, 9 gives 3, while 1, 2, 9
    // gives 2.
    out.Median = n % 2 ? aValues[n / 2] : (aValues[n / 2 - 1] + aValues[n / 2]) / 2;
    out.Low = aValues.front();
    out.High = aValues.back();
    return out;
}

// One run of the round trips: the floor, then one listener, then ten.
struct TRunStats
{
    TStats Floor, One, Ten;
};

void PrintRow(const char *aName, const TStats &aStats)
{
    // The widths match the heading line in PrintRoundTrips; change both together.
    Print("  %-22s %9.1f %9.1f %9.1f %9.1f %9.1f\n", aName, aStats.Min, aStats.P50, aStats.P90, aStats.P99, aStats.Max);
}

void PrintRatios(const char *aName, const TStats &aStats, const TStats &aFloor)
{
    // Compares like with like, p99 with p99 for example. A floor of zero gives 0 instead of a
    // division by zero.
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    Print("  %-22s %8.2fx %8.2fx %8.2fx %8.2fx %8.2fx\n", aName, ratio(aStats.Min, aFloor.Min),
          ratio(aStats.P50, aFloor.P50), ratio(aStats.P90, aFloor.P90), ratio(aStats.P99, aFloor.P99),
          ratio(aStats.Max, aFloor.Max));
}

// Each run's p50 and p99 of one measurement, lowest to highest.
void PrintSpreadRow(const char *aName, const std::vector<TRunStats> &aRuns, TStats TRunStats::*aWhich)
{
    // aWhich selects Floor, One or Ten in each run, so one function serves all three rows.
    std::vector<double> p50, p99;
    for (const TRunStats &run : aRuns) {
        p50.push_back((run.*aWhich).P50);
        p99.push_back((run.*aWhich).P99);
    }
    const TSpread a = Spread(p50), b = Spread(p99);
    Print("  %-22s p50 %9.1f to %9.1f   p99 %9.1f to %9.1f\n", aName, a.Low, a.High, b.Low, b.High);
}

// A figure whose runs straddle the goal, or vary more than twofold, says nothing.
constexpr double KGoal = 2.0;
bool TooWide(const TSpread &aRatio)
{
    // Runs from 1.8 to 2.2 straddle the goal; runs from 0.5 to 1.2 lie below it but 1.2 is more
    // than twice 0.5. Runs from 1.5 to 1.9 can be judged.
    return (aRatio.Low <= KGoal && aRatio.High > KGoal) || aRatio.High > 2 * aRatio.Low;
}

// The last words of the figures: what the floor is, and whether its goal fits the library.
void Judge(const TSpread &aRatio, int aSockets)
{
    Print("The floor: two threads of this process hand a copy of a message of the reply's size to each other\n"
          "through a mutex and a condition variable, the least that delivering on a thread of its own costs.\n");
    std::string verdict;
    // Any network socket rules out the goal, whatever the ratio is.
    if (aSockets > 0) {
        verdict = "No goal: the library holds " + std::to_string(aSockets)
            + " network socket(s), so each round trip crosses a network and whatever answers there. The goal of "
              "at most 2x the floor fits only a library that delivers inside the process; compare this one with "
              "its transport's own round trip instead (bench/run does so for the NATS library).";
    } else {
        char figure[160];
        snprintf(figure, sizeof figure, "%.2fx, runs %.2fx to %.2fx", aRatio.Median, aRatio.Low, aRatio.High);
        // The spread is tested before the median, so a good median cannot hide unsteady runs. A
        // median of 1.6 with runs from 1.4 to 1.9 is "met", and a median of exactly 2 is too.
        verdict = std::string("Goal for a library that delivers inside the process: p50 round trip (1 listener) at "
                              "most 2x the floor: ")
            + figure + ": "
            + (TooWide(aRatio) ? "the spread over the runs is too wide to judge; run again on a quieter machine or "
                                 "with a larger --bench-count"
                   : aRatio.Median <= KGoal ? "met"
                                            : "not met");
    }
    Print("%s\n", verdict.c_str());
    // Sent a second time under its own tag, besides the copy that Print sends among the figures.
    TChannel::Send("JUDGE", verdict);
}

// The round trips: floor and library take turns in runs, so that what else
// runs on the machine weighs on both alike, and each run gives its own figures.
struct TRoundTrips
{
    long Runs = 0;
    std::vector<double> Floor, One, Ten; // every round trip, in microseconds
    // One entry for each completed run; the spread rows and the ratio by run come from here, the
    // main table from the pooled samples above.
    std::vector<TRunStats> PerRun;
};

// False when replies went missing.
bool MeasureRoundTrips(IKX_MsgClient *aClient, TRound &aRound, std::vector<TCounter *> &aListeners, long aCount,
                       size_t aLength, double aReplyWaitSeconds, TRoundTrips &aOut)
{
    std::vector<double> micros;
    // Between 1 and 10 runs, with at least 10 logins in each when there are that many: a count of
    // 35 gives 3 runs.
    aOut.Runs = std::max(1L, std::min(10L, aCount / 10));
    for (long run = 0; run < aOut.Runs; ++run) {
        // The first runs take one login more until the remainder is used up: 35 in 3 runs is 12,
        // 12 and 11.
        const long count = aCount / aOut.Runs + (run < aCount % aOut.Runs ? 1 : 0);
        TRunStats stats;
        PingPong(count, aLength, micros);
        stats.Floor = Statistics(micros);
        aOut.Floor.insert(aOut.Floor.end(), micros.begin(), micros.end());
        // Relies on exactly one listener being registered, by the caller before the first run and
        // by the loop at the end of each run after that.
        if (!RoundTrips(aClient, aRound, 1, count, aReplyWaitSeconds, micros))
            return false;
        stats.One = Statistics(micros);
        aOut.One.insert(aOut.One.end(), micros.begin(), micros.end());
        // Registered outside the timed part, so the cost of registering is in no sample.
        while (aListeners.size() < 10) {
            aListeners.push_back(new TCounter(aRound));
            aClient->RegisterListener(aListeners.back());
        }
        if (!RoundTrips(aClient, aRound, 10, count, aReplyWaitSeconds, micros))
            return false;
        stats.Ten = Statistics(micros);
        aOut.Ten.insert(aOut.Ten.end(), micros.begin(), micros.end());
        // Back to one listener, for the next run and for the throughput measurement, which counts
        // one delivery for each request.
        while (aListeners.size() > 1) {
            aClient->UnRegisterListener(aListeners.back());
            aListeners.pop_back(); // kept alive: the library may still hold it
        }
        aOut.PerRun.push_back(stats);
    }
    return true;
}

// Throughput: several threads send as fast as they can to the one listener
// left; runs of the library and of the floor (as many sending threads) alternate.
struct TThroughput
{
    // Used for the library and for the floor, so both face the same contention among senders.
    static constexpr int KSenders = 4;
    long Runs = 0;
    long Each = 0; // requests of each sending thread in a run
    std::vector<double> Rates, FloorRates, Ratios;
    // False once a run misses replies; no further run is started then.
    bool Complete = true;
    long Arrived = 0; // in the last run
};

TThroughput MeasureThroughput(IKX_MsgClient *aClient, TRound &aRound, long aCount, size_t aLength,
                              double aReplyWaitSeconds)
{
    TThroughput out;
    // Between 1 and 5 runs. A count of 10000 gives 5 runs of 500 requests per thread, 2000 in a
    // run.
    out.Runs = std::max(1L, std::min(5L, aCount / 40));
    // Divisions drop the remainder, so fewer requests than aCount may be sent: 100 gives 2 runs of
    // 12 per thread, 96 in all.
    out.Each = std::max(1L, aCount / TThroughput::KSenders / out.Runs);
    const long each = out.Each;
    const auto wait = std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(aReplyWaitSeconds));
    for (long run = 0; run < out.Runs && out.Complete; ++run) {
        const double floorRate = FloorThroughput(TThroughput::KSenders, each, aLength);
        const long before = aRound.Count();
        // Set before the threads start, because replies arrive while they are still sending.
        aRound.Expect(before + each * TThroughput::KSenders);
        const TClock::time_point start = TClock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < TThroughput::KSenders; ++t) {
            // Four threads call the same client at once, each with an id string of its own.
            threads.emplace_back([aClient, each] {
                const TKX_String id = TKX_String::FromUtf8("chk-bench");
                for (long i = 0; i < each; ++i)
                    aClient->DoRequestLogin(id);
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        TClock::time_point done;
        // The wait begins after all senders have finished, so slow sending does not use it up.
        out.Complete = aRound.Wait(TClock::now() + wait, done);
        // A complete run ends at its last expected delivery. An incomplete one ends now, so its
        // rate includes the time spent waiting in vain.
        const double seconds = std::chrono::duration<double>((out.Complete ? done : TClock::now()) - start).count();
        out.Arrived = aRound.Count() - before;
        const double rate = seconds > 0 ? static_cast<double>(out.Arrived) / seconds : 0.0;
        out.Rates.push_back(rate);
        out.FloorRates.push_back(floorRate);
        // Pairs the library with the floor measured just before it, so a change in the machine's
        // load affects both parts of the ratio.
        out.Ratios.push_back(floorRate > 0 ? rate / floorRate : 0.0);
    }
    return out;
}

void PrintRoundTrips(const TRoundTrips &aTrips, long aCount, size_t aLength, const TStats &aFloor, const TStats &aOne,
                     const TStats &aTen, const TSpread &aRatio)
{
    // aLength counts UTF-16 code units of two bytes each, so 20 units are shown as 40 bytes.
    Print("Round trip, from the request call to DoOnMsg: %ld logins in %ld runs (each run the floor, then 1 "
          "listener, then 10), replies of %zu bytes, microseconds\n",
          aCount, aTrips.Runs, aLength * sizeof(char16_t));
    Print("  %-22s %9s %9s %9s %9s %9s\n", "", "min", "p50", "p90", "p99", "max");
    PrintRow("floor (cv ping-pong)", aFloor);
    PrintRow("1 listener", aOne);
    PrintRow("10 listeners (last)", aTen);
    Print("Spread: each run's p50 and p99, lowest to highest run\n");
    PrintSpreadRow("floor (cv ping-pong)", aTrips.PerRun, &TRunStats::Floor);
    PrintSpreadRow("1 listener", aTrips.PerRun, &TRunStats::One);
    PrintSpreadRow("10 listeners (last)", aTrips.PerRun, &TRunStats::Ten);
    Print("Ratio to the floor\n");
    PrintRatios("1 listener", aOne, aFloor);
    PrintRatios("10 listeners (last)", aTen, aFloor);
    // The median of the ratios of single runs; it can differ from the p50 ratio above, which
    // divides the pooled figures.
    Print("  %-22s p50 %.2fx, runs %.2fx to %.2fx\n", "1 listener, by run", aRatio.Median, aRatio.Low, aRatio.High);
}

void PrintThroughput(const TThroughput &aThroughput)
{
    // Three separate spreads: the printed ratio is the median of the ratios by run, not the
    // quotient of the two medians beside it.
    const TSpread rate = Spread(aThroughput.Rates), floorRate = Spread(aThroughput.FloorRates),
                  rateRatio = Spread(aThroughput.Ratios);
    Print("Throughput, %d threads sending, 1 listener, median of %ld runs (lowest to highest run)\n",
          TThroughput::KSenders, aThroughput.Runs);
    Print("  %-22s %12.0f messages/s (%.0f to %.0f)\n", "floor (cv queue)", floorRate.Median, floorRate.Low,
          floorRate.High);
    Print("  %-22s %12.0f deliveries/s (%.0f to %.0f)  %.2fx the floor (runs %.2fx to %.2fx)\n", "library", rate.Median,
          rate.Low, rate.High, rateRatio.Median, rateRatio.Low, rateRatio.High);
}

} // namespace

// Returns 0 when every reply arrived and 1 otherwise, even if the goal was missed: Judge only
// reports.
int RunBench(TEntryFunction aEntry, long aCount, double aReplyWaitSeconds)
{
    const std::string wine = platform::UnderWine();
    if (!wine.empty())
        Print("Measured under %s: these are Wine's figures on the machine that runs it, not Windows figures.\n",
              wine.c_str());
    IKX_MsgClient *client = aEntry();
    if (!client) {
        Print("KX_MsgClientIntf() returned null\n");
        return 1;
    }
    try {
        TRound &round = *new TRound; // kept: the library may still hold the listeners at exit
        std::vector<TCounter *> listeners;
        // Stays registered throughout and is the one listener of the single-listener and
        // throughput measurements.
        listeners.push_back(new TCounter(round));
        client->RegisterListener(listeners.front());

        std::vector<double> micros;
        // Warm-up, and the size of a reply for the floor.
        if (!RoundTrips(client, round, 1, std::max(10L, aCount / 10), aReplyWaitSeconds, micros))
            return 1;
        // Read after the warm-up, since the length comes from deliveries; the floor then copies
        // messages of the same size as the library's replies.
        const size_t length = round.Length();
        // Counted after the first logins, so that connections opened for them are included.
        const int sockets = platform::NetworkSockets();

        TRoundTrips trips;
        if (!MeasureRoundTrips(client, round, listeners, aCount, length, aReplyWaitSeconds, trips))
            return 1;
        // Computed over the samples of all runs together, not as a mean of the figures of each
        // run.
        const TStats floor = Statistics(trips.Floor);
        const TStats one = Statistics(trips.One);
        const TStats ten = Statistics(trips.Ten);
        SendSeries("floor", "floor", floor, trips.Floor);
        SendSeries("1 listener", "library", one, trips.One);
        SendSeries("10 listeners (last)", "library", ten, trips.Ten);
        std::vector<double> ratios;
        // Divides medians of the same run: 8.0 microseconds against a floor of 5.0 gives 1.6.
        for (const TRunStats &run : trips.PerRun)
            ratios.push_back(run.Floor.P50 > 0 ? run.One.P50 / run.Floor.P50 : 0.0);
        const TSpread ratio = Spread(ratios);

        const TThroughput throughput = MeasureThroughput(client, round, aCount, length, aReplyWaitSeconds);

        PrintRoundTrips(trips, aCount, length, floor, one, ten, ratio);
        PrintThroughput(throughput);
        // The figures are printed first even if replies are missing, but the run then ends with 1
        // and no judgement.
        if (!throughput.Complete) {
            Print("  %ld of %ld replies arrived in %s\n", throughput.Arrived, throughput.Each * TThroughput::KSenders,
                  FormatSeconds(aReplyWaitSeconds).c_str());
            return 1;
        }
        Judge(ratio, sockets);
    } catch (...) {
        // An exception that reaches this thread from the library becomes a line among the figures
        // and a status of 1.
        Print("the library threw %s\n", DescribeCurrentException().c_str());
        return 1;
    }
    return 0;
}

} // namespace kx_check
