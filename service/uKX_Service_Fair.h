// uKX_Service_Fair.h - the requests of one kind waiting for the service's
// workers, shared fairly among those who sent them.
//
// Rule: each origin (the requester's account, as the server tells the
// service; empty on a plain server) has a queue of its own, and the workers
// take from the origins in turns: one request of each origin that has any,
// then again. So one user's flood waits behind itself, and another user's
// request waits for at most one request of each other origin. No origin holds
// more than its quota, the whole no more than its bound; what does not fit is
// refused at the door, and stays the caller's. Once closed, nothing more
// comes in and the workers take what is left.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace kx_service {

template <class T> class TFairQueue
{
public:
    using TClock = std::chrono::steady_clock;

    TFairQueue(size_t aPerOrigin, size_t aMax)
        : FPerOrigin(aPerOrigin)
        , FMax(aMax)
    { }

    // False, leaving aItem with the caller, when aOrigin's queue or the whole
    // is full, or the queue is closed.
    bool Push(const std::string &aOrigin, T &aItem)
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (FClosed || FSize >= FMax)
                return false;
            std::deque<T> &queue = FQueues[aOrigin];
            if (queue.size() >= FPerOrigin)
                return false;
            if (queue.empty())
                FTurns.push_back(aOrigin);
            queue.push_back(std::move(aItem));
            ++FSize;
        }
        FReady.notify_one();
        return true;
    }

    // The next item in turn; waits until aUntil for one. Nullopt when the time
    // is up, or when the queue is closed and empty.
    std::optional<T> Pop(TClock::time_point aUntil)
    {
        std::unique_lock<std::mutex> lock(FLock);
        if (!FReady.wait_until(lock, aUntil, [this] { return FSize > 0 || FClosed; }) || FSize == 0)
            return std::nullopt;
        const std::string origin = std::move(FTurns.front());
        FTurns.pop_front();
        const auto queue = FQueues.find(origin);
        std::optional<T> item(std::move(queue->second.front()));
        queue->second.pop_front();
        --FSize;
        if (queue->second.empty())
            FQueues.erase(queue);
        else
            FTurns.push_back(origin);
        return item;
    }

    // Nothing more comes in; waiting workers wake.
    void Close()
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FClosed = true;
        }
        FReady.notify_all();
    }

    // Closed, and nothing left.
    bool Done()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FClosed && FSize == 0;
    }

    size_t Size()
    {
        std::lock_guard<std::mutex> lock(FLock);
        return FSize;
    }

private:
    const size_t FPerOrigin;
    const size_t FMax;
    std::mutex FLock; // guards the rest
    std::condition_variable FReady;
    std::map<std::string, std::deque<T>> FQueues; // only origins with items
    std::deque<std::string> FTurns;               // each origin with items once, in turn
    size_t FSize = 0;
    bool FClosed = false;
};

} // namespace kx_service
