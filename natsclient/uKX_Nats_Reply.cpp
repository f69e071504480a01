// uKX_Nats_Reply.cpp

#include "uKX_Nats_Reply.h"

#include <algorithm>
#include <optional>

namespace kx_nats {

namespace {

// Finds a reply's request key and turns the reply's bytes into message text. Entries are
// name=value pieces that end at U+001D, CR or LF. The search runs on the raw UTF-8, where these
// ASCII bytes never occur inside a multi-byte character; DecodeReply takes the key, splices in the
// receipt stamp and decodes last.
constexpr std::string_view KEntryEnds = "\x1D\r\n";

// Where the entry aName begins (at the name), or npos.
size_t FindEntry(std::string_view aText, std::string_view aName)
{
    size_t at = 0;
    while (at <= aText.size()) {
        const size_t end = std::min(aText.find_first_of(KEntryEnds, at), aText.size());
        const std::string_view entry = aText.substr(at, end - at);
        // The size test comes first, so the index of '=' stays in bounds.
        if (entry.size() > aName.size() && entry[aName.size()] == '=' && entry.compare(0, aName.size(), aName) == 0)
            return at;
        at = end + 1;
    }
    return std::string_view::npos;
}

std::optional<std::string_view> EntryValue(std::string_view aText, std::string_view aName)
{
    const size_t at = FindEntry(aText, aName);
    if (at == std::string_view::npos)
        return std::nullopt;
    const size_t value = at + aName.size() + 1;
    // "SenderID=" yields an empty value, not nullopt, so DecodeReply still forms a key from it.
    return aText.substr(value, std::min(aText.find_first_of(KEntryEnds, value), aText.size()) - value);
}

} // namespace

std::string PendingKey(std::string_view aKindName, std::string_view aSenderID)
{
    std::string key(aKindName);
    key += '\x1D';
    key += aSenderID;
    return key;
}

TReplyIn DecodeReply(std::string_view aData, std::string_view aReceiptStamp)
{
    TReplyIn reply;
    const auto kind = EntryValue(aData, "MsgType");
    const auto senderID = EntryValue(aData, "SenderID");
    if (kind && senderID)
        reply.Key = PendingKey(*kind, *senderID);

    // The stamps run library send, service receive, service send, and now the
    // library's receipt.
    const size_t stamps = FindEntry(aData, "TimeStamps");
    if (stamps == std::string_view::npos) {
        reply.Text = TKX_String::FromUtf8(aData.data(), aData.size());
        return reply;
    }
    // The stamp goes at the entry's end: "TimeStamps=a" followed by U+001D and "X=1" becomes
    // "TimeStamps=a;b", U+001D, "X=1" for receipt b.
    const size_t end = std::min(aData.find_first_of(KEntryEnds, stamps), aData.size());
    std::string text;
    text.reserve(aData.size() + aReceiptStamp.size() + 1);
    text.append(aData.substr(0, end));
    text += ';';
    text.append(aReceiptStamp);
    text.append(aData.substr(end));
    reply.Text = TKX_String::FromUtf8(text);
    return reply;
}

} // namespace kx_nats
