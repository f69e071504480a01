// uKX_Service_Answer.h - the answer to one request as it came over the wire:
// read and judged through the wire (Take), then answered from the directory
// that the caller looked up for it (Answer), the reply written through the
// wire. Nothing here publishes or looks anything up.
//
// Rule: every answer fits into one message (TLimits::MaxReply). A request
// larger than TLimits::MaxRequest is not parsed; it and any request whose
// reply would not fit are answered Status=TooLarge, and a list that would not
// fit is cut, saying so. Every request is answered, a refused one too
// (Status=Refused and why), so that the server keeps no mapping for it.

#pragma once

#include "uKX_MsgLib_Text.h"
#include "uKX_Nats_Tunables.h"
#include "uKX_Nats_Wire.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kx_service {

struct TAnswer
{
    TKX_MsgClientType Kind = msgNone;
    bool Unsupported = false; // the request's protocol version is not ours
    bool TooLarge = false;    // the request, or its reply, is too large
    bool Refused = false;     // a request no service answers as its kind: Why says why
    std::string Why;
    std::u16string SenderID;
    std::u16string ClientID;
    std::string Text; // UTF-8, ready to publish
};

struct TLimits
{
    size_t MaxRequest = kx_nats::KMaxRequestBytes; // bytes of a request read
    size_t MaxReply = 1024 * 1024;                 // bytes of a reply: the server's max_payload
};

// A request as it came on a subject, read and judged, before anything is
// looked up for it.
struct TTaken
{
    TKX_MsgClientType SubjectKind = msgNone; // the kind its subject names, if any
    std::string_view Payload;                // as it came; must outlive the answer
    bool TooLarge = false;                   // larger than TLimits::MaxRequest: not read
    kx_nats::TRequestIn Request;             // read, unless TooLarge
    std::string Why;                         // why it is refused; empty when it is not

    // Its answer names who is present: the directory's lists are wanted.
    bool WantsLists() const;
};

// Reads and judges the request aPayload that came on aSubject. A request that
// cannot be answered as its kind (no MsgType that a service answers, no
// SenderID, or a MsgType of another kind than the subject names; a subject of
// no kind, as in tests, names none to compare) is refused: Why says why.
TTaken Take(std::string_view aSubject, std::string_view aPayload, const TLimits &aLimits);

// The reply to aTaken. aDirectory names this service always, and who is
// present when aTaken.WantsLists(), in the order in which a list that cannot
// hold all keeps them. A refused request is answered Status=Refused, with
// Refused and Why set; one of another protocol version Status=UnsupportedProtocol.
// aReceived is the stamp of its arrival here.
TAnswer Answer(const TTaken &aTaken, const kx_msglib::TDirectory &aDirectory, const std::string &aUpdateDir,
               const TLimits &aLimits, std::chrono::system_clock::time_point aReceived);

} // namespace kx_service
