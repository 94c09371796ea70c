// The simulated readers: their settings per network port, how a fleet is
// generated from command-line defaults, and the key=value form in which fleet
// files and control commands describe and change a reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalmo::sim {

// The four ports a reader can describe, in the order of their answer types
// (index + 1 is the request code and the answer type).
enum class PortKind : std::uint8_t { LanIpv4 = 0, WlanIpv4 = 1, LanIpv6 = 2, WlanIpv6 = 3 };

inline constexpr std::size_t kPortKinds = 4;

// Answer type and request code of a port kind: 1 to 4.
inline std::uint8_t AnswerType(PortKind kind) { return static_cast<std::uint8_t>(kind) + 1; }

// True for the two IPv6 kinds.
inline bool IsIpv6(PortKind kind) { return static_cast<std::uint8_t>(kind) >= 2; }

// 0 for the LAN network port, 1 for WLAN: selects the MAC address.
inline std::size_t NetworkOf(PortKind kind) { return static_cast<std::size_t>(kind) & 1u; }

// "lan-ipv4", "wlan-ipv4", "lan-ipv6", "wlan-ipv6".
std::string_view PortName(PortKind kind);

// The port kind of a name as PortName writes it; none for anything else.
std::optional<PortKind> ParsePortName(std::string_view name);

// Parses "lan-ipv4,wlan-ipv6", "all" or "none" into a presence set.
std::optional<std::array<bool, kPortKinds>> ParsePortList(std::string_view list, std::string& error);

// The settings a reader reports for one port. IPv4 ports use the first four
// bytes of the address fields; texts exist only for IPv4 ports.
struct Port {
    bool present = false;
    std::array<std::uint8_t, 16> ip{};
    std::array<std::uint8_t, 16> netmask{};
    std::array<std::uint8_t, 16> gateway{};
    std::uint16_t portNumber = 0;
    std::uint8_t state = 0;
    std::optional<std::uint16_t> fieldMask;  // none: derived from what the port holds
    std::optional<std::string> text1;
    std::optional<std::string> text2;
};

// One simulated reader.
struct Reader {
    std::uint32_t id = 0;
    std::uint16_t readerType = 0;
    bool online = true;
    std::array<std::array<std::uint8_t, 6>, 2> mac{};  // LAN, WLAN
    std::array<Port, kPortKinds> ports{};

    // The port of a kind, present or not.
    Port& port(PortKind kind) { return ports[static_cast<std::size_t>(kind)]; }
    const Port& port(PortKind kind) const { return ports[static_cast<std::size_t>(kind)]; }
};

// The field mask a port's answers carry: its explicit mask if it has one, else
// 0x003F plus, for IPv4 ports, 0x0040/0x0080 for the texts it holds and 0x0100
// when the reader type needs its high byte.
std::uint16_t EffectiveFieldMask(const Reader& reader, PortKind kind);

// Everything a generated reader is made of; --count and fleet files share it.
struct FleetDefaults {
    std::uint32_t firstId = 1;
    std::uint16_t readerType = 1;
    std::uint8_t state = 0x02;
    std::uint16_t portNumber = 50000;
    std::array<bool, kPortKinds> ports{true, true, true, true};
    std::uint32_t lanBase = 0xC0A80A0Au;   // 192.168.10.10
    std::uint32_t wlanBase = 0xC0A8140Au;  // 192.168.20.10
    std::uint32_t netmask = 0xFFFFFF00u;
    std::uint32_t lanGateway = 0xC0A80A01u;
    std::uint32_t wlanGateway = 0xC0A81401u;
    std::optional<std::string> text1Format;
    std::optional<std::string> text2Format;
    std::optional<std::uint16_t> fieldMask;
};

// Expands {id}, {hexid}, {index} and {{ in a text format for one reader.
std::string ExpandText(std::string_view format, std::uint32_t id, std::size_t index);

// The reader that the defaults make for a given position in the fleet and id.
// Fails (error set) when an expanded text exceeds 255 bytes.
std::optional<Reader> MakeReader(const FleetDefaults& defaults, std::size_t index, std::uint32_t id,
                                 std::string& error);

// Parses a device id: decimal or 0x-hexadecimal, 0 to 4294967295.
std::optional<std::uint32_t> ParseId(std::string_view text);

// Parses an unsigned number (decimal or 0x-hex) no larger than max.
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max);

// Parses a dotted-decimal IPv4 address into a host-order number.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);

// Splits a line into key=value tokens; values may be double-quoted, where \xNN
// is the byte of two hex digits NN and a backslash before any other character
// stands for that character (\" and \\); a token starting with # ends the
// line. Error set on bad quoting.
std::optional<std::vector<std::string>> Tokenize(std::string_view line, std::string& error);

// Applies one token ("key=value" or "-key") to a reader. Returns an empty
// string on success, else what is wrong with the token.
std::string ApplyToken(Reader& reader, std::string_view token);

// Reads a fleet file: one reader per line as key=value tokens, with id=
// required and everything else defaulted as a generated reader of that
// position. Error set (with the line number) on the first bad line.
std::optional<std::vector<Reader>> LoadFleetFile(const std::string& path, const FleetDefaults& defaults,
                                                 std::string& error);

// Formats an IPv4 host-order number as dotted decimal.
std::string FormatIpv4(std::uint32_t address);

// Formats six bytes as 02:00:00:2B:3C:4D.
std::string FormatMac(const std::array<std::uint8_t, 6>& mac);

}  // namespace kalmo::sim
