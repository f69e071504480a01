// uKX_StandIn_Delivery.h - the library's own delivery thread.

#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kx_standin {

// One thread, started with the first job, that runs jobs when they fall due, in
// order of due time and, for the same time, in order of posting.
class TDeliveryThread
{
public:
    using TClock = std::chrono::steady_clock;
    using TJob = std::function<void()>;

    TDeliveryThread() = default;
    TDeliveryThread(const TDeliveryThread &) = delete;
    TDeliveryThread &operator=(const TDeliveryThread &) = delete;

    // False once stopped: the job is dropped.
    bool Post(TClock::time_point aDue, TJob aJob);
    // Drops queued jobs and ends the thread after the job it runs, if any. Joins
    // it, or detaches it when called on the thread itself (exit from a job).
    void Stop();

private:
    void Run();

    std::mutex FLock;
    std::condition_variable FWake;
    std::multimap<TClock::time_point, TJob> FQueue;
    std::thread FThread;
    bool FStopping = false;
};

// Replies queued or being delivered, for KX_StandInWaitIdle.
class TOutstanding
{
public:
    void Add();
    void Done();
    bool WaitIdle(std::chrono::milliseconds aTimeout);

private:
    std::mutex FLock;
    std::condition_variable FIdle;
    long FCount = 0;
};

} // namespace kx_standin
