// uKX_Service_Fair.h - the requests of one kind waiting for the service's
// workers (or the replies waiting for a connection), shared fairly among
// those who sent them.
//
// Rule: each origin (the requester's account, as the server tells the
// service; empty on a plain server) has a queue of its own, and the workers
// take from the origins in turns: one item of each origin that has any, then
// again. So one user's flood waits behind itself, and another user's request
// waits for at most one item of each other origin. An origin alone may fill
// the whole, which is bounded in items and bytes; once it is full, the origin
// that holds the most gives way to one that holds fewer: its newest items
// are pushed out, back to the caller. An item that finds no room stays the
// caller's. Once closed, nothing more comes in and the workers take what is
// left.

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
#include <vector>

namespace kx_service {

template <class T> class TFairQueue
{
public:
    using TClock = std::chrono::steady_clock;

    TFairQueue(size_t aMax, size_t aMaxBytes = SIZE_MAX)
        : FMax(aMax)
        , FMaxBytes(aMaxBytes)
    { }

    // False, leaving aItem with the caller, when the queue is closed, when
    // aItem alone exceeds the bound in bytes, or when the whole is full and no
    // origin holds more than one item more than aOrigin. Else true; what gave
    // way for aItem is in aPushedOut, the caller's to dispose of. aBytes: what
    // aItem holds.
    bool Push(const std::string &aOrigin, T &aItem, size_t aBytes, std::vector<T> &aPushedOut)
    {
        {
            std::lock_guard<std::mutex> lock(FLock);
            if (FClosed || aBytes > FMaxBytes)
                return false;
            auto found = FQueues.find(aOrigin);
            const size_t mine = found != FQueues.end() ? found->second.size() : 0;
            while (FSize >= FMax || FBytes + aBytes > FMaxBytes) {
                // The origin that holds the most; it keeps at least one more
                // than aOrigin will, so it never empties here.
                auto largest = FQueues.begin();
                for (auto it = FQueues.begin(); it != FQueues.end(); ++it) {
                    if (it->second.size() > largest->second.size())
                        largest = it;
                }
                if (largest == FQueues.end() || largest->second.size() <= mine + 1)
                    return false;
                aPushedOut.push_back(std::move(largest->second.back().Item));
                FBytes -= largest->second.back().Bytes;
                largest->second.pop_back();
                --FSize;
            }
            found = FQueues.find(aOrigin);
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
