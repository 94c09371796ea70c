// Big-endian field access for the simulator's telegrams. Kept apart from the
// library's own helpers on purpose: the simulator is an independent reading of
// the telegram layouts, so a fault in one side shows up against the other.
#pragma once

#include <cstdint>

namespace kalmo::sim::wire {

// Writes v as two bytes, most significant first, at p[0..1].
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Writes v as four bytes, most significant first, at p[0..3].
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Reads two bytes at p[0..1], most significant first.
inline std::uint16_t GetU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Reads four bytes at p[0..3], most significant first.
inline std::uint32_t GetU32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace kalmo::sim::wire
