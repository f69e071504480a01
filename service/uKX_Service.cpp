// uKX_Service.cpp

#include "uKX_Service.h"

#include "uKX_MsgLib_Log.h"
#include "uKX_MsgLib_Text.h"
#include "uKX_MsgLib_Update.h"
#include "uKX_Nats_ServerVersion.h"
#include "uKX_Nats_Thread.h"
#include "uKX_Nats_Wire.h"
#include "uKX_Service_Answer.h"

#include <algorithm>
#include <cstdio>

namespace kx_service {

using namespace kx_msglib;

namespace {

// The requester's account, as the server tells it; empty on a plain server.
std::string OriginOf(natsMsg *aMsg)
{
    const char *info = nullptr;
    return natsMsgHeader_Get(aMsg, kx_nats::KRequestInfoHeader, &info) == NATS_OK && info ? kx_nats::RequestOrigin(info)
                                                                                          : std::string();
}

} // namespace

TMsgService::TMsgService(TServiceOptions aOptions)
    : FOptions(std::move(aOptions))
    , FClients(std::chrono::milliseconds(kx_nats::KPresenceExpiryMs), kx_nats::KPresencePerOrigin,
               kx_nats::KPresenceMax)
    , FServices(std::chrono::milliseconds(kx_nats::KPresenceExpiryMs), kx_nats::KPresencePerOrigin,
                kx_nats::KPresenceMax)
{
    for (TKX_MsgClientType kind : AnsweredKinds())
        FKinds.emplace_back(kind);
    kx_nats::TNode::TConfig config;
    config.Settings = FOptions.Settings;
    config.Name = "KX_MsgService " + Utf8(FOptions.ServiceID);
    config.PresenceSubject = kx_nats::KServicePresence;
    config.PresenceIDName = u"FromServiceID";
    config.ID = FOptions.ServiceID;
    // Each server the service comes to is asked which release it is, off
    // libnats's threads: the ticker does it.
    config.OnReconnected = [this] { FCheckServer.store(true); };
    config.OnTick = [this](kx_nats::TNode::TClock::time_point) {
        if (FCheckServer.exchange(false))
            CheckServer();
    };
    FNode = std::make_unique<kx_nats::TNode>(std::move(config));
    FLanes = std::make_unique<TReplyLanes>(FOptions.Settings, "KX_MsgService " + Utf8(FOptions.ServiceID) + " replies",
                                           [this] { return FNode->Connection(); });
}

TMsgService::~TMsgService()
{
    Stop();
}

void TMsgService::Start()
{
    FNode->Connect();
    // Client presence on the plain subject (no accounts) and, under accounts,
    // on one subject per origin; the services' own on theirs.
    for (const char *subject : {kx_nats::KClientPresence, kx_nats::KClientPresenceOrigins}) {
        FNode->Subscribe(subject, nullptr, &TMsgService::OnPresence, this, kx_nats::KPresencePendingMsgs,
                         kx_nats::KPresencePendingBytes, nullptr);
    }
    FServicePresence = FNode->Subscribe(kx_nats::KServicePresence, nullptr, &TMsgService::OnPresence, this,
                                        kx_nats::KPresencePendingMsgs, kx_nats::KPresencePendingBytes, nullptr);
    // One subscription of the queue group per kind, so that hashing for an
    // update never holds back a login; the servers share the requests out
    // among the services. libnats's thread of each only puts a request into
    // its kind's queue; the kind's workers answer them, the requesters'
    // accounts taking turns.
    for (TKindQueue &kind : FKinds) {
        for (int i = 0; i < std::max(1, FOptions.Workers); ++i)
            kind.Workers.emplace_back([this, &kind, i] { Work(kind.Kind, i + 1); });
        kind.Subscription = FNode->Subscribe(
            kx_nats::RequestSubject(kind.Kind), kx_nats::KServiceGroup, &TMsgService::OnRequest, this,
            kx_nats::KServicePendingMsgs, kx_nats::KServicePendingBytes,
            [](int64_t aCount) {
                return std::to_string(aCount) + " requests dropped: more than "
                    + std::to_string(kx_nats::KServicePendingMsgs) + " requests or "
                    + std::to_string(kx_nats::KServicePendingBytes >> 20) + " MB waited for the service";
            },
            true);
    }
    // A burst of replies leaves in a few writes rather than one each.
    FBatchOptions = kx_nats::MakeOptions(FOptions.Settings, "KX_MsgService " + Utf8(FOptions.ServiceID) + " batch",
                                         kx_nats::THandlers());
    if (natsOptions_SetSendAsap(FBatchOptions.get(), false) == NATS_OK) {
        FBatch = kx_nats::Connect(FOptions.Settings, FBatchOptions.get());
        if (!MayAnswerOthers(FBatch.get()))
            FBatch.reset();
    }
    FServices.Heard(u"", FOptions.ServiceID, false);
    CheckServer();
    FNode->Start();
}

void TMsgService::CheckServer()
{
    char url[512] = {};
    if (natsConnection_GetConnectedUrl(FNode->Connection(), url, sizeof(url)) != NATS_OK || !*url)
        return;
    const std::string warning = kx_nats::UnsafeServerWarning(url, std::chrono::milliseconds(2000));
    if (!warning.empty())
        Log(warning);
}

void TMsgService::Stop() noexcept
{
    // No new request comes in; those taken are answered within KServiceDrain,
    // then the connection drains and closes.
    const auto until = std::chrono::steady_clock::now() + kx_nats::KServiceDrain;
    for (TKindQueue &kind : FKinds) {
        if (kind.Subscription)
            natsSubscription_Drain(kind.Subscription);
    }
    for (TKindQueue &kind : FKinds) {
        if (kind.Subscription) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            natsSubscription_WaitForDrainCompletion(kind.Subscription, std::max<int64_t>(1, left.count()));
            kind.Subscription = nullptr; // the node destroys it
        }
    }
    FWorkUntil.store(until.time_since_epoch().count());
    for (TKindQueue &kind : FKinds) {
        kind.Waiting.Close();
        for (std::thread &worker : kind.Workers)
            worker.join();
        kind.Workers.clear();
        // What the workers could not answer in time.
        while (const std::optional<natsMsg *> msg = kind.Waiting.Pop(std::chrono::steady_clock::now())) {
            natsMsg_Destroy(*msg);
            FLeft.fetch_add(1);
        }
    }
    FLeft += FLanes->Stop(until);
    if (FBatch) {
        const auto rest =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        natsConnection_FlushTimeout(FBatch.get(), std::max<int64_t>(1, rest.count()));
        natsConnection_Close(FBatch.get());
    }
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    FLeft += FNode->Stop(std::max(std::chrono::milliseconds(1), rest));
    // What is still being hashed after the drain has no one left to answer.
    StopHashing();
}

