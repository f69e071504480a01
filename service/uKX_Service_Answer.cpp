// uKX_Service_Answer.cpp

#include "uKX_Service_Answer.h"

#include "uKX_MsgLib_Update.h"

namespace kx_service {

using namespace kx_msglib;

std::optional<TAnswer> Answer(std::string_view aPayload, const TDirectorySource &aDirectory,
                              const std::string &aUpdateDir, std::chrono::system_clock::time_point aReceived,
                              std::string &aWhy)
{
    const TKX_String text = TKX_String::FromUtf8(aPayload.data(), aPayload.size());
    const std::vector<TEntry> entries = ReadEntries(std::u16string_view(text.Data(), text.Length()));
    const std::u16string *kindName = FindValue(entries, u"MsgType");
    const std::u16string *senderID = FindValue(entries, u"SenderID");
    const TKX_MsgClientType kind = kindName ? KindFromName(*kindName) : msgNone;
    if (!*KindInfo(kind).Subject) {
        aWhy = "no MsgType that names a request";
        return std::nullopt;
    }
    if (!senderID || senderID->empty()) {
        aWhy = "no SenderID";
        return std::nullopt;
    }

    const std::u16string *clientID = FindValue(entries, u"FromClientID");
    const std::u16string *stamps = FindValue(entries, u"TimeStamps");
    std::u16string hops = stamps ? *stamps : std::u16string();
    if (!hops.empty())
        hops += u';';
    hops += FormatUtc(aReceived);

    const TDirectory directory = aDirectory(kind);
    TReply reply = MakeReply(kind, *senderID, std::move(hops), directory);
    if (kind == msgUpdate) {
        const std::u16string *file = FindValue(entries, u"File");
        reply.FileName = file ? UnescapeValue(*file) : std::u16string();
        AnswerUpdate(reply, FactsFromEntries(entries), aUpdateDir);
    }

    TAnswer answer;
    answer.Kind = kind;
    answer.SenderID = *senderID;
    answer.ClientID = clientID ? *clientID : std::u16string();
    answer.Text =
        TKX_String(BuildReplyText(reply, directory.ServiceID, answer.ClientID, std::chrono::system_clock::now()))
            .ToUtf8();
    return answer;
}

} // namespace kx_service
