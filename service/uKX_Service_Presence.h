// uKX_Service_Presence.h - who is there: the clients and services that have
// announced themselves lately, as a client list and a service list name them.
//
// Rule: an id is kept under the origin it was heard from (the sender's
// account, as the subject of its presence tells; empty on the plain
// subjects), and only that origin can say it is gone. An id belongs to the
// origin that announced it first: while it is there, and for FClaimAfter after
// it left or fell silent, another origin's word for it is ignored, so that no
// account can keep another's ended client on the lists. No origin holds more
// than its quota, and the table as a whole is bounded: when it is full, an id
// of an origin that holds fewer ids than the largest other one takes the
// place of the largest's least lately heard id. So one origin's invented ids
// can neither push out nor crowd out another's clients. The plain subjects
// (origin empty) carry every client of a broker without accounts: that one
// origin may fill the whole table. An origin at its quota first forgets its
// expired ids, at most once per expiry, so that clients that crashed do not
// keep new ones out.

#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kx_service {

class TPresence
{
public:
    using TClock = std::chrono::steady_clock;

    TPresence(std::chrono::milliseconds aExpiry, size_t aPerOrigin, size_t aMax,
              std::chrono::milliseconds aClaimAfter = std::chrono::minutes(10))
        : FExpiry(aExpiry)
        , FPerOrigin(aPerOrigin)
        , FMax(aMax)
        , FClaimAfter(aClaimAfter)
    { }

    // aID, heard from aOrigin, said it is there (aGone false) or that it
    // leaves (aGone true). False when there was no room for it, or when it
    // belongs to another origin.
    bool Heard(const std::u16string &aOrigin, const std::u16string &aID, bool aGone,
               TClock::time_point aNow = TClock::now());
    // Everyone heard within the expiry, and forgets the others. The order is
    // the one in which a list that cannot hold all keeps them: each origin's
    // ids in the order they were first heard, the origins taking turns, so
    // that every origin's earliest clients come first.
    std::vector<std::u16string> Present(TClock::time_point aNow = TClock::now());
    // How many ids are kept now, expired or not.
    size_t Size();

private:
    struct TSeen
    {
        TClock::time_point Last;
        uint64_t First; // the order of first hearing
    };
    using TOrigin = std::map<std::u16string, TSeen>;

    bool MakeRoom(const std::u16string &aOrigin, size_t aHeld, TClock::time_point aNow);
    // Forgets the expired ids of aOrigin; how many are left.
    size_t ForgetExpired(TOrigin &aOrigin, TClock::time_point aNow);
    // aID left: its claim holds for FClaimAfter more.
    void Released(const std::u16string &aID, TClock::time_point aNow);

    const std::chrono::milliseconds FExpiry;
    const size_t FPerOrigin;
    const size_t FMax;
    const std::chrono::milliseconds FClaimAfter;
    std::mutex FLock; // guards the rest
    std::map<std::u16string, TOrigin> FOrigins;
    // Who each id kept, or left lately, belongs to: until when the claim holds
    // after it left (max while it is there). Claims of ids that left are
    // forgotten in the order they left, and beyond FMax of them the oldest.
    struct TClaim
    {
        std::u16string Origin;
        TClock::time_point Until;
    };
    std::map<std::u16string, TClaim> FClaims;
    std::deque<std::pair<std::u16string, TClock::time_point>> FReleased; // id, Until, in order
    size_t FSize = 0;
    uint64_t FHeard = 0;
    TClock::time_point FQuotaPurged{}; // when an origin at its quota last forgot its expired
};

} // namespace kx_service
