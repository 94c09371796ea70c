#include "reader_forms.h"

#include <cstdio>

#include "addresses.h"
#include "values.h"

namespace kalmo::host {

namespace {

const char* YesNo(bool value) noexcept { return value ? "on" : "off"; }

struct SubBlock {
    uint32_t portType;
    bool present;
};

// The four sub-blocks of a record with the flags that say they hold data.
std::vector<SubBlock> SubBlocks(const _KALMO_READER_ITEM& r) {
    return {
        {KALMO_PORT_LAN_IPV4, r.hasLan != 0 && r.lan.hasIpv4 != 0},
        {KALMO_PORT_LAN_IPV6, r.hasLan != 0 && r.lan.hasIpv6 != 0},
        {KALMO_PORT_WLAN_IPV4, r.hasWlan != 0 && r.wlan.hasIpv4 != 0},
        {KALMO_PORT_WLAN_IPV6, r.hasWlan != 0 && r.wlan.hasIpv6 != 0},
    };
}

const _KALMO_INTERFACE_BLOCK& PortInterface(const _KALMO_READER_ITEM& r, uint32_t portType) {
    return (portType == KALMO_PORT_LAN_IPV4 || portType == KALMO_PORT_LAN_IPV6) ? r.lan : r.wlan;
}

bool IsIpv6(uint32_t portType) noexcept {
    return portType == KALMO_PORT_LAN_IPV6 || portType == KALMO_PORT_WLAN_IPV6;
}

// The values of one sub-block in a form that serves both the table and the
// change description.
struct BlockView {
    bool present = false;
    std::string address, mask, gateway, via, name;
    uint32_t port = 0;
    uint8_t state = 0;
};

BlockView ViewOf(const _KALMO_READER_ITEM& r, uint32_t portType) {
    BlockView v;
    for (const SubBlock& b : SubBlocks(r)) {
        if (b.portType == portType) {
            v.present = b.present;
        }
    }
    if (!v.present) {
        return v;
    }
    const _KALMO_INTERFACE_BLOCK& port = PortInterface(r, portType);
    if (IsIpv6(portType)) {
        v.address = ShortIpv6(FieldText(port.ipv6.ipAddress));
        v.mask = Ipv6Prefix(FieldText(port.ipv6.subnetMask));
        v.gateway = ShortIpv6(FieldText(port.ipv6.gatewayAddress));
        v.via = FieldText(port.ipv6.interfaceAddress);
        v.port = port.ipv6.portNumber;
        v.state = port.ipv6.state;
    } else {
        v.address = FieldText(port.ipv4.ipAddress);
        v.mask = FieldText(port.ipv4.subnetMask);
        v.gateway = FieldText(port.ipv4.gatewayAddress);
        v.via = FieldText(port.ipv4.interfaceAddress);
        v.port = port.ipv4.portNumber;
        v.state = port.ipv4.state;
        v.name = FieldText(port.ipv4.text1);
    }
    return v;
}

// The tool shows the reader type in decimal everywhere, as JSON carries it;
// only the library's own texts have it in hexadecimal.
std::string ReaderTypeText(uint32_t readerType) { return std::to_string(readerType); }

// The fields that IPv4 and IPv6 sub-blocks share; only IPv4 answers carry texts.
template <typename Settings>
nlohmann::ordered_json SettingsJson(const Settings& b) {
    return {
        {"enabled", (b.state & KALMO_STATE_ENABLED) != 0},
        {"dhcp", (b.state & KALMO_STATE_DHCP) != 0},
        {"state", b.state},
        {"fieldMask", b.fieldMask},
        {"interfaceAddress", FieldText(b.interfaceAddress)},
        {"ipAddress", FieldText(b.ipAddress)},
        {"subnetMask", FieldText(b.subnetMask)},
        {"gatewayAddress", FieldText(b.gatewayAddress)},
        {"portNumber", b.portNumber},
    };
}

nlohmann::ordered_json Ipv4Json(const _KALMO_IPV4_SETTINGS& b) {
    nlohmann::ordered_json out = SettingsJson(b);
    out["text1"] = FieldText(b.text1);
    out["text2"] = FieldText(b.text2);
    return out;
}

// IPv6 values in their standard text form; the record's 39-character texts
// stay beside them, under names ending in "Text".
nlohmann::ordered_json Ipv6Json(const _KALMO_IPV6_SETTINGS& b) {
    nlohmann::ordered_json out = SettingsJson(b);
    for (const char* name : {"ipAddress", "subnetMask", "gatewayAddress"}) {
        std::string raw = out[name].get<std::string>();
        out[name] = ShortIpv6(raw);
        out[std::string(name) + "Text"] = raw;
    }
    out["prefixLength"] = nullptr;
    std::string prefix = Ipv6Prefix(FieldText(b.subnetMask));
    if (!prefix.empty() && prefix[0] == '/') {
        out["prefixLength"] = std::stoi(prefix.substr(1));
    }
    return out;
}

nlohmann::ordered_json InterfaceJson(const _KALMO_INTERFACE_BLOCK& b) {
    nlohmann::ordered_json out = {{"macAddress", FieldText(b.macAddress)}};
    if (b.hasIpv4 != 0) {
        out["ipv4"] = Ipv4Json(b.ipv4);
    }
    if (b.hasIpv6 != 0) {
        out["ipv6"] = Ipv6Json(b.ipv6);
    }
    return out;
}

}  // namespace

Table::Table(std::vector<std::string> headings) { rows_.push_back(std::move(headings)); }

void Table::AddRow(std::vector<std::string> cells) {
    for (std::string& cell : cells) {
        cell = SafeText(cell);
    }
    rows_.push_back(std::move(cells));
}

std::string Table::Render() const {
    std::size_t columns = 0;
    for (const auto& row : rows_) {
        columns = std::max(columns, row.size());
    }
    std::vector<std::size_t> widths(columns, 0);
    for (const auto& row : rows_) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            widths[c] = std::max(widths[c], DisplayWidth(row[c]));
        }
    }
    std::string out;
    for (const auto& row : rows_) {
        std::string line;
        for (std::size_t c = 0; c < columns; ++c) {
            const std::string empty;
            const std::string& cell = c < row.size() ? row[c] : empty;
            line += cell;
            if (c + 1 < columns) {
                line.append(widths[c] - DisplayWidth(cell) + 2, ' ');
            }
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out += line;
        out += '\n';
    }
    return out;
}

