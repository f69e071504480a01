// uKX_Nats_Wire.h - the wire protocol of the broker mode, in one room.
//
// Rule: nothing else in the project spells a subject, writes or reads a
// request, a reply or a presence payload; the library and KX_MsgService both
// go through here, and docs/wire-protocol.md describes exactly what this
// writes and what it tolerates. Names of entries are read without regard to
// case (through msglib), hex in either case; writers write Protocol=1 first,
// names as spelled below, hex in lower case.

#pragma once

#include "uKX_MsgLib_Text.h"
#include "uKX_MsgLib_Update.h"
#include "uKX_Nats_Tunables.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kx_nats {

// Subjects. Requests go to "kx.req.<kind>", taken by one service of the queue
// group KServiceGroup; a client reads every reply on one wildcard subscription
// "kx.reply.[<user>.]<client>.*", each request's reply subject ending in a
// token of its own; presence on the two presence subjects. Under the shipped
// broker configuration a client's presence reaches the services on
// "kx.presence.client.<origin>", the origin being the sender's account, which
// the server adds; on the plain subject the origin is empty.
inline constexpr const char *KRequestWildcard = "kx.req.*";
inline constexpr const char *KServiceGroup = "kx.services";
inline constexpr const char *KClientPresence = "kx.presence.client";
inline constexpr const char *KClientPresenceOrigins = "kx.presence.client.*";
inline constexpr const char *KServicePresence = "kx.presence.service";

// Status words of replies that any kind may carry, beside the kind's own.
inline constexpr const char16_t *KStatusTooLarge = u"TooLarge";
inline constexpr const char16_t *KStatusTruncated = u"Truncated";
inline constexpr const char16_t *KStatusRefused = u"Refused";

// The protocol version written, and the only one read.
inline constexpr int KProtocol = 1;

// The text of a subject token that is safe to put into a subject: ASCII
// letters and digits of aText only.
std::string SubjectToken(std::u16string_view aText);

// "kx.req.<kind>" for a kind a service answers; empty for any other.
std::string RequestSubject(TKX_MsgClientType aKind);
// The kind a request subject names; msgNone for any subject that names none
// that a service answers.
TKX_MsgClientType KindOfSubject(std::string_view aSubject) noexcept;
// Who sent a client's presence, as the subject it came on tells: the token
// after "kx.presence.client.", or empty on the plain subject.
std::u16string PresenceOrigin(std::string_view aSubject);
// Who sent a request, as the server tells a service whose export the request
// crossed: the "acc" of its Nats-Request-Info header (aInfo); empty when
// there is none, as on a server without accounts.
inline constexpr const char *KRequestInfoHeader = "Nats-Request-Info";
std::string RequestOrigin(std::string_view aInfo);
// The same, made once per kind.
const std::string &RequestSubjectOf(TKX_MsgClientType aKind);

// A client's reply subjects: the prefix "kx.reply.[<user>.]<client>", its
// wildcard, and one request's subject under a token.
struct TReplyInbox
{
    std::string Prefix;

    TReplyInbox(std::u16string_view aUser, std::u16string_view aClientID);
    std::string Wildcard() const { return Prefix + ".*"; }
    std::string Subject(std::string_view aToken) const { return Prefix + "." + std::string(aToken); }
};
// The token of a reply subject: what follows its last dot.
std::string_view TokenOf(std::string_view aSubject) noexcept;

// A request as a client writes it: UTF-8, Protocol first. aFacts: the entries
// of an update (File, then the file's facts), after the common ones.
std::string WriteRequest(TKX_MsgClientType aKind, std::string_view aSenderID, std::string_view aClientID,
                         std::chrono::system_clock::time_point aTaken, const std::vector<kx_msglib::TEntry> &aFacts);
// The entries that describe the requester's file for an update request.
std::vector<kx_msglib::TEntry> UpdateFacts(std::u16string_view aPath, const kx_msglib::TFileFacts &aFacts);

// A request as a service reads it.
struct TRequestIn
{
    bool KnownProtocol = true;        // absent or empty Protocol reads as ours
    std::u16string Protocol;          // as it came, for the answer to another version
    TKX_MsgClientType Kind = msgNone; // msgNone unless MsgType names a kind a service answers
    std::u16string KindName;          // MsgType as it came
    std::u16string SenderID;
    std::u16string ClientID;
    std::u16string Stamps;
    std::u16string File; // unescaped
    kx_msglib::TFileFacts Facts;
};
TRequestIn ReadRequest(std::string_view aPayload);

// The reply to a request: Protocol first, then the reply text of msglib's one
// writer; UpdateSource is cut to the file's name.
std::string WriteReply(const kx_msglib::TReply &aReply, std::u16string_view aServiceID, std::u16string_view aClientID,
                       std::chrono::system_clock::time_point aSent);
// The answer to a request of a protocol version this side does not speak.
std::string WriteUnsupported(const TRequestIn &aRequest, std::u16string_view aServiceID, std::u16string aStamps,
                             std::chrono::system_clock::time_point aSent);
// The answer to a request that no service answers as its kind: aWhy says why.
std::string WriteRefused(const TRequestIn &aRequest, std::string_view aWhy, std::u16string_view aServiceID,
                         std::u16string aStamps, std::chrono::system_clock::time_point aSent);

// A client or service list reply of at most aMaxBytes. The kind's list in
// aDirectory holds the ids in the order in which they are kept when not all
// fit (an id a second time counts once); the reply names them sorted. When
// not all fit, it names the first that do, says Status=Truncated, and gives
// the full count in an entry Total after Count.
std::string WriteListReply(TKX_MsgClientType aKind, std::u16string_view aSenderID, std::u16string aStamps,
                           const kx_msglib::TDirectory &aDirectory, std::u16string_view aClientID, size_t aMaxBytes,
                           std::chrono::system_clock::time_point aSent);

// What a request larger than a service reads (KMaxRequestBytes), or one whose
// reply would not fit into a message, is answered with, without parsing it:
// Status=TooLarge, aError, its kind from the subject, and SenderID,
// FromClientID and TimeStamps only when they stand whole in its first
// KPeekBytes (PeekEntry).
inline constexpr size_t KPeekBytes = 1024;
std::u16string PeekEntry(std::string_view aPayload, std::string_view aName);
std::string WriteTooLarge(TKX_MsgClientType aKind, std::string_view aPayload, std::string_view aError,
                          std::u16string_view aServiceID, std::chrono::system_clock::time_point aReceived,
                          std::chrono::system_clock::time_point aSent);

// What a client hands its listeners for the bytes that arrived on its reply
// subject, whatever they are: UTF-8 decoded, each byte that is no part of a
// valid sequence U+FFFD, nothing changed, dropped or added but aReceiptStamp
// appended (after ';') to the first TimeStamps entry.
TKX_String ReplyText(std::string_view aData, std::string_view aReceiptStamp);

// Presence: "Protocol=1", the id under aIDName (FromClientID or FromServiceID), State.
std::string WritePresence(const char16_t *aIDName, std::u16string_view aID, bool aGone);
struct TPresenceIn
{
    std::u16string ID; // empty: none
    bool Gone = false;
};
TPresenceIn ReadPresence(std::string_view aPayload, const char16_t *aIDName);

// A stamp now, as the wire writes them (ISO 8601 UTC, microseconds), in UTF-8.
std::string StampUtf8(std::chrono::system_clock::time_point aTime);

} // namespace kx_nats
