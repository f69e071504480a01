// The interface ids against their registry text form, parsed here on its own,
// so that a typo in a constant of the header cannot pass by being compared with
// itself. Only the listener's text is fixed by the contract with the program's
// users; the others are ours, but a library built earlier still answers them,
// so they must never change either.

#include "uKX_MsgClientIntf.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

namespace {

// Constant expressions, and so usable by a library in every standard without a
// definition in some translation unit.
constexpr TKX_GUID KIds[] = {IInterface::IID(), IKX_MsgListener::IID(), IKX_Msg::IID(), IKX_MsgLogin::IID(),
                             IKX_MsgClient::IID()};
static_assert(std::size(KIds) == 5, "every interface of the contract");

// One IKX_Msg base each: with two, the conversion is ambiguous and false.
static_assert(std::is_convertible<TKX_MsgLogin *, IKX_Msg *>::value, "TKX_MsgLogin has exactly one IKX_Msg base");
static_assert(std::is_convertible<TKX_MsgLogin *, IKX_MsgLogin *>::value, "TKX_MsgLogin is an IKX_MsgLogin");
static_assert(std::is_convertible<TKX_Msg *, IKX_Msg *>::value, "TKX_Msg has exactly one IKX_Msg base");

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" as Windows lays a GUID out: the first
// group is D1, the next two D2 and D3, the last two the eight bytes of D4 in the
// order they are written.
std::optional<TKX_GUID> ParseRegistryGuid(std::string_view aText)
{
    if (aText.size() != 38 || aText.front() != '{' || aText.back() != '}')
        return std::nullopt;
    std::string_view digits = aText.substr(1, 36);
    for (size_t dash : {size_t(8), size_t(13), size_t(18), size_t(23)}) {
        if (digits[dash] != '-')
            return std::nullopt;
    }
    uint8_t bytes[16] = {};
    size_t n = 0;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (digits[i] == '-')
            continue;
        const char c = digits[i];
        int value = -1;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            value = c - 'a' + 10;
        if (value < 0)
            return std::nullopt;
        bytes[n / 2] = uint8_t(bytes[n / 2] << 4 | value);
        ++n;
    }
    if (n != 32)
        return std::nullopt;
    TKX_GUID id{};
    id.D1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    id.D2 = uint16_t(bytes[4] << 8 | bytes[5]);
    id.D3 = uint16_t(bytes[6] << 8 | bytes[7]);
    for (size_t i = 0; i < 8; ++i)
        id.D4[i] = bytes[8 + i];
    return id;
}

struct TIdCase
{
    const char *Interface;
    TKX_GUID Id;
    const char *Text;
};

const TIdCase KIdCases[] = {
    {"IInterface", KIds[0], "{00000000-0000-0000-C000-000000000046}"}, // COM's IUnknown
    {"IKX_MsgListener", KIds[1], "{CA5740D5-D584-434E-83A8-886571DB0917}"},
    {"IKX_Msg", KIds[2], "{81B4AF42-C68E-44DD-9076-3CF0B84DEB30}"},
    {"IKX_MsgLogin", KIds[3], "{9222AF6D-B2BA-43FA-BA2D-24C198C450F8}"},
    {"IKX_MsgClient", KIds[4], "{57F8EA36-B178-4BF8-9F1B-C6B80BA417BD}"},
};

TEST(KX_Ids, EachIdIsItsRegistryText)
{
    for (const TIdCase &c : KIdCases) {
        const std::optional<TKX_GUID> parsed = ParseRegistryGuid(c.Text);
        ASSERT_TRUE(parsed) << c.Text;
        EXPECT_TRUE(*parsed == c.Id) << c.Interface << " is not " << c.Text;
    }
}

TEST(KX_Ids, ParserReadsTheWindowsByteOrder)
{
    // The listener's id as it lies in memory on a little-endian machine, written
    // out by hand: D1, D2 and D3 byte-swapped, D4 as written.
    const uint8_t stored[16] = {0xD5, 0x40, 0x57, 0xCA, 0x84, 0xD5, 0x4E, 0x43,
                                0x83, 0xA8, 0x88, 0x65, 0x71, 0xDB, 0x09, 0x17};
    const std::optional<TKX_GUID> parsed = ParseRegistryGuid("{ca5740d5-d584-434e-83a8-886571db0917}");
    ASSERT_TRUE(parsed);
    if constexpr (std::endian::native == std::endian::little) {
        EXPECT_EQ(memcmp(&*parsed, stored, sizeof stored), 0);
    }
    for (const char *bad : {"CA5740D5-D584-434E-83A8-886571DB0917", "{CA5740D5-D584-434E-83A8-886571DB091}",
                            "{CA5740D5-D584-434E-83A8-886571DB09177}", "{CA5740D5+D584-434E-83A8-886571DB0917}",
                            "{CA5740D5-D584-434E-83A8-886571DB091G}"})
        EXPECT_FALSE(ParseRegistryGuid(bad)) << bad;
}

} // namespace
