// uKX_Service_Presence.h - who is there: the clients and services that have
// announced themselves lately, as a client list and a service list name them.
//
// Rule: an id is kept under the origin it was heard from (the sender's
// account, as the subject of its presence tells; empty on the plain
// subjects), and only that origin can say it is gone. No origin holds more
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
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kx_service {

class TPresence
{
public:
    using TClock = std::chrono::steady_clock;

    TPresence(std::chrono::milliseconds aExpiry, size_t aPerOrigin, size_t aMax)
        : FExpiry(aExpiry)
        , FPerOrigin(aPerOrigin)
        , FMax(aMax)
    { }

    // aID, heard from aOrigin, said it is there (aGone false) or that it
    // leaves (aGone true). False when there was no room for it.
    bool Heard(const std::u16string &aOrigin, const std::u16string &aID, bool aGone,
               TClock::time_point aNow = TClock::now());
    // Everyone heard within the expiry, and forgets the others. The order is
    // the one in which a list that cannot hold all keeps them: each origin's
    // ids in the order they were first heard, the origins taking turns, so
    // that every origin's earliest clients come first. An id heard from two
    // origins is there twice.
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

    const std::chrono::milliseconds FExpiry;
    const size_t FPerOrigin;
    const size_t FMax;
    std::mutex FLock; // guards the rest
    std::map<std::u16string, TOrigin> FOrigins;
    size_t FSize = 0;
    uint64_t FHeard = 0;
    TClock::time_point FQuotaPurged{}; // when an origin at its quota last forgot its expired
};

} // namespace kx_service
