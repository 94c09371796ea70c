#include "inventory.h"

#include "reader_forms.h"
#include "remote_setup.h"
#include "values.h"

namespace kalmo::agent {

using host::ReaderEntry;
using host::ReaderToJson;
using host::Sighting;
using host::ViewChange;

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

int64_t SecondsOf(std::chrono::system_clock::time_point when) {
    return static_cast<int64_t>(std::chrono::system_clock::to_time_t(when));
}

// The port type an entry is announced with: its first IPv4 block's, else its
// LAN IPv6 block's, else WLAN IPv6.
uint32_t AnnouncedPortType(const ReaderEntry& e) {
    if (e.blocks[0]) return KALMO_PORT_LAN_IPV4;
    if (e.blocks[1]) return KALMO_PORT_WLAN_IPV4;
    if (e.blocks[2]) return KALMO_PORT_LAN_IPV6;
    return KALMO_PORT_WLAN_IPV6;
}

// The port type a removal names when no worker reported it: the one the
// reader was last shown with (0 for an entry without blocks).
uint32_t RemovalPortType(const ReaderEntry& e) { return e.Empty() ? 0 : AnnouncedPortType(e); }

}  // namespace

Inventory::Inventory(std::string site, uint64_t session, Clock::duration holdOff,
                     Clock::duration maxHoldNew, std::size_t limit)
    : site_(std::move(site)),
      session_(session),
      view_(limit),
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

const ReaderEntry* Inventory::Front(uint32_t deviceId) const {
    auto it = view_.Entries().lower_bound({deviceId, std::string()});
    return it != view_.Entries().end() && it->first.first == deviceId ? &it->second : nullptr;
}

nlohmann::ordered_json Inventory::Shown(const ReaderEntry& entry, const Known& known) const {
    nlohmann::ordered_json out = ReaderToJson(entry);
    out["lastSeen"] = host::FormatUtcTime(known.lastSeen);
    return out;
}

nlohmann::ordered_json Inventory::EventHead(const char* event, uint32_t portType,
                                            uint32_t deviceId,
                                            std::chrono::system_clock::time_point when) {
    return {
        {"seq", numbering_ ? ++sequence_ : 0},
        {"site", site_},
        {"session", session_},
        {"time", host::FormatUtcTime(SecondsOf(when))},
        {"event", event},
        {"portType", std::string(host::PortTypeName(portType))},
        {"deviceId", deviceId},
    };
}

nlohmann::ordered_json Inventory::Apply(Sighting&& sighting) {
    const uint32_t id = sighting.deviceId;
    const uint32_t portType = sighting.portType;
    const auto when = sighting.when;
    if (sighting.event == KALMO_EVENT_REMOVED) {
        // The library drops a reader silent for longer than its time-out.
        std::vector<ReaderEntry> removed;
        if (view_.Apply(std::move(sighting), nullptr, &removed) != ViewChange::Removed) {
            return nullptr;
        }
        return Removed(portType, removed.front(), when, "timeout");
    }
    const std::string via = sighting.Via();
    ReaderEntry before;
    const ViewChange change = view_.Apply(std::move(sighting), &before);
    if (change == ViewChange::None) {
        return nullptr;  // nothing that a topic shows
    }
    // The topic shows the first entry: what it showed until now is the
    // entry before the change when that is the one, or the entry that the
    // new one now precedes; else it did not change.
    const ReaderEntry* front = Front(id);
    const ReaderEntry* was = front;
    if (front->via == via) {
        if (change == ViewChange::Changed) {
            was = &before;
        } else {
            auto next = view_.Entries().upper_bound({id, via});
            was = next != view_.Entries().end() && next->first.first == id ? &next->second : nullptr;
        }
    }
    return Changed(id, portType, was, when);
}

nlohmann::ordered_json Inventory::Apply(int32_t event, uint32_t portType,
                                        const _KALMO_READER_ITEM& reader,
                                        std::chrono::system_clock::time_point when,
                                        const char* reason) {
    // The record is the reader as it now is: it takes the place of its entries.
    std::vector<ReaderEntry> old;
    view_.Apply(Sighting{when, KALMO_EVENT_REMOVED, portType, reader.deviceId, false, {}, {}},
                nullptr, &old);
    if (event == KALMO_EVENT_REMOVED) {
        return Removed(portType, host::EntryOf(reader), when, reason);
    }
    if (view_.Apply(Sighting{when, event, portType, reader.deviceId, false, host::EntryOf(reader),
                             {}}) == ViewChange::None) {
        return nullptr;  // a full view
    }
    return Changed(reader.deviceId, portType, old.empty() ? nullptr : &old.front(), when);
}

std::vector<nlohmann::ordered_json> Inventory::DropInterface(
    const std::string& via, std::chrono::system_clock::time_point when) {
    // What each reader that loses an entry showed until now.
    std::map<uint32_t, ReaderEntry> shown;
    for (const auto& [key, entry] : view_.Entries()) {
        if (key.second == via && shown.count(key.first) == 0) {
            shown.emplace(key.first, *Front(key.first));
        }
    }
    view_.DropInterface(via);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [id, was] : shown) {
        if (Front(id) != nullptr) {
            // Another interface hears it still.
            nlohmann::ordered_json event = Changed(id, 0, &was, when);
            if (!event.is_null()) out.push_back(std::move(event));
        } else if (readers_.count(id) != 0) {
            ReaderEntry gone;
            gone.deviceId = id;
            out.push_back(Removed(0, gone, when, "interface gone"));
        }
    }
    return out;
}

