// uKX_Nats_Connect.h - one connection to the broker, as the library and the
// service both make it: the settings turned into libnats options, one clear
// error when no server can be reached, and subjects of the wire protocol.

#pragma once

#include "uKX_Nats_Settings.h"

#include <nats/nats.h>

#include <memory>
#include <string>

namespace kx_nats {

// Subjects. Requests go to "kx.req.<kind>" (login, update, clientlist,
// servicelist), answered by one service of the queue group KServiceGroup;
// each reply goes to the request's reply subject "kx.reply.<client>", one
// subject per client, so that the servers route replies from a warm cache;
// clients and services announce themselves on the presence subjects.
inline constexpr const char *KRequestPrefix = "kx.req.";
inline constexpr const char *KRequestWildcard = "kx.req.*";
inline constexpr const char *KReplyPrefix = "kx.reply.";
inline constexpr const char *KServiceGroup = "kx.services";
inline constexpr const char *KClientPresence = "kx.presence.client";
inline constexpr const char *KServicePresence = "kx.presence.service";
// How often a client or service says it is there, and after how long without a
// word it counts as gone.
inline constexpr int KPresenceIntervalMs = 1000;
inline constexpr int KPresenceExpiryMs = 3500;

struct TOptionsDeleter
{
    void operator()(natsOptions *aOptions) const noexcept { natsOptions_Destroy(aOptions); }
};
using TOptionsPtr = std::unique_ptr<natsOptions, TOptionsDeleter>;

struct TConnectionDeleter
{
    void operator()(natsConnection *aConnection) const noexcept { natsConnection_Destroy(aConnection); }
};
using TConnectionPtr = std::unique_ptr<natsConnection, TConnectionDeleter>;

// What a connection calls back, all on threads of libnats; any may be null.
struct THandlers
{
    natsConnectionHandler Disconnected = nullptr;
    natsConnectionHandler Reconnected = nullptr;
    natsErrHandler Error = nullptr;
    void *Closure = nullptr;
};

// The options for aSettings: every server, credentials, TLS, no batching of
// what is sent, and reconnecting for ever once connected. Throws
// std::runtime_error naming the setting that libnats refused.
TOptionsPtr MakeOptions(const TSettings &aSettings, const std::string &aName, const THandlers &aHandlers);

// Connects to one of the servers. Throws std::runtime_error "cannot reach
// <servers>: <reason>" when none answers or one refuses us.
TConnectionPtr Connect(const TSettings &aSettings, natsOptions *aOptions);

// libnats's text for aStatus, with the detail of the last error on this thread.
std::string StatusText(natsStatus aStatus);

// The text of a subject token that is safe to put into a subject: ASCII
// letters and digits of aText only.
std::string SubjectToken(const std::u16string &aText);

} // namespace kx_nats
