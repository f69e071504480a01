// uKX_Service_Answer.h - the answer to one request as it came over the wire:
// read through the wire, the directory consulted, the reply written through
// the wire. Nothing here publishes or calls back into the service.

#pragma once

#include "uKX_MsgLib_Text.h"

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
    std::u16string SenderID;
    std::u16string ClientID;
    std::string Text; // UTF-8, ready to publish
};

// The directory for a request of a kind: the service's id always, the lists
// of who is present only for the kinds that need them (TKindInfo::NeedsDirectory).
using TDirectorySource = std::function<kx_msglib::TDirectory(TKX_MsgClientType aKind)>;

// The reply to the request aPayload, or nullopt with the reason in aWhy for a
// request that cannot be answered: no MsgType that a service answers, no
// SenderID. A request of another protocol version is answered with
// Status=UnsupportedProtocol. aReceived is the stamp of its arrival here.
std::optional<TAnswer> Answer(std::string_view aPayload, const TDirectorySource &aDirectory,
                              const std::string &aUpdateDir, std::chrono::system_clock::time_point aReceived,
                              std::string &aWhy);

} // namespace kx_service
