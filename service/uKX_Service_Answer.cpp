// uKX_Service_Answer.cpp

#include "uKX_Service_Answer.h"

#include "uKX_MsgLib_Update.h"
#include "uKX_Nats_Wire.h"

namespace kx_service {

using namespace kx_msglib;

std::optional<TAnswer> Answer(std::string_view aPayload, const TDirectorySource &aDirectory,
                              const std::string &aUpdateDir, std::chrono::system_clock::time_point aReceived,
                              std::string &aWhy)
{
    const kx_nats::TRequestIn request = kx_nats::ReadRequest(aPayload);
    std::u16string hops = request.Stamps;
    if (!hops.empty())
        hops += u';';
    hops += FormatUtc(aReceived);

    TAnswer answer;
    answer.Kind = request.Kind;
    answer.SenderID = request.SenderID;
    answer.ClientID = request.ClientID;
    if (!request.KnownProtocol) {
        answer.Unsupported = true;
        answer.Text = kx_nats::WriteUnsupported(request, aDirectory(msgNone).ServiceID, std::move(hops),
                                                std::chrono::system_clock::now());
        return answer;
    }
    if (request.Kind == msgNone) {
        aWhy = "no MsgType that names a request";
        return std::nullopt;
    }
    if (request.SenderID.empty()) {
        aWhy = "no SenderID";
        return std::nullopt;
    }

    const TDirectory directory = aDirectory(request.Kind);
    TReply reply = MakeReply(request.Kind, request.SenderID, std::move(hops), directory);
    if (request.Kind == msgUpdate) {
        reply.FileName = request.File;
        AnswerUpdate(reply, request.Facts, aUpdateDir);
    }
    answer.Text = kx_nats::WriteReply(reply, directory.ServiceID, answer.ClientID, std::chrono::system_clock::now());
    return answer;
}

} // namespace kx_service
