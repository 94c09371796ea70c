#include "setup_plan.h"

#include <cstring>

#include "text_safety.h"
#include "values.h"

namespace kalmo::host {

namespace {

_KALMO_IPV4_SETTINGS& MutablePortBlock(_KALMO_READER_ITEM& reader, SetupPort port) noexcept {
    return port == SetupPort::Lan ? reader.lan.ipv4 : reader.wlan.ipv4;
}

// The value a field will have after the changes: the new text if one was
// given, else what the reader reported.
template <std::size_t N>
std::string Resulting(const std::optional<std::string>& change, const char (&field)[N]) {
    return change ? *change : FieldText(field);
}

}  // namespace

bool SetupChanges::Any() const noexcept {
    return ip || mask || gateway || port || dhcp || enable || name;
}

std::optional<SetupChanges> CheckSetupRequest(const SetupRequest& request,
                                              std::vector<std::string>& errors, bool force) {
    SetupChanges changes;
    auto address = [&](const std::optional<std::string>& text, const char* option,
                       std::optional<std::string>& out) {
        if (!text) {
            return;
        }
        auto value = ParseDottedDecimal(*text);
        if (!value) {
            errors.push_back(std::string(option) + ": '" + *text +
                             "' is not an IPv4 address in dotted decimal (like 192.168.1.20)");
            return;
        }
        out = FormatDottedDecimal(*value);
    };
    address(request.ip, "--ip", changes.ip);
    address(request.mask, "--mask", changes.mask);
    address(request.gateway, "--gateway", changes.gateway);

    // Addresses that no reader can have: the sender would strand it.
    auto unusable = [](uint32_t a) {
        uint32_t top = a >> 24;
        return top == 0 || top == 127 || top >= 224;
    };
    if (changes.ip && unusable(*ParseDottedDecimal(*changes.ip))) {
        errors.push_back("--ip: " + *changes.ip +
                         " cannot be a reader's address (0.0.0.0/8, loopback, multicast, "
                         "reserved or broadcast)");
    }
    if (changes.gateway) {
        uint32_t gw = *ParseDottedDecimal(*changes.gateway);
        // 0.0.0.0 is how a reader is told that it has no gateway.
        if (gw != 0 && unusable(gw)) {
            errors.push_back("--gateway: " + *changes.gateway +
                             " cannot be a gateway (0.0.0.0/8, loopback, multicast, reserved or "
                             "broadcast); 0.0.0.0 means none");
        }
    }
    if (changes.mask) {
        uint32_t mask = *ParseDottedDecimal(*changes.mask);
        if (!IsContiguousMask(mask)) {
            errors.push_back("--mask: " + *changes.mask +
                             " is not a subnet mask (ones followed by zeros, like 255.255.255.0)");
        } else if (mask == 0) {
            errors.push_back("--mask: 0.0.0.0 would put every address in the reader's subnet");
        } else if (mask >= 0xFFFFFFFEu && !force) {
            errors.push_back("--mask: " + *changes.mask +
                             " leaves the reader no neighbour on its subnet; give --force if you "
                             "mean it");
        }
    }
    if (request.port) {
        changes.port = ParsePortNumber(*request.port);
        if (!changes.port) {
            errors.push_back("--port: '" + *request.port + "' is not a port number from 1 to 65535");
        }
    }
    if (request.dhcp) {
        changes.dhcp = ParseOnOff(*request.dhcp);
        if (!changes.dhcp) {
            errors.push_back("--dhcp: '" + *request.dhcp + "' is neither on nor off");
        }
    }
    if (request.enable) {
        changes.enable = ParseOnOff(*request.enable);
        if (!changes.enable) {
            errors.push_back("--enable: '" + *request.enable + "' is neither on nor off");
        }
    }
    if (request.name) {
        // The telegram carries the name's length in one byte and the reader
        // stores it in a 256-byte field with its NUL.
        if (request.name->size() > 255) {
            errors.push_back("--name: " + std::to_string(request.name->size()) +
                             " bytes; a reader's name holds at most 255");
        } else if (auto control = ControlCharacterAt(*request.name)) {
            // Wherever the name is shown it would steer the terminal or turn
            // the text around it (a bidirectional override).
            const Utf8Step step = DecodeUtf8(*request.name, *control);
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(step.codePoint));
            errors.push_back(std::string("--name: control characters are not allowed in a reader's name (") +
                             code + " at byte " + std::to_string(*control + 1) + ")");
        } else if (auto bad = InvalidUtf8At(*request.name)) {
            // Sent as bytes, it would show as garbage wherever the name is read as text.
            errors.push_back("--name: not valid UTF-8 (byte " + std::to_string(*bad + 1) +
                             "); give the name in UTF-8");
        } else {
            changes.name = *request.name;
        }
    }
    if (!errors.empty()) {
        return std::nullopt;
    }
    if (!changes.Any()) {
        errors.push_back(
            "nothing to change: give at least one of --ip, --mask, --gateway, --port, --dhcp, "
            "--enable, --name");
        return std::nullopt;
    }
    return changes;
}

