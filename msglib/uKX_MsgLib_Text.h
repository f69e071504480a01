// uKX_MsgLib_Text.h - building and parsing message texts.

#pragma once

#include "uKX_MsgClientIntf.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx_msglib {

constexpr char16_t KEntrySeparator = 0x1D;

struct TEntry
{
    std::u16string Name;
    std::u16string Value;
};

// One row per kind of message, the one place that says what a kind is: its
// MsgType name, the service that answers a request of that kind (empty: none),
// the last token of the subject that carries such a request over a broker
// (empty: none), whether answering it needs the directory of who is present,
// and whether a service answers it at all. A new kind of request is one row.
struct TKindInfo
{
    TKX_MsgClientType Kind;
    const char16_t *MsgType;
    const char16_t *Service;
    const char *Subject;
    bool NeedsDirectory;
    bool Answered;
};
const TKindInfo &KindInfo(TKX_MsgClientType aKind) noexcept;
// The kinds a service answers (TKindInfo::Answered), in the table's order:
// whatever serves each kind (a subscription, a queue, a count) is made from
// this list, so that a new kind is one row of the table.
const std::vector<TKX_MsgClientType> &AnsweredKinds();
// The kind whose MsgType name is aName, compared without regard to case; msgNone when none.
TKX_MsgClientType KindFromName(std::u16string_view aName) noexcept;

// What answers a request: the service's id and the names that a client list
// and a service list give.
struct TDirectory
{
    std::u16string ServiceID;
    std::vector<std::u16string> Clients;
    std::vector<std::u16string> Services;
};

// A reply as the request left it. Its text is built only when it is sent, so
// that the last time stamp is the moment of sending.
struct TReply
{
    TKX_MsgClientType Kind = msgNone;
    std::u16string SenderID;
    std::u16string Stamps;   // the stamps of the hops so far, ';'-separated: the first when the request was taken
    std::u16string FileName; // DoRequestUpdate only
    std::u16string Body;
    std::vector<TEntry> Entries; // the kind's own entries, after Body
};

// A reply with the Body and entries of its kind; an update's are added by
// AnswerUpdate, which needs the file.
TReply MakeReply(TKX_MsgClientType aKind, std::u16string_view aSenderID, std::u16string aStamps,
                 const TDirectory &aDirectory);
// The one writer of reply texts, for every library and service of ours.
std::u16string BuildReplyText(const TReply &aReply, std::u16string_view aServiceID, std::u16string_view aClientID,
                              std::chrono::system_clock::time_point aSent);

// The entries of a text, in order, split at U+001D, CR and LF; an entry
// without "=" is passed over.
std::vector<TEntry> ReadEntries(std::u16string_view aText);
// The value of the first entry named aName (without regard to case), or null.
const std::u16string *FindValue(const std::vector<TEntry> &aEntries, std::u16string_view aName) noexcept;
// Entries joined by U+001D.
std::u16string JoinEntries(const std::vector<TEntry> &aEntries);

// Throws std::invalid_argument, naming aOperation, for a sender id that a
// message text cannot carry (empty, or holding U+001D, CR or LF) and, when
// aFileName is given, for an empty file name or one holding U+0000.
void CheckRequest(const char *aOperation, const TKX_String &aSenderID, const TKX_String *aFileName);

// Parses a message text into aHeader (every field assigned, the Body as it
// stands) and returns its kind.
TKX_MsgClientType ParseMessage(const TKX_String &aText, TKX_MsgHeader &aHeader);
// aBody with the value of every Password item blanked ("Password="). A
// password may hold ';', so its value runs to the next login item.
TKX_String WithoutPassword(const TKX_String &aBody);
// Database and Username of a login Body "Database=...;Username=..."; never Password.
void ParseLoginBody(std::u16string_view aBody, TKX_MsgLoginData &aData);

inline const char16_t *MsgTypeName(TKX_MsgClientType aKind) noexcept
{
    return KindInfo(aKind).MsgType;
}
// True when aValue can stand in a message text as it is.
bool IsPlainValue(std::u16string_view aValue) noexcept;
// aValue with U+001D, CR, LF and '%' percent-encoded, so that any path fits a value.
std::u16string EscapeValue(std::u16string_view aValue);
// The value that EscapeValue was given, its codes read in either case of hex;
// a '%' that starts no known code stays as it is.
std::u16string UnescapeValue(std::u16string_view aValue);

std::u16string Ascii(std::string_view aText);
// UTF-16 to UTF-8, as TKX_String::ToUtf8 converts (a lone surrogate becomes
// U+FFFD), without its copies: this runs for every request and every reply.
void AppendUtf8(std::string &aOut, std::u16string_view aText);
std::string Utf8(std::u16string_view aText);
// UTF-8 to UTF-16, as TKX_String::FromUtf8 reads it (what is malformed
// becomes U+FFFD).
std::u16string Utf16(std::string_view aText);
// ISO 8601 UTC with microseconds: 2026-12-15T12:00:00.123456Z
std::u16string FormatUtc(std::chrono::system_clock::time_point aTime);
std::u16string FormatUtc(int64_t aSeconds, int64_t aNanoseconds);
// The same KUtcLength ASCII characters written to aOut, where text is UTF-8;
// false, and nothing written, for a year outside 0 to 9999.
inline constexpr size_t KUtcLength = 27;
bool WriteUtc(std::chrono::system_clock::time_point aTime, char *aOut) noexcept;
bool WriteUtc(int64_t aSeconds, int64_t aNanoseconds, char *aOut) noexcept;
// A random GUID in braces, as the client id of this process.
std::u16string NewClientID();

} // namespace kx_msglib