std::size_t DisplayWidth(std::string_view text) noexcept {
    std::size_t width = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++width;
        }
    }
    return width;
}

std::vector<std::string> ReaderTableHeadings() {
    return {"DEVICE-ID", "TYPE", "PORT-TYPE", "MAC", "ADDRESS", "MASK", "GATEWAY",
            "PORT",      "DHCP", "ENABLED",   "VIA", "NAME"};
}

std::vector<std::vector<std::string>> ReaderRows(const _KALMO_READER_ITEM& reader) {
    std::vector<std::vector<std::string>> rows;
    std::string id = std::to_string(reader.deviceId);
    std::string type = ReaderTypeText(reader.readerType);
    for (const SubBlock& b : SubBlocks(reader)) {
        if (!b.present) {
            continue;
        }
        BlockView v = ViewOf(reader, b.portType);
        rows.push_back({id, type, std::string(PortTypeName(b.portType)),
                        FieldText(PortInterface(reader, b.portType).macAddress), v.address,
                        v.mask, v.gateway, std::to_string(v.port),
                        YesNo((v.state & KALMO_STATE_DHCP) != 0),
                        YesNo((v.state & KALMO_STATE_ENABLED) != 0), v.via, v.name});
    }
    if (rows.empty()) {
        rows.push_back({id, type, "-"});
    }
    return rows;
}

std::string ShortIpv6(std::string_view text) {
    auto address = ParseIpv6(text);
    return address ? FormatIpv6(*address) : std::string(text);
}

std::string Ipv6Prefix(std::string_view maskText) {
    auto mask = ParseIpv6(maskText);
    if (!mask) {
        return std::string(maskText);
    }
    int ones = 0;
    bool seenZero = false;
    for (unsigned char byte : *mask) {
        for (int bit = 7; bit >= 0; --bit) {
            bool one = ((byte >> bit) & 1) != 0;
            if (one && seenZero) {
                return FormatIpv6(*mask);
            }
            if (one) {
                ++ones;
            } else {
                seenZero = true;
            }
        }
    }
    return "/" + std::to_string(ones);
}

nlohmann::ordered_json ReaderToJson(const _KALMO_READER_ITEM& reader) {
    nlohmann::ordered_json out = {
        {"deviceId", reader.deviceId},
        {"readerType", reader.readerType},
        {"lastSeen", FormatUtcTime(reader.lastSeen)},
    };
    if (reader.hasLan != 0) {
        out["lan"] = InterfaceJson(reader.lan);
    }
    if (reader.hasWlan != 0) {
        out["wlan"] = InterfaceJson(reader.wlan);
    }
    return out;
}