std::string TMsgService::Summary() const
{
    std::string text = "answered";
    uint64_t total = 0;
    for (const TKindQueue &queue : FKinds) {
        const uint64_t count = queue.Answered.load();
        total += count;
        text += " " + std::to_string(count) + " " + Utf8(KindInfo(queue.Kind).Service) + ",";
    }
    return text + " " + std::to_string(total) + " in all; unsupported protocol " + std::to_string(FUnsupported.load())
        + "; too large " + std::to_string(FTooLarge.load()) + "; refused " + std::to_string(FRefused.load()) + "; busy "
        + std::to_string(FBusy.load()) + "; replies dropped " + std::to_string(FReplyDropped.load() + FLanes->Failed())
        + "; without reply subject " + std::to_string(FNoReplySubject.load()) + "; presence left out "
        + std::to_string(FNoRoom.load()) + "; dropped " + std::to_string(FNode->Dropped())
        + "; left unanswered at stop " + std::to_string(FLeft.load());
}

void TMsgService::OnPresence(natsConnection *, natsSubscription *aSubscription, natsMsg *aMsg, void *aSelf)
{
    auto *self = static_cast<TMsgService *>(aSelf);
    LogAndGoOn("a presence message failed", "", [&] {
        const bool clients = aSubscription != self->FServicePresence;
        const kx_nats::TPresenceIn presence = kx_nats::ReadPresence(
            std::string_view(natsMsg_GetData(aMsg), static_cast<size_t>(natsMsg_GetDataLength(aMsg))),
            clients ? u"FromClientID" : u"FromServiceID");
        // An id that a list cannot carry is no id.
        if (presence.ID.empty() || presence.ID.size() > kx_nats::KPresenceIDMax
            || presence.ID.find(u',') != std::u16string::npos)
            return;
        const std::u16string origin = clients ? kx_nats::PresenceOrigin(natsMsg_GetSubject(aMsg)) : u"";
        if (!(clients ? self->FClients : self->FServices).Heard(origin, presence.ID, presence.Gone))
            self->FNoRoom.fetch_add(1);
    });
    natsMsg_Destroy(aMsg);
}