const _KALMO_IPV4_SETTINGS& PortBlock(const _KALMO_READER_ITEM& reader, SetupPort port) noexcept {
    return port == SetupPort::Lan ? reader.lan.ipv4 : reader.wlan.ipv4;
}

bool HasPort(const _KALMO_READER_ITEM& reader, SetupPort port) noexcept {
    return port == SetupPort::Lan ? (reader.hasLan != 0 && reader.lan.hasIpv4 != 0)
                                  : (reader.hasWlan != 0 && reader.wlan.hasIpv4 != 0);
}

std::vector<std::string> CheckResultingSettings(const _KALMO_READER_ITEM& reader,
                                                SetupPort port,
                                                const SetupChanges& changes) {
    std::vector<std::string> problems;
    const _KALMO_IPV4_SETTINGS& block = PortBlock(reader, port);
    bool dhcp = changes.dhcp ? *changes.dhcp : (block.state & KALMO_STATE_DHCP) != 0;
    if (dhcp || !(changes.ip || changes.mask || changes.gateway)) {
        return problems;  // the reader takes its addresses from DHCP, or they stay
    }
    auto ip = ParseDottedDecimal(Resulting(changes.ip, block.ipAddress));
    auto mask = ParseDottedDecimal(Resulting(changes.mask, block.subnetMask));
    auto gateway = ParseDottedDecimal(Resulting(changes.gateway, block.gatewayAddress));
    if (!ip || !mask || !IsContiguousMask(*mask)) {
        return problems;  // nothing sound to compare against; the reader judges
    }
    uint32_t hostIp = (*ip);
    uint32_t hostMask = (*mask);
    std::string subnet = FormatDottedDecimal(hostIp & hostMask) + "/" +
                         std::to_string(__builtin_popcount(hostMask));
    if (hostMask != 0 && hostMask < 0xFFFFFFFEu) {
        uint32_t hostPart = hostIp & ~hostMask;
        if (hostPart == 0 || hostPart == ~hostMask) {
            problems.push_back("address " + FormatDottedDecimal(*ip) +
                               " is the network or broadcast address of " + subnet);
        }
    }
    if (gateway && *gateway != 0) {
        uint32_t hostGateway = (*gateway);
        if ((hostGateway & hostMask) != (hostIp & hostMask)) {
            problems.push_back("gateway " + FormatDottedDecimal(*gateway) +
                               " lies outside the reader's subnet " + subnet +
                               (changes.gateway ? "" : "; give --gateway as well"));
        } else if (hostGateway == hostIp) {
            problems.push_back("gateway " + FormatDottedDecimal(*gateway) +
                               " is the reader's own address");
        }
    }
    return problems;
}

