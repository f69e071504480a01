// Fuzzes what the NATS library makes of the bytes on its reply subject, where
// any publisher the broker lets in may write: one message text by one rule
// (UTF-8 decoded, bad bytes U+FFFD, the receipt stamp appended to TimeStamps),
// and a service's reading of a request from the same kind of bytes.

#include "uKX_Nats_Wire.h"

#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *aData, size_t aSize)
{
    const std::string_view data(reinterpret_cast<const char *>(aData), aSize);
    constexpr std::string_view KStamp = "2026-12-16T06:00:00.000000Z";
    const TKX_String text = kx_nats::ReplyText(data, KStamp);

    // UTF-8 never takes fewer bytes than UTF-16 takes code units.
    if (text.Length() > aSize + KStamp.size() + 1)
        std::abort();
    if (text.Length() != TKX_String::FromUtf8(data.data(), data.size()).Length()
        && text.Length() != TKX_String::FromUtf8(data.data(), data.size()).Length() + KStamp.size() + 1)
        std::abort(); // nothing but the decoding and the stamp may change a text

    const kx_nats::TRequestIn request = kx_nats::ReadRequest(data);
    if (request.Kind != msgNone && !kx_msglib::KindInfo(request.Kind).Answered)
        std::abort();
    return 0;
}
