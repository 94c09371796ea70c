#include "view.h"

#include <cstring>
#include <set>

#include "values.h"

namespace kalmo::host {

namespace {

template <typename Settings>
BlockData BlockOf(const Settings& b) {
    BlockData d;
    d.fieldMask = b.fieldMask;
    d.state = b.state;
    d.portNumber = b.portNumber;
    d.ip = FieldText(b.ipAddress);
    d.mask = FieldText(b.subnetMask);
    d.gateway = FieldText(b.gatewayAddress);
    d.via = FieldText(b.interfaceAddress);
    d.text1 = FieldText(b.text1);
    d.text2 = FieldText(b.text2);
    return d;
}

template <typename Settings>
void FillBlock(Settings& b, const BlockData& d) {
    b.fieldMask = d.fieldMask;
    b.state = d.state;
    b.portNumber = d.portNumber;
    SetFieldText(b.ipAddress, d.ip);
    SetFieldText(b.subnetMask, d.mask);
    SetFieldText(b.gatewayAddress, d.gateway);
    SetFieldText(b.interfaceAddress, d.via);
    SetFieldText(b.text1, d.text1);
    SetFieldText(b.text2, d.text2);
}

bool Present(const _KALMO_READER_ITEM& r, std::size_t index) noexcept {
    switch (index) {
        case 0: return r.hasLan != 0 && r.lan.hasIpv4 != 0;
        case 1: return r.hasWlan != 0 && r.wlan.hasIpv4 != 0;
        case 2: return r.hasLan != 0 && r.lan.hasIpv6 != 0;
        case 3: return r.hasWlan != 0 && r.wlan.hasIpv6 != 0;
        default: return false;
    }
}

BlockData BlockAt(const _KALMO_READER_ITEM& r, std::size_t index) {
    switch (index) {
        case 0: return BlockOf(r.lan.ipv4);
        case 1: return BlockOf(r.wlan.ipv4);
        case 2: return BlockOf(r.lan.ipv6);
        default: return BlockOf(r.wlan.ipv6);
    }
}

bool IsLan(std::size_t index) noexcept { return index == 0 || index == 2; }

}  // namespace

std::size_t PortIndex(uint32_t portType) noexcept {
    switch (portType) {
        case KALMO_PORT_LAN_IPV4: return 0;
        case KALMO_PORT_WLAN_IPV4: return 1;
        case KALMO_PORT_LAN_IPV6: return 2;
        case KALMO_PORT_WLAN_IPV6: return 3;
        default: return 4;
    }
}

uint32_t PortTypeAt(std::size_t index) noexcept {
    static constexpr uint32_t kTypes[4] = {KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV4,
                                           KALMO_PORT_LAN_IPV6, KALMO_PORT_WLAN_IPV6};
    return index < 4 ? kTypes[index] : 0;
}

std::string Sighting::Via() const {
    for (const auto& [type, block] : blocks) {
        if (type == portType) return block.via;
    }
    return blocks.empty() ? std::string() : blocks.front().second.via;
}

Sighting SightingOf(int32_t event, uint32_t portType, const _KALMO_READER_ITEM& record) {
    Sighting s;
    s.when = std::chrono::system_clock::now();
    s.event = event;
    s.portType = portType;
    s.deviceId = record.deviceId;
    s.readerType = record.readerType;
    s.narrowType = !Present(record, 0) && !Present(record, 1);
    s.lastSeen = record.lastSeen;
    if (record.hasLan != 0) s.lanMac = FieldText(record.lan.macAddress);
    if (record.hasWlan != 0) s.wlanMac = FieldText(record.wlan.macAddress);
    std::size_t own = PortIndex(portType);
    if (event == KALMO_EVENT_NEW) {
        // The record of a new reader is the answer itself: one block.
        for (std::size_t i = 0; i < 4; ++i) {
            if (Present(record, i)) s.blocks.emplace_back(PortTypeAt(i), BlockAt(record, i));
        }
    } else if (own < 4 && Present(record, own)) {
        // A changed record is the library's merged one: only the worker's own
        // block is known to come from the answer just heard.
        s.blocks.emplace_back(portType, BlockAt(record, own));
    }
    return s;
}

bool ReaderEntry::Empty() const noexcept {
    for (const auto& b : blocks) {
        if (b) return false;
    }
    return true;
}

_KALMO_READER_ITEM ReaderEntry::Record() const {
    _KALMO_READER_ITEM r;
    std::memset(&r, 0, sizeof r);
    r.deviceId = deviceId;
    r.readerType = readerType;
    r.lastSeen = lastSeen;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!blocks[i]) continue;
        _KALMO_INTERFACE_BLOCK& port = IsLan(i) ? r.lan : r.wlan;
        (IsLan(i) ? r.hasLan : r.hasWlan) = 1;
        SetFieldText(port.macAddress, IsLan(i) ? lanMac : wlanMac);
        if (i < 2) {
            port.hasIpv4 = 1;
            FillBlock(port.ipv4, *blocks[i]);
        } else {
            port.hasIpv6 = 1;
            FillBlock(port.ipv6, *blocks[i]);
        }
    }
    return r;
}

