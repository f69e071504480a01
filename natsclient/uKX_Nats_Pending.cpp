// uKX_Nats_Pending.cpp

#include "uKX_Nats_Pending.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace kx_nats {

// Keeps each request that still lacks a reply, so that it can be sent again until it is answered,
// forgotten or past its deadline. Open enters a request and returns what to publish; nothing here
// publishes. The caller then reports a failed publish through Unsent, or one left in libnats's
// buffer through Buffered. Tick and Reconnected hand back what is due again, under the same token.
// One lock guards the table, the token counter and the epoch that tells which connection a request
// went out on.
TPendingRequests::TSend TPendingRequests::Open(TKX_MsgClientType aKind, std::string aSenderID,
                                               const std::string &aSubject, std::string aPayload,
                                               TClock::time_point aNow)
{
    // Made before the lock, so that senders on several threads wait for each
    // other only as long as the table's own work takes.
    const auto payload = std::make_shared<const std::string>(std::move(aPayload));
    TRequest request{aKind, std::move(aSenderID), aSubject, payload, aNow + FTunables.Deadline,
                     aNow,  FTunables.FirstRetry, 0};
    uint64_t token = 0;
    {
        std::lock_guard<std::mutex> lock(FLock);
        token = ++FNextToken;
        Went(request, aNow);
        FRequests.emplace(token, std::move(request));
    }
    // Built from the argument and the local pointer, since request was moved into the table.
    return SendOf(token, aSubject, payload);
}

// The token is written in lower-case hex and ends the reply subject: 31 with the prefix "p" gives
// "p.1f". Every try of a request carries the same token, so a reply to any of them settles it.
TPendingRequests::TSend TPendingRequests::SendOf(uint64_t aToken, const std::string &aSubject,
                                                 const std::shared_ptr<const std::string> &aPayload) const
{
    char token[24];
    const int length = std::snprintf(token, sizeof(token), "%llx", static_cast<unsigned long long>(aToken));
    TSend send{std::string(token, static_cast<size_t>(length)), aSubject, std::string(), aPayload};
    send.Reply.reserve(FReplyPrefix.size() + 1 + send.Token.size());
    send.Reply.append(FReplyPrefix).append(1, '.').append(send.Token);
    return send;
}

// Reads back what SendOf wrote: "1f" gives 1 * 16 + 15 = 31. Malformed text gives 0. At most 16
// digits fit 64 bits, and refusing a leading zero leaves each number one spelling.
uint64_t TPendingRequests::Number(std::string_view aToken) noexcept
{
    if (aToken.empty() || aToken.size() > 16 || aToken[0] == '0')
        return 0;
    uint64_t number = 0;
    for (char c : aToken) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else
            return 0; // written in lower case only
        number = number * 16 + digit;
    }
    return number;
}

// Call with FLock held, before the publish. The wait doubles up to MaxRetry: a FirstRetry of 100
// ms and a MaxRetry of 300 ms give waits of 100, 200, 300 and 300 ms.
void TPendingRequests::Went(TRequest &aRequest, TClock::time_point aNow)
{
    aRequest.Epoch = FEpoch;
    aRequest.Unsent = false;
    aRequest.NextTry = aNow + aRequest.Backoff;
    aRequest.Backoff = std::min(aRequest.Backoff * 2, FTunables.MaxRetry);
}

void TPendingRequests::Unsent(std::string_view aToken)
{
    const uint64_t token = Number(aToken);
    std::lock_guard<std::mutex> lock(FLock);
    if (const auto it = FRequests.find(token); it != FRequests.end())
        it->second.Unsent = true;
}

void TPendingRequests::Buffered(std::string_view aToken)
{
    const uint64_t token = Number(aToken);
    std::lock_guard<std::mutex> lock(FLock);
    // Of no epoch that a reconnect could find lost; its next try sets one.
    if (const auto it = FRequests.find(token); it != FRequests.end())
        it->second.Epoch = std::numeric_limits<uint64_t>::max();
}

void TPendingRequests::Forget(std::string_view aToken)
{
    const uint64_t token = Number(aToken);
    std::lock_guard<std::mutex> lock(FLock);
    FRequests.erase(token);
}

// False when the token is no longer in the table, as for a second reply to a request sent twice.
bool TPendingRequests::Answered(std::string_view aToken)
{
    const uint64_t token = Number(aToken);
    // Declared before the guard, so it is destroyed after the unlock.
    std::shared_ptr<const std::string> payload; // freed outside the lock
    std::lock_guard<std::mutex> lock(FLock);
    const auto it = FRequests.find(token);
    if (it == FRequests.end())
        return false;
    payload = std::move(it->second.Payload);
    FRequests.erase(it);
    return true;
}

void TPendingRequests::NoResponders(std::string_view aToken)
{
    const uint64_t token = Number(aToken);
    std::lock_guard<std::mutex> lock(FLock);
    if (const auto it = FRequests.find(token); it != FRequests.end())
        it->second.NoResponders = true;
}

// A request sent in epoch 3 is older than epoch 4 after this, so Reconnected sends it again.
void TPendingRequests::Disconnected()
{
    std::lock_guard<std::mutex> lock(FLock);
    ++FEpoch;
}

std::vector<TPendingRequests::TSend> TPendingRequests::Reconnected(TClock::time_point aNow)
{
    std::vector<TSend> due;
    std::lock_guard<std::mutex> lock(FLock);
    for (auto &[token, request] : FRequests) {
        // What went out in this epoch waits in libnats's buffer and leaves with it.
        if (request.Epoch < FEpoch || request.Unsent) {
            Went(request, aNow);
            due.push_back(SendOf(token, request.Subject, request.Payload));
        }
    }
    return due;
}

std::vector<TPendingRequests::TSend> TPendingRequests::Tick(TClock::time_point aNow, bool aConnected,
                                                            std::vector<TExpired> &aExpired)
{
    std::vector<TSend> due;
    std::lock_guard<std::mutex> lock(FLock);
    for (auto it = FRequests.begin(); it != FRequests.end();) {
        TRequest &request = it->second;
        // Checked before any retry, so an expired request is reported and not sent once more.
        if (request.Deadline <= aNow) {
            aExpired.push_back({request.Kind, std::move(request.SenderID), request.NoResponders});
            it = FRequests.erase(it);
            continue;
        }
        // While disconnected nothing is tried: Reconnected decides what is due then.
        if (aConnected && (request.Unsent || request.NextTry <= aNow) && due.size() < FTunables.RetriesPerTick) {
            Went(request, aNow);
            due.push_back(SendOf(it->first, request.Subject, request.Payload));
        }
        ++it;
    }
    return due;
}

size_t TPendingRequests::Size() const
{
    std::lock_guard<std::mutex> lock(FLock);
    return FRequests.size();
}

} // namespace kx_nats
