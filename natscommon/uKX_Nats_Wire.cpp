// uKX_Nats_Wire.cpp

#include "uKX_Nats_Wire.h"

#include "uKX_MsgLib_Names.h"

#include <algorithm>
#include <array>
#include <set>

namespace kx_nats {

using namespace kx_msglib;

namespace {

// Turns requests, replies and presence into the bytes sent over NATS and back, and builds and
// takes apart the subjects they travel on. A payload is UTF-8 text of Name=Value entries parted by
// the byte 1D, with Protocol=1 written first. Each kind of answer is filled in as a TReply and
// goes out through WriteReply. Readers either decode the whole payload through Entries or search
// its raw bytes through FindEntry, which spares a big message the full parse. No state is kept
// between calls but the table of subjects that RequestSubjectOf fills once.
constexpr std::string_view KReplyRoot = "kx.reply.";
// The closing dot belongs to the root, so that what KindOfSubject finds behind it is the bare
// token.
constexpr std::string_view KRequestRoot = "kx.req.";

// All three separators are ASCII bytes, which never occur inside a multi-byte UTF-8 sequence, so
// raw bytes can be searched before they are decoded.
bool IsEntryEnd(char aChar) noexcept
{
    return aChar == '\x1D' || aChar == '\r' || aChar == '\n';
}

// Where the entry that begins at aAt ends: at its separator, or the text's end.
size_t EntryEnd(std::string_view aText, size_t aAt) noexcept
{
    while (aAt < aText.size() && !IsEntryEnd(aText[aAt]))
        ++aAt;
    return aAt;
}

// "YYYY-MM-DDThh:mm:ss.uuuuuuZ" onto aOut, as msglib's FormatUtc writes it,
// without the round trip through UTF-16.
void AppendStamp(std::string &aOut, std::chrono::system_clock::time_point aTime)
{
    char text[KUtcLength];
    // When WriteUtc fails, aOut stays as it was: the caller then has an empty stamp, not half of
    // one.
    if (WriteUtc(aTime, text))
        aOut.append(text, KUtcLength);
}

// The view handed to ReadEntries points into the local text, which must therefore live until the
// entries are made.
std::vector<TEntry> Entries(std::string_view aPayload)
{
    const TKX_String text = TKX_String::FromUtf8(aPayload.data(), aPayload.size());
    return ReadEntries(std::u16string_view(text.Data(), text.Length()));
}

// For callers that treat a missing entry and an empty one alike; where the difference counts, they
// call FindValue themselves.
std::u16string ValueOr(const std::vector<TEntry> &aEntries, std::u16string_view aName)
{
    const std::u16string *value = FindValue(aEntries, aName);
    return value ? *value : std::u16string();
}

constexpr std::string_view KProtocolEntry = "Protocol=1";
static_assert(KProtocol == 1, "KProtocolEntry names the version written");

std::string ProtocolEntry()
{
    return std::string(KProtocolEntry);
}

bool IsOurProtocol(const std::u16string *aValue)
{
    if (!aValue || aValue->empty())
        return true; // written before the entry existed
    // Nine digits at most, since 999999999 still fits an int and the sum below cannot overflow.
    // Only digits pass, so "+1" and "1.0" are another version, while "01" reads as 1.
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
    // at may equal the size, after a closing separator or in an empty text; substr then gives an
    // empty entry, and the next step ends the loop.
    while (at <= aText.size()) {
        const size_t end = EntryEnd(aText, at);
        const std::string_view entry = aText.substr(at, end - at);
        if (entry.size() > aName.size() && entry[aName.size()] == '=' && SameName(entry.substr(0, aName.size()), aName))
            return at;
        at = end + 1;
    }
    return std::string_view::npos;
}

} // namespace

// Dots, blanks and the NATS wildcards * and > fall out, so that the result is one subject level at
// most: "j.doe" gives "jdoe". A text without ASCII letters or digits gives an empty token, which
// callers must expect.
std::string SubjectToken(std::u16string_view aText)
{
    std::string token;
    for (char16_t c : aText) {
        if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))
            token += static_cast<char>(c);
    }
    return token;
}

std::string RequestSubject(TKX_MsgClientType aKind)
{
    const TKindInfo &info = KindInfo(aKind);
    return info.Answered ? std::string(KRequestRoot) + info.Subject : std::string();
}

