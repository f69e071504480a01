// uKX_Service_Presence.cpp

#include "uKX_Service_Presence.h"

namespace kx_service {

// Ids come from the network: the table is bounded so that a flood of made-up
// ids cannot grow it without end.
constexpr size_t KMaxKnown = 100000;

void TPresence::Heard(const std::u16string &aID, bool aGone, TClock::time_point aNow)
{
    std::lock_guard<std::mutex> lock(FLock);
    if (aGone) {
        FLastHeard.erase(aID);
        return;
    }
    if (FLastHeard.size() >= KMaxKnown && FLastHeard.find(aID) == FLastHeard.end())
        return;
    FLastHeard[aID] = aNow;
}

std::vector<std::u16string> TPresence::Present(TClock::time_point aNow)
{
    std::vector<std::u16string> out;
    std::lock_guard<std::mutex> lock(FLock);
    for (auto it = FLastHeard.begin(); it != FLastHeard.end();) {
        if (aNow - it->second > FExpiry) {
            it = FLastHeard.erase(it);
        } else {
            out.push_back(it->first);
            ++it;
        }
    }
    return out;
}

} // namespace kx_service
