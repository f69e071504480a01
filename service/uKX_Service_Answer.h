// uKX_Service_Answer.h - the answer to one request as it came over the wire.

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
    std::u16string SenderID;
    std::u16string ClientID;
    std::string Text; // UTF-8, ready to publish
};

// The directory for a request of a kind: the service's id always, the lists
// of who is present only for the kinds that name them.
using TDirectorySource = std::function<kx_msglib::TDirectory(TKX_MsgClientType aKind)>;

// The reply to the request aPayload (UTF-8 entries separated by U+001D), or
// nullopt with the reason in aWhy for a request that cannot be answered: no
// known MsgType, no SenderID. aReceived is the stamp of its arrival here.
std::optional<TAnswer> Answer(std::string_view aPayload, const TDirectorySource &aDirectory,
                              const std::string &aUpdateDir, std::chrono::system_clock::time_point aReceived,
                              std::string &aWhy);

} // namespace kx_service
