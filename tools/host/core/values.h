// Parsing and checking of the values a user types (port types, addresses,
// numbers, switches) and of the texts of a reader record. Pure code, no
// sockets and no library calls, so that it is tested in-process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kalmo.h"

namespace kalmo::host {

// ---- port types ------------------------------------------------------------

// The name of one port type bit ("lan-ipv4" for 1 ...); "?" for anything else.
std::string_view PortTypeName(uint32_t portType) noexcept;

// Parses the names given to -t (each may hold a comma-separated list; "all"
// stands for the four); returns the port types in ascending bit order without
// repeats, or nullopt with error set to a message naming the bad word.
std::optional<std::vector<uint32_t>> ParsePortTypes(const std::vector<std::string>& words,
                                                    std::string& error);

// ---- plain values ----------------------------------------------------------

// Parses "on"/"off" (also yes/no, true/false, 1/0); nullopt for anything else.
std::optional<bool> ParseOnOff(std::string_view text) noexcept;

// Parses an IPv4 address in strict dotted decimal (four decimal numbers of at
// most 255, no leading zeros, nothing around them) and returns it in host
// order; nullopt for anything else.
std::optional<uint32_t> ParseDottedDecimal(std::string_view text);

// Formats a host-order address as dotted decimal.
std::string FormatDottedDecimal(uint32_t address);

// True when a host-order subnet mask is a run of ones followed by zeros.
bool IsContiguousMask(uint32_t mask) noexcept;

// Parses a TCP/UDP port number: decimal digits only, 1 to 65535.
std::optional<uint16_t> ParsePortNumber(std::string_view text) noexcept;

// Parses a device id as the tool shows it: unsigned decimal, 0 to 4294967295.
std::optional<uint32_t> ParseDeviceId(std::string_view text) noexcept;

// Parses a duration in milliseconds: decimal digits only, at most 2^32 - 1.
std::optional<uint32_t> ParseMilliseconds(std::string_view text) noexcept;

// ---- text fields -----------------------------------------------------------

// The offset of the first byte that is not part of well-formed UTF-8, none
// when the whole text is.
std::optional<std::size_t> InvalidUtf8At(std::string_view text) noexcept;

// The offset of the first control character (IsControlCodePoint: C0, DEL, C1,
// bidirectional controls) in the well-formed UTF-8 at the start of text,
// none when there is none before text ends or stops being UTF-8.
std::optional<std::size_t> ControlCharacterAt(std::string_view text) noexcept;

// Reads a fixed-size text field of a record up to its NUL or the field's end.
template <std::size_t N>
std::string FieldText(const char (&field)[N]) {
    std::size_t length = 0;
    while (length < N && field[length] != '\0') {
        ++length;
    }
    return std::string(field, length);
}

// Copies text into a fixed-size field, cut to leave room for the NUL, the rest zeroed.
template <std::size_t N>
void SetFieldText(char (&field)[N], std::string_view text) noexcept {
    std::size_t length = text.size() < N ? text.size() : N - 1;
    for (std::size_t i = 0; i < N; ++i) {
        field[i] = i < length ? text[i] : '\0';
    }
}

}  // namespace kalmo::host
