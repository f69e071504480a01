// uKX_StandIn_Delivery.cpp

#include "uKX_StandIn_Delivery.h"

#include "uKX_MsgLib_Log.h"

namespace kx_standin {

using kx_msglib::LogAndGoOn;

bool TDeliveryThread::Post(TClock::time_point aDue, TJob aJob)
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

void TDeliveryThread::Run()
{
    std::unique_lock<std::mutex> lock(FLock);
    while (!FStopping) {
        if (FQueue.empty()) {
            FWake.wait(lock);
            continue;
        }
        const auto first = FQueue.begin();
        if (first->first > TClock::now()) {
            FWake.wait_until(lock, first->first);
            continue;
        }
        TJob job = std::move(first->second);
        FQueue.erase(first);
        lock.unlock();
        LogAndGoOn("a reply failed", "", job);
        job = nullptr; // its captures are freed outside the lock, like it ran
        lock.lock();
    }
}

void TDeliveryThread::Stop()
{
    std::multimap<TClock::time_point, TJob> dropped;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStopping = true;
        dropped.swap(FQueue);
        FWake.notify_all();
    }
    if (FThread.joinable()) {
        if (FThread.get_id() == std::this_thread::get_id())
            FThread.detach();
        else
            FThread.join();
    }
}

void TOutstanding::Add()
{
    std::lock_guard<std::mutex> lock(FLock);
    ++FCount;
}

void TOutstanding::Done()
{
    std::lock_guard<std::mutex> lock(FLock);
    if (--FCount == 0)
        FIdle.notify_all();
}

bool TOutstanding::WaitIdle(std::chrono::milliseconds aTimeout)
{
    std::unique_lock<std::mutex> lock(FLock);
    return FIdle.wait_for(lock, aTimeout, [this] { return FCount == 0; });
}

} // namespace kx_standin
