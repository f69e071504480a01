// uKX_Nats_Wire.cpp

#include "uKX_Nats_Wire.h"

#include "uKX_MsgLib_Names.h"

#include <algorithm>

namespace kx_nats {

using namespace kx_msglib;

namespace {

// Builds the NATS subjects and writes and reads the payloads of requests, replies and presence
// messages. A payload is UTF-8 text of name=value entries set apart by U+001D, and those written
// here begin with the Protocol entry. Reading decodes the bytes to UTF-16 entries and looks values
// up by name, except that ReplyText works on the raw bytes and decodes last. A request of another
// protocol still yields its kind, sender and client, from which WriteUnsupported builds its
// answer.
constexpr std::string_view KReplyRoot = "kx.reply.";
constexpr std::string_view KRequestRoot = "kx.req.";
constexpr std::string_view KEntryEnds = "\x1D\r\n";

std::string Utf8(std::u16string_view aText)
{
    return TKX_String(aText.data(), aText.size()).ToUtf8();
}

std::vector<TEntry> Entries(std::string_view aPayload)
{
    const TKX_String text = TKX_String::FromUtf8(aPayload.data(), aPayload.size());
    return ReadEntries(std::u16string_view(text.Data(), text.Length()));
}

// An absent entry and an empty one read the same here; where the difference matters, FindValue's
// null tells them apart.
std::u16string ValueOr(const std::vector<TEntry> &aEntries, std::u16string_view aName)
{
    const std::u16string *value = FindValue(aEntries, aName);
    return value ? *value : std::u16string();
}

std::string ProtocolEntry()
{
    return "Protocol=" + std::to_string(KProtocol);
}

bool IsOurProtocol(const std::u16string *aValue)
{
    if (!aValue || aValue->empty())
        return true; // written before the entry existed
    // Nine digits at most, so the sum below cannot overflow an int: 999999999 fits, while ten
    // digits might not. Leading zeros do no harm, as "007" reads as 7.
    if (aValue->size() > 9
        || !std::all_of(aValue->begin(), aValue->end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
        return false;
    int version = 0;
    for (char16_t c : *aValue)
        version = version * 10 + (c - u'0');
    return version == KProtocol;
}

// The hex of a hash in lower case, so that the one reader of the facts reads
// what .NET and others write in upper case.
void LowerHex(std::vector<TEntry> &aEntries, std::u16string_view aName)
{
    for (TEntry &entry : aEntries) {
        if (!SameName(std::u16string_view(entry.Name), aName))
            continue;
        for (char16_t &c : entry.Value) {
            // Only A to F change, so "3FA9" becomes "3fa9"; a character that is no hex digit stays
            // as it came.
            if (c >= u'A' && c <= u'F')
                c = char16_t(c - u'A' + u'a');
        }
        return; // the first of a name counts
    }
}

// Where the first entry named aName begins in aText (at its name), or npos.
size_t FindEntry(std::string_view aText, std::string_view aName)
{
    size_t at = 0;
    // An entry that runs to the end of the text sets at to size + 1, which ends the loop. The
    // empty piece between CR and LF matches no name.
    while (at <= aText.size()) {
        const size_t end = std::min(aText.find_first_of(KEntryEnds, at), aText.size());
        const std::string_view entry = aText.substr(at, end - at);
        // The size test guards the index of '=', and the '=' right after the name keeps
        // "TimeStampsX=" from passing for "TimeStamps".
        if (entry.size() > aName.size() && entry[aName.size()] == '=' && SameName(entry.substr(0, aName.size()), aName))
            return at;
        at = end + 1;
    }
    return std::string_view::npos;
}

} // namespace

// Keeps ASCII letters and digits only, because dots, blanks, '*' and '>' have a meaning of their
// own in a NATS subject. "C-7.x" gives "C7x"; a text without letters or digits gives an empty
// token.
std::string SubjectToken(std::u16string_view aText)
{
    std::string token;
    for (char16_t c : aText) {
        if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))
            token += static_cast<char>(c);
    }
    return token;
}

// An empty result means that requests of this kind get no answer and so have no subject.
std::string RequestSubject(TKX_MsgClientType aKind)
{
    const TKindInfo &info = KindInfo(aKind);
    return info.Answered ? std::string(KRequestRoot) + info.Subject : std::string();
}

TReplyInbox::TReplyInbox(std::u16string_view aUser, std::u16string_view aClientID)
{
    // Under a user name, replies come on a subject of that user's, so that a
    // broker can let each user read its own replies only.
    const std::string user = SubjectToken(aUser);
    // User "bob" and client "C-7" give "kx.reply.bob.C7"; without a user it is "kx.reply.C7". The
    // dot is added only with a user, since NATS allows no empty token between two dots.
    Prefix = std::string(KReplyRoot) + (user.empty() ? std::string() : user + ".") + SubjectToken(aClientID);
}

// "kx.reply.C7.12" gives "12", and a subject without a dot comes back whole. The result is a view
// into aSubject and must not outlive it.
std::string_view TokenOf(std::string_view aSubject) noexcept
{
    const size_t dot = aSubject.rfind('.');
    return dot == std::string_view::npos ? aSubject : aSubject.substr(dot + 1);
}

// aSenderID and aClientID are appended as they are, so they must already be UTF-8 and hold no
// entry separator.
std::string WriteRequest(TKX_MsgClientType aKind, std::string_view aSenderID, std::string_view aClientID,
                         std::chrono::system_clock::time_point aTaken, const std::vector<TEntry> &aFacts)
{
    std::string out = ProtocolEntry();
    out += "\x1DMsgType=";
    out += Utf8(MsgTypeName(aKind));
    out += "\x1DSenderID=";
    out += aSenderID;
    // The literal is in two parts because a hex escape takes in every hex digit that follows:
    // joined up, the F of FromClientID would become part of it.
    out += "\x1D"
           "FromClientID=";
    out += aClientID;
    out += "\x1DTimeStamps=";
    out += StampUtf8(aTaken);
    // Without facts no separator is written, so the payload ends with the time stamp.
    if (!aFacts.empty()) {
        out += '\x1D';
        out += Utf8(JoinEntries(aFacts));
    }
    return out;
}

// The path is escaped here and ReadRequest unescapes it; the two must change together.
std::vector<TEntry> UpdateFacts(std::u16string_view aPath, const TFileFacts &aFacts)
{
    std::vector<TEntry> entries = {{u"File", EscapeValue(aPath)}};
    AppendFacts(entries, aFacts);
    return entries;
}

TRequestIn ReadRequest(std::string_view aPayload)
{
    std::vector<TEntry> entries = Entries(aPayload);
    TRequestIn request;
    const std::u16string *protocol = FindValue(entries, u"Protocol");
    request.KnownProtocol = IsOurProtocol(protocol);
    request.Protocol = protocol ? *protocol : std::u16string();
    request.KindName = ValueOr(entries, u"MsgType");
    const TKX_MsgClientType kind = KindFromName(request.KindName);
    // A kind that gets no answer becomes msgNone, just like a request that cannot be served, while
    // KindName keeps the text that was sent.
    request.Kind = KindInfo(kind).Answered ? kind : msgNone;
    request.SenderID = ValueOr(entries, u"SenderID");
    request.ClientID = ValueOr(entries, u"FromClientID");
    request.Stamps = ValueOr(entries, u"TimeStamps");
    // Under another protocol these entries might mean something else, so File and Facts keep their
    // defaults.
    if (request.KnownProtocol && request.Kind == msgUpdate) {
        request.File = UnescapeValue(ValueOr(entries, u"File"));
        // Must come before FactsFromEntries, which reads the hash from these same entries.
        LowerHex(entries, u"SHA256");
        request.Facts = FactsFromEntries(entries);
    }
    return request;
}

std::string WriteReply(const TReply &aReply, std::u16string_view aServiceID, std::u16string_view aClientID,
                       std::chrono::system_clock::time_point aSent)
{
    // The caller's reply is const and stays whole; the path is shortened in this copy.
    TReply reply = aReply;
    for (TEntry &entry : reply.Entries) {
        if (SameName(std::u16string_view(entry.Name), u"UpdateSource")) {
            // The name of the file compared, never the folder it lies in.
            const std::u16string path = UnescapeValue(entry.Value);
            const size_t slash = path.rfind(u'/');
            // "/srv/data/a.bin" becomes "a.bin". The slash is looked for in the unescaped path,
            // and the name is then escaped again for the wire.
            entry.Value = EscapeValue(slash == std::u16string::npos ? path : path.substr(slash + 1));
        }
    }
    return ProtocolEntry() + "\x1D" + Utf8(BuildReplyText(reply, aServiceID, aClientID, aSent));
}

std::string WriteUnsupported(const TRequestIn &aRequest, std::u16string_view aServiceID, std::u16string aStamps,
                             std::chrono::system_clock::time_point aSent)
{
    TReply reply;
    reply.Kind = aRequest.Kind;
    reply.SenderID = aRequest.SenderID;
    reply.Stamps = std::move(aStamps);
    reply.Body = u"Status=UnsupportedProtocol";
    // The version is the sender's own text, so it is quoted in the error only if it is a plain
    // value; otherwise "?" stands in for it.
    const std::u16string version = IsPlainValue(aRequest.Protocol) ? aRequest.Protocol : u"?";
    reply.Entries = {
        {u"Status", u"UnsupportedProtocol"},
        {u"Error",
         u"protocol " + version + u" is not spoken here; this service speaks " + Ascii(std::to_string(KProtocol))}};
    return WriteReply(reply, aServiceID, aRequest.ClientID, aSent);
}

TKX_String ReplyText(std::string_view aData, std::string_view aReceiptStamp)
{
    const size_t stamps = FindEntry(aData, "TimeStamps");
    // Without a TimeStamps entry the receipt is dropped and the text is decoded as it came.
    if (stamps == std::string_view::npos)
        return TKX_String::FromUtf8(aData.data(), aData.size());
    // The receipt joins the stamps before the entry's separator, so later entries stay intact:
    // stamps "a;b;c" with receipt d become "a;b;c;d".
    const size_t end = std::min(aData.find_first_of(KEntryEnds, stamps), aData.size());
    std::string text;
    text.reserve(aData.size() + aReceiptStamp.size() + 1);
    text.append(aData.substr(0, end));
    text += ';';
    text.append(aReceiptStamp);
    text.append(aData.substr(end));
    return TKX_String::FromUtf8(text);
}

// ReadPresence must be given the same aIDName, or it finds no ID and returns an empty one.
std::string WritePresence(const char16_t *aIDName, std::u16string_view aID, bool aGone)
{
    return ProtocolEntry() + "\x1D"
        + Utf8(JoinEntries({{aIDName, std::u16string(aID)}, {u"State", aGone ? u"gone" : u"alive"}}));
}

TPresenceIn ReadPresence(std::string_view aPayload, const char16_t *aIDName)
{
    const std::vector<TEntry> entries = Entries(aPayload);
    TPresenceIn presence;
    presence.ID = ValueOr(entries, aIDName);
    const std::u16string *state = FindValue(entries, u"State");
    // Only "gone" counts as gone; a missing State or any other value reads as alive.
    presence.Gone = state && SameName(std::u16string_view(*state), u"gone");
    return presence;
}

std::string StampUtf8(std::chrono::system_clock::time_point aTime)
{
    return Utf8(FormatUtc(aTime));
}

} // namespace kx_nats