ViewChange ReaderView::Apply(const Sighting& s, ReaderEntry* before,
                             std::vector<ReaderEntry>* removed) {
    ReaderKey key{s.deviceId, s.Via()};
    auto it = entries_.find(key);
    if (s.event == KALMO_EVENT_REMOVED) {
        // The library ages whole readers out, by device id: whatever
        // interface its blocks were heard on, the reader is gone from its list.
        bool any = false;
        for (auto e = entries_.lower_bound({s.deviceId, std::string()});
             e != entries_.end() && e->first.first == s.deviceId;) {
            if (!any && before != nullptr) *before = e->second;
            if (removed != nullptr) removed->push_back(e->second);
            any = true;
            e = entries_.erase(e);
        }
        return any ? ViewChange::Removed : ViewChange::None;
    }
    if (s.blocks.empty()) return ViewChange::None;
    bool added = it == entries_.end();
    if (added && entries_.size() >= limit_) {
        ++refused_;
        return ViewChange::None;
    }
    if (added) {
        it = entries_.emplace(key, ReaderEntry{}).first;
        it->second.deviceId = s.deviceId;
        it->second.via = key.second;
    } else if (before != nullptr) {
        *before = it->second;
    }
    ReaderEntry& e = it->second;
    bool changed = false;
    // An IPv6 report knows bits 0-7 of the type only: once an IPv4 block has
    // given the whole type, a report that agrees with those bits keeps it.
    const bool wholeKnown = e.blocks[0] || e.blocks[1];
    if (!(s.narrowType && wholeKnown && (e.readerType & 0xFFu) == s.readerType)) {
        e.readerType = s.readerType;
    }
    e.lastSeen = s.lastSeen;
    for (const auto& [type, block] : s.blocks) {
        std::size_t i = PortIndex(type);
        if (i >= 4) continue;
        const std::string& mac = IsLan(i) ? s.lanMac : s.wlanMac;
        std::string& known = IsLan(i) ? e.lanMac : e.wlanMac;
        if (known != mac) {
            known = mac;
            changed = true;
        }
        if (!e.blocks[i] || !(*e.blocks[i] == block)) {
            e.blocks[i] = block;
            changed = true;
        }
    }
    if (added) return ViewChange::Added;
    return changed ? ViewChange::Changed : ViewChange::None;
}

const ReaderEntry* ReaderView::Find(const ReaderKey& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<const ReaderEntry*> ReaderView::WithId(uint32_t deviceId) const {
    std::vector<const ReaderEntry*> out;
    for (auto it = entries_.lower_bound({deviceId, std::string()});
         it != entries_.end() && it->first.first == deviceId; ++it) {
        out.push_back(&it->second);
    }
    return out;
}

bool ReaderView::HasConflict(uint32_t deviceId) const {
    std::vector<const ReaderEntry*> all = WithId(deviceId);
    for (std::size_t a = 0; a < all.size(); ++a) {
        for (std::size_t b = a + 1; b < all.size(); ++b) {
            for (std::size_t i = 0; i < 4; ++i) {
                const auto& x = all[a]->blocks[i];
                const auto& y = all[b]->blocks[i];
                if (!x || !y) continue;
                const std::string& macA = IsLan(i) ? all[a]->lanMac : all[a]->wlanMac;
                const std::string& macB = IsLan(i) ? all[b]->lanMac : all[b]->wlanMac;
                if (x->ip != y->ip || macA != macB) return true;
            }
        }
    }
    return false;
}

std::vector<uint32_t> ReaderView::Conflicts() const {
    std::vector<uint32_t> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
        uint32_t id = it->first.first;
        auto next = it;
        std::size_t count = 0;
        while (next != entries_.end() && next->first.first == id) {
            ++next;
            ++count;
        }
        if (count > 1 && HasConflict(id)) out.push_back(id);
        it = next;
    }
    return out;
}

std::vector<ReaderKey> ReaderView::DropInterface(const std::string& via) {
    std::vector<ReaderKey> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->first.second == via) {
            out.push_back(it->first);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

}  // namespace kalmo::host
