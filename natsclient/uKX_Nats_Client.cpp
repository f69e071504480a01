// uKX_Nats_Client.cpp

#include "uKX_Nats_Client.h"

#include "uKX_MsgLib_Log.h"
#include "uKX_MsgLib_Text.h"
#include "uKX_MsgLib_Update.h"

#include <cinttypes>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kx_msglib {
const char *const KLogPrefix = "KX_MsgClient (NATS)";
} // namespace kx_msglib

namespace kx_nats {

using namespace kx_msglib;

namespace {

// Runs when the process ends (or the library is unloaded): the listeners'
// objects may already be gone, so delivery stops before anything else of ours.
class TExitGuard
{
public:
    explicit TExitGuard(TNatsClient &aClient) noexcept
        : FClient(aClient)
    { }
    TExitGuard(const TExitGuard &) = delete;
    TExitGuard &operator=(const TExitGuard &) = delete;
    ~TExitGuard() { FClient.Shutdown(); }

private:
    TNatsClient &FClient;
};

// How many messages and bytes of replies may wait for the listeners before
// libnats drops them (and we say so on stderr).
constexpr int KPendingMsgs = 1000000;
constexpr int KPendingBytes = 512 * 1024 * 1024;

std::string Utf8(std::u16string_view aText)
{
    return TKX_String(aText.data(), aText.size()).ToUtf8();
}

std::string Described(const char *aOperation, const TKX_String &aSenderID)
{
    return std::string(aOperation) + "(\"" + aSenderID.ToUtf8() + "\")";
}

// The reply with this library's stamp of receipt added to its TimeStamps
// entry, so that the stamps run library send, service receive, service send,
// library receive. A text without that entry is handed on as it came.
std::string WithReceiptStamp(const char *aData, size_t aLength)
{
    const std::string_view text(aData, aLength);
    constexpr std::string_view name = "TimeStamps=";
    size_t at = 0;
    while (true) {
        if (text.compare(at, name.size(), name) == 0)
            break;
        at = text.find('\x1D', at);
        if (at == std::string_view::npos)
            return std::string(text);
        ++at;
    }
    const size_t end = std::min(text.find_first_of("\x1D\r\n", at), text.size());
    const std::u16string stamp = FormatUtc(std::chrono::system_clock::now());
    std::string out;
    out.reserve(text.size() + 40);
    out.append(text.substr(0, end));
    out += ';';
    out += Utf8(stamp);
    out.append(text.substr(end));
    return out;
}

} // namespace

TNatsClient::TNatsClient()
    : FClientID(NewClientID())
    , FReplyPrefix(std::string(KReplyPrefix) + SubjectToken(FClientID) + ".")
{
    try {
        FSettings = ReadSettings(FromEnvironment);
    } catch (const std::exception &e) {
        FSettingsError = e.what();
        Log(FSettingsError);
        return;
    }
    // A first try, so that a program that starts beside its broker is connected
    // at once; no server yet is no error until a request needs one.
    try {
        Connection();
    } catch (const std::exception &) {
    }
}

TNatsClient &TNatsClient::Instance()
{
    static TNatsClient *const client = new TNatsClient();
    static TExitGuard guard(*client);
    return *client;
}

void TNatsClient::CheckSettings() const
{
    if (!FSettingsError.empty())
        throw std::invalid_argument(FSettingsError);
}

natsConnection *TNatsClient::Connection()
{
    if (natsConnection *connection = FConnection.load(std::memory_order_acquire))
        return connection;
    CheckSettings();
    std::lock_guard<std::mutex> guard(FConnectLock);
    if (natsConnection *connection = FConnection.load(std::memory_order_acquire))
        return connection;

    if (!FOptions) {
        THandlers handlers;
        handlers.Reconnected = &TNatsClient::OnReconnected;
        handlers.Error = &TNatsClient::OnError;
        handlers.Closure = this;
        FOptions = MakeOptions(FSettings, "KX_MsgClient " + Utf8(FClientID), handlers);
    }
    TConnectionPtr connection = Connect(FSettings, FOptions.get());

    natsSubscription *replies = nullptr;
    const std::string subject = FReplyPrefix + "*";
    natsStatus status =
        natsConnection_Subscribe(&replies, connection.get(), subject.c_str(), &TNatsClient::OnReply, this);
    if (status == NATS_OK)
        status = natsSubscription_SetPendingLimits(replies, KPendingMsgs, KPendingBytes);
    if (status == NATS_OK)
        status = natsConnection_FlushTimeout(connection.get(), 2000);
    if (status != NATS_OK) {
        natsSubscription_Destroy(replies);
        throw std::runtime_error("cannot subscribe to " + subject + " on " + FSettings.ServerList() + ": "
                                 + StatusText(status));
    }
    FReplies = replies;
    FOwnedConnection = std::move(connection);
    FConnection.store(FOwnedConnection.get(), std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (!FStopping && !FHousekeeper.joinable())
            FHousekeeper = std::thread([this] { Housekeep(); });
    }
    Announce(FOwnedConnection.get(), "alive");
    return FOwnedConnection.get();
}

void KX_CALL TNatsClient::RegisterListener(IInterface *aListener)
{
    FRegistry.Register(aListener);
}

void KX_CALL TNatsClient::UnRegisterListener(IInterface *aListener)
{
    FRegistry.UnRegister(aListener);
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
        Connection();
    } catch (const std::invalid_argument &) {
        throw;
    } catch (const std::exception &e) {
        throw std::runtime_error(std::string(aOperation) + ": " + e.what());
    }

