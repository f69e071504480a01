// uKX_StandIn_MsgText.h - building and parsing message texts.

#pragma once

#include "uKX_MsgClientIntf.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx_standin {

constexpr char16_t KEntrySeparator = 0x1D;

struct TEntry
{
    std::u16string Name;
    std::u16string Value;
};

// A reply as the request left it. Its text is built only when it is sent, so
// that the second time stamp is the moment of sending.
struct TReply
{
    TKX_MsgClientType Kind = msgNone;
    std::u16string SenderID;
    std::chrono::system_clock::time_point Taken;
    std::u16string FileName; // DoRequestUpdate only
    std::u16string Body;
    std::vector<TEntry> Entries; // the kind's own entries, after Body
};

// A reply with the Body and entries of its kind; an update's are added by the
// update check, which needs the file.
TReply MakeReply(TKX_MsgClientType aKind, const TKX_String &aSenderID, std::chrono::system_clock::time_point aTaken);
std::u16string BuildReplyText(const TReply &aReply, std::u16string_view aClientID,
                              std::chrono::system_clock::time_point aSent);

// Parses a message text into aHeader (every field assigned, the Body as it
// stands) and returns its kind.
TKX_MsgClientType ParseMessage(const TKX_String &aText, TKX_MsgHeader &aHeader);
// aBody with the value of every Password item blanked ("Password="). A
// password may hold ';', so its value runs to the next login item.
TKX_String WithoutPassword(const TKX_String &aBody);
// Database and Username of a login Body "Database=...;Username=..."; never Password.
void ParseLoginBody(std::u16string_view aBody, TKX_MsgLoginData &aData);

const char16_t *MsgTypeName(TKX_MsgClientType aKind) noexcept;
// True when aValue can stand in a message text as it is.
bool IsPlainValue(std::u16string_view aValue) noexcept;
// aValue with U+001D, CR, LF and '%' percent-encoded, so that any path fits a value.
std::u16string EscapeValue(std::u16string_view aValue);

std::u16string Ascii(std::string_view aText);
// ISO 8601 UTC with microseconds: 2026-12-15T12:00:00.123456Z
std::u16string FormatUtc(std::chrono::system_clock::time_point aTime);
std::u16string FormatUtc(int64_t aSeconds, int64_t aNanoseconds);
// A random GUID in braces, as the client id of this process.
std::u16string NewClientID();

} // namespace kx_standin
