// uKX_Service.h - KX_MsgService: answers requests that come over NATS, as the
// stand-in answers them inside a process.
//
// Rule: the service keeps only its handlers and counts. A request is read,
// the directory consulted and the answer written (uKX_Service_Answer.h), then
// published to the reply subject the request carries, whatever it is; the
// node (uKX_Nats_Node.h) owns the connection, the ticker and the draining stop.
// Each kind of request has a subscription and workers of its own, so that no
// kind waits for another (an update may hash a big file); within a kind, the
// requests wait in a queue per requester's account, taken in turns
// (uKX_Service_Fair.h), so that no user's flood holds back another's
// requests. A quick kind's request (a login: a few microseconds of text) that
// finds nothing waiting, neither in its queue nor behind it on the
// subscription, is answered on libnats's thread that took it: nobody is
// passed over, and its reply is spared the wait for a worker to wake. Under
// accounts, each account's replies go out on a connection of their own
// (uKX_Service_Lanes.h), so that the server's work on one account's replies
// does not hold back another's. A request larger than KMaxRequestBytes is
// answered TooLarge unread. What the service may hold is bounded by the
// pending limits of its subscriptions, its queues and its presence table
// (uKX_Nats_Tunables.h).

#pragma once

#include "uKX_Nats_Node.h"
#include "uKX_MsgClientIntf.h"
#include "uKX_Service_Fair.h"
#include "uKX_Service_Lanes.h"
#include "uKX_Service_Presence.h"

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kx_service {

struct TServiceOptions
{
    kx_nats::TSettings Settings;
    std::string UpdateDir;
    std::u16string ServiceID;
    bool Verbose = false;
    int Workers = 2; // threads per kind that answer its requests
};

class TMsgService
{
public:
    explicit TMsgService(TServiceOptions aOptions);
    TMsgService(const TMsgService &) = delete;
    TMsgService &operator=(const TMsgService &) = delete;
    ~TMsgService();

    // Connects and starts answering. Throws std::runtime_error when no server
    // can be reached or a subscription is refused.
    void Start();
    // Says goodbye and drains: the requests in hand are answered within
    // KServiceDrain; what is left then is counted.
    void Stop() noexcept;
    // One line: what was answered, by kind, what was refused, dropped and left.
    std::string Summary() const;

private:
    // On libnats's thread of the kind's subscription: into the kind's queue,
    // or answered at once (a quick kind, nothing waiting).
    static void OnRequest(natsConnection *aConnection, natsSubscription *aSubscription, natsMsg *aMsg, void *aSelf);
    // On worker aNumber of aKind (from 1): answers its requests in turn until
    // the queue is closed and empty, or FWorkUntil has passed.
    void Work(TKX_MsgClientType aKind, int aNumber);
    // Counts a request that found no room in its queue; it is dropped.
    void Busy(natsMsg *aMsg);
    static void OnPresence(natsConnection *aConnection, natsSubscription *aSubscription, natsMsg *aMsg, void *aSelf);
    // aMore: more requests of its kind wait.
    void Handle(natsMsg *aMsg, bool aMore);
    // Handle, a failure counted as refused and logged; destroys aMsg.
    void Serve(natsMsg *aMsg, bool aMore) noexcept;
    // Warns on stderr when the server the service is connected to is one
    // that a single request can stop (uKX_Nats_ServerVersion.h).
    void CheckServer();

    const TServiceOptions FOptions; // set once
    std::unique_ptr<kx_nats::TNode> FNode;
    std::unique_ptr<TReplyLanes> FLanes; // replies under accounts
    // Replies without an origin while more requests wait: buffered, and sent
    // by libnats together at least every millisecond, rather than one write
    // each. Null when the server lets only the taking connection answer.
    kx_nats::TOptionsPtr FBatchOptions;
    kx_nats::TConnectionPtr FBatch;               // set once in Start
    natsSubscription *FServicePresence = nullptr; // set once in Start
    TPresence FClients;                           // guarded by its own lock
    TPresence FServices;                          // guarded by its own lock

    struct TKindQueue
    {
        explicit TKindQueue(TKX_MsgClientType aKind)
            : Kind(aKind)
        { }
        const TKX_MsgClientType Kind;
        // Answered on libnats's thread when nothing waits: its answer costs
        // no more than handing it to a worker would.
        const bool Quick = Kind == msgLogin;
        natsSubscription *Subscription = nullptr; // set once in Start
        TFairQueue<natsMsg *> Waiting{kx_nats::KServicePendingMsgs, kx_nats::KServicePendingBytes};
        std::vector<std::thread> Workers; // started in Start, joined in Stop
        std::atomic<uint64_t> Answered{0};
    };
    // The queue of aKind; null for a kind that no service answers.
    TKindQueue *QueueOf(TKX_MsgClientType aKind) noexcept;
    std::deque<TKindQueue> FKinds; // one for each of AnsweredKinds(), made in the constructor
    // When the workers stop, as a count of the clock's ticks: never until Stop.
    std::atomic<TFairQueue<natsMsg *>::TClock::rep> FWorkUntil{
        TFairQueue<natsMsg *>::TClock::time_point::max().time_since_epoch().count()};

    // Counts, atomic: bumped on libnats's threads, read by Summary (each
    // kind's answers in its queue).
    std::atomic<uint64_t> FUnsupported{0};
    std::atomic<uint64_t> FTooLarge{0};
    std::atomic<uint64_t> FNoRoom{0}; // presence ids left out: their origin's quota or the table was full
    std::atomic<uint64_t> FRefused{0};
    std::atomic<uint64_t> FBusy{0};         // refused at a full queue, or pushed out of it
    std::atomic<uint64_t> FReplyDropped{0}; // answered, but no room in the account's reply lane
    std::atomic<uint64_t> FNoReplySubject{0};
    std::atomic<int64_t> FLeft{0};
    std::atomic<bool> FCheckServer{false}; // set on reconnecting, taken by the ticker
};

} // namespace kx_service