    std::vector<TEntry> entries = {
        {u"MsgType", MsgTypeName(aKind)},
        {u"SenderID", aSenderID.ToU16()},
        {u"FromClientID", FClientID},
        {u"TimeStamps", FormatUtc(taken)},
    };
    const std::string subject = std::string(KRequestPrefix) + KindInfo(aKind).Subject;
    std::string what = Described(aOperation, aSenderID);
    if (!aFileName) {
        Send(subject, Utf8(JoinEntries(entries)), std::move(what));
        return;
    }
    // The file is examined here, on the requester's side, and only its facts
    // travel: a service never opens a path that a client chose. Reading a big
    // file takes a while, so it is done on the library's own thread.
    Post([this, entries = std::move(entries), subject, what = std::move(what), path = aFileName->ToU16()]() mutable {
        entries.push_back({u"File", EscapeValue(path)});
        AppendFacts(entries, ExamineFile(path));
        Send(subject, Utf8(JoinEntries(entries)), std::move(what));
    });
}

void TNatsClient::Send(const std::string &aSubject, std::string aPayload, std::string aWhat)
{
    natsConnection *connection = FConnection.load(std::memory_order_acquire);
    uint64_t id = 0;
    std::string reply;
    std::string payload = aPayload;
    {
        std::lock_guard<std::mutex> lock(FLock);
        id = ++FNextId;
        // Registered before it leaves: the reply may come back before the publish returns.
        const auto deadline = TClock::now() + std::chrono::milliseconds(FSettings.DeadlineMs);
        FPending[id] = TPending{aSubject, std::move(aPayload), deadline, aWhat};
    }
    reply = FReplyPrefix + std::to_string(id);
    const natsStatus status = natsConnection_PublishRequest(connection, aSubject.c_str(), reply.c_str(), payload.data(),
                                                            static_cast<int>(payload.size()));
    if (status != NATS_OK) {
        {
            std::lock_guard<std::mutex> lock(FLock);
            FPending.erase(id);
        }
        throw std::runtime_error(aWhat + ": cannot send to " + FSettings.ServerList() + ": " + StatusText(status));
    }
}

void TNatsClient::Post(std::function<void()> aJob)
{
    std::lock_guard<std::mutex> lock(FLock);
    if (FStopping)
        return;
    FJobs.push_back(std::move(aJob));
    FWake.notify_one();
}

void TNatsClient::Housekeep()
{
    auto nextAnnounce = TClock::now() + std::chrono::milliseconds(KPresenceIntervalMs);
    std::unique_lock<std::mutex> lock(FLock);
    while (!FStopping) {
        if (!FJobs.empty()) {
            std::function<void()> job = std::move(FJobs.front());
            FJobs.pop_front();
            lock.unlock();
            LogAndGoOn("a request failed", "", job);
            job = nullptr;
            lock.lock();
            continue;
        }
        FWake.wait_for(lock, std::chrono::milliseconds(100));
        const auto now = TClock::now();
        const bool announce = now >= nextAnnounce;
        if (announce)
            nextAnnounce = now + std::chrono::milliseconds(KPresenceIntervalMs);
        lock.unlock();
        ExpireAndAnnounce(now, announce);
        lock.lock();
    }
}

