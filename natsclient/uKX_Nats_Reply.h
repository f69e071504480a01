// uKX_Nats_Reply.h - what the NATS library makes of the bytes that arrive on
// its reply subject. Whatever they are (any publisher may reach the subject
// where the broker allows it), they become one message text by one rule:
//   * UTF-8 is decoded; each byte that is no part of a valid sequence becomes
//     U+FFFD; nothing else is changed, dropped or added,
//   * except that a "TimeStamps" entry gets the library's receipt appended.
// Only the broker's own no-responders status is no text (the client drops it).

#pragma once

#include "uKX_MsgClientIntf.h"

#include <string>
#include <string_view>

namespace kx_nats {

struct TReplyIn
{
    // "<MsgType><U+001D><SenderID>" as the text names them, by which a reply
    // finds its request; empty when it names neither.
    std::string Key;
    TKX_String Text;
};

TReplyIn DecodeReply(std::string_view aData, std::string_view aReceiptStamp);

// The key of a request of kind aKindName (a MsgType name) under aSenderID.
std::string PendingKey(std::string_view aKindName, std::string_view aSenderID);

} // namespace kx_nats