void TMsgService::OnRequest(natsConnection *, natsSubscription *aSubscription, natsMsg *aMsg, void *aSelf)
{
    auto *self = static_cast<TMsgService *>(aSelf);
    const TKX_MsgClientType kind = kx_nats::KindOfSubject(natsMsg_GetSubject(aMsg));
    std::vector<natsMsg *> pushedOut;
    if (TKindQueue *queue = self->QueueOf(kind)) {
        // libnats took aMsg off the subscription before this call: what is
        // pending there came after it.
        int behind = 1;
        if (queue->Quick && queue->Waiting.Size() == 0
            && natsSubscription_GetPending(aSubscription, &behind, nullptr) == NATS_OK && behind == 0) {
            self->Serve(aMsg, false);
            return;
        }
        if (queue->Waiting.Push(OriginOf(aMsg), aMsg, static_cast<size_t>(natsMsg_GetDataLength(aMsg)), pushedOut))
            aMsg = nullptr;
    }
    if (aMsg)
        pushedOut.push_back(aMsg);
    for (natsMsg *msg : pushedOut) {
        self->Busy(msg);
        natsMsg_Destroy(msg);
    }
}

TMsgService::TKindQueue *TMsgService::QueueOf(TKX_MsgClientType aKind) noexcept
{
    for (TKindQueue &queue : FKinds) {
        if (queue.Kind == aKind)
            return &queue;
    }
    return nullptr;
}

void TMsgService::Work(TKX_MsgClientType aKind, int aNumber)
{
    // "Login 1", "ClientList 2": the kind's name as the wire spells it.
    kx_nats::NameThisThread(Utf8(KindInfo(aKind).Service) + " " + std::to_string(aNumber));
    TKindQueue &queue = *QueueOf(aKind);
    using TClock = TFairQueue<natsMsg *>::TClock;
    for (;;) {
        const auto now = TClock::now();
        const auto stopBy = TClock::time_point(TClock::duration(FWorkUntil.load()));
        if (now >= stopBy)
            return;
        const std::optional<natsMsg *> msg = queue.Waiting.Pop(std::min(stopBy, now + std::chrono::seconds(1)));
        if (!msg) {
            if (queue.Waiting.Done())
                return;
            continue;
        }
        Serve(*msg, queue.Waiting.Size() > 0);
    }
}

void TMsgService::Serve(natsMsg *aMsg, bool aMore) noexcept
{
    bool answered = false;
    LogAndGoOn("a request failed", "", [&] {
        Handle(aMsg, aMore);
        answered = true;
    });
    if (!answered)
        FRefused.fetch_add(1);
    natsMsg_Destroy(aMsg);
}

