// uKX_Nats_Connect.cpp

#include "uKX_Nats_Connect.h"

#include <csignal>
#include <stdexcept>
#include <vector>

#include <pthread.h>

namespace kx_nats {

namespace {

void Must(natsStatus aStatus, const std::string &aWhat)
{
    if (aStatus != NATS_OK)
        throw std::runtime_error(aWhat + ": " + StatusText(aStatus));
}

// Over TLS, OpenSSL writes to the socket with write(), and a server that has
// gone makes that raise SIGPIPE, whose default action ends the whole program.
// The threads that libnats starts inherit the mask of the thread that starts
// them: while this lives, SIGPIPE is blocked on the current thread, so that
// libnats's own threads never take it. The program's disposition is not ours
// to change.
class TNoPipeSignal
{
public:
    TNoPipeSignal() noexcept
    {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &FSaved);
    }
    TNoPipeSignal(const TNoPipeSignal &) = delete;
    TNoPipeSignal &operator=(const TNoPipeSignal &) = delete;
    ~TNoPipeSignal() { pthread_sigmask(SIG_SETMASK, &FSaved, nullptr); }

private:
    sigset_t FSaved;
};

// OpenSSL frees its locks in an exit handler, and exit handlers run in the
// reverse order of their making. A process that ends with a TLS connection
// open closes it in the library's exit guard; were OpenSSL made ready after
// that guard, its cleanup would run first and the connection's reader would
// find its locks gone (a crash at exit). So libnats readies OpenSSL when this
// code is loaded, before any guard of ours exists.
const bool GTlsReadyAtLoad = [] {
    const TNoPipeSignal quiet; // libnats starts its threads here
    natsOptions *options = nullptr;
    if (natsOptions_Create(&options) == NATS_OK) {
        natsOptions_SetSecure(options, true);
        natsOptions_Destroy(options);
    }
    return true;
}();

} // namespace

std::string StatusText(natsStatus aStatus)
{
    std::string text = natsStatus_GetText(aStatus);
    natsStatus last = NATS_OK;
    const char *raw = nats_GetLastError(&last);
    std::string detail = raw ? raw : "";
    // libnats puts its source location first, "(conn.c:2088): ": no user's business.
    if (!detail.empty() && detail[0] == '(') {
        const size_t end = detail.find("): ");
        if (end != std::string::npos)
            detail.erase(0, end + 3);
    }
    if (!detail.empty() && text.find(detail) == std::string::npos)
        text += " (" + detail + ")";
    return text;
}

TOptionsPtr MakeOptions(const TSettings &aSettings, const std::string &aName, const THandlers &aHandlers)
{
    natsOptions *raw = nullptr;
    Must(natsOptions_Create(&raw), "cannot set up libnats");
    TOptionsPtr options(raw);

    std::vector<const char *> servers;
    for (const std::string &url : aSettings.Servers)
        servers.push_back(url.c_str());
    Must(natsOptions_SetServers(raw, servers.data(), static_cast<int>(servers.size())), KServersVar);
    Must(natsOptions_SetName(raw, aName.c_str()), "the connection's name");
    // A request is one small message: send it at once rather than batch it.
    Must(natsOptions_SetSendAsap(raw, true), "SendAsap");
    Must(natsOptions_SetTimeout(raw, 2000), "the connect timeout");
    // Once connected, a lost server is replaced by another of the cluster, for ever.
    Must(natsOptions_SetMaxReconnect(raw, -1), "MaxReconnect");
    Must(natsOptions_SetReconnectWait(raw, 100), "ReconnectWait");
    Must(natsOptions_SetReconnectJitter(raw, 50, 50), "ReconnectJitter");
    Must(natsOptions_SetPingInterval(raw, 2000), "PingInterval");
    Must(natsOptions_SetMaxPingsOut(raw, 2), "MaxPingsOut");

    if (!aSettings.Token.empty())
        Must(natsOptions_SetToken(raw, aSettings.Token.c_str()), KCredentialsVar);
    else if (!aSettings.User.empty())
        Must(natsOptions_SetUserInfo(raw, aSettings.User.c_str(), aSettings.Password.c_str()), KCredentialsVar);

    if (aSettings.WantsTls()) {
        Must(natsOptions_SetSecure(raw, true), "TLS");
        if (!aSettings.TlsCa.empty())
            Must(natsOptions_LoadCATrustedCertificates(raw, aSettings.TlsCa.c_str()), KTlsCaVar);
        if (!aSettings.TlsCert.empty()) {
            Must(natsOptions_LoadCertificatesChain(raw, aSettings.TlsCert.c_str(), aSettings.TlsKey.c_str()),
                 KTlsCertVar);
        }
    }

    if (aHandlers.Disconnected)
        Must(natsOptions_SetDisconnectedCB(raw, aHandlers.Disconnected, aHandlers.Closure), "DisconnectedCB");
    if (aHandlers.Reconnected)
        Must(natsOptions_SetReconnectedCB(raw, aHandlers.Reconnected, aHandlers.Closure), "ReconnectedCB");
    if (aHandlers.Error)
        Must(natsOptions_SetErrorHandler(raw, aHandlers.Error, aHandlers.Closure), "ErrorHandler");
    return options;
}

TConnectionPtr Connect(const TSettings &aSettings, natsOptions *aOptions)
{
    natsConnection *raw = nullptr;
    natsStatus status = NATS_OK;
    {
        const TNoPipeSignal quiet; // the connection's reader and flusher start here
        status = natsConnection_Connect(&raw, aOptions);
    }
    if (status != NATS_OK) {
        std::string reason = StatusText(status);
        if (status == NATS_CONNECTION_AUTH_FAILED || reason.find("uthoriz") != std::string::npos)
            reason = "authorization refused (" + reason + "): check " + KCredentialsVar;
        else if (status == NATS_SSL_ERROR || reason.find("SSL") != std::string::npos)
            reason = "TLS refused the server (" + reason + "): its certificate must come from the CA of " + KTlsCaVar
                + " and name the host of the URL";
        throw std::runtime_error("cannot reach " + aSettings.ServerList() + ": " + reason);
    }
    return TConnectionPtr(raw);
}

} // namespace kx_nats
