// uKX_Service_Lanes.cpp

#include "uKX_Service_Lanes.h"

#include "uKX_MsgLib_Log.h"
#include "uKX_Nats_Thread.h"
#include "uKX_Nats_Tunables.h"

#include <algorithm>

namespace kx_service {

using kx_msglib::Log;

namespace {
// Under the server's prefix of reply subjects, named by no request.
constexpr const char *KProbeSubject = "_R_.kx-probe";
} // namespace

bool MayAnswerOthers(natsConnection *aConnection)
{
    // A reply subject of no request leads nowhere, and the server's refusal
    // of it comes before the answer to the flush.
    natsConnection_PublishString(aConnection, KProbeSubject, "");
    const char *error = nullptr;
    // A flush that fails or times out counts as permission. Only a refusal actually seen turns a
    // lane away here; one that comes later still reaches OnError.
    return natsConnection_FlushTimeout(aConnection, 2000) != NATS_OK
        || natsConnection_GetLastError(aConnection, &error) != NATS_NOT_PERMITTED;
}

TReplyLanes::TLane::TLane()
    : Outbox(kx_nats::KReplyOutboxMsgs, kx_nats::KReplyOutboxBytes)
{ }

TReplyLanes::TReplyLanes(kx_nats::TSettings aSettings, std::string aName, std::function<natsConnection *()> aShared)
    : FSettings(std::move(aSettings))
    , FName(std::move(aName))
    , FShared(std::move(aShared))
{ }

TReplyLanes::~TReplyLanes()
{
    // Does nothing after an earlier Stop. Otherwise the deadline has already passed, so the
    // writers are joined without publishing what still waits.
    Stop(TClock::now());
}

// The caller holds FLock.
TReplyLanes::TLane &TReplyLanes::LaneOf(const std::string &aOrigin)
{
    const auto pinned = FPinned.find(aOrigin);
    if (pinned != FPinned.end())
        return *pinned->second;
    TLane *lane = nullptr;
    if (FLanes.size() < kx_nats::KReplyLanes) {
        FLanes.push_back(std::make_unique<TLane>());
        // The writer and FPinned keep this address. It stays valid as FLanes grows, because only
        // the unique_ptrs move and no lane is removed before destruction.
        lane = FLanes.back().get();
        lane->Writer = std::thread([this, lane, number = FLanes.size()] {
            kx_nats::NameThisThread("replies " + std::to_string(number));
            Write(*lane);
        });
    } else {
        // Origins is never lowered, so it counts every origin ever pinned. With lanes at 3, 1 and
        // 1, the new origin joins the second, the first of the equals.
        lane = std::min_element(FLanes.begin(), FLanes.end(), [](const auto &a, const auto &b) {
                   return a->Origins < b->Origins;
               })->get();
    }
    ++lane->Origins;
    FPinned.emplace(aOrigin, lane);
    return *lane;
}

size_t TReplyLanes::Send(const std::string &aOrigin, const char *aSubject, const std::string &aText)
{
    TLane *lane = nullptr;
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (FStopped)
            return 1;
        // The outbox has its own lock, so FLock is not held while pushing. If Stop closes the
        // outbox in between, Push returns false and the reply counts as dropped.
        lane = &LaneOf(aOrigin);
    }
    TReply reply{aSubject, aText};
    std::vector<TReply> pushedOut;
    const bool taken = lane->Outbox.Push(aOrigin, reply, aText.size(), pushedOut);
    // Both parts can count at once: Push may push out one reply and still find no room for this
    // one, which makes 2.
    return pushedOut.size() + (taken ? 0 : 1);
}

void TReplyLanes::OnError(natsConnection *, natsSubscription *, natsStatus aStatus, void *aLane)
{
    if (aStatus == NATS_NOT_PERMITTED)
        Refuse(*static_cast<TLane *>(aLane));
}

void TReplyLanes::Refuse(TLane &aLane)
{
    // The exchange lets only the first refusal on a lane write the log line.
    if (!aLane.Refused.exchange(true))
        Log("the server refused a reply on a connection other than the one that took the request; replies go out on "
            "one connection, and one account's flood slows the others: let the service's user publish to _R_.> (see "
            "kx-nats-server.conf)");
}

void TReplyLanes::Write(TLane &aLane)
{
    kx_msglib::LogAndGoOn("a reply connection could not connect", "; its replies go out on the service's own", [&] {
        kx_nats::THandlers handlers;
        handlers.Error = &TReplyLanes::OnError;
        handlers.Closure = &aLane;
        aLane.Options = kx_nats::MakeOptions(FSettings, FName, handlers);
        aLane.Connection = kx_nats::Connect(FSettings, aLane.Options.get());
        natsConnection *own = aLane.Connection.get();
        if (!MayAnswerOthers(own))
            Refuse(aLane);
        // Stored last, once the probe has settled Refused. If connecting fails before this, Own
        // stays null and the loop below uses FShared.
        aLane.Own.store(own);
    });
    for (;;) {
        const auto now = TClock::now();
        const auto stopBy = TClock::time_point(TClock::duration(FWriteUntil.load()));
        if (now >= stopBy)
            return;
        // The wait is capped at a second so that FWriteUntil is read again; a Pop already waiting
        // keeps its old deadline.
        std::optional<TReply> reply = aLane.Outbox.Pop(std::min(stopBy, now + std::chrono::seconds(1)));
        if (!reply) {
            if (aLane.Outbox.Done())
                return;
            continue;
        }
        natsConnection *own = aLane.Own.load();
        // Chosen anew for each reply, so a refusal takes effect from the next one.
        natsConnection *connection = own && !aLane.Refused.load() ? own : FShared();
        if (!connection
            || natsConnection_Publish(connection, reply->Subject.c_str(), reply->Text.data(),
                                      static_cast<int>(reply->Text.size()))
                != NATS_OK)
            FFailed.fetch_add(1);
    }
}

int64_t TReplyLanes::Stop(TClock::time_point aUntil) noexcept
{
    std::vector<TLane *> lanes;
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (FStopped)
            return 0;
        // Set under the lock before the lanes are copied, so no lane can start that the list
        // lacks.
        FStopped = true;
        for (const auto &lane : FLanes)
            lanes.push_back(lane.get());
    }
    // Stored before the outboxes close, so that writers still draining them stop at aUntil.
    FWriteUntil.store(aUntil.time_since_epoch().count());
    int64_t left = 0;
    for (TLane *lane : lanes) {
        lane->Outbox.Close();
        if (lane->Writer.joinable())
            lane->Writer.join();
        // The deadline is already reached, so Pop returns what is left without waiting.
        while (lane->Outbox.Pop(TClock::now()))
            ++left;
    }
    for (TLane *lane : lanes) {
        if (natsConnection *own = lane->Own.load()) {
            const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(aUntil - TClock::now());
            // With 300 ms left it waits up to 300; 50 ms past the deadline gives -50, raised to 1
            // because libnats rejects a timeout that is not positive.
            natsConnection_FlushTimeout(own, std::max<int64_t>(1, rest.count()));
            natsConnection_Close(own);
        }
    }
    return left;
}

} // namespace kx_service
