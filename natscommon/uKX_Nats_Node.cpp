// uKX_Nats_Node.cpp

#include "uKX_Nats_Node.h"

#include "uKX_Nats_Thread.h"
#include "uKX_Nats_Wire.h"

#include "uKX_MsgLib_Log.h"

#include <stdexcept>

namespace kx_nats {

using kx_msglib::Log;

// Runs one connection to the broker, with its subscriptions and a ticker thread that calls the
// owner's hook, announces presence and counts drops. Connect comes first, then Subscribe, then
// Start; Stop ends it all, and the destructor falls back on it. FConnectLock covers making the
// connection and the list of subscriptions, FLock the stop flags and the ticker's start. The
// connection pointer is atomic, so callbacks and the ticker read it without a lock.
TNode::TNode(TConfig aConfig)
    : FConfig(std::move(aConfig))
{ }

TNode::~TNode()
{
    // Does nothing when the owner has already called Stop; otherwise it flushes and closes without
    // a drain.
    Stop(std::chrono::milliseconds(0));
}

void TNode::Connect()
{
    if (Connection())
        return;
    std::lock_guard<std::mutex> guard(FConnectLock);
    // Another thread may have connected while this one waited for the lock.
    if (Connection())
        return;
    // Kept when connecting fails, so a later call tries again with the same options. The closure
    // is this node, which must therefore outlive its connection.
    if (!FOptions) {
        THandlers handlers;
        handlers.Disconnected = &TNode::OnDisconnectedCB;
        handlers.Reconnected = &TNode::OnReconnectedCB;
        handlers.Error = &TNode::OnErrorCB;
        handlers.Closure = this;
        FOptions = MakeOptions(FConfig.Settings, FConfig.Name, handlers);
    }
    FOwned = kx_nats::Connect(FConfig.Settings, FOptions.get());
    FConnection.store(FOwned.get(), std::memory_order_release);
}

natsSubscription *TNode::Subscribe(const std::string &aSubject, const char *aGroup, natsMsgHandler aHandler,
                                   void *aClosure, int aPendingMsgs, int aPendingBytes,
                                   std::function<std::string(int64_t)> aDropNote, bool aWork)
{
    natsConnection *connection = Connection();
    natsSubscription *sub = nullptr;
    natsStatus status = aGroup
        ? natsConnection_QueueSubscribe(&sub, connection, aSubject.c_str(), aGroup, aHandler, aClosure)
        : natsConnection_Subscribe(&sub, connection, aSubject.c_str(), aHandler, aClosure);
    if (status == NATS_OK)
        status = natsSubscription_SetPendingLimits(sub, aPendingMsgs, aPendingBytes);
    if (status != NATS_OK) {
        natsSubscription_Destroy(sub);
        throw std::runtime_error("cannot subscribe to " + aSubject + " on " + FConfig.Settings.ServerList() + ": "
                                 + StatusText(status));
    }
    // Messages may reach aHandler before the entry is listed here, or even before Subscribe
    // returns.
    std::lock_guard<std::mutex> guard(FConnectLock);
    FSubs.push_back({sub, std::move(aDropNote), aWork});
    return sub;
}

void TNode::Start()
{
    // The flush waits for the server's answer, so subscriptions made before are in place when the
    // node says "alive".
    const natsStatus status = natsConnection_FlushTimeout(Connection(), 2000);
    if (status != NATS_OK)
        throw std::runtime_error("cannot reach " + FConfig.Settings.ServerList() + ": " + StatusText(status));
    // Stop sets its flag under the same lock: either it finds this ticker and joins it, or none is
    // started.
    std::lock_guard<std::mutex> lock(FLock);
    if (FStopping || FTicker.joinable())
        return;
    Announce(false);
    FTicker = std::thread([this] { Tick(); });
}

void TNode::Tick()
{
    NameThisThread("kx-nats tick");
    auto nextAnnounce = TClock::now() + std::chrono::milliseconds(KPresenceIntervalMs);
    std::unique_lock<std::mutex> lock(FLock);
    while (!FWake.wait_for(lock, std::chrono::milliseconds(KTickMs), [this] { return FStopping; })) {
        // The hook runs unlocked so that Stop can set its flag meanwhile. The hook must not call
        // Stop, which would join its own thread.
        lock.unlock();
        const auto now = TClock::now();
        if (FConfig.OnTick)
            kx_msglib::LogAndGoOn("a tick failed", "", [&] { FConfig.OnTick(now); });
        if (now >= nextAnnounce) {
            // Counted from now, so a late tick causes no burst of announcements.
            nextAnnounce = now + std::chrono::milliseconds(KPresenceIntervalMs);
            Announce(false);
        }
        CountDrops();
        lock.lock();
    }
}

void TNode::CountDrops() noexcept
{
    std::lock_guard<std::mutex> guard(FConnectLock);
    int64_t total = 0;
    for (TSub &sub : FSubs) {
        int64_t dropped = 0;
        // An unreadable count stands at the last one, so the total never falls.
        if (natsSubscription_GetDropped(sub.Sub, &dropped) != NATS_OK)
            dropped = sub.Reported;
        // With 3 reported and 5 dropped, the note is for 2. It runs under FConnectLock, so it must
        // not call Subscribe.
        if (dropped > sub.Reported && sub.DropNote)
            kx_msglib::LogAndGoOn("a note failed", "", [&] { Log(sub.DropNote(dropped - sub.Reported)); });
        sub.Reported = std::max(sub.Reported, dropped);
        total += sub.Reported;
    }
    FDroppedTotal.store(total);
}

void TNode::Announce(bool aGone) noexcept
{
    natsConnection *connection = Connection();
    if (!connection)
        return;
    kx_msglib::LogAndGoOn("announcing failed", "", [&] {
        const std::string payload = WritePresence(FConfig.PresenceIDName, FConfig.ID, aGone);
        natsConnection_Publish(connection, FConfig.PresenceSubject, payload.data(), static_cast<int>(payload.size()));
    });
}

int64_t TNode::Stop(std::chrono::milliseconds aDrain) noexcept
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (FStopped)
            return 0;
        FStopped = FStopping = true;
        FWake.notify_all();
    }
    // Joined first, so that no "alive" can follow the "gone" below.
    if (FTicker.joinable())
        FTicker.join();
    natsConnection *connection = Connection();
    if (!connection)
        return 0;
    CountDrops();
    Announce(true);
    int64_t left = 0;
    // The drain only starts here and goes on in libnats's threads, hence the polling; 2000 ms
    // allows up to 2500 ms of waiting.
    if (aDrain.count() > 0 && natsConnection_DrainTimeout(connection, aDrain.count()) == NATS_OK) {
        // Requests already taken are handled; no new one comes. What still
        // waits when the time is up is dropped by libnats with the connection.
        const auto until = TClock::now() + aDrain + std::chrono::milliseconds(500);
        while (!natsConnection_IsClosed(connection) && TClock::now() < until) {
            int64_t waiting = 0;
            {
                std::lock_guard<std::mutex> guard(FConnectLock);
                for (const TSub &sub : FSubs) {
                    int msgs = 0;
                    if (sub.Work && natsSubscription_GetPending(sub.Sub, &msgs, nullptr) == NATS_OK)
                        waiting += msgs;
                }
            }
            left = waiting;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard<std::mutex> guard(FConnectLock);
        // The last sample may be stale: 3 messages seen waiting may have been handled before the
        // connection closed. A completed drain of every work subscription makes it 0.
        bool complete = true;
        for (const TSub &sub : FSubs)
            complete = complete && (!sub.Work || natsSubscription_DrainCompletionStatus(sub.Sub) == NATS_OK);
        if (complete)
            left = 0;
    } else {
        // Sends out the "gone" before closing.
        natsConnection_FlushTimeout(connection, KLibraryFlush.count());
    }
    // Closed but not freed: FOwned holds it as long as the node lives, so Connect after Stop makes
    // no new connection.
    natsConnection_Close(connection);
    std::lock_guard<std::mutex> guard(FConnectLock);
    for (TSub &sub : FSubs)
        natsSubscription_Destroy(sub.Sub);
    FSubs.clear();
    return left;
}

void TNode::OnDisconnectedCB(natsConnection *, void *aSelf)
{
    const auto *self = static_cast<TNode *>(aSelf);
    if (self->FConfig.OnDisconnected)
        self->FConfig.OnDisconnected();
}

void TNode::OnReconnectedCB(natsConnection *, void *aSelf)
{
    const auto *self = static_cast<TNode *>(aSelf);
    if (self->FConfig.OnReconnected)
        self->FConfig.OnReconnected();
}

void TNode::OnErrorCB(natsConnection *, natsSubscription *, natsStatus aStatus, void *)
{
    if (aStatus != NATS_SLOW_CONSUMER) // counted by the ticker
        Log(std::string("connection error: ") + natsStatus_GetText(aStatus));
}

} // namespace kx_nats
