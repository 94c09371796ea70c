#include "live_table.h"

#include <charconv>
#include <set>

#include "addresses.h"
#include "reader_forms.h"
#include "values.h"

namespace kalmo::cli::ui {

using host::ReaderEntry;
using host::ReaderKey;
using host::ReaderView;

std::string KeyText(const ReaderKey& key) { return std::to_string(key.first) + "@" + key.second; }

std::optional<ReaderKey> ParseKeyText(std::string_view text) {
    auto at = text.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    auto id = host::ParseDeviceId(text.substr(0, at));
    if (!id) return std::nullopt;
    return ReaderKey{*id, std::string(text.substr(at + 1))};
}

Json ReaderJson(const ReaderEntry& entry) {
    Json tool = host::ReaderToJson(entry);
    Json out = {{"key", KeyText({entry.deviceId, entry.via})},
                {"deviceId", entry.deviceId},
                {"via", entry.via},
                {"readerType", tool["readerType"]},
                {"lastSeen", tool["lastSeen"]},
                {"lanMac", nullptr},
                {"wlanMac", nullptr}};
    // The tool's JSON nests a port's blocks under it (lan.ipv4); the page
    // names them as the tool's table does, by port type.
    for (const char* port : {"lan", "wlan"}) {
        if (!tool.contains(port)) continue;
        const Json& block = tool[port];
        out[std::string(port) + "Mac"] = block["macAddress"];
        for (const char* family : {"ipv4", "ipv6"}) {
            if (block.contains(family)) out[std::string(port) + "-" + family] = block[family];
        }
    }
    return out;
}

namespace {

int PrefixOf(const std::string& netmask) {
    auto mask = host::ParseIpv4(netmask);
    if (!mask) return 0;
    int ones = 0;
    for (uint32_t m = *mask; (m & 0x80000000u) != 0; m <<= 1) ++ones;
    return ones;
}

}  // namespace

Json InterfaceJson(const InterfaceInfo& item, const std::vector<uint32_t>& types) {
    Json names = Json::array();
    for (uint32_t t : types) names.push_back(std::string(host::PortTypeName(t)));
    return {{"name", item.name}, {"address", item.address}, {"prefix", PrefixOf(item.netmask)},
            {"types", names}};
}

Json FindConflicts(const ReaderView& view, const std::vector<InterfaceInfo>& interfaces) {
    Json out = Json::array();
    for (uint32_t id : view.Conflicts()) {
        Json keys = Json::array();
        std::string detail;
        for (const ReaderEntry* e : view.WithId(id)) {
            keys.push_back(KeyText({e->deviceId, e->via}));
            detail += (detail.empty() ? "" : "; ") + std::string("via ") + e->via;
        }
        out.push_back({{"kind", "shared-id"}, {"deviceId", id}, {"keys", keys}, {"address", nullptr},
                       {"detail", "device id " + std::to_string(id) + " is used by more than one reader: " + detail}});
    }
    std::map<std::string, uint32_t> masks;  // by interface address
    for (const InterfaceInfo& item : interfaces) {
        if (auto m = host::ParseIpv4(item.netmask)) masks[item.address] = *m;
    }
    // (network, address) -> the readers that show it. One reader heard
    // through two interfaces is two keys of one device id, and no clash.
    std::map<std::pair<std::string, std::string>, std::vector<const ReaderEntry*>> holders;
    for (const auto& [key, entry] : view.Entries()) {
        // A reader answers through one network with the settings of all its
        // ports; the others may well be on other subnets. It is outside its
        // network when none of its IPv4 addresses is inside it.
        std::vector<std::string> addresses;
        bool inside = false;
        auto mask = masks.find(entry.via);
        auto via = host::ParseIpv4(entry.via);
        for (uint32_t type : {KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV4}) {
            auto block = entry.blocks[host::PortIndex(type)];
            if (!block) continue;
            std::string ip = block->Ip();
            auto address = host::ParseIpv4(ip);
            if (!address || *address == 0) continue;  // none yet (DHCP pending)
            auto& list = holders[{entry.via, ip}];
            if (list.empty() || list.back() != &entry) list.push_back(&entry);
            addresses.push_back(ip);
            if (mask != masks.end() && via && (*address & mask->second) == (*via & mask->second)) inside = true;
        }
        if (!inside && !addresses.empty() && mask != masks.end() && via) {
            std::string list;
            for (const std::string& a : addresses) list += (list.empty() ? "" : ", ") + a;
            Json conflict = Json::object();
            conflict["kind"] = "outside-subnet";
            conflict["deviceId"] = entry.deviceId;
            conflict["keys"] = Json::array({KeyText(key)});
            conflict["address"] = addresses.front();
            conflict["detail"] = "reader " + std::to_string(entry.deviceId) + " (" + list +
                                 ") has no address in the subnet of " + entry.via + "/" +
                                 std::to_string(PrefixOf(host::FormatIpv4(mask->second))) +
                                 ", the network it answers on";
            out.push_back(std::move(conflict));
        }
    }
    for (const auto& [where, list] : holders) {
        std::set<uint32_t> ids;
        for (const ReaderEntry* e : list) ids.insert(e->deviceId);
        if (ids.size() < 2) continue;
        Json keys = Json::array();
        std::string names;
        for (const ReaderEntry* e : list) {
            keys.push_back(KeyText({e->deviceId, e->via}));
            names += (names.empty() ? "" : ", ") + std::to_string(e->deviceId);
        }
        out.push_back({{"kind", "shared-address"}, {"deviceId", nullptr}, {"keys", keys},
                       {"address", where.second},
                       {"detail", "address " + where.second + " is used by readers " + names + " (via " + where.first + ")"}});
    }
    return out;
}

bool ConflictsMayChange(const ReaderView& view, const ReaderEntry& before, const ReaderEntry& now) {
    for (uint32_t type : {KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV4}) {
        const auto a = before.blocks[host::PortIndex(type)];
        const auto b = now.blocks[host::PortIndex(type)];
        if (a.has_value() != b.has_value() || (a && a->Ip() != b->Ip())) return true;
    }
    return view.WithId(now.deviceId).size() > 1;
}

namespace {

void Leaves(const Json& before, const Json& after, const std::string& prefix,
            std::vector<std::string>& out) {
    if (before.is_object() && after.is_object()) {
        for (auto it = before.begin(); it != before.end(); ++it) {
            std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
            auto other = after.find(it.key());
            if (other == after.end()) {
                out.push_back(path);
            } else {
                Leaves(*it, *other, path, out);
            }
        }
        for (auto it = after.begin(); it != after.end(); ++it) {
            if (!before.contains(it.key())) out.push_back(prefix.empty() ? it.key() : prefix + "." + it.key());
        }
        return;
    }
    if (before != after) out.push_back(prefix);
}

}  // namespace

std::vector<std::string> ChangedFields(const Json& before, const Json& after) {
    std::vector<std::string> out;
    Leaves(before, after, "", out);
    return out;
}

void DiffCoalescer::Put(const std::string& key, Json reader) {
    pending_[key] = Change{std::move(reader), {}};
}

void DiffCoalescer::Remove(const std::string& key, std::string reason) {
    pending_[key] = Change{std::nullopt, std::move(reason)};
}

void DiffCoalescer::Interface(Json change) { interfaces_.push_back(std::move(change)); }

std::optional<Json> DiffCoalescer::Flush(uint64_t seq, const Json* conflicts, const Json& status) {
    Json added = Json::array();
    Json changed = Json::array();
    Json removed = Json::array();
    for (auto& [key, change] : pending_) {
        auto told = told_.find(key);
        if (!change.reader) {
            if (told == told_.end()) continue;  // came and went between two messages
            removed.push_back({{"key", key}, {"reason", change.reason}});
            told_.erase(told);
        } else if (told == told_.end()) {
            added.push_back(*change.reader);
            told_.emplace(key, std::move(*change.reader));
        } else {
            auto fields = ChangedFields(told->second, *change.reader);
            if (fields.empty()) continue;
            told->second = *change.reader;
            Json item = Json::object();
            item["reader"] = std::move(*change.reader);
            item["fields"] = std::move(fields);
            changed.push_back(std::move(item));
        }
    }
    pending_.clear();
    Json diff = {{"seq", seq}, {"added", added}, {"changed", changed}, {"removed", removed},
                 {"interfaces", Json::array()}};
    for (Json& item : interfaces_) diff["interfaces"].push_back(std::move(item));
    interfaces_.clear();
    bool news = !added.empty() || !changed.empty() || !removed.empty() || !diff["interfaces"].empty();
    if (conflicts != nullptr && *conflicts != conflicts_) {
        diff["conflicts"] = *conflicts;
        conflicts_ = *conflicts;
        news = true;
    }
    if (status != status_) {
        diff["status"] = status;
        status_ = status;
        news = true;
    }
    if (!news) return std::nullopt;
    return diff;
}

std::string DiffCoalescer::ReadersText() const {
    std::string out = "[";
    for (const auto& [key, reader] : told_) {
        if (out.size() > 1) out += ',';
        out += host::DumpJson(reader, -1);
    }
    return out + "]";
}

Json DiffCoalescer::Readers() const {
    Json out = Json::array();
    for (const auto& [key, reader] : told_) out.push_back(reader);
    return out;
}

}  // namespace kalmo::cli::ui
