#include "inventory.h"

#include "reader_forms.h"
#include "values.h"

namespace kalmo::agent {

using host::ReaderToJson;

namespace {

// What differs between two readers' JSON forms, field by field: one
// {"field": "lan.ipv4.ipAddress", "from": ..., "to": ...} per value, a
// sub-block that came or went as a whole (from or to null). lastSeen, which
// every answer moves, is left out.
void Diff(const nlohmann::ordered_json& before, const nlohmann::ordered_json& after,
          const std::string& path, nlohmann::ordered_json& out) {
    auto item = [&](const std::string& field, const nlohmann::ordered_json& from,
                    const nlohmann::ordered_json& to) {
        out.push_back({{"field", field}, {"from", from}, {"to", to}});
    };
    for (const auto& [key, value] : after.items()) {
        const std::string field = path.empty() ? key : path + "." + key;
        if (field == "lastSeen") continue;
        if (!before.contains(key)) {
            item(field, nullptr, value);
        } else if (value.is_object() && before[key].is_object()) {
            Diff(before[key], value, field, out);
        } else if (value != before[key]) {
            item(field, before[key], value);
        }
    }
    for (const auto& [key, value] : before.items()) {
        if (!after.contains(key)) item(path.empty() ? key : path + "." + key, value, nullptr);
    }
}

}  // namespace

Inventory::Inventory(std::string site, uint64_t session, Clock::duration holdOff,
                     Clock::duration maxHoldNew, std::size_t limit)
    : site_(std::move(site)),
      session_(session),
      holdOff_(holdOff),
      maxHoldNew_(maxHoldNew),
      limit_(limit) {}

void Inventory::ReleaseFresh(Clock::time_point now, bool always) {
    if (fresh_.empty()) return;
    if (!always && now < holdNewUntil_) return;
    if (!always && now - lastActivity_ < holdOff_ && now - firstFresh_ < maxHoldNew_) return;
    for (uint32_t id : fresh_) {
        Mark(id, Clock::duration::zero());
    }
    fresh_.clear();
}

void Inventory::Mark(uint32_t deviceId, Clock::duration wait) {
    Clock::time_point at = Clock::now() + wait;
    auto it = dirty_.find(deviceId);
    if (it != dirty_.end()) {
        // A topic marked again keeps its place, unless it is wanted at once
        // (a reconnect): a reader that changes all the time still goes out
        // once per hold-off, and a new one once its window is over.
        if (wait != Clock::duration::zero() || it->second <= at) {
            return;
        }
        auto range = due_.equal_range(it->second);
        for (auto d = range.first; d != range.second; ++d) {
            if (d->second == deviceId) {
                due_.erase(d);
                break;
            }
        }
        it->second = at;
    } else {
        dirty_.emplace(deviceId, at);
    }
    due_.emplace(at, deviceId);
}

std::optional<Inventory::Clock::time_point> Inventory::NextDue() const {
    std::optional<Clock::time_point> next;
    if (!due_.empty()) next = due_.begin()->first;
    if (!fresh_.empty()) {
        Clock::time_point release =
            std::max(holdNewUntil_, std::min(lastActivity_ + holdOff_, firstFresh_ + maxHoldNew_));
        next = next ? std::min(*next, release) : release;
    }
    return next;
}

nlohmann::ordered_json Inventory::Apply(int32_t event, uint32_t portType,
                                        const _KALMO_READER_ITEM& reader,
                                        std::chrono::system_clock::time_point when,
                                        const char* reason) {
    auto it = readers_.find(reader.deviceId);
    if (event != KALMO_EVENT_REMOVED && it == readers_.end() && readers_.size() >= limit_) {
        ++refused_;
        return nullptr;
    }
    nlohmann::ordered_json out = {
        {"seq", numbering_ ? ++sequence_ : 0},
        {"site", site_},
        {"session", session_},
        {"time", host::FormatUtcTime(std::chrono::system_clock::to_time_t(when))},
        {"event", event == KALMO_EVENT_REMOVED               ? "removed"
                  : readers_.count(reader.deviceId) != 0 ? "changed"
                                                         : "new"},
        {"portType", std::string(host::PortTypeName(portType))},
        {"deviceId", reader.deviceId},
    };
    lastActivity_ = Clock::now();
    if (event == KALMO_EVENT_REMOVED && reason != nullptr) {
        out["reason"] = reason;
    }
    if (event == KALMO_EVENT_REMOVED) {
        if (it != readers_.end()) {
            readers_.erase(it);
        }
        fresh_.erase(reader.deviceId);
        if (cleared_.size() < limit_ || cleared_.count(reader.deviceId) != 0) {
            cleared_.insert(reader.deviceId);
            Mark(reader.deviceId, holdOff_);
        } else {
            // Too many clears wait already: a mark that the reader still has
            // goes out as a clear; otherwise the read-back of the next
            // connection clears its topic.
            ++clearsDropped_;
        }
    } else {
        if (it == readers_.end()) {
            std::string first = host::FormatUtcTime(std::chrono::system_clock::to_time_t(when));
            auto before = retained_.find(reader.deviceId);
            if (before != retained_.end() && !before->second.empty()) {
                first = before->second;  // known to the broker from an earlier run
            }
            readers_.emplace(reader.deviceId, Entry{reader, first});
            if (dirty_.count(reader.deviceId) == 0) {
                if (fresh_.empty()) firstFresh_ = lastActivity_;
                fresh_.insert(reader.deviceId);
            }
        } else {
            nlohmann::ordered_json changes = nlohmann::ordered_json::array();
            Diff(ReaderToJson(it->second.record), ReaderToJson(reader), "", changes);
            out["changes"] = std::move(changes);
            it->second.record = reader;
            if (fresh_.count(reader.deviceId) == 0) {
                Mark(reader.deviceId, holdOff_);
            }
        }
        cleared_.erase(reader.deviceId);
    }
    out["reader"] = ReaderToJson(reader);
    return out;
}

nlohmann::ordered_json Inventory::Announce(uint32_t deviceId,
                                           std::chrono::system_clock::time_point when) {
    auto it = readers_.find(deviceId);
    if (it == readers_.end()) return nullptr;
    const _KALMO_READER_ITEM& r = it->second.record;
    uint32_t portType = KALMO_PORT_WLAN_IPV6;
    if (r.hasLan != 0 && r.lan.hasIpv4 != 0) {
        portType = KALMO_PORT_LAN_IPV4;
    } else if (r.hasWlan != 0 && r.wlan.hasIpv4 != 0) {
        portType = KALMO_PORT_WLAN_IPV4;
    } else if (r.hasLan != 0 && r.lan.hasIpv6 != 0) {
        portType = KALMO_PORT_LAN_IPV6;
    }
    return {
        {"seq", ++sequence_},
        {"site", site_},
        {"session", session_},
        {"time", host::FormatUtcTime(std::chrono::system_clock::to_time_t(when))},
        {"event", "new"},
        {"portType", std::string(host::PortTypeName(portType))},
        {"deviceId", deviceId},
        {"reader", ReaderToJson(r)},
    };
}

std::vector<uint32_t> Inventory::Ids() const {
    std::vector<uint32_t> out;
    out.reserve(readers_.size());
    for (const auto& [id, entry] : readers_) out.push_back(id);
    return out;
}

void Inventory::NoteRetained(uint32_t deviceId, const std::string& payload) {
    if (payload.empty()) {
        return;
    }
    std::string first;
    auto json = nlohmann::json::parse(payload, nullptr, false);
    if (json.is_object() && json.contains("firstSeen") && json["firstSeen"].is_string()) {
        first = json["firstSeen"].get<std::string>();
    }
    retained_[deviceId] = first;
    // A reader already found keeps the first sighting the broker remembers.
    auto it = readers_.find(deviceId);
    // ISO 8601 UTC texts of one form sort as their times do.
    if (it != readers_.end() && !first.empty() && first < it->second.firstSeen) {
        it->second.firstSeen = first;
        Mark(deviceId, holdOff_);
    }
}

std::size_t Inventory::ClearUnconfirmed() {
    std::size_t n = 0;
    for (const auto& [id, first] : retained_) {
        if (readers_.count(id) == 0) {
            cleared_.insert(id);
            Mark(id, Clock::duration::zero());
            ++n;
        }
    }
    retained_.clear();
    return n;
}

void Inventory::MarkAllDirty() {
    for (const auto& [id, entry] : readers_) {
        // A new reader whose port types are still coming in keeps waiting:
        // published now, it would go out again with the rest moments later.
        if (fresh_.count(id) != 0) continue;
        Mark(id, Clock::duration::zero());
    }
    for (uint32_t id : cleared_) {
        Mark(id, Clock::duration::zero());
    }
}

std::optional<std::pair<uint32_t, std::string>> Inventory::NextDirty(Clock::time_point now) {
    ReleaseFresh(now, false);
    if (due_.empty() || due_.begin()->first > now) {
        return std::nullopt;
    }
    uint32_t id = due_.begin()->second;
    due_.erase(due_.begin());
    dirty_.erase(id);
    if (readers_.count(id) == 0) {
        return std::make_pair(id, std::string());
    }
    return std::make_pair(id, ReaderPayload(id));
}

std::string Inventory::ReaderPayload(uint32_t deviceId) const {
    auto it = readers_.find(deviceId);
    if (it == readers_.end()) {
        return {};
    }
    nlohmann::ordered_json out = ReaderToJson(it->second.record);
    out["site"] = site_;
    out["session"] = session_;
    out["firstSeen"] = it->second.firstSeen;
    return host::DumpJson(out, -1);
}

const _KALMO_READER_ITEM* Inventory::Find(uint32_t deviceId) const {
    auto it = readers_.find(deviceId);
    return it == readers_.end() ? nullptr : &it->second.record;
}

std::optional<uint32_t> ReaderTopicId(const std::string& topic, const std::string& prefix) {
    if (topic.size() <= prefix.size() || topic.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    return host::ParseDeviceId(std::string_view(topic).substr(prefix.size()));
}

}  // namespace kalmo::agent
