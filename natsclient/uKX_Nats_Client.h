// uKX_Nats_Client.h - the process-wide client of the NATS library: the
// contract's facade over three rooms, the wire (uKX_Nats_Wire.h), the pending
// requests (uKX_Nats_Pending.h) and the node (uKX_Nats_Node.h).
//
// Rule: a request operation checks its arguments, makes sure a server was
// reached once, writes the request through the wire, opens it in the pending
// table and publishes it; it throws only for a bad argument, when no server
// was ever reached, or when the connection is closed for good. While libnats
// reconnects, a request is kept and goes out when connected.

#pragma once

#include "uKX_MsgLib_Client.h"
#include "uKX_MsgLib_JobThread.h"
#include "uKX_Nats_Node.h"
#include "uKX_Nats_Pending.h"
#include "uKX_Nats_Wire.h"

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kx_nats {

class TNatsClient final : public kx_msglib::TClientBase
{
public:
    static TNatsClient &Instance();

    void KX_CALL DoRequestLogin(const TKX_String &aSenderID) override;
    void KX_CALL DoRequestUpdate(const TKX_String &aFileName, const TKX_String &aSenderID) override;
    void KX_CALL DoRequestClientList(const TKX_String &aSenderID) override;
    void KX_CALL DoRequestServiceList(const TKX_String &aSenderID) override;

    // Throws std::invalid_argument while a setting holds an invalid value.
    void CheckSettings() const;

private:
    friend TNatsClient &kx_msglib::ProcessClient<TNatsClient>();
    TNatsClient();
    ~TNatsClient() override = default;

    void Stop() noexcept override;
    void Request(const char *aOperation, TKX_MsgClientType aKind, const TKX_String &aSenderID,
                 const TKX_String *aFileName);
    // Connects on first need, then subscribes to this client's replies.
    void Reach();
    // Opens the request and publishes it. Throws only when the connection is closed for good.
    void Send(TKX_MsgClientType aKind, std::string aSenderID, std::string aPayload);
    void Publish(const std::vector<TPendingRequests::TSend> &aSends) noexcept;
    void OnTick(TNode::TClock::time_point aNow);

    static void OnReply(natsConnection *aConnection, natsSubscription *aSubscription, natsMsg *aMsg, void *aSelf);

    // Set once in the constructor.
    std::string FSettingsError;
    TSettings FSettings;
    const std::u16string FClientID;
    const std::string FClientIDUtf8;
    std::unique_ptr<TReplyInbox> FInbox;
    std::unique_ptr<TPendingRequests> FPending; // guarded by its own lock
    std::unique_ptr<TNode> FNode;               // guarded by its own locks

    std::mutex FReachLock; // one subscription to this client's replies; guards FRepliesTaken
    std::atomic<bool> FReached{false};
    bool FRepliesTaken = false; // subscribed, even when the first start failed

    // Update requests read whole files here, so that the ticker (presence,
    // deadlines, re-sends) keeps its time. Guarded by its own lock.
    kx_msglib::TJobThread FExaminer{"a request failed"};
};

} // namespace kx_nats
