// uKX_StandIn_Delivery.cpp

#include "uKX_StandIn_Delivery.h"

namespace kx_standin {

// Counts the replies still owed under one lock, and wakes the WaitIdle callers when a Done brings
// the count back to zero.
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
