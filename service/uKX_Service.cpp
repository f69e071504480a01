// uKX_Service.cpp

#include "uKX_Service.h"

#include "uKX_MsgLib_Text.h"
#include "uKX_Service_Answer.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kx_service {

using namespace kx_msglib;

namespace {

constexpr int KPendingMsgs = 1000000;
constexpr int KPendingBytes = 512 * 1024 * 1024;

void Note(const std::string &aLine)
{
    const std::string line = "KX_MsgService: " + aLine + "\n";
    std::fputs(line.c_str(), stderr);
}

std::string Utf8(const std::u16string &aText)
{
    return TKX_String(aText).ToUtf8();
}

void Subscribe(natsSubscription **aSub, natsConnection *aConnection, const char *aSubject, const char *aGroup,
               natsMsgHandler aHandler, void *aSelf)
{
    const natsStatus status = aGroup
        ? natsConnection_QueueSubscribe(aSub, aConnection, aSubject, aGroup, aHandler, aSelf)
        : natsConnection_Subscribe(aSub, aConnection, aSubject, aHandler, aSelf);
    if (status != NATS_OK)
        throw std::runtime_error(std::string("cannot subscribe to ") + aSubject + ": " + kx_nats::StatusText(status));
}

} // namespace

TMsgService::TMsgService(TServiceOptions aOptions)
    : FOptions(std::move(aOptions))
    , FClients(std::chrono::milliseconds(kx_nats::KPresenceExpiryMs))
    , FServices(std::chrono::milliseconds(kx_nats::KPresenceExpiryMs))
{ }

TMsgService::~TMsgService()
{
    Stop();
}

void TMsgService::Start()
{
    FNatsOptions = kx_nats::MakeOptions(FOptions.Settings, "KX_MsgService " + Utf8(FOptions.ServiceID), {});
    FConnection = kx_nats::Connect(FOptions.Settings, FNatsOptions.get());
    natsConnection *connection = FConnection.get();
    Subscribe(&FClientPresence, connection, kx_nats::KClientPresence, nullptr, &TMsgService::OnPresence, this);
    Subscribe(&FServicePresence, connection, kx_nats::KServicePresence, nullptr, &TMsgService::OnPresence, this);
    // Each subscription of the queue group is answered on a thread of libnats's
    // own, and the servers share the requests out among them as among services.
    for (int i = 0; i < std::max(1, FOptions.Workers); ++i) {
        natsSubscription *requests = nullptr;
        Subscribe(&requests, connection, kx_nats::KRequestWildcard, kx_nats::KServiceGroup, &TMsgService::OnRequest,
                  this);
        FRequests.push_back(requests);
        // Requests that wait for this service beyond these are dropped by libnats;
        // Run says how many on stderr.
        natsSubscription_SetPendingLimits(requests, KPendingMsgs, KPendingBytes);
    }
    const natsStatus status = natsConnection_FlushTimeout(connection, 2000);
    if (status != NATS_OK)
        throw std::runtime_error("cannot reach " + FOptions.Settings.ServerList() + ": " + kx_nats::StatusText(status));
    FServices.Heard(FOptions.ServiceID, false);
    Announce("alive");
    FAnnouncer = std::thread([this] { Run(); });
}

void TMsgService::Stop() noexcept
{
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (FStopping)
            return;
        FStopping = true;
        FWake.notify_all();
    }
    if (FAnnouncer.joinable())
        FAnnouncer.join();
    if (!FConnection)
        return;
    Announce("gone");
    // Requests already taken are answered; no new one comes to this service.
    for (natsSubscription *requests : FRequests)
        natsSubscription_Unsubscribe(requests);
    natsConnection_FlushTimeout(FConnection.get(), 1000);
    natsConnection_Close(FConnection.get());
    for (natsSubscription *requests : FRequests)
        natsSubscription_Destroy(requests);
    FRequests.clear();
    natsSubscription_Destroy(FClientPresence);
    natsSubscription_Destroy(FServicePresence);
    FClientPresence = FServicePresence = nullptr;
    FConnection.reset();
}

std::string TMsgService::Summary() const
{
    std::string text = "answered";
    uint64_t total = 0;
    for (TKX_MsgClientType kind : {msgLogin, msgUpdate, msgClientList, msgServiceList}) {
        const uint64_t count = FAnswered[kind].load();
        total += count;
        text += " " + std::to_string(count) + " " + Utf8(KindInfo(kind).Service) + ",";
    }
    return text + " " + std::to_string(total) + " in all; refused " + std::to_string(FRefused.load()) + "; dropped "
        + std::to_string(FDropped.load());
}

