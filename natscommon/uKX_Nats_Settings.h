// uKX_Nats_Settings.h - how to reach the broker: servers, credentials, TLS and
// the request deadline, for the NATS library and for KX_MsgService alike.
//
// Each setting has the name of its environment variable. The library reads
// them from the environment; the service also takes them as options, and the
// options win. Secrets come only from a file: a credentials file whose lines
// are "user=NAME" and "password=SECRET", or "token=SECRET". Like ssh with its
// keys, a credentials or key file is refused when others may read it, when it
// belongs to a user other than the effective one or root, or when a folder on
// its real path belongs to another user or may be written to by others and is
// not sticky. Credentials go only over TLS: with them, every URL must be tls://.

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kx_nats {

struct TSettings
{
    std::vector<std::string> Servers{"nats://127.0.0.1:4222"};
    std::string User;
    std::string Password; // secret: never logged, shown or sent anywhere but to the server
    std::string Token;    // secret, as Password
    std::string CredentialsFile;
    std::string TlsCa;
    std::string TlsCert;
    std::string TlsKey;
    uint32_t DeadlineMs = 10000;
    uint32_t PendingLimit = 1000000; // messages waiting for the listeners before libnats drops

    // The servers as one comma-separated text, for messages.
    std::string ServerList() const;
    bool WantsTls() const;
};

constexpr uint32_t KMaxDeadlineMs = 600000;
constexpr uint32_t KMinPendingLimit = 100;
constexpr uint32_t KMaxPendingLimit = 10000000;

// The value of a setting by its variable's name; nullopt when it is not set.
using TLookup = std::function<std::optional<std::string>(const char *aName)>;

// Reads every setting through aLookup. Throws std::invalid_argument naming the
// variable, and what is allowed, for the first invalid value. Reads the
// credentials file.
TSettings ReadSettings(const TLookup &aLookup);

// Looks up the process's environment.
std::optional<std::string> FromEnvironment(const char *aName);

// The variables, for help texts.
inline constexpr const char *KServersVar = "KX_MSGCLIENT_SERVERS";
inline constexpr const char *KCredentialsVar = "KX_MSGCLIENT_CREDENTIALS_FILE";
inline constexpr const char *KTlsCaVar = "KX_MSGCLIENT_TLS_CA";
inline constexpr const char *KTlsCertVar = "KX_MSGCLIENT_TLS_CERT";
inline constexpr const char *KTlsKeyVar = "KX_MSGCLIENT_TLS_KEY";
inline constexpr const char *KDeadlineVar = "KX_MSGCLIENT_DEADLINE_MS";
inline constexpr const char *KPendingVar = "KX_MSGCLIENT_PENDING_LIMIT";

} // namespace kx_nats