// The match is exact and case counts, unlike in the names of entries. A longer subject such as a
// kind's own with ".x" behind it gives msgNone, because the whole rest is compared.
TKX_MsgClientType KindOfSubject(std::string_view aSubject) noexcept
{
    if (aSubject.substr(0, KRequestRoot.size()) != KRequestRoot)
        return msgNone;
    const std::string_view token = aSubject.substr(KRequestRoot.size());
    for (TKX_MsgClientType kind : AnsweredKinds()) {
        if (token == KindInfo(kind).Subject)
            return kind;
    }
    return msgNone;
}

std::u16string PresenceOrigin(std::string_view aSubject)
{
    const std::string_view root = KClientPresence;
    // The length test comes first, as it keeps the index of the dot within the subject. It also
    // turns away the plain subject and one that ends right after the dot, so an origin found has
    // at least one character.
    if (aSubject.size() <= root.size() + 1 || aSubject.substr(0, root.size()) != root || aSubject[root.size()] != '.')
        return std::u16string();
    const std::string_view origin = aSubject.substr(root.size() + 1);
    return std::u16string(origin.begin(), origin.end()); // a subject token: printable ASCII
}

const std::string &RequestSubjectOf(TKX_MsgClientType aKind)
{
    // Made once per kind: a request is sent many times a second.
    static const std::array<std::string, 256> KSubjects = [] {
        std::array<std::string, 256> subjects;
        for (size_t kind = 0; kind < subjects.size(); ++kind)
            subjects[kind] = RequestSubject(static_cast<TKX_MsgClientType>(kind));
        return subjects;
    }();
    return KSubjects[aKind];
}

TReplyInbox::TReplyInbox(std::u16string_view aUser, std::u16string_view aClientID)
{
    // Under a user name, replies come on a subject of that user's, so that a
    // broker can let each user read its own replies only.
    const std::string user = SubjectToken(aUser);
    // User "j.doe" and client "C-1" give "kx.reply.jdoe.C1"; without a user it is "kx.reply.C1",
    // with no empty level between two dots.
    Prefix = std::string(KReplyRoot) + (user.empty() ? std::string() : user + ".") + SubjectToken(aClientID);
}

// "kx.reply.jdoe.C1.42" gives "42". A subject without a dot is returned whole, and one that ends
// in a dot gives an empty token. The result is a view into aSubject and lives no longer than it.
std::string_view TokenOf(std::string_view aSubject) noexcept
{
    const size_t dot = aSubject.rfind('.');
    return dot == std::string_view::npos ? aSubject : aSubject.substr(dot + 1);
}

// The ids are appended as they stand, so they must already be UTF-8 and hold no separator.
std::string WriteRequest(TKX_MsgClientType aKind, std::string_view aSenderID, std::string_view aClientID,
                         std::chrono::system_clock::time_point aTaken, const std::vector<TEntry> &aFacts)
{
    const std::u16string_view kind = MsgTypeName(aKind);
    std::string out;
    out.reserve(96 + kind.size() + aSenderID.size() + aClientID.size());
    out += KProtocolEntry;
    out += "\x1DMsgType=";
    AppendUtf8(out, kind);
    out += "\x1DSenderID=";
    out += aSenderID;
    // The literal is split because a hex escape takes every hex digit that follows: in one piece,
    // the F of FromClientID would be read as part of the escape.
    out += "\x1D"
           "FromClientID=";
    out += aClientID;
    out += "\x1DTimeStamps=";
    AppendStamp(out, aTaken);
    if (!aFacts.empty()) {
        out += '\x1D';
        AppendUtf8(out, JoinEntries(aFacts));
    }
    return out;
}

std::vector<TEntry> UpdateFacts(std::u16string_view aPath, const TFileFacts &aFacts)
{
    // ReadRequest undoes the escaping of File; the two must change together.
    std::vector<TEntry> entries = {{u"File", EscapeValue(aPath)}};
    AppendFacts(entries, aFacts);
    return entries;
}

