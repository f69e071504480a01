// uKX_Check_Bench.cpp

#include "uKX_Check_Bench.h"

#include "uKX_Check_Child.h"
#include "uKX_Check_Html.h"
#include "uKX_Check_Probe.h"
#include "uKX_Check_Text.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <deque>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kx_check {

namespace {

// A line of the figures, on stdout and to the parent for the HTML page.
[[gnu::format(printf, 1, 2)]] void Print(const char *aFormat, ...)
{
    char line[1024];
    va_list args;
    va_start(args, aFormat);
    vsnprintf(line, sizeof line, aFormat, args);
    va_end(args);
    fputs(line, stdout);
    std::string text = line;
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    TChannel::Send("FIG", text);
}

// Counts deliveries; the one that completes a round notes the time and wakes the sender.
class TRound
{
public:
    void Expect(long aTotal)
    {
        std::lock_guard<std::mutex> lock(FLock);
        FTarget = aTotal;
    }
    void Delivered(size_t aLength)
    {
        FLength.store(aLength, std::memory_order_relaxed);
        const long count = FCount.fetch_add(1) + 1;
        if (count != FTarget.load())
            return;
        const TClock::time_point now = TClock::now();
        std::lock_guard<std::mutex> lock(FLock);
        FDone = now;
        FChanged.notify_all();
    }
    // The moment the target was reached, or nothing at aUntil.
    bool Wait(TClock::time_point aUntil, TClock::time_point &aDone)
    {
        std::unique_lock<std::mutex> lock(FLock);
        if (!FChanged.wait_until(lock, aUntil, [&] { return FCount.load() >= FTarget.load(); }))
            return false;
        aDone = FDone;
        return true;
    }
    long Count() const { return FCount.load(); }
    size_t Length() const { return FLength.load(); }

private:
    std::mutex FLock;
    std::condition_variable FChanged;
    std::atomic<long> FCount{0};
    std::atomic<long> FTarget{-1};
    std::atomic<size_t> FLength{0};
    TClock::time_point FDone;
};

class TCounter final : public TListenerBase
{
public:
    explicit TCounter(TRound &aRound)
        : FRound(aRound)
    { }
    void KX_CALL DoOnMsg(const TKX_String &aMsgText) override { FRound.Delivered(aMsgText.Length()); }

private:
    TRound &FRound;
};

struct TStats
{
    double Min = 0, P50 = 0, P90 = 0, P99 = 0, Max = 0; // microseconds
};

TStats Statistics(std::vector<double> aMicros)
{
    TStats out;
    if (aMicros.empty())
        return out;
    std::sort(aMicros.begin(), aMicros.end());
    const auto at = [&](double aShare) {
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
            changed.wait(guard, [&] { return full || stop; });
            if (stop)
                return;
            copy = slot;
            received = TClock::now();
            full = false;
            changed.notify_all();
        }
    });
    aMicros.clear();
    for (long i = 0; i < aCount; ++i) {
        const TClock::time_point sent = TClock::now();
        std::unique_lock<std::mutex> guard(lock);
        slot = message;
        full = true;
        changed.notify_all();
        changed.wait(guard, [&] { return !full; });
        aMicros.push_back(Micros(received - sent));
    }
    {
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
    const long total = aSenders * aEach;
    const size_t bound = 1024; // senders wait when the receiver falls this far behind
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::u16string> queue;
    std::thread receiver([&] {
        std::u16string copy;
        std::unique_lock<std::mutex> guard(lock);
        for (long received = 0; received < total; ++received) {
            changed.wait(guard, [&] { return !queue.empty(); });
            copy = std::move(queue.front());
            queue.pop_front();
            changed.notify_all();
        }
    });
    const TClock::time_point start = TClock::now();
    std::vector<std::thread> senders;
    for (int t = 0; t < aSenders; ++t) {
        senders.emplace_back([&] {
            for (long i = 0; i < aEach; ++i) {
                std::unique_lock<std::mutex> guard(lock);
                changed.wait(guard, [&] { return queue.size() < bound; });
                queue.push_back(message);
                changed.notify_all();
            }
        });
    }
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
        aRound.Expect(aRound.Count() + aListeners);
        const TClock::time_point sent = TClock::now();
        aClient->DoRequestLogin(id);
        TClock::time_point done;
        if (!aRound.Wait(TClock::now() + wait, done)) {
            Print("  request %ld of %ld: no reply reached all %ld listener(s) in %s\n", i + 1, aCount, aListeners,
                  FormatSeconds(aWait).c_str());
            return false;
        }
        aMicros.push_back(Micros(done - sent));
    }
    return true;
}

// One measurement for the HTML page: its percentiles and a log-scaled histogram.
void SendSeries(const char *aName, const char *aWho, const TStats &aStats, const std::vector<double> &aMicros)
{
    std::vector<long> counts(KHistogramBuckets, 0);
    for (const double micros : aMicros) {
        const double at = micros > 0 ? std::log10(micros / KHistogramLow) * KHistogramPerDecade : 0;
        ++counts[static_cast<size_t>(std::clamp(at, 0.0, KHistogramBuckets - 1.0))];
    }
    char stats[160];
    snprintf(stats, sizeof stats, "%.3f,%.3f,%.3f,%.3f,%.3f", aStats.Min, aStats.P50, aStats.P90, aStats.P99,
             aStats.Max);
    std::string text = std::string(aName) + "\t" + aWho + "\t" + stats + "\t";
    for (size_t i = 0; i < counts.size(); ++i)
        text += (i ? "," : "") + std::to_string(counts[i]);
    TChannel::Send("HIST", text);
}

