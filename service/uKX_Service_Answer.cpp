// uKX_Service_Answer.cpp

#include "uKX_Service_Answer.h"

#include "uKX_MsgLib_Update.h"
#include "uKX_Nats_Wire.h"

namespace kx_service {

using namespace kx_msglib;

namespace {

TAnswer TooLarge(TKX_MsgClientType aKind, std::string_view aPayload, const std::string &aError,
                 const std::u16string &aServiceID, std::chrono::system_clock::time_point aReceived)
{
    TAnswer answer;
    answer.Kind = aKind;
    answer.TooLarge = true;
    answer.Text =
        kx_nats::WriteTooLarge(aKind, aPayload, aError, aServiceID, aReceived, std::chrono::system_clock::now());
    answer.SenderID = kx_nats::PeekEntry(aPayload, "SenderID");
    answer.ClientID = kx_nats::PeekEntry(aPayload, "FromClientID");
    return answer;
}

} // namespace

TAnswer Answer(std::string_view aSubject, std::string_view aPayload, const TDirectorySource &aDirectory,
               const std::string &aUpdateDir, const TLimits &aLimits, std::chrono::system_clock::time_point aReceived)
{
    const TKX_MsgClientType subjectKind = kx_nats::KindOfSubject(aSubject);
    // Refused unread, so that a flood of big requests costs no parsing.
    if (aPayload.size() > aLimits.MaxRequest) {
        return TooLarge(subjectKind, aPayload,
                        "the request has " + std::to_string(aPayload.size()) + " bytes; this service reads at most "
                            + std::to_string(aLimits.MaxRequest),
                        aDirectory(msgNone).ServiceID, aReceived);
    }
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
    if (request.Kind == msgNone)
        answer.Why = "no MsgType that names a request";
    else if (request.SenderID.empty())
        answer.Why = "no SenderID";
    // Each kind is answered on workers of its own: a request may not take
    // another kind's.
    else if (subjectKind != msgNone && request.Kind != subjectKind)
        answer.Why = "its MsgType names another kind than its subject";
    if (!answer.Why.empty()) {
        answer.Refused = true;
        answer.Text = kx_nats::WriteRefused(request, answer.Why, aDirectory(msgNone).ServiceID, std::move(hops),
                                            std::chrono::system_clock::now());
        return answer;
    }

    const TDirectory directory = aDirectory(request.Kind);
    if (KindInfo(request.Kind).NeedsDirectory) {
        answer.Text = kx_nats::WriteListReply(request.Kind, request.SenderID, std::move(hops), directory,
                                              answer.ClientID, aLimits.MaxReply, std::chrono::system_clock::now());
    } else {
        TReply reply = MakeReply(request.Kind, request.SenderID, std::move(hops), directory);
        if (request.Kind == msgUpdate) {
            reply.FileName = request.File;
            AnswerUpdate(reply, request.Facts, aUpdateDir);
        }
        answer.Text =
            kx_nats::WriteReply(reply, directory.ServiceID, answer.ClientID, std::chrono::system_clock::now());
    }
    if (answer.Text.size() > aLimits.MaxReply) {
        return TooLarge(request.Kind, aPayload,
                        "the reply would have " + std::to_string(answer.Text.size())
                            + " bytes; the server carries at most " + std::to_string(aLimits.MaxReply),
                        directory.ServiceID, aReceived);
    }
    return answer;
}

} // namespace kx_service
