// uKX_Service_Answer.h - the answer to one request as it came over the wire:
// read through the wire, the directory consulted, the reply written through
// the wire. Nothing here publishes or calls back into the service.
//
// Rule: every answer fits into one message (TLimits::MaxReply). A request
// larger than TLimits::MaxRequest is not parsed; it and any request whose
// reply would not fit are answered Status=TooLarge, and a list that would not
// fit is cut, saying so. Every request is answered, a refused one too
// (Status=Refused and why), so that the server keeps no mapping for it.

#pragma once

#include "uKX_MsgLib_Text.h"
#include "uKX_Nats_Tunables.h"

#include <chrono>
#include <functional>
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

// The directory for a request of a kind: the service's id always, the lists
// of who is present only for the kinds that need them (TKindInfo::NeedsDirectory),
// in the order in which a list that cannot hold all keeps them.
using TDirectorySource = std::function<kx_msglib::TDirectory(TKX_MsgClientType aKind)>;

// The reply to the request aPayload that came on aSubject. A request that
// cannot be answered as its kind (no MsgType that a service answers, no
// SenderID, or a MsgType of another kind than the subject names; a subject of
// no kind, as in tests, names none to compare) is answered Status=Refused,
// with Refused and Why set. A request of another protocol version is answered
// with Status=UnsupportedProtocol. aReceived is the stamp of its arrival here.
TAnswer Answer(std::string_view aSubject, std::string_view aPayload, const TDirectorySource &aDirectory,
               const std::string &aUpdateDir, const TLimits &aLimits, std::chrono::system_clock::time_point aReceived);

} // namespace kx_service
