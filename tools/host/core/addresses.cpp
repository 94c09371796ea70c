#include "addresses.h"

#include <vector>

namespace kalmo::host {

namespace {

int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<uint32_t> ParseIpv4(std::string_view text) noexcept {
    uint32_t address = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
        std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            if (i - start >= 3 || value > 255) return std::nullopt;
            ++i;
        }
        if (i - start > 1 && text[start] == '0') return std::nullopt;  // no leading zeros
        address = (address << 8) | value;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return address;
}

std::string FormatIpv4(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::array<uint8_t, 16>> ParseIpv6(std::string_view text) noexcept {
    std::array<uint16_t, 8> groups{};
    int count = 0;
    int gap = -1;  // index of the group where "::" stands
    std::size_t i = 0;
    if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
        gap = 0;
        i = 2;
    } else if (!text.empty() && text[0] == ':') {
        return std::nullopt;
    }
    while (i < text.size()) {
        if (count >= 8) return std::nullopt;
        std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && HexValue(text[i]) >= 0 && i - start < 4) {
            value = value * 16 + static_cast<unsigned>(HexValue(text[i]));
            ++i;
        }
        if (i < text.size() && text[i] == '.') {
            // A dotted IPv4 tail fills the last two groups.
            auto v4 = ParseIpv4(text.substr(start));
            if (!v4 || count > 6) return std::nullopt;
            groups[static_cast<std::size_t>(count++)] = static_cast<uint16_t>(*v4 >> 16);
            groups[static_cast<std::size_t>(count++)] = static_cast<uint16_t>(*v4 & 0xFFFF);
            i = text.size();
            break;
        }
        if (i == start) return std::nullopt;
        groups[static_cast<std::size_t>(count++)] = static_cast<uint16_t>(value);
        if (i == text.size()) break;
        if (text[i] != ':') return std::nullopt;
        ++i;
        if (i < text.size() && text[i] == ':') {
            if (gap >= 0) return std::nullopt;
            gap = count;
            ++i;
        } else if (i == text.size()) {
            return std::nullopt;  // a single trailing colon
        }
    }
    if (gap < 0 && count != 8) return std::nullopt;
    if (gap >= 0 && count > 7) return std::nullopt;
    std::array<uint16_t, 8> full{};
    if (gap < 0) {
        full = groups;
    } else {
        int tail = count - gap;
        for (int k = 0; k < gap; ++k) full[static_cast<std::size_t>(k)] = groups[static_cast<std::size_t>(k)];
        for (int k = 0; k < tail; ++k) {
            full[static_cast<std::size_t>(8 - tail + k)] = groups[static_cast<std::size_t>(gap + k)];
        }
    }
    std::array<uint8_t, 16> out{};
    for (std::size_t k = 0; k < 8; ++k) {
        out[2 * k] = static_cast<uint8_t>(full[k] >> 8);
        out[2 * k + 1] = static_cast<uint8_t>(full[k] & 0xFF);
    }
    return out;
}

std::string FormatIpv6(const std::array<uint8_t, 16>& address) {
    std::array<unsigned, 8> groups{};
    for (std::size_t k = 0; k < 8; ++k) {
        groups[k] = (static_cast<unsigned>(address[2 * k]) << 8) | address[2 * k + 1];
    }
    int bestStart = -1;
    int bestLength = 1;  // a single zero group is not shortened
    for (int k = 0; k < 8;) {
        if (groups[static_cast<std::size_t>(k)] != 0) {
            ++k;
            continue;
        }
        int start = k;
        while (k < 8 && groups[static_cast<std::size_t>(k)] == 0) ++k;
        if (k - start > bestLength) {
            bestStart = start;
            bestLength = k - start;
        }
    }
    static const char* kDigits = "0123456789abcdef";
    auto hex = [](unsigned value) {
        std::string out;
        do {
            out.insert(out.begin(), kDigits[value & 0xF]);
            value >>= 4;
        } while (value != 0);
        return out;
    };
    std::string out;
    for (int k = 0; k < 8; ++k) {
        if (k == bestStart) {
            out += "::";
            k += bestLength - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        out += hex(groups[static_cast<std::size_t>(k)]);
    }
    return out;
}

}  // namespace kalmo::host
