// uKX_Service_Lanes.h - the service's replies, each requester's account on a
// connection of its own.
//
// Rule: the server handles what one connection sends strictly in order, and a
// reply can cost it much (nats-server walks every mapping that shares the
// requester's reply subject to remove one). On one connection, a flood's
// replies would hold back every other account's reply behind them. So the
// replies of each origin (the requester's account) go out on a lane: a
// connection of the service's own user and a thread that publishes what
// waits in the lane's outbox, the origins of a lane taking turns
// (uKX_Service_Fair.h). A worker never waits for a lane: a reply that finds
// the outbox full is dropped and counted (or, when another origin of the
// lane holds more, one of that origin's), and the server forgets that
// request after the export's response_threshold.
// There are at most KReplyLanes lanes, each started when its first origin
// comes; an origin keeps its lane, and once all are started a new origin
// joins the lane with the fewest. Until a lane is connected, and for good when
// the server refuses its replies (a configuration that lets only the
// connection that took a request answer it, found by a probe at connecting),
// it publishes on the service's own connection instead.

#pragma once

#include "uKX_Nats_Connect.h"
#include "uKX_Service_Fair.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kx_service {

// Whether the server lets aConnection answer requests that another
// connection took; asks the server, waiting up to 2 s for its answer.
bool MayAnswerOthers(natsConnection *aConnection);

class TReplyLanes
{
public:
    using TClock = std::chrono::steady_clock;

    // aShared: the service's own connection, for a lane that has none yet.
    TReplyLanes(kx_nats::TSettings aSettings, std::string aName, std::function<natsConnection *()> aShared);
    TReplyLanes(const TReplyLanes &) = delete;
    TReplyLanes &operator=(const TReplyLanes &) = delete;
    ~TReplyLanes();

    // Hands the reply aText to aSubject to aOrigin's lane. Returns how many
    // replies were dropped: this one when it found no room in the lane's
    // outbox or the lanes are stopping, or those that gave way to it (of the
    // origin of the lane that holds the most). Any thread.
    size_t Send(const std::string &aOrigin, const char *aSubject, const std::string &aText);

    // Publishes what waits until aUntil, then closes the lanes' connections.
    // Returns how many replies were left unsent. Once only.
    int64_t Stop(TClock::time_point aUntil) noexcept;

    // Replies the lanes' connections could not publish.
    uint64_t Failed() const noexcept { return FFailed.load(); }

private:
    struct TReply
    {
        std::string Subject;
        std::string Text;
    };
    struct TLane
    {
        TFairQueue<TReply> Outbox;
        std::thread Writer;
        size_t Origins = 0;                         // guarded by FLock of TReplyLanes
        std::atomic<natsConnection *> Own{nullptr}; // set by Writer once connected
        std::atomic<bool> Refused{false};           // the server refused a reply on Own
        kx_nats::TOptionsPtr Options;               // Writer's
        kx_nats::TConnectionPtr Connection;         // Writer's
        TLane();
    };

    TLane &LaneOf(const std::string &aOrigin);
    void Write(TLane &aLane);
    static void OnError(natsConnection *, natsSubscription *, natsStatus aStatus, void *aLane);
    // The server refused replies on aLane's connection: it uses the shared one.
    static void Refuse(TLane &aLane);

    const kx_nats::TSettings FSettings;
    const std::string FName;
    const std::function<natsConnection *()> FShared;

    std::mutex FLock; // guards FLanes, FPinned, FStopped
    std::vector<std::unique_ptr<TLane>> FLanes;
    std::map<std::string, TLane *> FPinned;
    bool FStopped = false;
    // When the writers stop, as a count of the clock's ticks: never until Stop.
    std::atomic<TClock::rep> FWriteUntil{TClock::time_point::max().time_since_epoch().count()};
    std::atomic<uint64_t> FFailed{0};
};

} // namespace kx_service
