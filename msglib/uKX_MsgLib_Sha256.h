// uKX_MsgLib_Sha256.h - SHA-256 (FIPS 180-4) for the update check.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kx_msglib {

class TSha256
{
public:
    TSha256() noexcept;

    void Update(const void *aData, size_t aSize) noexcept;
    // Lowercase hex of the digest; the object is spent afterwards.
    std::string FinalHex();

private:
    void Block(const uint8_t *aBlock) noexcept;

    std::array<uint32_t, 8> FState;
    std::array<uint8_t, 64> FBuffer;
    size_t FBuffered = 0;
    uint64_t FTotal = 0; // bytes
};

} // namespace kx_msglib