void TNatsClient::ExpireAndAnnounce(TClock::time_point aNow, bool aAnnounce)
{
    std::vector<std::string> expired;
    {
        std::lock_guard<std::mutex> lock(FLock);
        for (auto it = FPending.begin(); it != FPending.end();) {
            if (it->second.Deadline <= aNow) {
                expired.push_back(it->second.What);
                it = FPending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A reply is never made up: the request simply has none, and the user reads why here.
    for (const std::string &what : expired) {
        Log("no reply to " + what + " within " + std::to_string(FSettings.DeadlineMs) + " ms (" + KDeadlineVar
            + "): no service answered");
    }
    if (aAnnounce)
        Announce(FConnection.load(std::memory_order_acquire), "alive");

    int64_t dropped = 0;
    if (FReplies && natsSubscription_GetDropped(FReplies, &dropped) == NATS_OK) {
        const int64_t before = FDropped.exchange(dropped);
        if (dropped > before) {
            Log(std::to_string(dropped - before) + " replies dropped: the listeners fell more than "
                + std::to_string(KPendingMsgs) + " messages or " + std::to_string(KPendingBytes >> 20) + " MB behind");
        }
    }
}

void TNatsClient::Announce(natsConnection *aConnection, const char *aState) noexcept
{
    if (!aConnection)
        return;
    LogAndGoOn("announcing this client failed", "", [&] {
        const std::string payload =
            Utf8(JoinEntries({{u"FromClientID", FClientID}, {u"State", TKX_String::FromUtf8(aState).ToU16()}}));
        natsConnection_Publish(aConnection, KClientPresence, payload.data(), static_cast<int>(payload.size()));
    });
}

void TNatsClient::Resend() noexcept
{
    LogAndGoOn("sending requests again failed", "", [&] {
        std::vector<std::pair<uint64_t, TPending>> again;
        {
            std::lock_guard<std::mutex> lock(FLock);
            again.assign(FPending.begin(), FPending.end());
        }
        natsConnection *connection = FConnection.load(std::memory_order_acquire);
        for (const auto &[id, pending] : again) {
            const std::string reply = FReplyPrefix + std::to_string(id);
            natsConnection_PublishRequest(connection, pending.Subject.c_str(), reply.c_str(), pending.Payload.data(),
                                          static_cast<int>(pending.Payload.size()));
        }
    });
}

void TNatsClient::OnReply(natsConnection *, natsSubscription *, natsMsg *aMsg, void *aSelf)
{
    auto *self = static_cast<TNatsClient *>(aSelf);
    LogAndGoOn("a reply failed", "", [&] {
        const char *subject = natsMsg_GetSubject(aMsg);
        const size_t prefix = self->FReplyPrefix.size();
        if (subject && std::strlen(subject) > prefix) {
            const uint64_t id = std::strtoull(subject + prefix, nullptr, 10);
            std::lock_guard<std::mutex> lock(self->FLock);
            self->FPending.erase(id);
        }
        const std::string text =
            WithReceiptStamp(natsMsg_GetData(aMsg), static_cast<size_t>(natsMsg_GetDataLength(aMsg)));
        self->FRegistry.Deliver([&] { return TKX_String::FromUtf8(text); });
    });
    natsMsg_Destroy(aMsg);
}

void TNatsClient::OnReconnected(natsConnection *, void *aSelf)
{
    // What was sent to the lost server may never have reached a service.
    static_cast<TNatsClient *>(aSelf)->Resend();
}

void TNatsClient::OnError(natsConnection *, natsSubscription *, natsStatus aStatus, void *)
{
    if (aStatus != NATS_SLOW_CONSUMER) // counted by the housekeeper, once a tick
        Log(std::string("connection error: ") + natsStatus_GetText(aStatus));
}

TKX_MsgClientType KX_CALL TNatsClient::GetMsgType(const TKX_String &aMsgText, TKX_MsgHeader &aHeader)
{
    const TKX_MsgClientType kind = ParseMessage(aMsgText, aHeader);
    // The library hands out no password, in no record (TKX_Msg does the same).
    aHeader.Body = WithoutPassword(aHeader.Body);
    return kind;
}

void KX_CALL TNatsClient::GetLoginData(IKX_MsgLogin *aMsg, TKX_MsgLoginData &aResult)
{
    if (!aMsg)
        throw std::invalid_argument("GetLoginData: the message is null");
    aMsg->Data(aResult);
}

void TNatsClient::Shutdown() noexcept
{
    FRegistry.StopCalls();
    {
        std::lock_guard<std::mutex> lock(FLock);
        FStopping = true;
        FJobs.clear();
        FWake.notify_all();
    }
    if (FHousekeeper.joinable())
        FHousekeeper.join();
    if (natsConnection *connection = FConnection.load(std::memory_order_acquire)) {
        Announce(connection, "gone");
        natsConnection_FlushTimeout(connection, 500);
        natsConnection_Close(connection);
    }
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
