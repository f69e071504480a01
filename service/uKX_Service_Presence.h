// uKX_Service_Presence.h - who is there: the clients and services that have
// announced themselves lately, as a client list and a service list name them.

#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kx_service {

class TPresence
{
public:
    using TClock = std::chrono::steady_clock;

    explicit TPresence(std::chrono::milliseconds aExpiry)
        : FExpiry(aExpiry)
    { }

    // aID said it is there (aGone false) or that it leaves (aGone true).
    void Heard(const std::u16string &aID, bool aGone, TClock::time_point aNow = TClock::now());
    // Everyone heard within the expiry, sorted, and forgets the others.
    std::vector<std::u16string> Present(TClock::time_point aNow = TClock::now());

private:
    const std::chrono::milliseconds FExpiry;
    std::mutex FLock;
    std::map<std::u16string, TClock::time_point> FLastHeard;
};

} // namespace kx_service
