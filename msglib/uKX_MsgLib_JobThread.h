// uKX_MsgLib_JobThread.h - a library's own thread that runs jobs one at a time.
//
// Rule: one thread, started with the first job, runs jobs when they fall due,
// in order of due time and, for the same time, in order of posting. A job that
// throws is noted on stderr and the thread goes on. Stop drops what is queued;
// the job that runs is let finish. Nothing of a job runs under the lock, and
// its captures are freed outside it too.

#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kx_msglib {

class TJobThread
{
public:
    using TClock = std::chrono::steady_clock;
    using TJob = std::function<void()>;

    // aFailed begins the note of a job that threw ("a reply failed").
    explicit TJobThread(const char *aFailed)
        : FFailed(aFailed)
    { }
    TJobThread(const TJobThread &) = delete;
    TJobThread &operator=(const TJobThread &) = delete;
    ~TJobThread() { Stop(); }

    // False once stopped: the job is dropped.
    bool Post(TClock::time_point aDue, TJob aJob);
    bool Post(TJob aJob) { return Post(TClock::now(), std::move(aJob)); }
    // True once Stop began.
    bool Stopping();
    // Drops queued jobs and ends the thread after the job it runs, if any.
    // Joins it, or detaches it when called on the thread itself (exit from a job).
    void Stop() noexcept;

private:
    void Run();

    const char *const FFailed; // set once

    std::mutex FLock; // guards FQueue, FStopping and FThread's start
    std::condition_variable FWake;
    std::multimap<TClock::time_point, TJob> FQueue;
    bool FStopping = false;
    std::thread FThread;
};

} // namespace kx_msglib
