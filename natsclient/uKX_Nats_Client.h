// uKX_Nats_Client.h - the process-wide client of the NATS library.

#pragma once

#include "uKX_MsgClientImpl.h"
#include "uKX_MsgLib_Registry.h"
#include "uKX_Nats_Connect.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kx_nats {

class TNatsClient final : public TKX_Implements<TKX_ProcessWide, IKX_MsgClient>
{
public:
    // Created on first use and never destroyed: the library holds one reference
    // of its own, so callers' AddRef and Release never end it.
    static TNatsClient &Instance();

    void KX_CALL RegisterListener(IInterface *aListener) override;
    void KX_CALL UnRegisterListener(IInterface *aListener) override;
    void KX_CALL DoRequestLogin(const TKX_String &aSenderID) override;
    void KX_CALL DoRequestUpdate(const TKX_String &aFileName, const TKX_String &aSenderID) override;
    void KX_CALL DoRequestClientList(const TKX_String &aSenderID) override;
    void KX_CALL DoRequestServiceList(const TKX_String &aSenderID) override;
    TKX_MsgClientType KX_CALL GetMsgType(const TKX_String &aMsgText, TKX_MsgHeader &aHeader) override;
    void KX_CALL GetLoginData(IKX_MsgLogin *aMsg, TKX_MsgLoginData &aResult) override;

    // Throws std::invalid_argument while a setting holds an invalid value.
    void CheckSettings() const;
    // At process exit: no listener is called from now on; the service hears
    // that this client is gone.
    void Shutdown() noexcept;

private:
    using TClock = std::chrono::steady_clock;

    // A request that has had no reply yet: sent again after a reconnect and
    // every KRetry, forgotten with a note on stderr once its deadline has
    // passed. Keyed by what its reply carries back (PendingKey), oldest first
    // among equals.
    struct TPending
    {
        TKX_MsgClientType Kind;
        std::string Subject;
        std::string Payload;
        TClock::time_point Deadline;
        TClock::time_point NextTry;
        uint64_t Seq; // tells apart requests of the same key
    };

    TNatsClient();
    ~TNatsClient() override = default;

    void Request(const char *aOperation, TKX_MsgClientType aKind, const TKX_String &aSenderID,
                 const TKX_String *aFileName);
    // The connection, made on first need. Throws when no server can be reached.
    natsConnection *Connection();
    // Registers the request, then publishes it. Throws when it cannot be sent.
    void Send(TKX_MsgClientType aKind, const std::string &aSenderID, std::string aPayload);
    void Post(std::function<void()> aJob);
    void Housekeep();
    void RunJobs();
    void ExpireAndAnnounce(TClock::time_point aNow, bool aAnnounce);
    void Announce(natsConnection *aConnection, const char *aState) noexcept;
    void Resend() noexcept;
    // Publishes (subject, payload) pairs again, replies to this client; what
    // fails is left to the next retry.
    void SendAgain(const std::vector<std::pair<std::string, std::string>> &aRequests) noexcept;

    static void OnReply(natsConnection *aConnection, natsSubscription *aSubscription, natsMsg *aMsg, void *aSelf);
    static void OnReconnected(natsConnection *aConnection, void *aSelf);
    static void OnError(natsConnection *aConnection, natsSubscription *aSubscription, natsStatus aStatus, void *aSelf);

    std::string FSettingsError;
    TSettings FSettings;
    const std::u16string FClientID;
    const std::string FClientIDUtf8;
    std::string FReplySubject; // kx.reply.[<user>.]<client>, set once before any connection
    kx_msglib::TListenerRegistry FRegistry;

    std::mutex FConnectLock; // one connect at a time
    TOptionsPtr FOptions;
    TConnectionPtr FOwnedConnection;
    std::atomic<natsConnection *> FConnection{nullptr};
    natsSubscription *FReplies = nullptr;
    std::atomic<int64_t> FDropped{0};
    std::atomic<int64_t> FNoResponders{0};

    std::mutex FLock;
    std::condition_variable FWake;
    std::multimap<std::string, TPending> FPending;
    uint64_t FNextSeq = 0;
    std::deque<std::function<void()>> FJobs;
    std::condition_variable FJobsWake;
    bool FStopping = false;
    std::thread FHousekeeper;
    std::thread FExaminer;
};

} // namespace kx_nats