nlohmann::ordered_json Inventory::Changed(uint32_t deviceId, uint32_t portType,
                                          const ReaderEntry* before,
                                          std::chrono::system_clock::time_point when) {
    auto it = readers_.find(deviceId);
    if (it == readers_.end() && readers_.size() >= limit_) {
        ++refused_;
        return nullptr;
    }
    const ReaderEntry& now = *Front(deviceId);
    nlohmann::ordered_json out = EventHead(it == readers_.end() ? "new" : "changed", portType,
                                           deviceId, when);
    lastActivity_ = Clock::now();
    if (it == readers_.end()) {
        Known known;
        known.firstSeen = SecondsOf(when);
        auto retained = retained_.find(deviceId);
        if (retained != retained_.end() && retained->second) {
            known.firstSeen = *retained->second;  // known to the broker from an earlier run
        }
        it = readers_.emplace(deviceId, known).first;
        if (dirty_.count(deviceId) == 0) {
            if (fresh_.empty()) firstFresh_ = lastActivity_;
            fresh_.insert(deviceId);
        }
    } else {
        nlohmann::ordered_json changes = nlohmann::ordered_json::array();
        if (before != nullptr) Diff(ReaderToJson(*before), ReaderToJson(now), "", changes);
        out["changes"] = std::move(changes);
        if (fresh_.count(deviceId) == 0) {
            Mark(deviceId, holdOff_);
        }
    }
    it->second.lastSeen = now.lastSeen;
    it->second.removalPortType = RemovalPortType(now);
    cleared_.erase(deviceId);
    out["reader"] = ReaderToJson(now);
    return out;
}

nlohmann::ordered_json Inventory::Removed(uint32_t portType, const ReaderEntry& as,
                                          std::chrono::system_clock::time_point when,
                                          const char* reason) {
    const uint32_t id = as.deviceId;
    auto it = readers_.find(id);
    if (portType == 0 && it != readers_.end()) {
        portType = it->second.removalPortType;  // no worker reported it
    }
    nlohmann::ordered_json out = EventHead("removed", portType, id, when);
    lastActivity_ = Clock::now();
    if (reason != nullptr) {
        out["reason"] = reason;
    }
    if (it != readers_.end()) {
        readers_.erase(it);
    }
    fresh_.erase(id);
    if (cleared_.size() < limit_ || cleared_.count(id) != 0) {
        cleared_.insert(id);
        Mark(id, holdOff_);
    } else {
        // Too many clears wait already: a mark that the reader still has
        // goes out as a clear; otherwise the read-back of the next
        // connection clears its topic.
        ++clearsDropped_;
    }
    out["reader"] = ReaderToJson(as);
    return out;
}

nlohmann::ordered_json Inventory::Announce(uint32_t deviceId,
                                           std::chrono::system_clock::time_point when) {
    auto it = readers_.find(deviceId);
    const ReaderEntry* front = it == readers_.end() ? nullptr : Front(deviceId);
    if (front == nullptr) return nullptr;
    return {
        {"seq", ++sequence_},
        {"site", site_},
        {"session", session_},
        {"time", host::FormatUtcTime(SecondsOf(when))},
        {"event", "new"},
        {"portType", std::string(host::PortTypeName(AnnouncedPortType(*front)))},
        {"deviceId", deviceId},
        {"reader", Shown(*front, it->second)},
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
    std::optional<int64_t> first;
    auto json = nlohmann::json::parse(payload, nullptr, false);
    if (json.is_object() && json.contains("firstSeen") && json["firstSeen"].is_string()) {
        first = ParseUtcTime(json["firstSeen"].get<std::string>());
    }
    retained_[deviceId] = first;
    // A reader already found keeps the first sighting the broker remembers.
    auto it = readers_.find(deviceId);
    if (it != readers_.end() && first && *first < it->second.firstSeen) {
        it->second.firstSeen = *first;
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
    const ReaderEntry* front = it == readers_.end() ? nullptr : Front(deviceId);
    if (front == nullptr) {
        return {};
    }
    nlohmann::ordered_json out = Shown(*front, it->second);
    out["site"] = site_;
    out["session"] = session_;
    out["firstSeen"] = host::FormatUtcTime(it->second.firstSeen);
    return host::DumpJson(out, -1);
}

const ReaderEntry* Inventory::Find(uint32_t deviceId) const {
    return readers_.count(deviceId) != 0 ? Front(deviceId) : nullptr;
}

std::optional<uint32_t> ReaderTopicId(const std::string& topic, const std::string& prefix) {
    if (topic.size() <= prefix.size() || topic.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    return host::ParseDeviceId(std::string_view(topic).substr(prefix.size()));
}

}  // namespace kalmo::agent
