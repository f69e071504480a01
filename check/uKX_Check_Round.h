// uKX_Check_Round.h - the benchmark's count of deliveries, and the moment a
// round of them was complete.
//
// Rule: the moment a round was complete and the mark that it was are written
// together under FLock, and read together under FLock. A waiter therefore never
// sees a round as complete before its moment is written, and never reads the
// moment of an earlier round.

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kx_check {

class TRound
{
public:
    using TClock = std::chrono::steady_clock;

    // The next round is complete when aTotal deliveries have been counted in all.
    void Expect(long aTotal)
    {
        std::lock_guard<std::mutex> lock(FLock);
        FTarget.store(aTotal);
        FReached = false;
    }
    // Any thread, for each delivery.
    void Delivered(size_t aLength)
    {
        FLength.store(aLength, std::memory_order_relaxed);
        const long count = FCount.fetch_add(1) + 1;
        if (count != FTarget.load())
            return;
        const TClock::time_point now = TClock::now();
        std::lock_guard<std::mutex> lock(FLock);
        if (FTarget.load() != count)
            return; // a new round was expected meanwhile: this one was already judged
        FDone = now;
        FReached = true;
        FChanged.notify_all();
    }
    // The moment the round expected last was complete; false at aUntil.
    bool Wait(TClock::time_point aUntil, TClock::time_point &aDone)
    {
        std::unique_lock<std::mutex> lock(FLock);
        if (!FChanged.wait_until(lock, aUntil, [&] { return FReached; }))
            return false;
        aDone = FDone;
        return true;
    }
    long Count() const { return FCount.load(); }
    size_t Length() const { return FLength.load(); }

private:
    std::atomic<long> FCount{0};
    std::atomic<long> FTarget{-1};
    std::atomic<size_t> FLength{0};
    // Guarded by FLock: written by the delivery that completes a round, read by the waiter.
    std::mutex FLock;
    std::condition_variable FChanged;
    bool FReached = false;
    TClock::time_point FDone;
};

} // namespace kx_check
