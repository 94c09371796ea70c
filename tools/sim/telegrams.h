// The readers' side of the telegrams: answers built from a reader's settings,
// requests and setup telegrams read and checked as a reader sees them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fleet.h"

namespace kalmo::sim {

// Room for the longest answer: 30 fixed bytes, two texts of 1 + 255 bytes and
// the two bytes of the reader-type extension.
inline constexpr std::size_t kMaxAnswer = 30 + 2 * 256 + 2;

// The fixed length of an IPv6 answer and of an IPv4 answer's fixed part.
inline constexpr std::size_t kIpv6AnswerLength = 66;
inline constexpr std::size_t kIpv4FixedLength = 30;

// Builds the answer of a reader about one of its ports into out and returns
// its length. Every fixed field is written whatever the mask says; the mask
// tells the receiver which of them hold data. The variable part of an IPv4
// answer holds exactly the items that the mask announces (an announced text
// that the port lacks goes out as length 0).
std::size_t EncodeAnswer(const Reader& reader, PortKind kind, std::array<std::uint8_t, kMaxAnswer>& out);

// What a received request asks for.
struct Request {
    PortKind kind = PortKind::LanIpv4;
    std::string problem;  // empty for a well-formed request
};

// Reads a request: exactly 5 bytes, code 1 to 4, then 00 00 1C 9B. Anything
// else is reported in problem (and a reader does not answer it).
Request ParseRequest(const std::uint8_t* data, std::size_t length);

// The settings carried by a setup telegram.
struct Setup {
    std::uint8_t code = 0;  // 0x11 LAN, 0x12 WLAN
    std::uint16_t fieldMask = 0;
    std::uint8_t state = 0;
    std::uint8_t readerTypeLow = 0;
    std::uint32_t id = 0;
    std::array<std::uint8_t, 6> mac{};
    std::uint32_t ip = 0;
    std::uint32_t netmask = 0;
    std::uint32_t gateway = 0;
    std::uint16_t portNumber = 0;
    std::optional<std::string> text1;
    std::string problem;  // empty for a well-formed telegram
};

// Reads a setup telegram (code 0x11 or 0x12): 30 bytes, or 31 + L when mask
// bit 6 announces a text of L bytes; byte 1 must be 0.
Setup ParseSetup(const std::uint8_t* data, std::size_t length);

// Applies a setup telegram to the readers it names. A reader matches when it
// is online, has the telegram's IPv4 port, and equals the device id (mask bit
// 0) and the port's MAC address (mask bit 1) where the mask selects them; a
// telegram that selects neither names nobody. Returns the ids of the readers
// changed; reason says why none matched.
std::vector<std::uint32_t> ApplySetup(std::vector<Reader>& fleet, const Setup& setup, std::string& reason);

}  // namespace kalmo::sim
