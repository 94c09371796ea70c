#include "values.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "addresses.h"
#include "text_safety.h"

namespace kalmo::host {

namespace {

struct PortTypeNameEntry {
    uint32_t portType;
    std::string_view name;
};

constexpr std::array<PortTypeNameEntry, 4> kPortTypeNames{{
    {KALMO_PORT_LAN_IPV4, "lan-ipv4"},
    {KALMO_PORT_WLAN_IPV4, "wlan-ipv4"},
    {KALMO_PORT_LAN_IPV6, "lan-ipv6"},
    {KALMO_PORT_WLAN_IPV6, "wlan-ipv6"},
}};

bool AllDigits(std::string_view text) noexcept {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digits that carry the value: leading zeros pad a number without
// changing it, so the length limits count only what follows them.
std::string_view SignificantDigits(std::string_view digits) noexcept {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? digits.substr(digits.size() - 1) : digits.substr(first);
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace

std::string_view PortTypeName(uint32_t portType) noexcept {
    for (const auto& entry : kPortTypeNames) {
        if (entry.portType == portType) {
            return entry.name;
        }
    }
    return "?";
}

std::optional<std::vector<uint32_t>> ParsePortTypes(const std::vector<std::string>& words,
                                                    std::string& error) {
    uint32_t bits = 0;
    for (const std::string& word : words) {
        std::string_view rest = word;
        while (true) {
            std::size_t comma = rest.find(',');
            std::string name = Lower(rest.substr(0, comma));
            if (name == "all") {
                bits |= KALMO_PORT_LAN_IPV4 | KALMO_PORT_WLAN_IPV4 | KALMO_PORT_LAN_IPV6 |
                        KALMO_PORT_WLAN_IPV6;
            } else {
                auto it = std::find_if(kPortTypeNames.begin(), kPortTypeNames.end(),
                                       [&](const PortTypeNameEntry& e) { return e.name == name; });
                if (it == kPortTypeNames.end()) {
                    error = "unknown port type '" + name +
                            "' (use lan-ipv4, wlan-ipv4, lan-ipv6, wlan-ipv6 or all)";
                    return std::nullopt;
                }
                bits |= it->portType;
            }
            if (comma == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(comma + 1);
        }
    }
    std::vector<uint32_t> types;
    for (const auto& entry : kPortTypeNames) {
        if ((bits & entry.portType) != 0) {
            types.push_back(entry.portType);
        }
    }
    if (types.empty()) {
        error = "no port type given";
        return std::nullopt;
    }
    return types;
}

std::optional<bool> ParseOnOff(std::string_view text) noexcept {
    std::string word;
    try {
        word = Lower(text);
    } catch (...) {
        return std::nullopt;
    }
    if (word == "on" || word == "yes" || word == "true" || word == "1") {
        return true;
    }
    if (word == "off" || word == "no" || word == "false" || word == "0") {
        return false;
    }
    return std::nullopt;
}

std::optional<uint32_t> ParseDottedDecimal(std::string_view text) {
    // Exactly four decimal parts of at most 255 without leading zeros: not the
    // octal, hexadecimal and shortened forms that inet_addr also reads and
    // that a technician would never mean.
    return ParseIpv4(text);
}

std::string FormatDottedDecimal(uint32_t address) { return FormatIpv4(address); }

bool IsContiguousMask(uint32_t mask) noexcept {
    // Ones then zeros: the inverted mask plus one is a power of two (or zero).
    uint32_t inverted = ~mask;
    return (inverted & (inverted + 1u)) == 0;
}

std::optional<uint16_t> ParsePortNumber(std::string_view text) noexcept {
    if (!AllDigits(text)) return std::nullopt;
    text = SignificantDigits(text);
    if (text.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

std::optional<uint32_t> ParseDeviceId(std::string_view text) noexcept {
    if (!AllDigits(text)) return std::nullopt;
    text = SignificantDigits(text);
    if (text.size() > 10) {
        return std::nullopt;
    }
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 0xFFFFFFFFull) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

std::optional<uint32_t> ParseMilliseconds(std::string_view text) noexcept {
    return ParseDeviceId(text);  // the same form: unsigned decimal of 32 bits
}

std::optional<std::size_t> InvalidUtf8At(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = DecodeUtf8(text, i).length;
        if (length == 0) return i;
        i += length;
    }
    return std::nullopt;
}

std::optional<std::size_t> ControlCharacterAt(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = DecodeUtf8(text, i);
        if (step.length == 0) return std::nullopt;
        if (IsControlCodePoint(step.codePoint)) return i;
        i += step.length;
    }
    return std::nullopt;
}

}  // namespace kalmo::host