void TMsgService::Run()
{
    int64_t reported = 0;
    std::unique_lock<std::mutex> lock(FLock);
    const auto interval = std::chrono::milliseconds(kx_nats::KPresenceIntervalMs);
    while (!FWake.wait_for(lock, interval, [this] { return FStopping; })) {
        lock.unlock();
        Announce("alive");
        int64_t dropped = 0;
        for (natsSubscription *requests : FRequests) {
            int64_t count = 0;
            if (natsSubscription_GetDropped(requests, &count) == NATS_OK)
                dropped += count;
        }
        if (dropped > reported) {
            Note(std::to_string(dropped - reported) + " requests dropped: more than " + std::to_string(KPendingMsgs)
                 + " requests or " + std::to_string(KPendingBytes >> 20) + " MB waited for this service");
            FDropped.store(dropped);
            reported = dropped;
        }
        lock.lock();
    }
}

void TMsgService::Announce(const char *aState) noexcept
{
    try {
        const std::string payload = Utf8(
            JoinEntries({{u"FromServiceID", FOptions.ServiceID}, {u"State", TKX_String::FromUtf8(aState).ToU16()}}));
        natsConnection_Publish(FConnection.get(), kx_nats::KServicePresence, payload.data(),
                               static_cast<int>(payload.size()));
    } catch (const std::exception &e) {
        Note(std::string("announcing this service failed: ") + e.what());
    }
}

void TMsgService::OnPresence(natsConnection *, natsSubscription *aSubscription, natsMsg *aMsg, void *aSelf)
{
    auto *self = static_cast<TMsgService *>(aSelf);
    try {
        const TKX_String text =
            TKX_String::FromUtf8(natsMsg_GetData(aMsg), static_cast<size_t>(natsMsg_GetDataLength(aMsg)));
        const std::vector<TEntry> entries = ReadEntries(std::u16string_view(text.Data(), text.Length()));
        const bool clients = aSubscription == self->FClientPresence;
        const std::u16string *id = FindValue(entries, clients ? u"FromClientID" : u"FromServiceID");
        const std::u16string *state = FindValue(entries, u"State");
        if (id && !id->empty() && id->size() <= 256)
            (clients ? self->FClients : self->FServices).Heard(*id, state && *state == u"gone");
    } catch (const std::exception &e) {
        Note(std::string("a presence message failed: ") + e.what());
    }
    natsMsg_Destroy(aMsg);
}

void TMsgService::OnRequest(natsConnection *, natsSubscription *, natsMsg *aMsg, void *aSelf)
{
    auto *self = static_cast<TMsgService *>(aSelf);
    try {
        self->Handle(aMsg);
    } catch (const std::exception &e) {
        self->FRefused.fetch_add(1);
        Note(std::string("a request failed: ") + e.what());
    }
    natsMsg_Destroy(aMsg);
}

void TMsgService::Handle(natsMsg *aMsg)
{
    const auto received = std::chrono::system_clock::now();
    const auto started = std::chrono::steady_clock::now();
    const char *reply = natsMsg_GetReply(aMsg);
    std::string why;
    std::optional<TAnswer> answer;
    // The answer goes to the reply subject the request carries: under accounts
    // the server gives one (_R_.…) that leads back to the requester only.
    if (!reply || *reply == '\0') {
        why = "it has no reply subject";
    } else {
        // Only the lists need who is present, and every request passes here.
        const auto directory = [this](TKX_MsgClientType aKind) {
            TDirectory out;
            out.ServiceID = FOptions.ServiceID;
            if (aKind == msgClientList || aKind == msgServiceList) {
                out.Clients = FClients.Present();
                out.Services = FServices.Present();
            }
            return out;
        };
        answer = Answer(std::string_view(natsMsg_GetData(aMsg), static_cast<size_t>(natsMsg_GetDataLength(aMsg))),
                        directory, FOptions.UpdateDir, received, why);
    }
    if (!answer) {
        FRefused.fetch_add(1);
        if (FOptions.Verbose)
            Note(std::string("refused a request on ") + natsMsg_GetSubject(aMsg) + ": " + why);
        return;
    }
    const natsStatus status =
        natsConnection_Publish(FConnection.get(), reply, answer->Text.data(), static_cast<int>(answer->Text.size()));
    if (status != NATS_OK)
        throw std::runtime_error("cannot send the reply: " + kx_nats::StatusText(status));
    FAnswered[answer->Kind].fetch_add(1);
    if (FOptions.Verbose) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        char took[32];
        std::snprintf(took, sizeof(took), "%.3f ms", ms);
        Note(Utf8(MsgTypeName(answer->Kind)) + " SenderID=" + Utf8(answer->SenderID) + " from "
             + (answer->ClientID.empty() ? std::string("?") : Utf8(answer->ClientID)) + " answered in " + took);
    }
}

} // namespace kx_service
