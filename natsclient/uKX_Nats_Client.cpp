// uKX_Nats_Client.cpp

#include "uKX_Nats_Client.h"

#include "uKX_Nats_Reply.h"

#include "uKX_MsgLib_Log.h"
#include "uKX_MsgLib_Text.h"
#include "uKX_MsgLib_Update.h"

#include <cinttypes>
#include <optional>
#include <string_view>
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

// How many bytes of replies may wait for the listeners before libnats drops
// them (and we say so on stderr); the count of messages is a setting.
constexpr int KPendingBytes = 512 * 1024 * 1024;

// Requests without a reply go out again this often until their deadline: the
// service that took them may have gone. At most so many a tick, so that a
// busy service is not buried under its own backlog.
constexpr auto KRetry = std::chrono::milliseconds(1500);
constexpr size_t KRetriesPerTick = 2000;

std::string Utf8(std::u16string_view aText)
{
    return TKX_String(aText.data(), aText.size()).ToUtf8();
}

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
    // Under a user name, replies come on a subject of that user's, so that a
    // broker can let each user read its own replies only.
    const std::string user = SubjectToken(TKX_String::FromUtf8(FSettings.User).ToU16());
    FReplySubject = std::string(KReplyPrefix) + (user.empty() ? std::string() : user + ".") + SubjectToken(FClientID);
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
        FOptions = MakeOptions(FSettings, "KX_MsgClient " + FClientIDUtf8, handlers);
    }
    TConnectionPtr connection = Connect(FSettings, FOptions.get());

    natsSubscription *replies = nullptr;
    const std::string &subject = FReplySubject;
    natsStatus status =
        natsConnection_Subscribe(&replies, connection.get(), subject.c_str(), &TNatsClient::OnReply, this);
    if (status == NATS_OK)
        status = natsSubscription_SetPendingLimits(replies, static_cast<int>(FSettings.PendingLimit), KPendingBytes);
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

    // Written in UTF-8 straight away: this is the path every request takes.
    const std::string senderID = aSenderID.ToUtf8();
    std::string payload = "MsgType=" + Utf8(MsgTypeName(aKind)) + "\x1DSenderID=" + senderID
        + "\x1D"
          "FromClientID="
        + FClientIDUtf8 + "\x1DTimeStamps=" + Utf8(FormatUtc(taken));
    if (!aFileName) {
        Send(aKind, senderID, std::move(payload));
        return;
    }
    // The file is examined here, on the requester's side, and only its facts
    // travel: a service never opens a path that a client chose. Reading a big
    // file takes a while, so it is done on the library's own thread.
    Post([this, aKind, senderID, payload = std::move(payload), path = aFileName->ToU16()]() mutable {
        std::vector<TEntry> facts = {{u"File", EscapeValue(path)}};
        AppendFacts(facts, ExamineFile(path));
        Send(aKind, senderID, payload + "\x1D" + Utf8(JoinEntries(facts)));
    });
}

void TNatsClient::Send(TKX_MsgClientType aKind, const std::string &aSenderID, std::string aPayload)
{
    natsConnection *connection = FConnection.load(std::memory_order_acquire);
    const std::string subject = std::string(KRequestPrefix) + KindInfo(aKind).Subject;
    const std::string key = PendingKey(Utf8(MsgTypeName(aKind)), aSenderID);
    // The pending entry keeps its own copy: a second reply to an earlier request
    // of the same key may take this entry away while the publish runs.
    const std::string payload = aPayload;
    uint64_t seq = 0;
    {
        std::lock_guard<std::mutex> lock(FLock);
        // Registered before it leaves: the reply may come back before the publish returns.
        const auto now = TClock::now();
        seq = ++FNextSeq;
        FPending.emplace(key,
                         TPending{aKind, subject, std::move(aPayload),
                                  now + std::chrono::milliseconds(FSettings.DeadlineMs), now + KRetry, seq});
    }
    const natsStatus status = natsConnection_PublishRequest(connection, subject.c_str(), FReplySubject.c_str(),
                                                            payload.data(), static_cast<int>(payload.size()));
    if (status != NATS_OK) {
        {
            std::lock_guard<std::mutex> lock(FLock);
            const auto [first, last] = FPending.equal_range(key);
            for (auto it = first; it != last; ++it) {
                if (it->second.Seq == seq) {
                    FPending.erase(it);
                    break;
                }
            }
        }
        throw std::runtime_error(Described(aKind, aSenderID) + ": cannot send to " + FSettings.ServerList() + ": "
                                 + StatusText(status));
    }
}

void TNatsClient::Post(std::function<void()> aJob)
{
    std::lock_guard<std::mutex> lock(FLock);
    if (FStopping)
        return;
    FJobs.push_back(std::move(aJob));
    if (!FExaminer.joinable())
        FExaminer = std::thread([this] { RunJobs(); });
    FJobsWake.notify_one();
}

