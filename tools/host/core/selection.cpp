#include "selection.h"

#include <algorithm>

#include "addresses.h"
#include "values.h"

namespace kalmo::host {

namespace {

std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string UpperCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// A MAC address in any usual spelling (colons, dashes, any case) as the
// library writes it; "" when it is none.
std::string NormalMac(std::string_view text) {
    std::string hex;
    for (char c : text) {
        if (c == ':' || c == '-') continue;
        bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit) return {};
        hex += c;
    }
    if (hex.size() != 12) return {};
    std::string out;
    for (std::size_t i = 0; i < 12; i += 2) {
        if (!out.empty()) out += ':';
        out += UpperCase(hex.substr(i, 2));
    }
    return out;
}

}  // namespace

std::string LowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool GlobMatch(std::string_view p, std::string_view t) {
    std::size_t pi = 0, ti = 0, starP = std::string_view::npos, starT = 0;
    auto matchOne = [&](std::size_t& i, char c) {
        // i at p[i]; returns whether c matches the element there, and moves i past it.
        if (p[i] == '?') {
            ++i;
            return true;
        }
        if (p[i] == '[') {
            std::size_t j = i + 1;
            bool negate = j < p.size() && (p[j] == '!' || p[j] == '^');
            if (negate) ++j;
            bool found = false;
            std::size_t first = j;
            while (j < p.size() && (p[j] != ']' || j == first)) {
                if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
                    found = found || (c >= p[j] && c <= p[j + 2]);
                    j += 3;
                } else {
                    found = found || c == p[j];
                    ++j;
                }
            }
            if (j >= p.size()) {  // no closing bracket: a literal [
                ++i;
                return c == '[';
            }
            i = j + 1;
            return found != negate;
        }
        return p[i++] == c;
    };
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == '*') {
            starP = ++pi;
            starT = ti;
            continue;
        }
        std::size_t next = pi;
        if (pi < p.size() && matchOne(next, t[ti])) {
            pi = next;
            ++ti;
            continue;
        }
        if (starP == std::string_view::npos) return false;
        pi = starP;
        ti = ++starT;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

bool ReaderFilter::Matches(const ReaderEntry& e) const {
    if (!ids.empty() && std::find(ids.begin(), ids.end(), e.deviceId) == ids.end()) return false;
    if (!macs.empty() && std::none_of(macs.begin(), macs.end(), [&](const std::string& m) {
            return m == e.lanMac || m == e.wlanMac;
        })) {
        return false;
    }
    if (!names.empty()) {
        bool any = false;
        for (std::size_t i : {std::size_t{0}, std::size_t{1}}) {
            if (!e.blocks[i]) continue;
            for (const std::string& g : names) any = any || GlobMatch(g, e.blocks[i]->Text1());
        }
        if (!any) return false;
    }
    if (!subnets.empty()) {
        bool any = false;
        for (std::size_t i : {std::size_t{0}, std::size_t{1}}) {
            if (!e.blocks[i]) continue;
            auto ip = ParseIpv4(e.blocks[i]->Ip());
            for (const auto& [net, mask] : subnets) any = any || (ip && (*ip & mask) == net);
        }
        if (!any) return false;
    }
    return true;
}

std::optional<ReaderFilter> ParseFilter(const std::vector<std::string>& ids,
                                        const std::vector<std::string>& macs,
                                        const std::vector<std::string>& names,
                                        const std::vector<std::string>& subnets,
                                        std::string& error) {
    ReaderFilter f;
    for (const std::string& word : ids) {
        for (const std::string& item : SplitCommas(word)) {
            auto id = ParseDeviceId(item);
            if (!id) {
                error = "--id: '" + item + "' is not a device id (a decimal number up to 4294967295)";
                return std::nullopt;
            }
            f.ids.push_back(*id);
        }
    }
    for (const std::string& word : macs) {
        for (const std::string& item : SplitCommas(word)) {
            std::string mac = NormalMac(item);
            if (mac.empty()) {
                error = "--mac: '" + item + "' is not a MAC address (like 02:00:00:12:34:56)";
                return std::nullopt;
            }
            f.macs.push_back(mac);
        }
    }
    f.names = names;
    for (const std::string& word : subnets) {
        for (const std::string& item : SplitCommas(word)) {
            std::size_t slash = item.find('/');
            auto ip = ParseIpv4(item.substr(0, slash));
            int bits = 32;
            bool ok = ip.has_value();
            if (ok && slash != std::string::npos) {
                std::string length = item.substr(slash + 1);
                ok = !length.empty() && length.size() <= 2 &&
                     std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
                if (ok) {
                    bits = std::stoi(length);
                    ok = bits <= 32;
                }
            }
            if (!ok) {
                error = "--subnet: '" + item + "' is not an IPv4 subnet (like 192.168.10.0/24)";
                return std::nullopt;
            }
            uint32_t mask = bits == 0 ? 0u : ~uint32_t{0} << (32 - bits);
            f.subnets.emplace_back(*ip & mask, mask);
        }
    }
    return f;
}

const std::vector<std::string>& ReaderColumnNames() {
    static const std::vector<std::string> kNames{"device-id", "type", "port-type", "mac",
                                                 "address",   "mask", "gateway",   "port",
                                                 "dhcp",      "enabled", "via",    "name"};
    return kNames;
}

std::optional<std::vector<std::size_t>> ParseColumns(const std::vector<std::string>& words,
                                                     std::string& error) {
    std::vector<std::size_t> out;
    for (const std::string& word : words) {
        for (const std::string& item : SplitCommas(word)) {
            auto index = ParseSortKey(item, error);
            if (!index) {
                error = "-O: " + error;
                return std::nullopt;
            }
            out.push_back(*index);
        }
    }
    return out;
}

std::optional<std::size_t> ParseSortKey(std::string_view word, std::string& error) {
    const auto& names = ReaderColumnNames();
    std::string lower = LowerCase(word);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == lower) return i;
    }
    std::string all;
    for (const std::string& n : names) all += (all.empty() ? "" : ", ") + n;
    error = "unknown column '" + std::string(word) + "' (" + all + ")";
    return std::nullopt;
}

void SortRows(std::vector<std::vector<std::string>>& rows, std::size_t column) {
    const std::string& name = ReaderColumnNames()[column];
    bool numeric = name == "device-id" || name == "port" || name == "type";
    auto cell = [column](const std::vector<std::string>& row) -> const std::string& {
        static const std::string empty;
        return column < row.size() ? row[column] : empty;
    };
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
        const std::string& x = cell(a);
        const std::string& y = cell(b);
        if (numeric) {
            auto nx = ParseDeviceId(x), ny = ParseDeviceId(y);
            if (nx && ny) return *nx < *ny;
        }
        auto ix = ParseIpv4(x), iy = ParseIpv4(y);
        if (ix && iy) return *ix < *iy;
        if (ix.has_value() != iy.has_value()) return ix.has_value();  // IPv4 before IPv6
        return x < y;
    });
}

std::vector<std::string> PickColumns(const std::vector<std::string>& row,
                                     const std::vector<std::size_t>& columns) {
    if (columns.empty()) return row;
    std::vector<std::string> out;
    for (std::size_t c : columns) out.push_back(c < row.size() ? row[c] : std::string());
    return out;
}

}  // namespace kalmo::host
