#include "reader_forms.h"

#include <cstdio>

#include "addresses.h"
#include "values.h"
#include "view.h"

namespace kalmo::host {

namespace {

const char* YesNo(bool value) noexcept { return value ? "on" : "off"; }

// The sub-blocks in the order the tool lists them.
constexpr uint32_t kListed[4] = {KALMO_PORT_LAN_IPV4, KALMO_PORT_LAN_IPV6, KALMO_PORT_WLAN_IPV4,
                                 KALMO_PORT_WLAN_IPV6};

bool IsIpv6(uint32_t portType) noexcept {
    return portType == KALMO_PORT_LAN_IPV6 || portType == KALMO_PORT_WLAN_IPV6;
}

bool IsLan(uint32_t portType) noexcept {
    return portType == KALMO_PORT_LAN_IPV4 || portType == KALMO_PORT_LAN_IPV6;
}

BlockSet::Ref BlockOf(const ReaderEntry& r, uint32_t portType) noexcept {
    return r.blocks[PortIndex(portType)];
}

// The MAC address of the port (LAN or WLAN) that a port type belongs to.
std::string MacOf(const ReaderEntry& r, uint32_t portType) {
    return std::string((IsLan(portType) ? r.lanMac : r.wlanMac).View());
}

bool HasLan(const ReaderEntry& r) noexcept { return r.blocks[0] || r.blocks[2]; }
bool HasWlan(const ReaderEntry& r) noexcept { return r.blocks[1] || r.blocks[3]; }

// The values of one sub-block in a form that serves both the table and the
// change description.
struct BlockView {
    bool present = false;
    std::string address, mask, gateway, via, name;
    uint32_t port = 0;
    uint8_t state = 0;
};

BlockView ViewOf(const ReaderEntry& r, uint32_t portType) {
    BlockView v;
    BlockSet::Ref b = BlockOf(r, portType);
    if (!b) {
        return v;
    }
    v.present = true;
    v.via = b->Via();
    v.port = b->portNumber;
    v.state = b->state;
    if (IsIpv6(portType)) {
        v.address = ShortIpv6(b->Ip());
        v.mask = Ipv6Prefix(b->Mask());
        v.gateway = ShortIpv6(b->Gateway());
    } else {
        v.address = b->Ip();
        v.mask = b->Mask();
        v.gateway = b->Gateway();
        v.name = b->Text1();
    }
    return v;
}

// The tool shows the reader type in decimal everywhere, as JSON carries it;
// only the library's own texts have it in hexadecimal.
std::string ReaderTypeText(uint32_t readerType) { return std::to_string(readerType); }

// The fields that IPv4 and IPv6 sub-blocks share; only IPv4 answers carry texts.
nlohmann::ordered_json SettingsJson(const BlockData& b) {
    return {
        {"enabled", (b.state & KALMO_STATE_ENABLED) != 0},
        {"dhcp", (b.state & KALMO_STATE_DHCP) != 0},
        {"state", b.state},
        {"fieldMask", b.fieldMask},
        {"interfaceAddress", b.Via()},
        {"ipAddress", b.Ip()},
        {"subnetMask", b.Mask()},
        {"gatewayAddress", b.Gateway()},
        {"portNumber", b.portNumber},
    };
}

nlohmann::ordered_json Ipv4Json(const BlockData& b) {
    nlohmann::ordered_json out = SettingsJson(b);
    out["text1"] = b.Text1();
    out["text2"] = b.Text2();
    return out;
}

// IPv6 values in their standard text form; the record's 39-character texts
// stay beside them, under names ending in "Text".
nlohmann::ordered_json Ipv6Json(const BlockData& b) {
    nlohmann::ordered_json out = SettingsJson(b);
    for (const char* name : {"ipAddress", "subnetMask", "gatewayAddress"}) {
        std::string raw = out[name].get<std::string>();
        out[name] = ShortIpv6(raw);
        out[std::string(name) + "Text"] = raw;
    }
    out["prefixLength"] = nullptr;
    std::string prefix = Ipv6Prefix(b.Mask());
    if (!prefix.empty() && prefix[0] == '/') {
        out["prefixLength"] = std::stoi(prefix.substr(1));
    }
    return out;
}

// One port (LAN or WLAN) of the reader: its MAC and the sub-blocks it has.
nlohmann::ordered_json InterfaceJson(const ReaderEntry& r, bool lan) {
    const uint32_t v4 = lan ? KALMO_PORT_LAN_IPV4 : KALMO_PORT_WLAN_IPV4;
    const uint32_t v6 = lan ? KALMO_PORT_LAN_IPV6 : KALMO_PORT_WLAN_IPV6;
    nlohmann::ordered_json out = {{"macAddress", MacOf(r, v4)}};
    if (BlockSet::Ref b = BlockOf(r, v4)) {
        out["ipv4"] = Ipv4Json(*b);
    }
    if (BlockSet::Ref b = BlockOf(r, v6)) {
        out["ipv6"] = Ipv6Json(*b);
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

std::vector<std::vector<std::string>> ReaderRows(const ReaderEntry& reader) {
    std::vector<std::vector<std::string>> rows;
    std::string id = std::to_string(reader.deviceId);
    std::string type = ReaderTypeText(reader.readerType);
    for (uint32_t portType : kListed) {
        BlockView v = ViewOf(reader, portType);
        if (!v.present) {
            continue;
        }
        rows.push_back({id, type, std::string(PortTypeName(portType)), MacOf(reader, portType),
                        v.address, v.mask, v.gateway, std::to_string(v.port),
                        YesNo((v.state & KALMO_STATE_DHCP) != 0),
                        YesNo((v.state & KALMO_STATE_ENABLED) != 0), v.via, v.name});
    }
    if (rows.empty()) {
        rows.push_back({id, type, "-"});
    }
    return rows;
}

std::vector<std::vector<std::string>> ReaderRows(const _KALMO_READER_ITEM& reader) {
    return ReaderRows(EntryOf(reader));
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

nlohmann::ordered_json ReaderToJson(const ReaderEntry& reader) {
    nlohmann::ordered_json out = {
        {"deviceId", reader.deviceId},
        {"readerType", reader.readerType},
        {"lastSeen", FormatUtcTime(reader.lastSeen)},
    };
    if (HasLan(reader)) {
        out["lan"] = InterfaceJson(reader, true);
    }
    if (HasWlan(reader)) {
        out["wlan"] = InterfaceJson(reader, false);
    }
    return out;
}

nlohmann::ordered_json ReaderToJson(const _KALMO_READER_ITEM& reader) {
    return ReaderToJson(EntryOf(reader));
}

std::string DumpJson(const nlohmann::ordered_json& value, int indent) {
    return EscapeJsonControls(
        value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::vector<std::string> DescribeChange(const ReaderEntry& before, const ReaderEntry& after) {
    std::vector<std::string> changes;
    for (uint32_t portType : kListed) {
        BlockView old = ViewOf(before, portType);
        BlockView now = ViewOf(after, portType);
        std::string name(PortTypeName(portType));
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
    if (HasLan(before) && HasLan(after) && !(before.lanMac == after.lanMac)) {
        changes.push_back("lan mac " + std::string(before.lanMac.View()) + " -> " +
                          std::string(after.lanMac.View()));
    }
    if (HasWlan(before) && HasWlan(after) && !(before.wlanMac == after.wlanMac)) {
        changes.push_back("wlan mac " + std::string(before.wlanMac.View()) + " -> " +
                          std::string(after.wlanMac.View()));
    }
    return changes;
}

std::vector<std::string> DescribeChange(const _KALMO_READER_ITEM& before,
                                        const _KALMO_READER_ITEM& after) {
    return DescribeChange(EntryOf(before), EntryOf(after));
}

std::string PortAddress(const ReaderEntry& reader, uint32_t portType) {
    return ViewOf(reader, portType).address;
}

std::string PortVia(const ReaderEntry& reader, uint32_t portType) {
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
