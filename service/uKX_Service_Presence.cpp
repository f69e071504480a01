// uKX_Service_Presence.cpp

#include "uKX_Service_Presence.h"

#include <algorithm>

namespace kx_service {

// Returns false when a present id was not recorded. An id belongs to the origin that claimed it:
// while it is present the claim has no end, and after it leaves the claim lasts for FClaimAfter
// more.
bool TPresence::Heard(const std::u16string &aOrigin, const std::u16string &aID, bool aGone, TClock::time_point aNow)
{
    std::lock_guard<std::mutex> lock(FLock);
    // Claims of ids that left long enough ago lapse.
    while (!FReleased.empty() && (FReleased.front().second <= aNow || FReleased.size() > FMax)) {
        const auto claim = FClaims.find(FReleased.front().first);
        // An id that came back has a claim with another Until than this old entry, so the entry is
        // dropped and the claim stays. The size test above also ends the oldest claims early,
        // which bounds FReleased.
        if (claim != FClaims.end() && claim->second.Until == FReleased.front().second)
            FClaims.erase(claim);
        FReleased.pop_front();
    }
    if (const auto claim = FClaims.find(aID);
        claim != FClaims.end() && claim->second.Origin != aOrigin && claim->second.Until > aNow)
        return aGone; // another origin's id: its word counts for nothing
    const auto origin = FOrigins.find(aOrigin);
    if (aGone) {
        if (origin != FOrigins.end() && origin->second.erase(aID)) {
            --FSize;
            Released(aID, aNow);
            if (origin->second.empty())
                FOrigins.erase(origin);
        }
        return true;
    }
    // A known id has its Last refreshed but keeps its First, so repeated messages do not move it
    // in the order of Present.
    size_t held = origin == FOrigins.end() ? 0 : origin->second.size();
    if (origin != FOrigins.end()) {
        if (const auto it = origin->second.find(aID); it != origin->second.end()) {
            it->second.Last = aNow;
            return true;
        }
    }
    // Without an origin, as on a plain server, all ids share one entry, so that entry may fill the
    // whole table.
    const size_t quota = aOrigin.empty() ? FMax : FPerOrigin;
    if (held >= quota && aNow - FQuotaPurged > FExpiry) {
        // One stamp serves all origins, so this scan runs at most once per FExpiry, even if an
        // origin at its quota keeps sending new ids.
        FQuotaPurged = aNow;
        held = ForgetExpired(origin->second, aNow);
    }
    if (held >= quota || (FSize >= FMax && !MakeRoom(aOrigin, held, aNow)))
        return false;
    // Looked up afresh, because MakeRoom may have erased this origin's entry and left the iterator
    // found above invalid.
    FOrigins[aOrigin][aID] = TSeen{aNow, FHeard++};
    FClaims[aID] = TClaim{aOrigin, TClock::time_point::max()};
    ++FSize;
    return true;
}

void TPresence::Released(const std::u16string &aID, TClock::time_point aNow)
{
    const auto claim = FClaims.find(aID);
    if (claim == FClaims.end())
        return;
    // Replaces the endless claim with one that ends. The same Until goes into FReleased, where
    // Heard compares the two to tell whether the entry is still current.
    claim->second.Until = aNow + FClaimAfter;
    FReleased.emplace_back(aID, claim->second.Until);
}

// Returns how many ids remain. An origin left empty is not removed here; the callers that walk
// FOrigins erase it on a result of 0. The caller holds FLock.
size_t TPresence::ForgetExpired(TOrigin &aOrigin, TClock::time_point aNow)
{
    for (auto it = aOrigin.begin(); it != aOrigin.end();) {
        if (aNow - it->second.Last > FExpiry) {
            Released(it->first, aNow);
            it = aOrigin.erase(it);
            --FSize;
        } else {
            ++it;
        }
    }
    return aOrigin.size();
}

// Makes room for an id of aOrigin, which holds aHeld: first by forgetting who
// expired, else at the cost of the largest other origin, if it holds as many
// or more.
bool TPresence::MakeRoom(const std::u16string &aOrigin, size_t aHeld, TClock::time_point aNow)
{
    for (auto origin = FOrigins.begin(); origin != FOrigins.end();)
        origin = ForgetExpired(origin->second, aNow) == 0 ? FOrigins.erase(origin) : std::next(origin);
    if (FSize < FMax)
        return true;
    auto largest = FOrigins.end();
    for (auto origin = FOrigins.begin(); origin != FOrigins.end(); ++origin) {
        if (origin->first != aOrigin && (largest == FOrigins.end() || origin->second.size() > largest->second.size()))
            largest = origin;
    }
    // An origin that holds 2 needs another that holds at least 3; against one that also holds 2 it
    // gets nothing. So a newcomer finds room while a large origin cannot grow at the cost of
    // smaller ones.
    if (largest == FOrigins.end() || largest->second.size() < aHeld + 1)
        return false;
    const auto quietest = std::min_element(largest->second.begin(), largest->second.end(),
                                           [](const auto &a, const auto &b) { return a.second.Last < b.second.Last; });
    // Comes before the erase, which would destroy the id that quietest refers to. The id pushed
    // out keeps its claim for a while, so no other origin can take it at once.
    Released(quietest->first, aNow);
    largest->second.erase(quietest);
    --FSize;
    return true;
}

std::vector<std::u16string> TPresence::Present(TClock::time_point aNow)
{
    // Under the lock only what must be: forgetting who expired and copying
    // each origin's ids with their order; sorting and taking turns after.
    std::vector<std::vector<std::pair<uint64_t, std::u16string>>> queues;
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(FLock);
        queues.reserve(FOrigins.size());
        for (auto origin = FOrigins.begin(); origin != FOrigins.end();) {
            if (ForgetExpired(origin->second, aNow) == 0) {
                origin = FOrigins.erase(origin);
                continue;
            }
            std::vector<std::pair<uint64_t, std::u16string>> queue;
            queue.reserve(origin->second.size());
            for (const auto &[id, seen] : origin->second)
                queue.emplace_back(seen.First, id);
            count += queue.size();
            queues.push_back(std::move(queue));
            ++origin;
        }
    }
    // Sorts by First, which is unique as FHeard grows under the lock, so the ids heard earliest
    // lead each queue.
    for (auto &queue : queues)
        std::sort(queue.begin(), queue.end());
    std::vector<std::u16string> out;
    out.reserve(count);
    // Takes one id of each origin per turn: queues a1 a2 a3 and b1 give a1 b1 a2 a3. Cut after
    // two, the list still names both origins. The loop ends because count is the sum of the queue
    // sizes.
    for (size_t turn = 0; out.size() < count; ++turn) {
        for (auto &queue : queues) {
            if (turn < queue.size())
                out.push_back(std::move(queue[turn].second));
        }
    }
    return out;
}

size_t TPresence::Size()
{
    // The count may include ids that have expired but that no call has forgotten yet.
    std::lock_guard<std::mutex> lock(FLock);
    return FSize;
}

} // namespace kx_service
