// uKX_Nats_Client.cpp

#include "uKX_Nats_Client.h"

#include "uKX_MsgLib_Log.h"
#include "uKX_MsgLib_Text.h"
#include "uKX_MsgLib_Update.h"

#include <stdexcept>
#include <string_view>
#include <vector>

namespace kx_msglib {
const char *const KLogPrefix = "KX_MsgClient (NATS)";
} // namespace kx_msglib

namespace kx_nats {

using namespace kx_msglib;

namespace {

// How a note names a request: DoRequestLogin("{...}").
std::string Described(TKX_MsgClientType aKind, std::string_view aSenderID)
{
    return "DoRequest" + Utf8(KindInfo(aKind).Service) + "(\"" + std::string(aSenderID) + "\")";
}

} // namespace

TNatsClient::TNatsClient()
    : FClientID(NewClientID())
    , FClientIDUtf8(Utf8(FClientID))
{
    try {
        FSettings = ReadSettings(FromEnvironment);
    } catch (const std::exception &e) {
        FSettingsError = e.what();
        Log(FSettingsError);
        return;
    }
    FInbox = std::make_unique<TReplyInbox>(TKX_String::FromUtf8(FSettings.User).ToU16(), FClientID);
    TPendingRequests::TTunables tunables;
    tunables.Deadline = std::chrono::milliseconds(FSettings.DeadlineMs);
    FPending = std::make_unique<TPendingRequests>(tunables, FInbox->Prefix);

    TNode::TConfig config;
    config.Settings = FSettings;
    config.Name = "KX_MsgClient " + FClientIDUtf8;
    config.PresenceSubject = KClientPresence;
    config.PresenceIDName = u"FromClientID";
    config.ID = FClientID;
    config.OnDisconnected = [this] { FPending->Disconnected(); };
    // What went out over the lost server may never have reached a service.
    config.OnReconnected = [this] { Publish(FPending->Reconnected()); };
    config.OnTick = [this](TNode::TClock::time_point aNow) { OnTick(aNow); };
    FNode = std::make_unique<TNode>(std::move(config));
    // A first try, so that a program that starts beside its broker is connected
    // at once; no server yet is no error until a request needs one.
    try {
        Reach();
    } catch (const std::exception &) {
    }
}

TNatsClient &TNatsClient::Instance()
{
    return ProcessClient<TNatsClient>();
}

void TNatsClient::CheckSettings() const
{
    if (!FSettingsError.empty())
        throw std::invalid_argument(FSettingsError);
}

void TNatsClient::Reach()
{
    if (FReached.load(std::memory_order_acquire))
        return;
    CheckSettings();
    std::lock_guard<std::mutex> guard(FReachLock);
    if (FReached.load(std::memory_order_acquire))
        return;
    FNode->Connect();
    // Once only: a start that failed leaves the subscription in place, and a
    // second one would hand every reply to the listeners twice.
    if (!FRepliesTaken) {
        const uint32_t limit = FSettings.PendingLimit;
        FNode->Subscribe(FInbox->Wildcard(), nullptr, &TNatsClient::OnReply, this, static_cast<int>(limit),
                         KPendingBytes, [limit](int64_t aCount) {
                             return std::to_string(aCount) + " replies dropped: the listeners fell more than "
                                 + std::to_string(limit) + " messages (" + KPendingVar + ") or "
                                 + std::to_string(KPendingBytes >> 20) + " MB behind";
                         });
        FRepliesTaken = true;
    }
    FNode->Start();
    FReached.store(true, std::memory_order_release);
}

void KX_CALL TNatsClient::DoRequestLogin(const TKX_String &aSenderID)
{
    Request("DoRequestLogin", msgLogin, aSenderID, nullptr);
}

void KX_CALL TNatsClient::DoRequestUpdate(const TKX_String &aFileName, const TKX_String &aSenderID)
{
    Request("DoRequestUpdate", msgUpdate, aSenderID, &aFileName);
}

void KX_CALL TNatsClient::DoRequestClientList(const TKX_String &aSenderID)
{
    Request("DoRequestClientList", msgClientList, aSenderID, nullptr);
}

void KX_CALL TNatsClient::DoRequestServiceList(const TKX_String &aSenderID)
{
    Request("DoRequestServiceList", msgServiceList, aSenderID, nullptr);
}

void TNatsClient::Request(const char *aOperation, TKX_MsgClientType aKind, const TKX_String &aSenderID,
                          const TKX_String *aFileName)
{
    const auto taken = std::chrono::system_clock::now();
    CheckRequest(aOperation, aSenderID, aFileName);
    try {
        Reach();
    } catch (const std::invalid_argument &) {
        throw;
    } catch (const std::exception &e) {
        throw std::runtime_error(std::string(aOperation) + ": " + e.what());
    }
    std::string senderID = aSenderID.ToUtf8();
    if (!aFileName) {
        std::string payload = WriteRequest(aKind, senderID, FClientIDUtf8, taken, {});
        Send(aKind, std::move(senderID), std::move(payload));
        return;
    }
    // The file is examined here, on the requester's side, and only its facts
    // travel: a service never opens a path that a client chose. Reading a big
    // file takes a while, so it is done on the library's own thread.
    FExaminer.Post([this, aKind, senderID, taken, path = aFileName->ToU16()] {
        const TFileFacts facts = ExamineFile(path);
        // At the end of the process the hash is cut short: its facts are not
        // the file's, and nothing more goes out.
        if (FExaminer.Stopping())
            return;
        Send(aKind, senderID, WriteRequest(aKind, senderID, FClientIDUtf8, taken, UpdateFacts(path, facts)));
    });
}

void TNatsClient::Send(TKX_MsgClientType aKind, std::string aSenderID, std::string aPayload)
{
    natsConnection *connection = FNode->Connection();
    // A request the server would never take is refused here, not retried
    // until its deadline as if the connection were coming back.
    const int64_t most = connection ? natsConnection_GetMaxPayload(connection) : 0;
    if (most > 0 && static_cast<int64_t>(aPayload.size()) > most)
        throw std::invalid_argument(Described(aKind, aSenderID) + ": the request has " + std::to_string(aPayload.size())
                                    + " bytes; the server takes at most " + std::to_string(most));
    // Opened before it leaves: the reply may come back before the publish returns.
    const TPendingRequests::TSend send = FPending->Open(aKind, aSenderID, RequestSubjectOf(aKind), std::move(aPayload));
    const natsStatus status =
        natsConnection_PublishRequest(connection, send.Subject.c_str(), send.Reply.c_str(), send.Payload->data(),
                                      static_cast<int>(send.Payload->size()));
    if (status == NATS_OK) {
        // Taken while libnats reconnects, before we heard of it: libnats
        // sends it from its buffer, so the reconnect must not send it again.
        if (natsConnection_Status(connection) != NATS_CONN_STATUS_CONNECTED)
            FPending->Buffered(send.Token);
        return;
    }
    if (status != NATS_MAX_PAYLOAD && !natsConnection_IsClosed(connection)) {
        // Reconnecting: the request goes out once the connection is back.
        FPending->Unsent(send.Token);
        return;
    }
    FPending->Forget(send.Token);
    if (status == NATS_MAX_PAYLOAD)
        throw std::invalid_argument(Described(aKind, aSenderID) + ": the request is larger than "
                                    + FSettings.ServerList() + " takes");
    throw std::runtime_error(Described(aKind, aSenderID) + ": cannot send to " + FSettings.ServerList()
                             + ": the connection is closed (" + natsStatus_GetText(status) + ")");
}

void TNatsClient::Publish(const std::vector<TPendingRequests::TSend> &aSends) noexcept
{
    natsConnection *connection = FNode ? FNode->Connection() : nullptr;
    if (!connection)
        return;
    for (const TPendingRequests::TSend &send : aSends) {
        if (natsConnection_PublishRequest(connection, send.Subject.c_str(), send.Reply.c_str(), send.Payload->data(),
                                          static_cast<int>(send.Payload->size()))
            != NATS_OK)
            FPending->Unsent(send.Token);
    }
}

void TNatsClient::OnTick(TNode::TClock::time_point aNow)
{
    natsConnection *connection = FNode->Connection();
    const bool connected = connection && natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED;
    std::vector<TPendingRequests::TExpired> expired;
    Publish(FPending->Tick(aNow, connected, expired));
    // A reply is never made up: the request simply has none, and the user reads
    // why here; a few lines per tick, then a count, so that a service that is
    // gone does not bury the rest of stderr.
    const std::string within = " within " + std::to_string(FSettings.DeadlineMs) + " ms (" + KDeadlineVar + ")";
    for (size_t i = 0; i < expired.size() && i < KExpiredNamed; ++i) {
        Log("no reply to " + Described(expired[i].Kind, expired[i].SenderID) + within
            + (expired[i].NoResponders ? ": no service answered (the broker had no service subscribed)"
                                       : ": no service answered"));
    }
    if (expired.size() > KExpiredNamed)
        Log("and " + std::to_string(expired.size() - KExpiredNamed) + " more requests had no reply" + within);
}

void TNatsClient::OnReply(natsConnection *, natsSubscription *, natsMsg *aMsg, void *aSelf)
{
    auto *self = static_cast<TNatsClient *>(aSelf);
    const std::string_view token = TokenOf(natsMsg_GetSubject(aMsg));
    if (natsMsg_IsNoResponders(aMsg)) {
        // The broker's word that no service was subscribed: no reply, and
        // nothing for a listener. The request waits for its deadline.
        self->FPending->NoResponders(token);
        natsMsg_Destroy(aMsg);
        return;
    }
    self->FPending->Answered(token);
    LogAndGoOn("a reply failed", "", [&] {
        self->FRegistry.Deliver([&] {
            return ReplyText(std::string_view(natsMsg_GetData(aMsg), static_cast<size_t>(natsMsg_GetDataLength(aMsg))),
                             StampUtf8(std::chrono::system_clock::now()));
        });
    });
    natsMsg_Destroy(aMsg);
}

void TNatsClient::Stop() noexcept
{
    StopHashing();    // a big file's hash must not hold up the end
    FExaminer.Stop(); // after the file it may be reading
    if (FNode)
        FNode->Stop(std::chrono::milliseconds(0));
}

} // namespace kx_nats

using kx_nats::TNatsClient;

IKX_MsgClient *KX_CALL KX_MsgClientIntf(void)
{
    TNatsClient &client = TNatsClient::Instance();
    client.CheckSettings();
    client.AddRef();
    return &client;
}
