// uKX_StandIn_Delivery.h - what the stand-in's replies wait for: the
// delivery thread is msglib's TJobThread; this counts what it still holds.

#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kx_standin {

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