std::string DumpJson(const nlohmann::ordered_json& value, int indent) {
    return EscapeJsonControls(
        value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::vector<std::string> DescribeChange(const _KALMO_READER_ITEM& before,
                                        const _KALMO_READER_ITEM& after) {
    std::vector<std::string> changes;
    for (const SubBlock& b : SubBlocks(after)) {
        BlockView old = ViewOf(before, b.portType);
        BlockView now = ViewOf(after, b.portType);
        std::string name(PortTypeName(b.portType));
        if (now.present && !old.present) {
            changes.push_back("+" + name);
            continue;
        }
        if (!now.present) {
            if (old.present) {
                changes.push_back("-" + name);
            }
            continue;
        }
        auto text = [&](const char* what, const std::string& was, const std::string& is) {
            if (was != is) {
                changes.push_back(name + " " + what + " " + (was.empty() ? "-" : was) + " -> " +
                                  (is.empty() ? "-" : is));
            }
        };
        text("address", old.address, now.address);
        text("mask", old.mask, now.mask);
        text("gateway", old.gateway, now.gateway);
        text("port", std::to_string(old.port), std::to_string(now.port));
        text("via", old.via, now.via);
        text("dhcp", YesNo((old.state & KALMO_STATE_DHCP) != 0),
             YesNo((now.state & KALMO_STATE_DHCP) != 0));
        text("enabled", YesNo((old.state & KALMO_STATE_ENABLED) != 0),
             YesNo((now.state & KALMO_STATE_ENABLED) != 0));
        text("name", SafeText(old.name), SafeText(now.name));
    }
    std::string macBefore = FieldText(before.lan.macAddress);
    std::string macAfter = FieldText(after.lan.macAddress);
    if (before.hasLan != 0 && after.hasLan != 0 && macBefore != macAfter) {
        changes.push_back("lan mac " + macBefore + " -> " + macAfter);
    }
    macBefore = FieldText(before.wlan.macAddress);
    macAfter = FieldText(after.wlan.macAddress);
    if (before.hasWlan != 0 && after.hasWlan != 0 && macBefore != macAfter) {
        changes.push_back("wlan mac " + macBefore + " -> " + macAfter);
    }
    return changes;
}

std::string PortAddress(const _KALMO_READER_ITEM& reader, uint32_t portType) {
    return ViewOf(reader, portType).address;
}

std::string PortVia(const _KALMO_READER_ITEM& reader, uint32_t portType) {
    return ViewOf(reader, portType).via;
}

namespace {

// Civil date of a count of days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    auto doe = static_cast<unsigned>(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    year = static_cast<int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) ++year;
}

std::string UtcText(int64_t seconds, int millis, bool iso) {
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t rest = seconds - days * 86400;
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    char text[64];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02u%c%02d:%02d:%02d", static_cast<long long>(year),
                  month, day, iso ? 'T' : ' ', static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    std::string out = text;
    if (millis >= 0) {
        std::snprintf(text, sizeof text, ".%03d", millis);
        out += text;
    }
    if (iso) out += 'Z';
    return out;
}

}  // namespace

std::string FormatUtcTime(int64_t secondsSince1970) { return UtcText(secondsSince1970, -1, true); }

std::string FormatEventTime(std::chrono::system_clock::time_point when, bool iso) {
    using namespace std::chrono;
    auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
    int64_t seconds = sinceEpoch >= 0 ? sinceEpoch / 1000 : -((-sinceEpoch + 999) / 1000);
    int millis = static_cast<int>(sinceEpoch - seconds * 1000);
    return UtcText(seconds, millis, iso);
}

std::string CsvField(std::string_view raw, bool terminal) {
    const std::string text = GuardCsvCell(terminal ? SafeText(raw) : std::string(raw));
    bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
                 (!text.empty() && (text.front() == ' ' || text.back() == ' '));
    if (!quote) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string CsvRow(const std::vector<std::string>& cells, bool terminal) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i != 0) out += ',';
        out += CsvField(cells[i], terminal);
    }
    out += "\r\n";
    return out;
}

std::string EventName(int32_t event) {
    switch (event) {
        case KALMO_EVENT_NEW: return "new";
        case KALMO_EVENT_REMOVED: return "removed";
        case KALMO_EVENT_CHANGED: return "changed";
        default: return std::to_string(event);
    }
}

}  // namespace kalmo::host
