// uKX_Nats_Pending.h - the requests of one client that wait for a reply.
//
// Rule: each request is waiting, due, answered or expired.
//   * waiting: it went out over the connection of the current epoch and its
//     next try is still ahead;
//   * due: it must go out (again): it never left, its try time has come, or
//     it left over a connection that has since been lost;
//   * answered: a reply came back on its token; it leaves the table;
//   * expired: its deadline passed without a reply; it leaves the table with
//     a note, and no reply is ever made up.
// A request is found by the token at the end of its reply subject. It goes
// out once per try, never twice: what libnats buffered while disconnected is
// sent by libnats on reconnect, so only what left over a lost connection is
// due again then. Every member is guarded by FLock; nothing foreign is called
// under it (the caller publishes what Open, Due and Reconnected hand back).
// Opening a request costs one entry of the table and a shared reference to
// its payload: the payload is never copied, however often it is sent.

#pragma once

#include "uKX_MsgClientIntf.h"
#include "uKX_Nats_Tunables.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kx_nats {

class TPendingRequests
{
public:
    using TClock = std::chrono::steady_clock;

    // What to publish: subject, reply subject and payload.
    struct TSend
    {
        std::string Token;
        std::string Subject;
        std::string Reply;
        std::shared_ptr<const std::string> Payload;
    };
    // A request that expired, for the note.
    struct TExpired
    {
        TKX_MsgClientType Kind;
        std::string SenderID;
        bool NoResponders; // the broker said no service was subscribed
    };

    struct TTunables
    {
        std::chrono::milliseconds Deadline{10000};
        std::chrono::milliseconds FirstRetry = KFirstRetry; // then doubled, up to MaxRetry
        std::chrono::milliseconds MaxRetry = KMaxRetry;
        size_t RetriesPerTick = KRetriesPerTick;
    };

    // aReplyPrefix + "." + token is the reply subject of each request.
    TPendingRequests(TTunables aTunables, std::string aReplyPrefix)
        : FTunables(aTunables)
        , FReplyPrefix(std::move(aReplyPrefix))
    { }

    // Opens a request under a new token. It counts as sent in the current
    // epoch: the caller publishes it now and calls Unsent if that failed.
    TSend Open(TKX_MsgClientType aKind, std::string aSenderID, const std::string &aSubject, std::string aPayload,
               TClock::time_point aNow = TClock::now());
    // The publish of aToken failed while the connection may come back: due.
    void Unsent(std::string_view aToken);
    // libnats took the publish into its reconnect buffer before the loss was
    // heard of: it goes out from there, so the reconnect does not send it
    // again; its next try comes when its time does.
    void Buffered(std::string_view aToken);
    // The publish failed for good: the request is forgotten.
    void Forget(std::string_view aToken);
    // A reply came on aToken. False when no request waits under it.
    bool Answered(std::string_view aToken);
    // The broker said no service is subscribed: the request keeps waiting.
    void NoResponders(std::string_view aToken);

    // The connection was lost: what left over it is due once it is back.
    void Disconnected();
    // Back: hands out what is due now (left over the lost connection, or unsent).
    std::vector<TSend> Reconnected(TClock::time_point aNow = TClock::now());
    // A tick: takes out the expired; hands out what is due when aConnected.
    std::vector<TSend> Tick(TClock::time_point aNow, bool aConnected, std::vector<TExpired> &aExpired);

    size_t Size() const;

private:
    struct TRequest
    {
        TKX_MsgClientType Kind;
        std::string SenderID;
        std::string Subject;
        std::shared_ptr<const std::string> Payload;
        TClock::time_point Deadline;
        TClock::time_point NextTry;
        std::chrono::milliseconds Backoff;
        uint64_t Epoch; // of the connection it last went out over
        bool Unsent = false;
        bool NoResponders = false;
    };

    void Went(TRequest &aRequest, TClock::time_point aNow);
    TSend SendOf(uint64_t aToken, const std::string &aSubject,
                 const std::shared_ptr<const std::string> &aPayload) const;
    // The number a token names; 0 (never a token) for any other text.
    static uint64_t Number(std::string_view aToken) noexcept;

    const TTunables FTunables;
    const std::string FReplyPrefix;
    mutable std::mutex FLock;
    std::unordered_map<uint64_t, TRequest> FRequests; // by token
    uint64_t FNextToken = 0;
    uint64_t FEpoch = 0;
};

} // namespace kx_nats
