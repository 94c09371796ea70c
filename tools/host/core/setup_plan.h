// The planning of a network setup: the changes a user asks for, checked one
// by one and as a whole, which fields of a reader record change with which
// fieldMask bits, and whether a fresh answer shows the change. Pure code, no
// sockets and no library calls, so that it is tested in-process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kalmo.h"

namespace kalmo::host {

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

}  // namespace kalmo::host
