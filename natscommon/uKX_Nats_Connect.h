// uKX_Nats_Connect.h - one connection to the broker, as the library and the
// service both make it: the settings turned into libnats options, and one
// clear error when no server can be reached.

#pragma once

#include "uKX_Nats_Settings.h"

#include <nats/nats.h>

#include <memory>
#include <string>

namespace kx_nats {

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

} // namespace kx_nats
