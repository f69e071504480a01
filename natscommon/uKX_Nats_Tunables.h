// uKX_Nats_Tunables.h - every number the broker mode runs by, in one block.
// Those marked "wire" are promised to peers in docs/wire-protocol.md.

#pragma once

#include <chrono>
#include <cstddef>

namespace kx_nats {

using namespace std::chrono_literals;

// Presence (wire): how often a client or service says it is there, and after
// how long without a word it counts as gone.
inline constexpr int KPresenceIntervalMs = 1000;
inline constexpr int KPresenceExpiryMs = 3500;

// A node's ticker: deadlines, re-sends and the hook run this often.
inline constexpr int KTickMs = 100;

// Re-sending (wire): a request without a reply goes out again after
// KFirstRetry, then after twice as long each time, up to KMaxRetry, until its
// deadline (a setting, KX_MSGCLIENT_DEADLINE_MS); at most so many a tick, so
// that a busy service is not buried under its own backlog.
inline constexpr auto KFirstRetry = 1500ms;
inline constexpr auto KMaxRetry = 6000ms;
inline constexpr size_t KRetriesPerTick = 2000;
// Expired requests named on stderr per tick; the rest are counted.
inline constexpr size_t KExpiredNamed = 10;

// What may wait for the library's listeners (bytes; the count of messages is
// a setting, KX_MSGCLIENT_PENDING_LIMIT) before libnats drops replies and the
// node says so.
inline constexpr int KPendingBytes = 512 * 1024 * 1024;

// A service's memory is bounded by these. What may wait on each subscription
// of a service before libnats drops messages (counted, said on stderr; a
// client sends a request again): requests on each worker's subscription, and
// presence on each of the three presence subscriptions.
inline constexpr int KServicePendingMsgs = 50000;
inline constexpr int KServicePendingBytes = 16 * 1024 * 1024;
// Requests of one kind wait for a service's workers in a queue per origin
// (the requester's account) taken in turns, KServicePendingMsgs or
// KServicePendingBytes in all. One origin may fill them; once full, the
// origin that holds the most gives way to another: its newest requests are
// dropped and counted ("busy"), and the server forgets them after the
// export's response_threshold.
// A service's replies under accounts go out on up to KReplyLanes connections,
// each origin (account) on one of its own while there are enough; at most
// KReplyOutboxMsgs or KReplyOutboxBytes replies wait for a lane's
// connection, shared among its origins as the requests are. One dropped is
// counted, and the server forgets its request after the export's
// response_threshold.
inline constexpr size_t KReplyLanes = 8;
inline constexpr size_t KReplyOutboxMsgs = 20000;
inline constexpr size_t KReplyOutboxBytes = 4 * 1024 * 1024;
inline constexpr int KPresencePendingMsgs = 50000;
inline constexpr int KPresencePendingBytes = 4 * 1024 * 1024;
// The largest request a service reads (wire): a bigger one is answered with
// Status=TooLarge before it is parsed; one of exactly this size is read. Real
// requests are under 1 KiB; this leaves room for a path of 4096 bytes and a
// sender id, and no more, so that a flood of big requests costs the server
// and the service little. Never above a quarter of the server's max_payload,
// so that the reply, which repeats the sender id or the path, always fits.
inline constexpr size_t KMaxRequestBytes = 8 * 1024;
// The presence table (wire): ids longer than this are ignored; at most
// KPresencePerOrigin ids of one origin (an account under the shipped broker
// configuration) and KPresenceMax in all are kept.
inline constexpr size_t KPresenceIDMax = 256;
inline constexpr size_t KPresencePerOrigin = 10000;
inline constexpr size_t KPresenceMax = 100000;

// Stopping: a service lets the requests in hand be answered for this long; the
// library, ending with its process, only flushes its goodbye.
inline constexpr auto KServiceDrain = 5000ms;
inline constexpr auto KLibraryFlush = 500ms;

} // namespace kx_nats
