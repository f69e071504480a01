// uKX_Service_Fair.h - the requests of one kind waiting for the service's
// workers, shared fairly among those who sent them.
//
// Rule: each origin (the requester's account, as the server tells the
// service; empty on a plain server) has a queue of its own, and the workers
// take from the origins in turns: one request of each origin that has any,
// then again. So one user's flood waits behind itself, and another user's
// request waits for at most one request of each other origin. No origin holds
// more than its quota, the whole no more than its bounds in items and bytes;
// what does not fit is
// refused at the door, and stays the caller's. Once closed, nothing more
// comes in and the workers take what is left.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

    TFairQueue(size_t aPerOrigin, size_t aMax, size_t aMaxBytes = SIZE_MAX)
        : FPerOrigin(aPerOrigin)
        , FMax(aMax)
        , FMaxBytes(aMaxBytes)
    { }

    // False, leaving aItem with the caller, when aOrigin's queue or the whole
    // is full, or the queue is closed. aBytes: what aItem holds.
    bool Push(const std::string &aOrigin, T &aItem, size_t aBytes = 0)
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (FClosed || FSize >= FMax || FBytes + aBytes > FMaxBytes)
                return false;
            const auto found = FQueues.find(aOrigin);
            if (found != FQueues.end() && found->second.size() >= FPerOrigin)
                return false;
            std::deque<TItem> &queue = found != FQueues.end() ? found->second : FQueues[aOrigin];
            if (queue.empty())
                FTurns.push_back(aOrigin);
            queue.push_back(TItem{std::move(aItem), aBytes});
            ++FSize;
            FBytes += aBytes;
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
        std::optional<T> item(std::move(queue->second.front().Item));
        FBytes -= queue->second.front().Bytes;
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
    struct TItem
    {
        T Item;
        size_t Bytes;
    };

    const size_t FPerOrigin;
    const size_t FMax;
    const size_t FMaxBytes;
    std::mutex FLock; // guards the rest
    std::condition_variable FReady;
    std::map<std::string, std::deque<TItem>> FQueues; // only origins with items
    std::deque<std::string> FTurns;                   // each origin with items once, in turn
    size_t FSize = 0;
    size_t FBytes = 0;
    bool FClosed = false;
};

} // namespace kx_service
