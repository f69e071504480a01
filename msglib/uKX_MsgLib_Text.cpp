// uKX_MsgLib_Text.cpp

#include "uKX_MsgLib_Text.h"

#include "uKX_MsgLib_Names.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <random>
#include <stdexcept>

namespace kx_msglib {

namespace {

// KindInfo, KindFromName and AnsweredKinds all scan this table. The msgNone row must stay first,
// because KindInfo falls back to row 0 for a kind it does not find. The row order is also the
// order of AnsweredKinds.
constexpr std::array<TKindInfo, 6> KKinds = {{
    // kind, MsgType, service, subject, needs the directory, answered
    {msgNone, u"msgNone", u"", "", false, false},
    {msgBroker, u"msgBroker", u"", "", false, false},
    {msgLogin, u"msgLogin", u"Login", "login", false, true},
    {msgUpdate, u"msgUpdate", u"Update", "update", false, true},
    {msgClientList, u"msgClientList", u"ClientList", "clientlist", true, true},
    {msgServiceList, u"msgServiceList", u"ServiceList", "servicelist", true, true},
}};

// An empty list gives an empty string, so MakeReply then sends "Clients=" with nothing after it.
// {"A", "B"} gives "A,B".
std::u16string JoinNames(const std::vector<std::u16string> &aNames)
{
    std::u16string out;
    for (const std::u16string &name : aNames) {
        if (!out.empty())
            out += u',';
        out += name;
    }
    return out;
}

// The separator goes before every entry but the first, so a text never ends with one. The value is
// copied as it is: the caller must hand in one that passes IsPlainValue, or ReadItems would later
// split it into two entries.
void Append(std::u16string &aText, std::u16string_view aName, std::u16string_view aValue)
{
    if (!aText.empty())
        aText += KEntrySeparator;
    aText += aName;
    aText += u'=';
    aText += aValue;
}

// Whether aRest begins with an item of a login Body. Only such a ';' ends the
// value before it, so that a user name may itself contain ';' and '=', while a
// Password item is still cut off from the user name before it.
bool StartsLoginItem(std::u16string_view aRest) noexcept
{
    // The '=' is part of the compared name, so "Password=x" matches and "Passwords=x" does not.
    // SameName needs equal lengths, hence the size test and the cut to the name's length.
    for (std::u16string_view name : {u"Database=", u"Username=", u"Password="}) {
        if (aRest.size() >= name.size() && SameName(aRest.substr(0, name.size()), name))
            return true;
    }
    return false;
}

// Where the login Body item at the start of aRest ends.
size_t LoginItemEnd(std::u16string_view aRest) noexcept
{
    // For "Username=a;b;Password=x" the ';' at 10 is passed, since "b;Password=x" starts no known
    // item, and the scan stops at 12: the user name is "a;b". Without such a ';' the result is the
    // full length.
    size_t end = 0;
    while (end < aRest.size() && !(aRest[end] == u';' && StartsLoginItem(aRest.substr(end + 1))))
        ++end;
    return end;
}

// Entries of a message text end at U+001D; CR and LF end one too, so that no value holds them.
size_t EntryEnd(std::u16string_view aRest) noexcept
{
    // Gives npos when no terminator follows; ReadItems cuts that down to the length of the rest.
    return aRest.find_first_of(u"\x1D\r\n");
}

// The one reader of "name=value" items: calls aVisit(name, value) for each item
// of aText, in order, where aItemEnd(rest) is where the item at the start of
// rest ends (npos: at the end of the text); an item without '=' is passed over.
template <class TItemEnd, class TVisit> void ReadItems(std::u16string_view aText, TItemEnd aItemEnd, TVisit aVisit)
{
    std::u16string_view rest = aText;
    while (!rest.empty()) {
        const size_t end = std::min(aItemEnd(rest), rest.size());
        const std::u16string_view item = rest.substr(0, end);
        // The terminator goes with its item, so even an empty item shortens the rest by one and
        // the loop ends. CR LF therefore yields an empty item between the two characters, which
        // has no '=' and is passed over.
        rest.remove_prefix(end < rest.size() ? end + 1 : end);

        // Only the first '=' splits, so "Body=Database=X" has the name Body and the value
        // "Database=X". Both views point into aText; WithoutPassword relies on that to compute
        // offsets.
        const size_t equals = item.find(u'=');
        if (equals != std::u16string_view::npos)
            aVisit(item.substr(0, equals), item.substr(equals + 1));
    }
}

} // namespace

const TKindInfo &KindInfo(TKX_MsgClientType aKind) noexcept
{
    for (const TKindInfo &info : KKinds) {
        if (info.Kind == aKind)
            return info;
    }
    // A kind outside the table gets the msgNone row, so the reference is valid for any argument
    // and stays so for the whole run.
    return KKinds[0];
}

const std::vector<TKX_MsgClientType> &AnsweredKinds()
{
    // Built once, at the first call, under the language's thread-safe initialization of local
    // statics. With the table above it holds msgLogin, msgUpdate, msgClientList and
    // msgServiceList.
    static const std::vector<TKX_MsgClientType> KAnswered = [] {
        std::vector<TKX_MsgClientType> kinds;
        for (const TKindInfo &info : KKinds) {
            if (info.Answered)
                kinds.push_back(info.Kind);
        }
        return kinds;
    }();
    return KAnswered;
}

// "MSGLOGIN" gives msgLogin, as ASCII case is ignored. An empty or unknown name gives msgNone.
TKX_MsgClientType KindFromName(std::u16string_view aName) noexcept
{
    for (const TKindInfo &info : KKinds) {
        if (SameName(aName, info.MsgType))
            return info.Kind;
    }
    return msgNone;
}

bool IsPlainValue(std::u16string_view aValue) noexcept
{
    // These must stay the same characters at which EntryEnd ends an entry; otherwise a value
    // accepted here could be split when the text is read back.
    return aValue.find_first_of(u"\x1D\r\n") == std::u16string_view::npos;
}

void CheckRequest(const char *aOperation, const TKX_String &aSenderID, const TKX_String *aFileName)
{
    const auto fail = [&](const char *aWhy) { throw std::invalid_argument(std::string(aOperation) + ": " + aWhy); };
    // A null aFileName means the operation takes no file, and the check is skipped. The file name
    // comes before the sender id, so when both are bad the exception names the file.
    if (aFileName) {
        if (aFileName->IsEmpty())
            fail("the file name is empty");
        if (std::u16string_view(aFileName->Data(), aFileName->Length()).find(u'\0') != std::u16string_view::npos)
            fail("the file name contains U+0000");
    }
    const std::u16string_view id(aSenderID.Data(), aSenderID.Length());
    if (id.empty())
        fail("the sender id is empty");
    // The id becomes a value in the reply text, where these would split it.
    if (!IsPlainValue(id))
        fail("the sender id contains U+001D, CR or LF");
}

// '%' is escaped too, so that text which already looks like a code survives the round trip: "%0D"
// becomes "%250D", and UnescapeValue turns that back into "%0D". The result always passes
// IsPlainValue.
std::u16string EscapeValue(std::u16string_view aValue)
{
    std::u16string out;
    out.reserve(aValue.size());
    for (char16_t c : aValue) {
        switch (c) {
        case 0x1D:
            out += u"%1D";
            break;
        case u'\r':
            out += u"%0D";
            break;
        case u'\n':
            out += u"%0A";
            break;
        case u'%':
            out += u"%25";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::u16string UnescapeValue(std::u16string_view aValue)
{
    static constexpr std::array<std::pair<std::u16string_view, char16_t>, 4> KCodes = {{
        {u"%1D", 0x1D},
        {u"%0D", u'\r'},
        {u"%0A", u'\n'},
        {u"%25", u'%'},
    }};
    std::u16string out;
    out.reserve(aValue.size());
    // One pass from left to right, and a decoded character is not looked at again, so "%250D" ends
    // as "%0D" and not as a CR. A '%' that starts none of the four codes stays as it is: "%41" is
    // unchanged.
    for (size_t i = 0; i < aValue.size(); ++i) {
        char16_t c = aValue[i];
        for (const auto &[code, plain] : KCodes) {
            // Hex digits are read in either case: "%1d" is "%1D".
            const std::u16string_view here = aValue.substr(i, code.size());
            // Near the end of the value substr returns fewer characters; the size test rejects a
            // cut-off code such as "%0" before std::equal compares it.
            const bool same = here.size() == code.size()
                && std::equal(here.begin(), here.end(), code.begin(), [](char16_t a, char16_t b) {
                                  return (a >= u'a' && a <= u'z' ? char16_t(a - 32) : a) == b;
                              });
            if (same) {
                c = plain;
                // Skips all but one character of the code; the loop's own ++i takes the last.
                i += code.size() - 1;
                break;
            }
        }
        out += c;
    }
    return out;
}

// Widens each char without decoding, so the text must be ASCII. Anything else goes through Utf16.
std::u16string Ascii(std::string_view aText)
{
    return std::u16string(aText.begin(), aText.end());
}

void AppendUtf8(std::string &aOut, std::u16string_view aText)
{
    aOut.reserve(aOut.size() + aText.size()); // enough for ASCII, the usual text
    const char16_t *p = aText.data();
    const char16_t *const end = p + aText.size();
    while (p < end) {
        uint32_t cp = *p++;
        if (cp < 0x80) {
            aOut.push_back(static_cast<char>(cp));
            continue;
        }
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, and the low half is consumed
        // here too. A surrogate without its partner, also at the very end of the text, becomes
        // U+FFFD, so the output is valid UTF-8.
        if (cp >= 0xD800 && cp <= 0xDBFF && p < end && *p >= 0xDC00 && *p <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*p++ - 0xDC00);
        else if (cp >= 0xD800 && cp <= 0xDFFF)
            cp = 0xFFFD;
        char bytes[4];
        size_t count = 0;
        // ASCII has left the loop body by now, so two to four bytes follow. The branches write all
        // but the last byte, which has the same form in each case: U+20AC gives E2 82, then AC.
        if (cp < 0x800) {
            bytes[count++] = static_cast<char>(0xC0 | (cp >> 6));
        } else if (cp < 0x10000) {
            bytes[count++] = static_cast<char>(0xE0 | (cp >> 12));
            bytes[count++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        } else {
            bytes[count++] = static_cast<char>(0xF0 | (cp >> 18));
            bytes[count++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            bytes[count++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        bytes[count++] = static_cast<char>(0x80 | (cp & 0x3F));
        aOut.append(bytes, count);
    }
}

std::string Utf8(std::u16string_view aText)
{
    std::string out;
    out.reserve(aText.size() + aText.size() / 4);
    AppendUtf8(out, aText);
    return out;
}

std::u16string Utf16(std::string_view aText)
{
    return TKX_String::FromUtf8(aText.data(), aText.size()).ToU16();
}

// Writes exactly 27 characters and no terminating NUL, so aOut must have room for them. When the
// result is false, aOut is untouched.
bool WriteUtc(int64_t aSeconds, int64_t aNanoseconds, char *aOut) noexcept
{
    // The civil date of a day count, by arithmetic (H. Hinnant's days-to-civil),
    // so that no system call and no time_t range is involved.
    int64_t days = aSeconds / 86400;
    int64_t rest = aSeconds % 86400;
    // Division truncates toward zero, so times before 1970 need a step down: -1 second gives day 0
    // and rest -1, corrected to day -1 and rest 86399, which is 1969-12-31T23:59:59.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    // Days are counted from 0000-03-01. With years that begin in March the leap day comes last and
    // does not shift the months before it.
    const int64_t z = days + 719468;
    // Eras are 400 years of 146097 days. The subtraction makes the division round down for
    // negative z, so that doe stays within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close a March-based year and belong to the next calendar year. Day 0
    // runs through as era 4, yoe 369, doy 306, mp 10, hence day 1, month 1 and year 369 + 1600 + 1
    // = 1970.
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 0 || year > 9999)
        return false;
    // YYYY-MM-DDTHH:MM:SS.uuuuuuZ, written by hand: a service stamps every
    // reply with it, and a formatted print costs more than the rest together.
    const int64_t micros = std::clamp<int64_t>(aNanoseconds / 1000, 0, 999999);
    // Fills the digits from the right and pads with zeros: put(5, 3, 2) writes "03" at 5 and 6.
    const auto put = [aOut](size_t aAt, int64_t aValue, size_t aDigits) {
        for (size_t i = aDigits; i > 0; --i, aValue /= 10)
            aOut[aAt + i - 1] = static_cast<char>('0' + aValue % 10);
    };
    put(0, year, 4);
    aOut[4] = '-';
    put(5, month, 2);
    aOut[7] = '-';
    put(8, day, 2);
    aOut[10] = 'T';
    put(11, rest / 3600, 2);
    aOut[13] = ':';
    put(14, rest / 60 % 60, 2);
    aOut[16] = ':';
    put(17, rest % 60, 2);
    aOut[19] = '.';
    put(20, micros, 6);
    aOut[26] = 'Z';
    return true;
}

bool WriteUtc(std::chrono::system_clock::time_point aTime, char *aOut) noexcept
{
    using namespace std::chrono;
    const auto us = duration_cast<microseconds>(aTime.time_since_epoch()).count();
    int64_t seconds = us / 1000000;
    int64_t micros = us % 1000000;
    // Keeps the fraction non-negative: one microsecond before 1970 becomes second -1 with 999999
    // micros. A negative fraction would be clamped to 0 by the other WriteUtc.
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    return WriteUtc(seconds, micros * 1000, aOut);
}

std::u16string FormatUtc(int64_t aSeconds, int64_t aNanoseconds)
{
    char text[KUtcLength];
    // The string is built from a range, since the buffer has no NUL. A year outside 0 to 9999
    // gives an empty string.
    return WriteUtc(aSeconds, aNanoseconds, text) ? std::u16string(text, text + KUtcLength) : std::u16string();
}

std::u16string FormatUtc(std::chrono::system_clock::time_point aTime)
{
    char text[KUtcLength];
    return WriteUtc(aTime, text) ? std::u16string(text, text + KUtcLength) : std::u16string();
}

std::u16string NewClientID()
{
    std::random_device source;
    std::array<uint32_t, 4> words;
    for (uint32_t &w : words)
        w = static_cast<uint32_t>(source());
    // Version 4, variant 1: a random GUID, as any other would be made.
    words[1] = (words[1] & 0xFFFF0FFFu) | 0x00004000u;
    // Sets the top two bits to 10, so the fourth group begins with 8, 9, A or B; the line above
    // makes the third group begin with 4.
    words[2] = (words[2] & 0x3FFFFFFFu) | 0x80000000u;
    // The GUID with braces and hyphens takes 38 characters and a NUL.
    char text[48];
    snprintf(text, sizeof(text), "{%08X-%04X-%04X-%04X-%04X%08X}", words[0], words[1] >> 16, words[1] & 0xFFFF,
             words[2] >> 16, words[2] & 0xFFFF, words[3]);
    return Ascii(text);
}

TReply MakeReply(TKX_MsgClientType aKind, std::u16string_view aSenderID, std::u16string aStamps,
                 const TDirectory &aDirectory)
{
    TReply reply;
    reply.Kind = aKind;
    reply.SenderID = aSenderID;
    reply.Stamps = std::move(aStamps);
    switch (aKind) {
    case msgLogin:
        // The same item names that StartsLoginItem knows, so ParseLoginBody can read this Body
        // back.
        reply.Body = u"Database=" + aDirectory.ServiceID + u";Username=" + reply.SenderID;
        reply.Entries.push_back({u"Status", u"accepted"});
        break;
    case msgClientList:
        reply.Body = u"Clients=" + JoinNames(aDirectory.Clients);
        reply.Entries.push_back({u"Status", u"Complete"});
        reply.Entries.push_back({u"Count", Ascii(std::to_string(aDirectory.Clients.size()))});
        break;
    case msgServiceList:
        reply.Body = u"Services=" + JoinNames(aDirectory.Services);
        reply.Entries.push_back({u"Status", u"Complete"});
        reply.Entries.push_back({u"Count", Ascii(std::to_string(aDirectory.Services.size()))});
        break;
    // Other kinds, msgUpdate among them, get no Body and no entries here, only kind, sender and
    // stamps.
    default:
        break;
    }
    return reply;
}

std::u16string BuildReplyText(const TReply &aReply, std::u16string_view aServiceID, std::u16string_view aClientID,
                              std::chrono::system_clock::time_point aSent)
{
    // The sending time is added behind the stamps the reply already carries, with ';' between
    // them, so the last stamp is the time of this sending.
    std::u16string stamps = aReply.Stamps;
    if (!stamps.empty())
        stamps += u';';
    stamps += FormatUtc(aSent);

    std::u16string text;
    Append(text, u"MsgType", MsgTypeName(aReply.Kind));
    Append(text, u"SenderID", aReply.SenderID);
    Append(text, u"FromServiceID", aServiceID);
    Append(text, u"FromClientID", aClientID);
    // The reply goes back to whoever asked, so the sender's id stands both here and under
    // SenderID.
    Append(text, u"ToClientIDs", aReply.SenderID);
    Append(text, u"ToServiceID", KindInfo(aReply.Kind).Service);
    Append(text, u"TimeStamps", stamps);
    Append(text, u"Body", aReply.Body);
    // These follow the header fields. ParseMessage takes the first entry of a name, so an entry
    // here cannot replace a field written above.
    for (const TEntry &entry : aReply.Entries)
        Append(text, entry.Name, entry.Value);
    return text;
}

// Names and values are copied, so the result may outlive aText. Repeated and unknown names are
// kept, in the order of the text.
std::vector<TEntry> ReadEntries(std::u16string_view aText)
{
    std::vector<TEntry> entries;
    ReadItems(aText, EntryEnd, [&](std::u16string_view aName, std::u16string_view aValue) {
        entries.push_back({std::u16string(aName), std::u16string(aValue)});
    });
    return entries;
}

// The first match wins, as in ParseMessage. Null means the name is absent, while an entry with an
// empty value gives a pointer to an empty string. The pointer holds only while aEntries is
// unchanged.
const std::u16string *FindValue(const std::vector<TEntry> &aEntries, std::u16string_view aName) noexcept
{
    for (const TEntry &entry : aEntries) {
        if (SameName(std::u16string_view(entry.Name), aName))
            return &entry.Value;
    }
    return nullptr;
}

std::u16string JoinEntries(const std::vector<TEntry> &aEntries)
{
    std::u16string text;
    for (const TEntry &entry : aEntries)
        Append(text, entry.Name, entry.Value);
    return text;
}

TKX_MsgClientType ParseMessage(const TKX_String &aText, TKX_MsgHeader &aHeader)
{
    struct TField
    {
        std::u16string_view Name;
        TKX_String *Target; // null: MsgType
        bool Seen;
    };
    // Filled apart and moved out at the end: an exception while reading leaves aHeader as it was,
    // and a field the text lacks does not keep an earlier value.
    TKX_MsgHeader header;
    std::u16string_view kindName;
    bool kindSeen = false;
    std::array<TField, 7> fields = {{
        {u"FromServiceID", &header.FromServiceID, false},
        {u"FromClientID", &header.FromClientID, false},
        {u"ToClientIDs", &header.ToClientIDs, false},
        {u"ToServiceID", &header.ToServiceID, false},
        {u"SenderID", &header.SenderID, false},
        {u"TimeStamps", &header.TimeStamps, false},
        {u"Body", &header.Body, false},
    }};

    ReadItems(std::u16string_view(aText.Data(), aText.Length()), EntryEnd,
              [&](std::u16string_view aName, std::u16string_view aValue) {
                  if (SameName(aName, u"MsgType")) {
                      // The first MsgType decides even when its value is empty; later ones are
                      // ignored.
                      if (!kindSeen)
                          kindName = aValue;
                      kindSeen = true;
                      return;
                  }
                  for (TField &field : fields) {
                      // A repeated field matches no row once Seen is set, and is dropped like an
                      // unknown name. Body is taken over whole, with any password; GetMsgType
                      // removes that afterwards.
                      if (!field.Seen && SameName(aName, field.Name)) {
                          *field.Target = TKX_String(aValue.data(), aValue.size());
                          field.Seen = true;
                          return;
                      }
                  }
              });

    aHeader = std::move(header);
    // Without a known MsgType the result is msgNone, but the header still holds the fields that
    // were found.
    return KindFromName(kindName);
}

TKX_String WithoutPassword(const TKX_String &aBody)
{
    const std::u16string_view body(aBody.Data(), aBody.Length());
    std::u16string out;
    // How far body has been dealt with: everything before this offset is either in out or was cut.
    size_t copied = 0;
    ReadItems(body, LoginItemEnd, [&](std::u16string_view aName, std::u16string_view aValue) {
        if (!SameName(aName, u"Password") || aValue.empty())
            return;
        // For "Username=bob;Password=abc;Database=D" the value starts at 22: the first 22
        // characters are copied, copied becomes 25, and the result is
        // "Username=bob;Password=;Database=D". The loop goes on, so several Password items are all
        // emptied.
        const size_t at = size_t(aValue.data() - body.data());
        out.append(body.substr(copied, at - copied));
        copied = at + aValue.size();
    });
    // A cut value always has "Password=" before it, so 0 can only mean that nothing was cut.
    if (copied == 0)
        return aBody;
    out.append(body.substr(copied));
    return TKX_String(out);
}

void ParseLoginBody(std::u16string_view aBody, TKX_MsgLoginData &aData)
{
    TKX_String database;
    TKX_String username;
    bool databaseSeen = false;
    bool usernameSeen = false;
    ReadItems(aBody, LoginItemEnd, [&](std::u16string_view aName, std::u16string_view aValue) {
        // The first item of each name counts, as with the header fields.
        if (!databaseSeen && SameName(aName, u"Database")) {
            database = TKX_String(aValue.data(), aValue.size());
            databaseSeen = true;
        } else if (!usernameSeen && SameName(aName, u"Username")) {
            username = TKX_String(aValue.data(), aValue.size());
            usernameSeen = true;
        }
        // A Password item is passed over on purpose: the library never hands one out.
    });
    // Assigned even when the item was absent, so that aData keeps nothing from an earlier use.
    aData.Database = std::move(database);
    aData.Username = std::move(username);
    aData.Password = TKX_String();
}

} // namespace kx_msglib
