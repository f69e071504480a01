// uKX_Check_CaseText.cpp - the message text, as the program reads it

#include "uKX_Check_Cases.h"

#include "uKX_Check_Kit.h"

namespace kx_check {

namespace {

std::string TextSeparators(TCaseEnv &aEnv)
{
    for (const TSample &sample : Samples(aEnv)) {
        const std::u16string_view text = View(sample.Text);
        const std::vector<TEntry> entries = SplitEntries(text);
        for (size_t i = 0; i < entries.size(); ++i) {
            // The program reads each entry as a line, and an empty line is no entry.
            if (!entries[i].HasEquals && entries[i].Name.empty())
                continue;
            const std::string where = "entry " + std::to_string(i + 1) + " of the reply to " + sample.Request;
            if (!entries[i].HasEquals)
                Fail(where + ", \"" + Visible(entries[i].Name, 60) + "\", has no \"=\": \"" + Visible(text) + "\"");
            if (entries[i].Name.empty())
                Fail(where + " has an empty name: \"" + Visible(text) + "\"");
        }
        size_t equals = 0;
        for (const char16_t c : text)
            equals += c == u'=' ? 1 : 0;
        if (entries.size() == 1 && equals > 1) {
            Fail("the reply to " + sample.Request
                 + " holds no U+001D; its entries seem to be joined by something else: \"" + Visible(text) + "\"");
        }
    }
    return {};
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

std::string TextNoLineBreaks(TCaseEnv &aEnv)
{
    for (const TSample &sample : Samples(aEnv)) {
        for (const TEntry &entry : SplitEntries(View(sample.Text))) {
            const auto breaks = [](std::u16string_view aPart) { return aPart.find_first_of(u"\r\n") != aPart.npos; };
            if (breaks(entry.Value) || breaks(entry.Name)) {
                Fail("the entry \"" + Visible(entry.Name, 60) + "\" of the reply to " + sample.Request
                     + " holds a CR or LF: \"" + Visible(sample.Text) + "\"");
            }
        }
    }
    return {};
}

std::string TextGetMsgType(TCaseEnv &aEnv)
{
    IKX_MsgClient *client = aEnv.Client();
    for (const TSample &sample : Samples(aEnv)) {
        const bool login = sample.Request.rfind("DoRequestLogin", 0) == 0;
        const TKX_MsgClientType expected = login ? msgLogin : msgUpdate;
        TKX_MsgHeader header;
        TKX_MsgClientType kind = msgNone;
        Call("GetMsgType(the reply to " + sample.Request + ")",
             [&] { kind = client->GetMsgType(sample.Text, header); });
        if (kind != expected) {
            Fail("GetMsgType returned " + std::string(MsgTypeName(kind)) + " for the library's own reply to "
                 + sample.Request + ", expected " + MsgTypeName(expected) + ": \"" + Visible(sample.Text) + "\"");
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
        {"text.separators", "entries are separated by U+001D and read name=value", K::Promise, &P::TextFormat,
         TextSeparators},
        {"text.sender-id", "SenderID is the request's sender id, also long and beyond ASCII", K::Promise, &P::SenderId,
         TextSenderId},
        {"text.no-line-breaks", "no entry holds CR or LF", K::Promise, &P::NoLineBreaks, TextNoLineBreaks},
        {"text.get-msg-type", "GetMsgType reads the library's own messages", K::Recommended, &P::GetMsgType,
         TextGetMsgType},
    };
    return rows;
}

} // namespace kx_check
