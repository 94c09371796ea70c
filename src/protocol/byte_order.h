// Explicit most-significant-byte-first reads and writes of telegram integers.
// Telegrams are byte buffers; nothing is ever laid over them as a structure.
#pragma once

#include <cstdint>

namespace kalmo::protocol {

// The 16-bit value of bytes[0] (high) and bytes[1] (low).
constexpr uint16_t GetU16Be(const uint8_t* bytes) noexcept {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

// The 32-bit value of bytes[0] (highest) to bytes[3] (lowest).
constexpr uint32_t GetU32Be(const uint8_t* bytes) noexcept {
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

// Writes value into bytes[0] (high) and bytes[1] (low).
constexpr void PutU16Be(uint8_t* bytes, uint16_t value) noexcept {
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

// Writes value into bytes[0] (highest) to bytes[3] (lowest).
constexpr void PutU32Be(uint8_t* bytes, uint32_t value) noexcept {
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

}  // namespace kalmo::protocol
