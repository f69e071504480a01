// uKX_MsgLib_JobThread.cpp

#include "uKX_MsgLib_JobThread.h"

#include "uKX_MsgLib_Log.h"

namespace kx_msglib {

// Runs posted jobs on one thread, which sleeps until the earliest job in FQueue is due. Post, Run
// and Stop share the queue and FStopping under FLock, and FWake tells the thread that either has
// changed.
bool TJobThread::Post(TClock::time_point aDue, TJob aJob)
{
    std::lock_guard<std::mutex> lock(FLock);
    if (FStopping)
        return false;
    if (!FThread.joinable())
        FThread = std::thread([this] { Run(); });
    FQueue.emplace(aDue, std::move(aJob));
    FWake.notify_one();
    return true;
}

bool TJobThread::Stopping()
{
    std::lock_guard<std::mutex> lock(FLock);
    return FStopping;
}

void TJobThread::Run()
{
    std::unique_lock<std::mutex> lock(FLock);
    while (!FStopping) {
        if (FQueue.empty()) {
            FWake.wait(lock);
            continue;
        }
        const auto first = FQueue.begin();
        if (first->first > TClock::now()) {
            // Looks at the queue again after waking, since an earlier job may have been posted
            // meanwhile.
            FWake.wait_until(lock, first->first);
            continue;
        }
        TJob job = std::move(first->second);
        FQueue.erase(first);
        lock.unlock();
        LogAndGoOn(FFailed, "", job);
        job = nullptr; // its captures are freed outside the lock, like it ran
        lock.lock();
    }
}

void TJobThread::Stop() noexcept
{
    // Declared outside the lock's block, so the dropped jobs' captures are freed after unlocking.
    std::multimap<TClock::time_point, TJob> dropped;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStopping = true;
        dropped.swap(FQueue);
        FWake.notify_all();
    }
    if (FThread.joinable()) {
        // A thread cannot join itself.
        if (FThread.get_id() == std::this_thread::get_id())
            FThread.detach();
        else
            FThread.join();
    }
}

} // namespace kx_msglib