// A request of another version or of an unknown kind is still read as far as its ids and stamps,
// so that WriteUnsupported or WriteRefused can address an answer. File and Facts are filled only
// for an update in our protocol.
TRequestIn ReadRequest(std::string_view aPayload)
{
    std::vector<TEntry> entries = Entries(aPayload);
    TRequestIn request;
    const std::u16string *protocol = FindValue(entries, u"Protocol");
    request.KnownProtocol = IsOurProtocol(protocol);
    request.Protocol = protocol ? *protocol : std::u16string();
    request.KindName = ValueOr(entries, u"MsgType");
    const TKX_MsgClientType kind = KindFromName(request.KindName);
    // A kind that exists but is not answered becomes msgNone too; KindName keeps what was asked
    // for.
    request.Kind = KindInfo(kind).Answered ? kind : msgNone;
    request.SenderID = ValueOr(entries, u"SenderID");
    request.ClientID = ValueOr(entries, u"FromClientID");
    request.Stamps = ValueOr(entries, u"TimeStamps");
    if (request.KnownProtocol && request.Kind == msgUpdate) {
        request.File = UnescapeValue(ValueOr(entries, u"File"));
        // Must come before FactsFromEntries, which takes the hash from these same entries.
        LowerHex(entries, u"SHA256");
        request.Facts = FactsFromEntries(entries);
        // A FileStatus other than NotFound says only that the file was not
        // read: the requester never said it is missing.
        const std::u16string *status = FindValue(entries, u"FileStatus");
        // With a FileStatus of, say, "Locked" and facts that read as NotFound, the state becomes
        // Unreadable. An Error the requester sent is kept; only without one is the text below set.
        if (request.Facts.State == TFileState::NotFound && status
            && !SameName(std::u16string_view(*status), u"NotFound")) {
            request.Facts.State = TFileState::Unreadable;
            if (!FindValue(entries, u"Error"))
                request.Facts.Error = "the request's FileStatus names no state known here";
        }
    }
    return request;
}

// aReply is const, so the entries are copied, and only when there is an UpdateSource to shorten;
// other replies are written straight from aReply.
std::string WriteReply(const TReply &aReply, std::u16string_view aServiceID, std::u16string_view aClientID,
                       std::chrono::system_clock::time_point aSent)
{
    const auto source = std::find_if(aReply.Entries.begin(), aReply.Entries.end(), [](const TEntry &aEntry) {
        return SameName(std::u16string_view(aEntry.Name), u"UpdateSource");
    });
    TReply named;
    if (source != aReply.Entries.end()) {
        // The name of the file compared, never the folder it lies in.
        named = aReply;
        for (TEntry &entry : named.Entries) {
            if (SameName(std::u16string_view(entry.Name), u"UpdateSource")) {
                // The slash is looked for in the unescaped path and the name is escaped again:
                // "/srv/app/tool.bin" becomes "tool.bin". A path without a slash stays whole.
                const std::u16string path = UnescapeValue(entry.Value);
                const size_t slash = path.rfind(u'/');
                entry.Value = EscapeValue(slash == std::u16string::npos ? path : path.substr(slash + 1));
            }
        }
    }
    const std::u16string text =
        BuildReplyText(source != aReply.Entries.end() ? named : aReply, aServiceID, aClientID, aSent);
    std::string out;
    // A quarter more than the UTF-16 length leaves space for characters that take several bytes;
    // it is only a hint, and the string grows when needed.
    out.reserve(KProtocolEntry.size() + 1 + text.size() + text.size() / 4);
    out += KProtocolEntry;
    out += '\x1D';
    AppendUtf8(out, text);
    return out;
}

std::string WriteUnsupported(const TRequestIn &aRequest, std::u16string_view aServiceID, std::u16string aStamps,
                             std::chrono::system_clock::time_point aSent)
{
    TReply reply;
    reply.Kind = aRequest.Kind;
    reply.SenderID = aRequest.SenderID;
    reply.Stamps = std::move(aStamps);
    reply.Body = u"Status=UnsupportedProtocol";
    // The version is the sender's own text, so it is repeated only when it is a plain value;
    // otherwise the error names it as "?".
    const std::u16string version = IsPlainValue(aRequest.Protocol) ? aRequest.Protocol : u"?";
    reply.Entries = {
        {u"Status", u"UnsupportedProtocol"},
        {u"Error",
         u"protocol " + version + u" is not spoken here; this service speaks " + Ascii(std::to_string(KProtocol))}};
    return WriteReply(reply, aServiceID, aRequest.ClientID, aSent);
}

