// uKX_Nats_Node.h - one participant of the broker mode, as the library and
// KX_MsgService both are: the connection, its subscriptions, one ticker, and
// a stop that drains.
//
// Rule: one ticker per node. Every tick (KTickMs) it calls the owner's hook;
// every KPresenceIntervalMs it announces the node and counts what libnats
// dropped on each subscription, with one note per subscription on stderr. Stop
// says "gone", lets the subscriptions drain within a time limit, and tells how
// many messages were still waiting when it gave up.

#pragma once

#include "uKX_Nats_Connect.h"
#include "uKX_Nats_Tunables.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kx_nats {

class TNode
{
public:
    using TClock = std::chrono::steady_clock;

    struct TConfig
    {
        TSettings Settings;
        std::string Name;               // the connection's name on the server
        const char *PresenceSubject;    // KClientPresence or KServicePresence
        const char16_t *PresenceIDName; // FromClientID or FromServiceID
        std::u16string ID;
        // On threads of libnats; either may be empty.
        std::function<void()> OnDisconnected;
        std::function<void()> OnReconnected;
        // On the ticker, every KTickMs.
        std::function<void(TClock::time_point aNow)> OnTick;
    };

    explicit TNode(TConfig aConfig);
    TNode(const TNode &) = delete;
    TNode &operator=(const TNode &) = delete;
    ~TNode();

    // Connects, if not yet connected. Throws std::runtime_error "cannot reach
    // <servers>: <reason>" when no server answers. Several threads may call it.
    void Connect();
    // Null until connected.
    natsConnection *Connection() const noexcept { return FConnection.load(std::memory_order_acquire); }

    // Subscribes on the connection (aGroup null: no queue group). aDropNote
    // says on stderr what aCount dropped messages were. aWork: its messages
    // count as work left undone when Stop gives up. Throws on failure.
    natsSubscription *Subscribe(const std::string &aSubject, const char *aGroup, natsMsgHandler aHandler,
                                void *aClosure, int aPendingMsgs, int aPendingBytes,
                                std::function<std::string(int64_t)> aDropNote, bool aWork = false);
    // Flushes, says "alive" and starts the ticker. Throws when the flush fails.
    void Start();

    // What libnats dropped on all subscriptions so far.
    int64_t Dropped() const noexcept { return FDroppedTotal.load(); }

    // Stops the ticker, says "gone", drains within aDrain (zero: flushes only)
    // and closes. Returns how many messages of work subscriptions were left
    // unhandled. Once only; later calls return 0.
    int64_t Stop(std::chrono::milliseconds aDrain) noexcept;

private:
    struct TSub
    {
        natsSubscription *Sub;
        std::function<std::string(int64_t)> DropNote;
        bool Work;
        int64_t Reported = 0; // guarded by the ticker: only it reads drops
    };

    static void OnDisconnectedCB(natsConnection *, void *aSelf);
    static void OnReconnectedCB(natsConnection *, void *aSelf);
    static void OnErrorCB(natsConnection *, natsSubscription *, natsStatus aStatus, void *aSelf);
    void Announce(bool aGone) noexcept;
    void CountDrops() noexcept;
    void Tick();

    const TConfig FConfig; // set once

    std::mutex FConnectLock; // one connect at a time; guards FOptions, FOwned, FSubs
    TOptionsPtr FOptions;
    TConnectionPtr FOwned;
    std::vector<TSub> FSubs;
    std::atomic<natsConnection *> FConnection{nullptr}; // published once connected
    std::atomic<int64_t> FDroppedTotal{0};

    std::mutex FLock; // guards FStopping and the ticker's start
    std::condition_variable FWake;
    bool FStopping = false;
    bool FStopped = false;
    std::thread FTicker;
};

} // namespace kx_nats
