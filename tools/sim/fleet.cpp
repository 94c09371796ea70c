#include "fleet.h"

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>

namespace kalmo::sim {
namespace {

constexpr std::array<std::string_view, kPortKinds> kPortNames{"lan-ipv4", "wlan-ipv4", "lan-ipv6",
                                                              "wlan-ipv6"};
constexpr std::size_t kMaxText = 255;

// The value of a hexadecimal digit, -1 for any other character.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void StoreIpv4(std::array<std::uint8_t, 16>& field, std::uint32_t address) {
    field.fill(0);
    field[0] = static_cast<std::uint8_t>(address >> 24);
    field[1] = static_cast<std::uint8_t>(address >> 16);
    field[2] = static_cast<std::uint8_t>(address >> 8);
    field[3] = static_cast<std::uint8_t>(address);
}

std::optional<std::array<std::uint8_t, 6>> ParseMac(std::string_view text) {
    // Six groups of one or two hex digits, separated by ':' or '-'.
    std::array<std::uint8_t, 6> mac{};
    std::size_t pos = 0;
    for (std::size_t group = 0; group < 6; ++group) {
        if (group > 0) {
            if (pos >= text.size() || (text[pos] != ':' && text[pos] != '-')) return std::nullopt;
            ++pos;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        while (pos < text.size() && digits < 2) {
            const char c = text[pos];
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else break;
            value = value * 16 + d;
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        mac[group] = static_cast<std::uint8_t>(value);
    }
    if (pos != text.size()) return std::nullopt;
    return mac;
}

std::optional<std::array<std::uint8_t, 16>> ParseAddress(std::string_view text, bool ipv6) {
    std::array<std::uint8_t, 16> field{};
    if (!ipv6) {
        const auto address = ParseIpv4(text);
        if (!address) return std::nullopt;
        StoreIpv4(field, *address);
        return field;
    }
    const std::string copy(text);
    in6_addr address{};
    if (::inet_pton(AF_INET6, copy.c_str(), &address) != 1) return std::nullopt;
    for (std::size_t i = 0; i < 16; ++i) field[i] = address.s6_addr[i];
    return field;
}

// Applies "<port>.<field>=value" to a port; an empty result means success.
std::string ApplyPortField(Reader& reader, PortKind kind, std::string_view field,
                           std::string_view value) {
    Port& port = reader.port(kind);
    const bool ipv6 = IsIpv6(kind);
    if (field == "ip" || field == "netmask" || field == "gateway") {
        const auto address = ParseAddress(value, ipv6);
        if (!address) return ipv6 ? "not an IPv6 address" : "not a dotted-decimal IPv4 address";
        (field == "ip" ? port.ip : field == "netmask" ? port.netmask : port.gateway) = *address;
    } else if (field == "port") {
        const auto number = ParseNumber(value, 0xFFFF);
        if (!number) return "port number must be 0 to 65535";
        port.portNumber = static_cast<std::uint16_t>(*number);
    } else if (field == "state") {
        const auto number = ParseNumber(value, 0xFF);
        if (!number) return "state must be 0 to 255";
        port.state = static_cast<std::uint8_t>(*number);
    } else if (field == "fieldmask") {
        const auto number = ParseNumber(value, 0xFFFF);
        if (!number) return "field mask must be 0 to 0xFFFF";
        port.fieldMask = static_cast<std::uint16_t>(*number);
    } else if (field == "text1" || field == "text2") {
        if (ipv6) return "IPv6 ports carry no texts";
        if (value.size() > kMaxText) return "a text holds at most 255 bytes";
        (field == "text1" ? port.text1 : port.text2) = std::string(value);
    } else {
        return "unknown field";
    }
    port.present = true;
    return {};
}

}  // namespace

std::string_view PortName(PortKind kind) { return kPortNames[static_cast<std::size_t>(kind)]; }

std::optional<PortKind> ParsePortName(std::string_view name) {
    for (std::size_t i = 0; i < kPortKinds; ++i) {
        if (kPortNames[i] == name) return static_cast<PortKind>(i);
    }
    return std::nullopt;
}

std::optional<std::array<bool, kPortKinds>> ParsePortList(std::string_view list, std::string& error) {
    std::array<bool, kPortKinds> present{};
    if (list == "all") return std::array<bool, kPortKinds>{true, true, true, true};
    if (list == "none") return present;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = list.find(',', start);
        const std::string_view name =
            list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const auto kind = ParsePortName(name);
        if (!kind) {
            error = "unknown port \"" + std::string(name) +
                    "\" (use lan-ipv4, wlan-ipv4, lan-ipv6, wlan-ipv6, all or none)";
            return std::nullopt;
        }
        present[static_cast<std::size_t>(*kind)] = true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return present;
}

std::uint16_t EffectiveFieldMask(const Reader& reader, PortKind kind) {
    const Port& port = reader.port(kind);
    if (port.fieldMask) return *port.fieldMask;
    std::uint16_t mask = 0x003F;
    if (!IsIpv6(kind)) {
        if (port.text1) mask |= 0x0040;
        if (port.text2) mask |= 0x0080;
        if (reader.readerType > 0xFF) mask |= 0x0100;
    }
    return mask;
}

std::string ExpandText(std::string_view format, std::uint32_t id, std::size_t index) {
    std::string out;
    std::size_t pos = 0;
    while (pos < format.size()) {
        if (format.compare(pos, 4, "{id}") == 0) {
            out += std::to_string(id);
            pos += 4;
        } else if (format.compare(pos, 7, "{hexid}") == 0) {
            char hex[9];
            std::snprintf(hex, sizeof hex, "%08X", id);
            out += hex;
            pos += 7;
        } else if (format.compare(pos, 7, "{index}") == 0) {
            out += std::to_string(index);
            pos += 7;
        } else if (format.compare(pos, 2, "{{") == 0) {
            out += '{';
            pos += 2;
        } else {
            out += format[pos++];
        }
    }
    return out;
}

std::optional<Reader> MakeReader(const FleetDefaults& defaults, std::size_t index, std::uint32_t id,
                                 std::string& error) {
    Reader reader;
    reader.id = id;
    reader.readerType = defaults.readerType;
    for (std::size_t network = 0; network < 2; ++network) {
        // Locally administered addresses that carry the device id.
        reader.mac[network] = {static_cast<std::uint8_t>(network == 0 ? 0x02 : 0x06), 0x00,
                               static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
                               static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
    }
    const auto offset = static_cast<std::uint32_t>(index);
    for (std::size_t k = 0; k < kPortKinds; ++k) {
        const auto kind = static_cast<PortKind>(k);
        Port& port = reader.ports[k];
        port.present = defaults.ports[k];
        port.portNumber = defaults.portNumber;
        port.state = defaults.state;
        port.fieldMask = defaults.fieldMask;
        if (!IsIpv6(kind)) {
            const bool lan = kind == PortKind::LanIpv4;
            StoreIpv4(port.ip, (lan ? defaults.lanBase : defaults.wlanBase) + offset);
            StoreIpv4(port.netmask, defaults.netmask);
            StoreIpv4(port.gateway, lan ? defaults.lanGateway : defaults.wlanGateway);
            for (int t = 0; t < 2; ++t) {
                const auto& format = t == 0 ? defaults.text1Format : defaults.text2Format;
                if (!format) continue;
                std::string text = ExpandText(*format, id, index);
                if (text.size() > kMaxText) {
                    error = "text" + std::to_string(t + 1) + " of reader " + std::to_string(id) +
                            " is longer than 255 bytes";
                    return std::nullopt;
                }
                (t == 0 ? port.text1 : port.text2) = std::move(text);
            }
        } else {
            // fe80::ff:fe<last three MAC bytes>, /64, gateway fe80::1.
            const auto& mac = reader.mac[NetworkOf(kind)];
            port.ip = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, mac[3], mac[4], mac[5]};
            port.netmask = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
            port.gateway = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
        }
    }
    return reader;
}

std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max) {
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (value > (max - d) / base) return std::nullopt;
        value = value * base + d;
    }
    return value;
}

