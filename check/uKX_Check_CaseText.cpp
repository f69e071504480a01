// uKX_Check_CaseText.cpp - the message text, as the program reads it

#include "uKX_Check_Cases.h"

#include "uKX_Check_Kit.h"

namespace kx_check {

namespace {

// Fails when aText does not read as entries name=value separated by U+001D.
void CheckSeparators(const std::u16string_view aText, const std::string &aWhat)
{
    const std::vector<TEntry> entries = SplitEntries(aText);
    for (size_t i = 0; i < entries.size(); ++i) {
        // The program reads each entry as a line, and an empty line is no entry.
        if (!entries[i].HasEquals && entries[i].Name.empty())
            continue;
        const std::string where = "entry " + std::to_string(i + 1) + " of " + aWhat;
        if (!entries[i].HasEquals)
            Fail(where + ", \"" + Visible(entries[i].Name, 60) + "\", has no \"=\": \"" + Visible(aText) + "\"");
        if (entries[i].Name.empty())
            Fail(where + " has an empty name: \"" + Visible(aText) + "\"");
    }
    size_t equals = 0;
    for (const char16_t c : aText)
        equals += c == u'=' ? 1 : 0;
    if (entries.size() == 1 && equals > 1) {
        Fail(aWhat + " holds no U+001D; its entries seem to be joined by something else: \"" + Visible(aText) + "\"");
    }
}

// Asks for a reply of every kind and holds aCheck against each, and against
// every other message that came meanwhile.
std::string ExamineEveryKind(TCaseEnv &aEnv, void (*aCheck)(std::u16string_view aText, const std::string &aWhat))
{
    std::vector<TKX_String> others;
    const std::vector<TSample> samples = EveryKind(aEnv, others);
    for (const TSample &sample : samples)
        aCheck(View(sample.Text), "the reply to " + sample.Request);
    for (const TKX_String &other : others)
        aCheck(View(other), "a message that answers no request of this case");
    return std::to_string(samples.size()) + " replies of every kind examined";
}

std::string TextSeparators(TCaseEnv &aEnv)
{
    return ExamineEveryKind(aEnv, CheckSeparators);
}

std::string TextSenderId(TCaseEnv &aEnv)
{
    for (const TSample &sample : Samples(aEnv, true)) {
        const std::vector<TEntry> entries = SplitEntries(View(sample.Text));
        const TEntry *sender = FindEntry(entries, u"SenderID");
        if (!sender)
            Fail("the reply to " + sample.Request + " has no SenderID entry: \"" + Visible(sample.Text) + "\"");
        // The program matches without regard to case.
        if (!SameText(sender->Value, View(sample.Id))) {
            const std::u16string_view asked = View(sample.Id);
            const bool cut =
                sender->Value.size() < asked.size() && SameText(sender->Value, asked.substr(0, sender->Value.size()));
            Fail("the reply to " + sample.Request + " carries SenderID=" + Quoted(sender->Value)
                 + (cut ? ", the first " + std::to_string(sender->Value.size()) + " of " + std::to_string(asked.size())
                            + " UTF-16 code units of the id"
                        : std::string())
                 + ": \"" + Visible(sample.Text) + "\"");
        }
    }
    return {};
}

// Fails when a name or value of aText holds CR or LF; the evidence shows the
// entry around the character.
void CheckNoBreaks(const std::u16string_view aText, const std::string &aWhat)
{
    for (const TEntry &entry : SplitEntries(aText)) {
        for (const bool name : {true, false}) {
            const std::u16string_view part = name ? entry.Name : entry.Value;
            const size_t at = part.find_first_of(u"\r\n");
            if (at == part.npos)
                continue;
            const size_t from = at > 40 ? at - 40 : 0;
            Fail(std::string(name ? "the name of entry \"" : "the value of \"") + Visible(entry.Name, 60) + "\" in "
                 + aWhat + " holds " + (part[at] == u'\r' ? "CR" : "LF") + " at character " + std::to_string(at + 1)
                 + " of " + std::to_string(part.size()) + ": \"" + (from > 0 ? "..." : "")
                 + Visible(part.substr(from), 120) + "\"; the whole text: \"" + Visible(aText) + "\"");
        }
    }
}

std::string TextNoLineBreaks(TCaseEnv &aEnv)
{
    return ExamineEveryKind(aEnv, CheckNoBreaks);
}

// The kind a reply's MsgType names, as the window reads it (without regard to case), or -1.
int NamedKind(std::u16string_view aText, std::u16string_view &aValue, bool &aPresent)
{
    const std::vector<TEntry> entries = SplitEntries(aText);
    const TEntry *entry = FindEntry(entries, u"MsgType");
    aPresent = entry != nullptr;
    aValue = entry ? entry->Value : std::u16string_view();
    for (int kind = msgNone; kind <= msgUpdate; ++kind) {
        if (entry && SameText(entry->Value, U16(MsgTypeName(kind))))
            return kind;
    }
    return -1;
}

std::string TextMsgType(TCaseEnv &aEnv)
{
    for (const TSample &sample : Samples(aEnv)) {
        const bool login = sample.Request.rfind("DoRequestLogin", 0) == 0;
        const int expected = login ? msgLogin : msgUpdate;
        std::u16string_view value;
        bool present = false;
        const int named = NamedKind(View(sample.Text), value, present);
        if (named == expected)
            continue;
        const std::string label = login ? "Login" : "Update";
        Fail("the reply to " + sample.Request
             + (present ? " carries MsgType=" + Quoted(value) + ", not " + MsgTypeName(expected)
                        : " has no MsgType entry")
             + ": the window can never show it, its " + label + " label waits for ever: \"" + Visible(sample.Text)
             + "\"");
    }
    return {};
}

std::string TextGetMsgType(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    for (const TSample &sample : Samples(aEnv)) {
        // GetMsgType is judged by the text it was given: a reply without a
        // MsgType (text.msg-type fails that) is msgNone.
        std::u16string_view value;
        bool present = false;
        const int named = NamedKind(View(sample.Text), value, present);
        const auto expected = static_cast<TKX_MsgClientType>(named < 0 ? msgNone : named);
        // A MsgType that names no kind says nothing GetMsgType could be held to.
        const bool judgeKind = named >= 0 || !present;
        TKX_MsgHeader header;
        TKX_MsgClientType kind = msgNone;
        Call("GetMsgType(the reply to " + sample.Request + ")",
             [&] { kind = client->GetMsgType(sample.Text, header); });
        if (judgeKind && kind != expected) {
            Fail("GetMsgType returned " + std::string(MsgTypeName(kind)) + " for the library's own reply to "
                 + sample.Request + ", whose text says " + (present ? "MsgType=" + Quoted(value) : "no MsgType")
                 + ", expected " + MsgTypeName(expected) + ": \"" + Visible(sample.Text) + "\"");
        }
        // The header must say what the text says, or what was asked when the text cannot be read.
        const std::vector<TEntry> entries = SplitEntries(View(sample.Text));
        const TEntry *sender = FindEntry(entries, u"SenderID");
        const std::u16string_view carried = sender ? sender->Value : View(sample.Id);
        if (!SameText(View(header.SenderID), carried)) {
            Fail("GetMsgType gave SenderID " + Quoted(View(header.SenderID)) + " for the reply to " + sample.Request
                 + ", whose text carries " + Quoted(carried) + ": \"" + Visible(sample.Text) + "\"");
        }
    }
    return {};
}

} // namespace

const std::vector<TCaseInfo> &TextCases()
{
    using K = TKind;
    namespace P = promise;
    static const std::vector<TCaseInfo> rows = {
        {"text.separators", "entries of every kind of reply are separated by U+001D and read name=value", K::Promise,
         &P::TextFormat, TextSeparators},
        {"text.sender-id", "SenderID is the request's sender id, also long and beyond ASCII", K::Promise, &P::SenderId,
         TextSenderId},
        {"text.no-line-breaks", "no entry of any kind of reply holds CR or LF", K::Promise, &P::NoLineBreaks,
         TextNoLineBreaks},
        {"text.msg-type", "a login reply says MsgType=msgLogin, an update reply msgUpdate", K::Promise, &P::ReplyKind,
         TextMsgType},
        {"text.get-msg-type", "GetMsgType reads the library's own messages", K::Recommended, &P::GetMsgType,
         TextGetMsgType},
    };
    return rows;
}

} // namespace kx_check