void PrintRow(const char *aName, const TStats &aStats)
{
    Print("  %-22s %9.1f %9.1f %9.1f %9.1f %9.1f\n", aName, aStats.Min, aStats.P50, aStats.P90, aStats.P99, aStats.Max);
}

void PrintRatios(const char *aName, const TStats &aStats, const TStats &aFloor)
{
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    Print("  %-22s %8.2fx %8.2fx %8.2fx %8.2fx %8.2fx\n", aName, ratio(aStats.Min, aFloor.Min),
          ratio(aStats.P50, aFloor.P50), ratio(aStats.P90, aFloor.P90), ratio(aStats.P99, aFloor.P99),
          ratio(aStats.Max, aFloor.Max));
}

} // namespace

int RunBench(TEntryFunction aEntry, long aCount, double aReplyWaitSeconds)
{
    IKX_MsgClient *client = aEntry();
    if (!client) {
        Print("KX_MsgClientIntf() returned null\n");
        return 1;
    }
    try {
        TRound &round = *new TRound; // kept: the library may still hold the listeners at exit
        std::vector<TCounter *> listeners;
        listeners.push_back(new TCounter(round));
        client->RegisterListener(listeners.front());

        std::vector<double> micros;
        // Warm-up, and the size of a reply for the floor.
        if (!RoundTrips(client, round, 1, std::max(10L, aCount / 10), aReplyWaitSeconds, micros))
            return 1;
        const size_t length = round.Length();

        // Floor and library take turns in chunks, so that what else runs on the
        // machine weighs on both alike.
        const long chunks = std::min(10L, aCount / 10);
        std::vector<double> floorMicros, oneMicros, tenMicros;
        for (long chunk = 0; chunk < chunks; ++chunk) {
            const long count = aCount / chunks + (chunk < aCount % chunks ? 1 : 0);
            PingPong(count, length, micros);
            floorMicros.insert(floorMicros.end(), micros.begin(), micros.end());
            if (!RoundTrips(client, round, 1, count, aReplyWaitSeconds, micros))
                return 1;
            oneMicros.insert(oneMicros.end(), micros.begin(), micros.end());
            while (listeners.size() < 10) {
                listeners.push_back(new TCounter(round));
                client->RegisterListener(listeners.back());
            }
            if (!RoundTrips(client, round, 10, count, aReplyWaitSeconds, micros))
                return 1;
            tenMicros.insert(tenMicros.end(), micros.begin(), micros.end());
            while (listeners.size() > 1) {
                client->UnRegisterListener(listeners.back());
                listeners.pop_back(); // kept alive: the library may still hold it
            }
        }
        const TStats floor = Statistics(floorMicros);
        const TStats one = Statistics(oneMicros);
        const TStats ten = Statistics(tenMicros);
        SendSeries("floor", "floor", floor, floorMicros);
        SendSeries("1 listener", "library", one, oneMicros);
        SendSeries("10 listeners (last)", "library", ten, tenMicros);

        // Throughput: several threads send as fast as they can to the one listener left.
        const int senders = 4;
        const long each = std::max(1L, aCount / senders);
        const long before = round.Count();
        round.Expect(before + each * senders);
        const TClock::time_point start = TClock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < senders; ++t) {
            threads.emplace_back([client, each] {
                const TKX_String id = TKX_String::FromUtf8("chk-bench");
                for (long i = 0; i < each; ++i)
                    client->DoRequestLogin(id);
            });
        }
        for (std::thread &thread : threads)
            thread.join();
        TClock::time_point done;
        const auto wait =
            std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(aReplyWaitSeconds));
        const bool complete = round.Wait(TClock::now() + wait, done);
        const double seconds = std::chrono::duration<double>((complete ? done : TClock::now()) - start).count();
        const double rate = static_cast<double>(round.Count() - before) / seconds;
        // As many sending threads on the floor as on the library.
        const double floorRate = FloorThroughput(senders, each, length);

        Print("Round trip, from the request call to DoOnMsg: %ld logins, replies of %zu bytes, microseconds\n", aCount,
              length * sizeof(char16_t));
        Print("  %-22s %9s %9s %9s %9s %9s\n", "", "min", "p50", "p90", "p99", "max");
        PrintRow("floor (cv ping-pong)", floor);
        PrintRow("1 listener", one);
        PrintRow("10 listeners (last)", ten);
        Print("Ratio to the floor\n");
        PrintRatios("1 listener", one, floor);
        PrintRatios("10 listeners (last)", ten, floor);
        Print("Throughput, %d threads sending, 1 listener\n", senders);
        Print("  %-22s %12.0f messages/s\n", "floor (cv queue)", floorRate);
        Print("  %-22s %12.0f deliveries/s  %.2fx the floor\n", "library", rate, rate / floorRate);
        if (!complete) {
            Print("  %ld of %ld replies arrived in %s\n", round.Count() - before, each * senders,
                  FormatSeconds(aReplyWaitSeconds).c_str());
            return 1;
        }
        Print("Goal for a library: p50 round trip (1 listener) at most 2x the floor: %.2fx\n",
              floor.P50 > 0 ? one.P50 / floor.P50 : 0.0);
    } catch (...) {
        Print("the library threw %s\n", DescribeCurrentException().c_str());
        return 1;
    }
    return 0;
}

} // namespace kx_check
