// uKX_Nats_ServerVersion.h - which nats-server a URL leads to, read from the
// INFO line that every server sends first, before TLS and before any login.
//
// Rule: a server older than KSafeServerVersion can be stopped by any user with
// a login: it recurses until its stack overflows when the reply to a request
// whose reply subject holds a wildcard comes back through a service import.
// Those who deploy the broker are told so, loudly; nothing is refused, since a
// plain broker on one machine trusts its users anyway.

#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kx_nats {

// The first nats-server release that one request cannot stop.
inline constexpr const char *KSafeServerVersion = "2.9.15";

// The "version" of an INFO line ("INFO {...}"), or nullopt when the line is
// no INFO or names no version.
std::optional<std::string> VersionOfInfo(std::string_view aLine);

// True when the dotted version aVersion is aMinimum or later; a version that
// cannot be read is not.
bool VersionAtLeast(std::string_view aVersion, std::string_view aMinimum);

// Connects to aUrl (nats:// or tls://HOST:PORT), reads its INFO line within
// aTimeout and hangs up: the server's version, or nullopt when none was read.
std::optional<std::string> ProbeServerVersion(const std::string &aUrl, std::chrono::milliseconds aTimeout);

// A warning for the server at aUrl when it is older than KSafeServerVersion,
// empty when it is safe or cannot be asked.
std::string UnsafeServerWarning(const std::string &aUrl, std::chrono::milliseconds aTimeout);

} // namespace kx_nats