void TMsgService::Busy(natsMsg *)
{
    // Not answered: libnats's thread that fills the queues must stay far
    // faster than any flood, or another account's request waits behind it
    // before it even reaches its queue. The server forgets the request after
    // the export's response_threshold.
    FBusy.fetch_add(1);
}

void TMsgService::Handle(natsMsg *aMsg, bool aMore)
{
    const auto received = std::chrono::system_clock::now();
    // Read only for --verbose, which says how long each answer took.
    const auto started = FOptions.Verbose ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    // The answer goes where the request says, whatever the subject: under NATS
    // accounts the server rewrites it, and the server's permissions decide who
    // may read what.
    const char *reply = natsMsg_GetReply(aMsg);
    if (!reply || !*reply) {
        FNoReplySubject.fetch_add(1);
        if (FOptions.Verbose)
            Log(std::string("dropped a request on ") + natsMsg_GetSubject(aMsg) + ": it has no reply subject");
        return;
    }
    // A reply must fit into one message of the server we are connected to now.
    const int64_t maxPayload = natsConnection_GetMaxPayload(FNode->Connection());
    TLimits limits;
    limits.MaxReply = maxPayload > 0 ? static_cast<size_t>(maxPayload) : limits.MaxReply;
    limits.MaxRequest = std::min(kx_nats::KMaxRequestBytes, limits.MaxReply / 4);
    const TTaken taken =
        Take(natsMsg_GetSubject(aMsg),
             std::string_view(natsMsg_GetData(aMsg), static_cast<size_t>(natsMsg_GetDataLength(aMsg))), limits);
    // Who is present is copied only for a list that will be answered.
    TDirectory directory;
    directory.ServiceID = FOptions.ServiceID;
    if (taken.WantsLists()) {
        directory.Clients = FClients.Present();
        // This service first: it is always on its own list.
        directory.Services = {FOptions.ServiceID};
        for (std::u16string &id : FServices.Present())
            directory.Services.push_back(std::move(id));
    }
    const TAnswer answer = Answer(taken, directory, FOptions.UpdateDir, limits, received);
    // A refusal is answered too: the server keeps a mapping for each request
    // until it is answered (or its export's response_threshold passes).
    // Under accounts, on the requester's account's lane; a plain server has
    // no accounts to keep apart. There, the last reply of a burst leaves at
    // once, those before it together.
    const std::string origin = OriginOf(aMsg);
    if (!origin.empty()) {
        FReplyDropped.fetch_add(FLanes->Send(origin, reply, answer.Text));
    } else {
        natsConnection *connection = aMore && FBatch ? FBatch.get() : FNode->Connection();
        const natsStatus status =
            natsConnection_Publish(connection, reply, answer.Text.data(), static_cast<int>(answer.Text.size()));
        if (status != NATS_OK)
            throw std::runtime_error(std::string("cannot send the reply: ") + natsStatus_GetText(status));
    }
    if (answer.Refused) {
        FRefused.fetch_add(1);
        if (FOptions.Verbose)
            Log(std::string("refused a request on ") + natsMsg_GetSubject(aMsg) + ": " + answer.Why);
        return;
    }
    if (answer.TooLarge)
        FTooLarge.fetch_add(1);
    else if (answer.Unsupported)
        FUnsupported.fetch_add(1);
    else if (TKindQueue *queue = QueueOf(answer.Kind))
        queue->Answered.fetch_add(1);
    if (FOptions.Verbose) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        char took[32];
        std::snprintf(took, sizeof(took), "%.3f ms", ms);
        Log(Utf8(MsgTypeName(answer.Kind)) + (answer.TooLarge ? " (too large)" : "")
            + " SenderID=" + Utf8(answer.SenderID) + " from "
            + (answer.ClientID.empty() ? std::string("?") : Utf8(answer.ClientID)) + " answered in " + took);
    }
}

} // namespace kx_service