_KALMO_READER_ITEM BuildSetupRecord(const _KALMO_READER_ITEM& reader, SetupPort port,
                                    const SetupChanges& changes) {
    _KALMO_READER_ITEM record;
    std::memset(&record, 0, sizeof record);
    record.readerType = reader.readerType;
    record.deviceId = reader.deviceId;
    const _KALMO_INTERFACE_BLOCK& from = port == SetupPort::Lan ? reader.lan : reader.wlan;
    _KALMO_INTERFACE_BLOCK& to = port == SetupPort::Lan ? record.lan : record.wlan;
    if (port == SetupPort::Lan) {
        record.hasLan = 1;
    } else {
        record.hasWlan = 1;
    }
    to.hasIpv4 = 1;
    std::memcpy(to.macAddress, from.macAddress, sizeof to.macAddress);
    to.ipv4 = from.ipv4;

    _KALMO_IPV4_SETTINGS& block = MutablePortBlock(record, port);
    // The reader picks the telegram meant for it by device id and MAC address;
    // every other bit names a field that changes, so the reader keeps the rest.
    uint32_t mask = KALMO_FIELD_DEVICE_ID;
    if (from.macAddress[0] != '\0') {
        mask |= KALMO_FIELD_MAC_ADDRESS;
    }
    if (changes.ip) {
        SetFieldText(block.ipAddress, *changes.ip);
        mask |= KALMO_FIELD_IP_ADDRESS;
    }
    if (changes.mask) {
        SetFieldText(block.subnetMask, *changes.mask);
        mask |= KALMO_FIELD_SUBNET_MASK;
    }
    if (changes.gateway) {
        SetFieldText(block.gatewayAddress, *changes.gateway);
        mask |= KALMO_FIELD_GATEWAY;
    }
    if (changes.port) {
        block.portNumber = *changes.port;
        mask |= KALMO_FIELD_PORT_NUMBER;
    }
    if (changes.name) {
        SetFieldText(block.text1, *changes.name);
        mask |= KALMO_FIELD_TEXT1;
    }
    // The state byte always travels, so the bits that are not asked to change
    // go back to the reader as it reported them.
    auto setBit = [&](std::optional<bool> wanted, uint8_t bit) {
        if (wanted) {
            block.state = static_cast<uint8_t>(*wanted ? (block.state | bit) : (block.state & ~bit));
        }
    };
    setBit(changes.enable, static_cast<uint8_t>(KALMO_STATE_ENABLED));
    setBit(changes.dhcp, static_cast<uint8_t>(KALMO_STATE_DHCP));
    block.fieldMask = mask;
    std::memset(block.text2, 0, sizeof block.text2);
    return record;
}

std::vector<std::string> UnmetChanges(const _KALMO_READER_ITEM& fresh, SetupPort port,
                                      const SetupChanges& changes) {
    std::vector<std::string> unmet;
    if (!HasPort(fresh, port)) {
        unmet.push_back(std::string("no ") + (port == SetupPort::Lan ? "LAN" : "WLAN") +
                        " IPv4 settings reported");
        return unmet;
    }
    const _KALMO_IPV4_SETTINGS& block = PortBlock(fresh, port);
    // What the reader shows is the reader's to choose (its name above all):
    // the message reaches a terminal, so it holds the text only made safe.
    auto text = [&](const std::optional<std::string>& want, const std::string& shown,
                    const char* what) {
        if (want && *want != shown) {
            unmet.push_back(std::string(what) + " is " + (shown.empty() ? "(empty)" : SafeText(shown)) +
                            ", not " + SafeText(*want));
        }
    };
    text(changes.ip, FieldText(block.ipAddress), "address");
    text(changes.mask, FieldText(block.subnetMask), "mask");
    text(changes.gateway, FieldText(block.gatewayAddress), "gateway");
    if (changes.port && block.portNumber != *changes.port) {
        unmet.push_back("port is " + std::to_string(block.portNumber) + ", not " +
                        std::to_string(*changes.port));
    }
    // A name is only visible when the reader's answers carry it.
    if (changes.name && (block.fieldMask & KALMO_FIELD_TEXT1) != 0) {
        text(changes.name, FieldText(block.text1), "name");
    }
    auto bit = [&](std::optional<bool> want, uint8_t mask, const char* what) {
        if (want && ((block.state & mask) != 0) != *want) {
            unmet.push_back(std::string(what) + " is " + (*want ? "off" : "on") + ", not " +
                            (*want ? "on" : "off"));
        }
    };
    bit(changes.dhcp, static_cast<uint8_t>(KALMO_STATE_DHCP), "dhcp");
    bit(changes.enable, static_cast<uint8_t>(KALMO_STATE_ENABLED), "enable");
    return unmet;
}

}  // namespace kalmo::host
