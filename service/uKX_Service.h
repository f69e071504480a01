// uKX_Service.h - KX_MsgService: answers requests that come over NATS, as the
// stand-in answers them inside a process.

#pragma once

#include "uKX_Nats_Connect.h"
#include "uKX_Service_Presence.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kx_service {

struct TServiceOptions
{
    kx_nats::TSettings Settings;
    std::string UpdateDir;
    std::u16string ServiceID;
    bool Verbose = false;
    int Workers = 2; // queue subscriptions, each answered on a thread of its own
};

class TMsgService
{
public:
    explicit TMsgService(TServiceOptions aOptions);
    TMsgService(const TMsgService &) = delete;
    TMsgService &operator=(const TMsgService &) = delete;
    ~TMsgService();

    // Connects and starts answering. Throws std::runtime_error when no server
    // can be reached or a subscription is refused.
    void Start();
    // Says goodbye, lets the requests in hand be answered and disconnects.
    void Stop() noexcept;
    // One line: what was answered, by kind, and what was refused.
    std::string Summary() const;

private:
    static void OnRequest(natsConnection *aConnection, natsSubscription *aSubscription, natsMsg *aMsg, void *aSelf);
    static void OnPresence(natsConnection *aConnection, natsSubscription *aSubscription, natsMsg *aMsg, void *aSelf);
    void Handle(natsMsg *aMsg);
    void Announce(const char *aState) noexcept;
    void Run();

    const TServiceOptions FOptions;
    kx_nats::TOptionsPtr FNatsOptions;
    kx_nats::TConnectionPtr FConnection;
    std::vector<natsSubscription *> FRequests;
    natsSubscription *FClientPresence = nullptr;
    natsSubscription *FServicePresence = nullptr;
    TPresence FClients;
    TPresence FServices;

    std::array<std::atomic<uint64_t>, 6> FAnswered{}; // by TKX_MsgClientType
    std::atomic<uint64_t> FRefused{0};
    std::atomic<int64_t> FDropped{0};

    std::mutex FLock;
    std::condition_variable FWake;
    bool FStopping = false;
    std::thread FAnnouncer;
};

} // namespace kx_service
