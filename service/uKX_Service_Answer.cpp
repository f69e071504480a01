// uKX_Service_Answer.cpp

#include "uKX_Service_Answer.h"

#include "uKX_MsgLib_Update.h"
#include "uKX_Nats_Wire.h"

namespace kx_service {

using namespace kx_msglib;

namespace {

// Serves two cases: a request too big to be read, and one whose reply came out too big. Both ids
// are peeked from the raw payload, because in the first case no parsed request exists to take them
// from.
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

// KnownProtocol is tested apart from Why, since Take leaves Why empty for an unknown protocol. A
// request that ends as TooLarge, Unsupported or Refused thus costs its caller no presence lookup.
bool TTaken::WantsLists() const
{
    return !TooLarge && Request.KnownProtocol && Why.empty() && KindInfo(Request.Kind).NeedsDirectory;
}

TTaken Take(std::string_view aSubject, std::string_view aPayload, const TLimits &aLimits)
{
    TTaken taken;
    taken.SubjectKind = kx_nats::KindOfSubject(aSubject);
    taken.Payload = aPayload;
    // Refused unread, so that a flood of big requests costs no parsing.
    if (aPayload.size() > aLimits.MaxRequest) {
        taken.TooLarge = true;
        // Request and Why keep their defaults here, so Answer has to test TooLarge before it looks
        // at either. A payload of exactly MaxRequest bytes is still read.
        return taken;
    }
    taken.Request = kx_nats::ReadRequest(aPayload);
    const kx_nats::TRequestIn &request = taken.Request;
    if (!request.KnownProtocol)
        return taken;
    // The first reason found wins: a request with neither a MsgType nor a SenderID is refused for
    // its MsgType.
    if (request.Kind == msgNone)
        taken.Why = "no MsgType that names a request";
    else if (request.SenderID.empty())
        taken.Why = "no SenderID";
    // Each kind is answered on workers of its own: a request may not take
    // another kind's.
    else if (taken.SubjectKind != msgNone && request.Kind != taken.SubjectKind)
        taken.Why = "its MsgType names another kind than its subject";
    return taken;
}

// Settles the outcome in a fixed order: too large, unsupported protocol, refused, then a real
// answer. Each test relies on the ones before it, as Request means nothing when TooLarge is set
// and Why says nothing about an unknown protocol.
TAnswer Answer(const TTaken &aTaken, const TDirectory &aDirectory, const std::string &aUpdateDir,
               const TLimits &aLimits, std::chrono::system_clock::time_point aReceived)
{
    const std::string_view aPayload = aTaken.Payload;
    if (aTaken.TooLarge) {
        // The kind comes from the subject, as the MsgType inside was not read; it is msgNone when
        // the subject names no kind.
        return TooLarge(aTaken.SubjectKind, aPayload,
                        "the request has " + std::to_string(aPayload.size()) + " bytes; this service reads at most "
                            + std::to_string(aLimits.MaxRequest),
                        aDirectory.ServiceID, aReceived);
    }
    const kx_nats::TRequestIn &request = aTaken.Request;
    // Appends the arrival here to the stamps the request brought: "a;b" becomes "a;b;" and the new
    // stamp, while a request without stamps gets the new one alone, with no leading separator.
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
        answer.Text =
            kx_nats::WriteUnsupported(request, aDirectory.ServiceID, std::move(hops), std::chrono::system_clock::now());
        return answer;
    }
    if (!aTaken.Why.empty()) {
        answer.Refused = true;
        answer.Why = aTaken.Why;
        answer.Text = kx_nats::WriteRefused(request, answer.Why, aDirectory.ServiceID, std::move(hops),
                                            std::chrono::system_clock::now());
        return answer;
    }

    // A list is written against MaxReply and can cut itself to fit; other replies have no such
    // limit and rely on the size check below.
    if (KindInfo(request.Kind).NeedsDirectory) {
        answer.Text = kx_nats::WriteListReply(request.Kind, request.SenderID, std::move(hops), aDirectory,
                                              answer.ClientID, aLimits.MaxReply, std::chrono::system_clock::now());
    } else {
        TReply reply = MakeReply(request.Kind, request.SenderID, std::move(hops), aDirectory);
        if (request.Kind == msgUpdate) {
            reply.FileName = request.File;
            AnswerUpdate(reply, request.Facts, aUpdateDir);
        }
        // The clock is read after AnswerUpdate has returned, so the time spent on the update lies
        // before this stamp.
        answer.Text =
            kx_nats::WriteReply(reply, aDirectory.ServiceID, answer.ClientID, std::chrono::system_clock::now());
    }
    // The size is known once the text is written. With a MaxReply of 1048576, a reply of that size
    // goes out, and one byte more discards the text for a short TooLarge answer.
    if (answer.Text.size() > aLimits.MaxReply) {
        return TooLarge(request.Kind, aPayload,
                        "the reply would have " + std::to_string(answer.Text.size())
                            + " bytes; the server carries at most " + std::to_string(aLimits.MaxReply),
                        aDirectory.ServiceID, aReceived);
    }
    return answer;
}

} // namespace kx_service