// A plain search, not a JSON parser: the key must stand exactly so, without a blank after the
// colon. In the example below the key is found at 1, the name begins at 8 and its closing quote is
// at 13, which gives ALICE. Without a closing quote the origin is empty.
std::string RequestOrigin(std::string_view aInfo)
{
    // {"acc":"ALICE","rtt":2425571}: an account's name has no quote or backslash.
    constexpr std::string_view key = "\"acc\":\"";
    const size_t at = aInfo.find(key);
    if (at == std::string_view::npos)
        return "";
    const size_t begin = at + key.size();
    const size_t end = aInfo.find('"', begin);
    return end == std::string_view::npos ? "" : std::string(aInfo.substr(begin, end - begin));
}

std::string WriteRefused(const TRequestIn &aRequest, std::string_view aWhy, std::u16string_view aServiceID,
                         std::u16string aStamps, std::chrono::system_clock::time_point aSent)
{
    TReply reply;
    reply.Kind = aRequest.Kind;
    reply.SenderID = aRequest.SenderID;
    reply.Stamps = std::move(aStamps);
    reply.Body = std::u16string(u"Status=") + KStatusRefused;
    reply.Entries = {{u"Status", KStatusRefused}, {u"Error", Ascii(aWhy)}};
    return WriteReply(reply, aServiceID, aRequest.ClientID, aSent);
}

std::string WriteListReply(TKX_MsgClientType aKind, std::u16string_view aSenderID, std::u16string aStamps,
                           const TDirectory &aDirectory, std::u16string_view aClientID, size_t aMaxBytes,
                           std::chrono::system_clock::time_point aSent)
{
    const bool clients = aKind == msgClientList;
    std::vector<std::u16string> ordered;
    {
        // The views point at the strings in aDirectory, which stay put meanwhile. The first of
        // equal ids keeps its place, and total below counts different ids only.
        std::set<std::u16string_view> seen;
        for (const std::u16string &id : clients ? aDirectory.Clients : aDirectory.Services) {
            if (seen.insert(id).second)
                ordered.push_back(id);
        }
    }
    const size_t total = ordered.size();
    // Takes the ids by value and sorts that copy, because ordered must keep its order: it decides
    // which ids stay when not all fit.
    const auto write = [&](std::vector<std::u16string> aIDs, bool aCut) {
        std::sort(aIDs.begin(), aIDs.end());
        TDirectory directory;
        directory.ServiceID = aDirectory.ServiceID;
        (clients ? directory.Clients : directory.Services) = std::move(aIDs);
        TReply reply = MakeReply(aKind, aSenderID, aStamps, directory);
        if (aCut) {
            for (TEntry &entry : reply.Entries) {
                if (SameName(std::u16string_view(entry.Name), u"Status"))
                    entry.Value = KStatusTruncated;
            }
            reply.Entries.push_back({u"Total", Ascii(std::to_string(total))});
        }
        return WriteReply(reply, aDirectory.ServiceID, aClientID, aSent);
    };
    // What the ids take, so that only what fits is ever written: a full table
    // of 100,000 ids would be megabytes to write and then cut.
    std::vector<size_t> sizes;
    sizes.reserve(ordered.size());
    size_t all = 0;
    for (const std::u16string &id : ordered) {
        sizes.push_back(Utf8(id).size());
        // Each id after the first costs one byte more for its separator: ids of 2 and 3 bytes take
        // 2 + 1 + 3 = 6.
        all += sizes.back() + (sizes.size() > 1 ? 1 : 0);
    }
    // The reply without ids says Count=0; the whole one says the total.
    const size_t digits = std::to_string(total).size();
    // The 1 taken off is the digit of Count=0, replaced by those of the total: with 120 ids that
    // is 2 bytes more. This is an estimate that spares writing a hopeless text; the size of the
    // real one is checked before it is returned.
    if (write({}, false).size() - 1 + digits + all <= aMaxBytes) {
        std::string text = write(ordered, false);
        if (text.size() <= aMaxBytes)
            return text;
    }
    // The room left by the reply without ids, its Count as long as the total's.
    const size_t bare = write({}, true).size() + digits;
    // Tested before subtracting, as the sizes are unsigned and would wrap to a huge room.
    const size_t room = aMaxBytes > bare ? aMaxBytes - bare : 0;
    size_t used = 0;
    size_t kept = 0;
    for (; kept < ordered.size(); ++kept) {
        const size_t bytes = sizes[kept] + (kept ? 1 : 0);
        // Stops at the first id that does not fit, even if a shorter one follows, so that what is
        // kept is the front of the list. With 10 bytes of room and ids of 4 bytes each, the first
        // takes 4 and the second 5; the third would make 14, so two are kept.
        if (used + bytes > room)
            break;
        used += bytes;
    }
    ordered.resize(kept);
    return write(std::move(ordered), true);
}

