// IPv4 and IPv6 address texts, parsed and formatted without the platform's
// socket headers, so that the tool reads addresses the same way everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalmo::host {

// Parses strict dotted decimal: four decimal numbers of at most 255, no
// leading zeros, nothing around them. The result is in host order (the first
// number in the top byte).
std::optional<uint32_t> ParseIpv4(std::string_view text) noexcept;

// Formats a host-order IPv4 address as dotted decimal.
std::string FormatIpv4(uint32_t address);

// Parses an IPv6 address text (eight groups, or shortened with "::"; an
// embedded dotted IPv4 tail is accepted); nullopt for anything else.
std::optional<std::array<uint8_t, 16>> ParseIpv6(std::string_view text) noexcept;

// The standard text form of RFC 5952: lower-case hexadecimal without leading
// zeros, the longest run of two or more zero groups (the first of equal runs)
// as "::".
std::string FormatIpv6(const std::array<uint8_t, 16>& address);

}  // namespace kalmo::host
