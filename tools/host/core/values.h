// Parsing and checking of everything a user types at the kalmo tool, and the
// planning of a network setup: which fields of a reader record change, with
// which fieldMask bits, and whether a fresh answer shows the change. Pure code,
// no sockets and no library calls, so that it is tested in-process.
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

// ---- network setup ----------------------------------------------------------

// The port whose IPv4 settings a setup telegram changes.
enum class SetupPort : uint32_t { Lan = KALMO_PORT_LAN_IPV4, Wlan = KALMO_PORT_WLAN_IPV4 };

// The changes a user asked for, as typed; absent values are left as they are.
struct SetupRequest {
    std::optional<std::string> ip;
    std::optional<std::string> mask;
    std::optional<std::string> gateway;
    std::optional<std::string> port;
    std::optional<std::string> dhcp;
    std::optional<std::string> enable;
    std::optional<std::string> name;
};

// The changes after checking: canonical texts and numbers, ready for a record.
struct SetupChanges {
    std::optional<std::string> ip;
    std::optional<std::string> mask;
    std::optional<std::string> gateway;
    std::optional<uint16_t> port;
    std::optional<bool> dhcp;
    std::optional<bool> enable;
    std::optional<std::string> name;

    // True when at least one setting is to change.
    bool Any() const noexcept;
};

// Checks every value of a request on its own (form and range); returns the
// changes, or nullopt with one message per bad value in errors. Values that a
// person may mean but that are seldom right (a /31 or /32 mask) pass only
// with force.
std::optional<SetupChanges> CheckSetupRequest(const SetupRequest& request,
                                              std::vector<std::string>& errors,
                                              bool force = false);

// The offset of the first byte that is not part of well-formed UTF-8, none
// when the whole text is.
std::optional<std::size_t> InvalidUtf8At(std::string_view text) noexcept;

// The offset of the first control character (IsControlCodePoint: C0, DEL, C1,
// bidirectional controls) in the well-formed UTF-8 at the start of text,
// none when there is none before text ends or stops being UTF-8.
std::optional<std::size_t> ControlCharacterAt(std::string_view text) noexcept;

// The IPv4 block of a reader record that belongs to a setup port.
const _KALMO_IPV4_SETTINGS& PortBlock(const _KALMO_READER_ITEM& reader, SetupPort port) noexcept;

// True when the record holds IPv4 settings of that port (so a setup can be sent).
bool HasPort(const _KALMO_READER_ITEM& reader, SetupPort port) noexcept;

// Checks the settings the reader would have after the changes as a whole
// (address inside its subnet and not its network or broadcast address, gateway
// inside the subnet); one message per problem, none when DHCP will be on.
std::vector<std::string> CheckResultingSettings(const _KALMO_READER_ITEM& reader,
                                                SetupPort port,
                                                const SetupChanges& changes);

// Builds the record for KALMO_Setup from a discovered reader: only the chosen
// port's block (so the telegram leaves by the interface that port was seen
// on), the changes applied, state bits set or cleared, and fieldMask holding
// the device id and MAC bits plus one bit per changed field.
_KALMO_READER_ITEM BuildSetupRecord(const _KALMO_READER_ITEM& reader, SetupPort port,
                                    const SetupChanges& changes);

// Compares a freshly discovered record with the changes; one message per
// setting that the reader does not show yet, none when all are shown.
std::vector<std::string> UnmetChanges(const _KALMO_READER_ITEM& fresh, SetupPort port,
                                      const SetupChanges& changes);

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