// An empty result means missing, empty or not known to be whole; callers cannot tell these apart.
std::u16string PeekEntry(std::string_view aPayload, std::string_view aName)
{
    const std::string_view window = aPayload.substr(0, KPeekBytes);
    const size_t at = FindEntry(window, aName);
    if (at == std::string_view::npos)
        return std::u16string();
    const size_t end = EntryEnd(window, at);
    // An entry that reaches the window's end may go on behind it, so it counts only when the
    // payload ends there too.
    if (end == window.size() && window.size() < aPayload.size())
        return std::u16string(); // cut off by the window: not whole
    // The 1 skips the '='. For "SenderID=abc" at 0, the value begins at 9 and the entry ends at
    // 12, which leaves 3 bytes.
    const std::string_view value = window.substr(at + aName.size() + 1, end - (at + aName.size() + 1));
    return TKX_String::FromUtf8(value.data(), value.size()).ToU16();
}

std::string WriteTooLarge(TKX_MsgClientType aKind, std::string_view aPayload, std::string_view aError,
                          std::u16string_view aServiceID, std::chrono::system_clock::time_point aReceived,
                          std::chrono::system_clock::time_point aSent)
{
    TReply reply;
    reply.Kind = aKind;
    reply.SenderID = PeekEntry(aPayload, "SenderID");
    reply.Stamps = PeekEntry(aPayload, "TimeStamps");
    // The time of receipt goes behind the requester's stamps, after a ';'. When none were found,
    // it stands alone, without a leading ';'.
    if (!reply.Stamps.empty())
        reply.Stamps += u';';
    reply.Stamps += FormatUtc(aReceived);
    reply.Body = std::u16string(u"Status=") + KStatusTooLarge;
    reply.Entries = {{u"Status", KStatusTooLarge}, {u"Error", Ascii(aError)}};
    return WriteReply(reply, aServiceID, PeekEntry(aPayload, "FromClientID"), aSent);
}

// The stamp is put into the raw bytes and the whole is decoded afterwards, so the other entries
// are never taken apart and written anew. "TimeStamps=T1;T2" with the receipt stamp T3 becomes
// "TimeStamps=T1;T2;T3", and what follows keeps its order. Without a TimeStamps entry the text is
// decoded as it is and the stamp is left out.
TKX_String ReplyText(std::string_view aData, std::string_view aReceiptStamp)
{
    const size_t stamps = FindEntry(aData, "TimeStamps");
    if (stamps == std::string_view::npos)
        return TKX_String::FromUtf8(aData.data(), aData.size());
    const size_t end = EntryEnd(aData, stamps);
    std::string text;
    text.reserve(aData.size() + aReceiptStamp.size() + 1);
    text.append(aData.substr(0, end));
    text += ';';
    text.append(aReceiptStamp);
    text.append(aData.substr(end));
    return TKX_String::FromUtf8(text);
}

// aIDName must be the name the reader passes to ReadPresence, or the id is not found there.
std::string WritePresence(const char16_t *aIDName, std::u16string_view aID, bool aGone)
{
    std::string out = ProtocolEntry() + "\x1D";
    AppendUtf8(out, JoinEntries({{aIDName, std::u16string(aID)}, {u"State", aGone ? u"gone" : u"alive"}}));
    return out;
}

TPresenceIn ReadPresence(std::string_view aPayload, const char16_t *aIDName)
{
    const std::vector<TEntry> entries = Entries(aPayload);
    TPresenceIn presence;
    presence.ID = ValueOr(entries, aIDName);
    const std::u16string *state = FindValue(entries, u"State");
    // Only the word "gone", in any case, says goodbye; a missing State or any other word counts as
    // being there.
    presence.Gone = state && SameName(std::u16string_view(*state), u"gone");
    return presence;
}

std::string StampUtf8(std::chrono::system_clock::time_point aTime)
{
    std::string out;
    AppendStamp(out, aTime);
    return out;
}

} // namespace kx_nats