// Update requests read whole files: on a thread of their own, so that the
// housekeeper's ticks (presence, deadlines, retries) keep their time.
void TNatsClient::RunJobs()
{
    std::unique_lock<std::mutex> lock(FLock);
    while (true) {
        FJobsWake.wait(lock, [this] { return FStopping || !FJobs.empty(); });
        if (FStopping)
            return;
        std::function<void()> job = std::move(FJobs.front());
        FJobs.pop_front();
        lock.unlock();
        LogAndGoOn("a request failed", "", job);
        job = nullptr;
        lock.lock();
    }
}

void TNatsClient::Housekeep()
{
    auto nextAnnounce = TClock::now() + std::chrono::milliseconds(KPresenceIntervalMs);
    std::unique_lock<std::mutex> lock(FLock);
    while (!FStopping) {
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
    std::vector<std::pair<std::string, std::string>> retries; // subject, payload
    {
        std::lock_guard<std::mutex> lock(FLock);
        for (auto it = FPending.begin(); it != FPending.end();) {
            TPending &pending = it->second;
            if (pending.Deadline <= aNow) {
                expired.push_back(Described(pending.Kind, it->first.substr(it->first.find('\x1D') + 1)));
                it = FPending.erase(it);
                continue;
            }
            if (pending.NextTry <= aNow && retries.size() < KRetriesPerTick) {
                retries.emplace_back(pending.Subject, pending.Payload);
                pending.NextTry = aNow + KRetry;
            }
            ++it;
        }
    }
    SendAgain(retries);
    // A reply is never made up: the request simply has none, and the user reads
    // why here; a few lines per tick, then a count, so that a service that is
    // gone does not bury the rest of stderr.
    constexpr size_t KNamed = 10;
    const std::string within = " within " + std::to_string(FSettings.DeadlineMs) + " ms (" + KDeadlineVar + ")";
    const std::string why = FNoResponders.exchange(0) > 0
        ? ": no service answered (the broker had no service subscribed)"
        : ": no service answered";
    for (size_t i = 0; i < expired.size() && i < KNamed; ++i)
        Log("no reply to " + expired[i] + within + why);
    if (expired.size() > KNamed)
        Log("and " + std::to_string(expired.size() - KNamed) + " more requests had no reply" + within);
    if (aAnnounce)
        Announce(FConnection.load(std::memory_order_acquire), "alive");

    int64_t dropped = 0;
    if (FReplies && natsSubscription_GetDropped(FReplies, &dropped) == NATS_OK) {
        const int64_t before = FDropped.exchange(dropped);
        if (dropped > before) {
            Log(std::to_string(dropped - before) + " replies dropped: the listeners fell more than "
                + std::to_string(FSettings.PendingLimit) + " messages (" + KPendingVar + ") or "
                + std::to_string(KPendingBytes >> 20) + " MB behind");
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

void TNatsClient::SendAgain(const std::vector<std::pair<std::string, std::string>> &aRequests) noexcept
{
    natsConnection *connection = FConnection.load(std::memory_order_acquire);
    if (!connection)
        return;
    for (const auto &[subject, payload] : aRequests) {
        natsConnection_PublishRequest(connection, subject.c_str(), FReplySubject.c_str(), payload.data(),
                                      static_cast<int>(payload.size()));
    }
}

void TNatsClient::Resend() noexcept
{
    LogAndGoOn("sending requests again failed", "", [&] {
        std::vector<std::pair<std::string, std::string>> again; // subject, payload
        {
            std::lock_guard<std::mutex> lock(FLock);
            for (const auto &[key, pending] : FPending)
                again.emplace_back(pending.Subject, pending.Payload);
        }
        SendAgain(again);
    });
}

void TNatsClient::OnReply(natsConnection *, natsSubscription *, natsMsg *aMsg, void *aSelf)
{
    auto *self = static_cast<TNatsClient *>(aSelf);
    if (natsMsg_IsNoResponders(aMsg)) {
        // The broker's word that no service was subscribed: no reply, and
        // nothing for a listener. The request waits for its deadline.
        self->FNoResponders.fetch_add(1, std::memory_order_relaxed);
        natsMsg_Destroy(aMsg);
        return;
    }
    LogAndGoOn("a reply failed", "", [&] {
        const TReplyIn reply =
            DecodeReply(std::string_view(natsMsg_GetData(aMsg), static_cast<size_t>(natsMsg_GetDataLength(aMsg))),
                        Utf8(FormatUtc(std::chrono::system_clock::now())));
        if (!reply.Key.empty()) {
            std::lock_guard<std::mutex> lock(self->FLock);
            // The oldest request of that kind and id is answered; a second reply finds none.
            const auto it = self->FPending.lower_bound(reply.Key);
            if (it != self->FPending.end() && it->first == reply.Key)
                self->FPending.erase(it);
        }
        self->FRegistry.Deliver([&] { return reply.Text; });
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
        FJobsWake.notify_all();
    }
    if (FHousekeeper.joinable())
        FHousekeeper.join();
    if (FExaminer.joinable()) // after the file it may be reading
        FExaminer.join();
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