std::optional<std::uint32_t> ParseId(std::string_view text) {
    const auto value = ParseNumber(text, 0xFFFFFFFFu);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
    std::uint32_t address = 0;
    std::size_t pos = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        unsigned value = 0;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || value > 255) return std::nullopt;
        address = (address << 8) | value;
    }
    if (pos != text.size()) return std::nullopt;
    return address;
}

std::optional<std::vector<std::string>> Tokenize(std::string_view line, std::string& error) {
    std::vector<std::string> tokens;
    std::size_t pos = 0;
    while (true) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r')) ++pos;
        if (pos >= line.size() || line[pos] == '#') break;
        std::string token;
        bool quoted = false;
        while (pos < line.size()) {
            const char c = line[pos];
            if (quoted) {
                // \xNN is the byte NN, so that a line can carry any byte
                // (controls, ESC sequences, bare UTF-8 continuation bytes).
                if (c == '\\' && pos + 3 < line.size() && line[pos + 1] == 'x' &&
                    HexDigit(line[pos + 2]) >= 0 && HexDigit(line[pos + 3]) >= 0) {
                    token += static_cast<char>(HexDigit(line[pos + 2]) * 16 + HexDigit(line[pos + 3]));
                    pos += 4;
                    continue;
                }
                if (c == '\\' && pos + 1 < line.size()) {
                    token += line[pos + 1];
                    pos += 2;
                    continue;
                }
                if (c == '"') quoted = false;
                else token += c;
                ++pos;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r') break;
            if (c == '"') quoted = true;
            else token += c;
            ++pos;
        }
        if (quoted) {
            error = "unterminated quote";
            return std::nullopt;
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

std::string ApplyToken(Reader& reader, std::string_view token) {
    if (!token.empty() && token[0] == '-') {
        const std::string_view key = token.substr(1);
        const std::size_t dot = key.find('.');
        const auto kind = ParsePortName(key.substr(0, dot));
        if (!kind) return "unknown port in \"" + std::string(token) + "\"";
        Port& port = reader.port(*kind);
        if (dot == std::string_view::npos) {
            port.present = false;
            return {};
        }
        const std::string_view field = key.substr(dot + 1);
        if (field == "text1") port.text1.reset();
        else if (field == "text2") port.text2.reset();
        else if (field == "fieldmask") port.fieldMask.reset();
        else return "only text1, text2 and fieldmask can be removed: \"" + std::string(token) + "\"";
        return {};
    }
    const std::size_t equals = token.find('=');
    if (equals == std::string_view::npos) return "expected key=value: \"" + std::string(token) + "\"";
    const std::string_view key = token.substr(0, equals);
    const std::string_view value = token.substr(equals + 1);
    auto bad = [&](std::string_view what) {
        return std::string(key) + ": " + std::string(what) + " (\"" + std::string(value) + "\")";
    };
    if (key == "id") {
        const auto id = ParseId(value);
        if (!id) return bad("device id must be 0 to 4294967295");
        reader.id = *id;
    } else if (key == "type") {
        const auto type = ParseNumber(value, 0xFFFF);
        if (!type) return bad("reader type must be 0 to 65535");
        reader.readerType = static_cast<std::uint16_t>(*type);
    } else if (key == "online") {
        if (value != "0" && value != "1") return bad("online is 0 or 1");
        reader.online = value == "1";
    } else if (key == "ports") {
        std::string error;
        const auto present = ParsePortList(value, error);
        if (!present) return bad(error);
        for (std::size_t k = 0; k < kPortKinds; ++k) reader.ports[k].present = (*present)[k];
    } else if (key == "lan.mac" || key == "wlan.mac") {
        const auto mac = ParseMac(value);
        if (!mac) return bad("a MAC address is six hex bytes like 02:00:00:2B:3C:4D");
        reader.mac[key == "lan.mac" ? 0 : 1] = *mac;
    } else {
        const std::size_t dot = key.find('.');
        const auto kind = dot == std::string_view::npos ? std::nullopt : ParsePortName(key.substr(0, dot));
        if (!kind) return "unknown key \"" + std::string(key) + "\"";
        const std::string error = ApplyPortField(reader, *kind, key.substr(dot + 1), value);
        if (!error.empty()) return bad(error);
    }
    return {};
}

std::optional<std::vector<Reader>> LoadFleetFile(const std::string& path, const FleetDefaults& defaults,
                                                 std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot open fleet file " + path;
        return std::nullopt;
    }
    std::vector<Reader> fleet;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        std::string tokenError;
        const auto tokens = Tokenize(line, tokenError);
        if (!tokens) {
            error = where + tokenError;
            return std::nullopt;
        }
        if (tokens->empty()) continue;
        // The id comes first so that the defaults (MAC, IPv6 address) follow it.
        std::optional<std::uint32_t> id;
        for (const auto& token : *tokens) {
            if (token.rfind("id=", 0) == 0) id = ParseId(std::string_view(token).substr(3));
        }
        if (!id) {
            error = where + "every reader needs id=<device id> (0 to 4294967295)";
            return std::nullopt;
        }
        auto reader = MakeReader(defaults, fleet.size(), *id, tokenError);
        if (!reader) {
            error = where + tokenError;
            return std::nullopt;
        }
        for (const auto& token : *tokens) {
            const std::string tokenProblem = ApplyToken(*reader, token);
            if (!tokenProblem.empty()) {
                error = where + tokenProblem;
                return std::nullopt;
            }
        }
        fleet.push_back(std::move(*reader));
    }
    return fleet;
}

std::string FormatIpv4(std::uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                  (address >> 8) & 0xFF, address & 0xFF);
    return text;
}

std::string FormatMac(const std::array<std::uint8_t, 6>& mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    return text;
}

}  // namespace kalmo::sim
