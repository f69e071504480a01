// Fuzzes what the NATS library makes of the bytes on its reply subject, where
// any publisher the broker lets in may write: one message text by one rule
// (UTF-8 decoded, bad bytes U+FFFD, the receipt stamp appended to TimeStamps),
// and the key by which a reply finds its request.

#include "uKX_Nats_Reply.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize)
{
    const std::string_view data(reinterpret_cast<const char *>(aData), aSize);
    constexpr std::string_view KStamp = "2026-12-16T06:00:00.000000Z";
    const kx_nats::TReplyIn reply = kx_nats::DecodeReply(data, KStamp);

    // UTF-8 never takes fewer bytes than UTF-16 takes code units.
    if (reply.Text.Length() > aSize + KStamp.size() + 1)
        std::abort();
    const bool stamped = data.find("TimeStamps=") != std::string_view::npos;
    if (!stamped && reply.Text != TKX_String::FromUtf8(data.data(), data.size()))
        std::abort(); // nothing but the decoding may change a text without stamps
    if (!reply.Key.empty()
        && (data.find("MsgType=") == std::string_view::npos || data.find("SenderID=") == std::string_view::npos))
        std::abort();
    if (!reply.Key.empty() && reply.Key.find('\x1D') == std::string::npos)
        std::abort();
    return 0;
}
