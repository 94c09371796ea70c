#include "view.h"

#include <cstring>
#include <new>
#include <set>

#include "values.h"

namespace kalmo::host {

namespace {

// A fixed-size text field of a record up to its NUL or the field's end.
template <std::size_t N>
std::string_view FieldView(const char (&field)[N]) noexcept {
    std::size_t length = 0;
    while (length < N && field[length] != '\0') ++length;
    return {field, length};
}

template <typename Settings>
const BlockData* BlockOf(const Settings& b, unsigned char* buffer) noexcept {
    return BlockData::Pack(buffer, b.fieldMask, b.state, b.portNumber, FieldView(b.ipAddress),
                           FieldView(b.subnetMask), FieldView(b.gatewayAddress),
                           FieldView(b.interfaceAddress), FieldView(b.text1), FieldView(b.text2));
}

template <typename Settings>
void FillBlock(Settings& b, const BlockData& d) {
    b.fieldMask = d.fieldMask;
    b.state = d.state;
    b.portNumber = d.portNumber;
    SetFieldText(b.ipAddress, d.Ip());
    SetFieldText(b.subnetMask, d.Mask());
    SetFieldText(b.gatewayAddress, d.Gateway());
    SetFieldText(b.interfaceAddress, d.Via());
    SetFieldText(b.text1, d.Text1());
    SetFieldText(b.text2, d.Text2());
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

const BlockData* BlockAt(const _KALMO_READER_ITEM& r, std::size_t index, unsigned char* buffer) noexcept {
    switch (index) {
        case 0: return BlockOf(r.lan.ipv4, buffer);
        case 1: return BlockOf(r.wlan.ipv4, buffer);
        case 2: return BlockOf(r.lan.ipv6, buffer);
        default: return BlockOf(r.wlan.ipv6, buffer);
    }
}

bool IsLan(std::size_t index) noexcept { return index == 0 || index == 2; }

}  // namespace

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kIpv6TextLength = 39;

int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 16 bytes of an IPv6 address in the library's form, into out; false for
// any other text, which is then kept as it stands.
bool PackIpv6(std::string_view text, unsigned char* out) noexcept {
    if (text.size() != kIpv6TextLength) return false;
    for (std::size_t group = 0; group < 8; ++group) {
        const std::size_t at = group * 5;
        if (group < 7 && text[at + 4] != ':') return false;
        for (std::size_t k = 0; k < 4; k += 2) {
            const int high = HexValue(text[at + k]);
            const int low = HexValue(text[at + k + 1]);
            if (high < 0 || low < 0) return false;
            out[group * 2 + k / 2] = static_cast<unsigned char>(high * 16 + low);
        }
    }
    return true;
}

// The 4 bytes of a dotted-decimal IPv4 address written as the library writes
// it (no leading zeros), into out; false for any other text.
bool PackIpv4(std::string_view text, unsigned char* out) noexcept {
    std::size_t at = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part != 0) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
        const std::size_t begin = at;
        unsigned value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - begin < 3) {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
        }
        const std::size_t digits = at - begin;
        if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) return false;
        out[part] = static_cast<unsigned char>(value);
    }
    return at == text.size();
}

std::string UnpackIpv4(const unsigned char* bytes) {
    std::string text;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i != 0) text += '.';
        text += std::to_string(bytes[i]);
    }
    return text;
}

std::string UnpackIpv6(const unsigned char* bytes) {
    std::string text;
    text.reserve(kIpv6TextLength);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i != 0 && i % 2 == 0) text += ':';
        text += kHexDigits[bytes[i] >> 4];
        text += kHexDigits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace

std::string BlockData::Text(std::size_t index) const {
    const auto* at = reinterpret_cast<const unsigned char*>(this + 1);
    for (std::size_t i = 0; i < index; ++i) at += length_[i];
    if ((binary_ >> index) & 1u) return length_[index] == 4 ? UnpackIpv4(at) : UnpackIpv6(at);
    return std::string(reinterpret_cast<const char*>(at), length_[index]);
}

std::size_t BlockData::Bytes() const noexcept {
    std::size_t n = sizeof(BlockData);
    for (uint8_t length : length_) n += length;
    return n;
}

bool BlockData::operator==(const BlockData& other) const noexcept {
    const std::size_t n = Bytes();
    return n == other.Bytes() && std::memcmp(this, &other, n) == 0;
}

const BlockData* BlockData::Pack(unsigned char* buffer, uint32_t fieldMask, uint8_t state,
                                 uint32_t portNumber, std::string_view ip, std::string_view mask,
                                 std::string_view gateway, std::string_view via,
                                 std::string_view text1, std::string_view text2) noexcept {
    std::string_view texts[BlockData::kTexts] = {ip, mask, gateway, via, text1, text2};
    // Every byte is written (the fields leave no padding), so that equal
    // blocks compare equal byte for byte.
    static_assert(sizeof(BlockData) == 16 && kMaxBytes == sizeof(BlockData) + kTexts * 255);
    auto* head = new (buffer) BlockData;
    head->fieldMask = fieldMask;
    head->state = state;
    head->portNumber = portNumber;
    auto* at = reinterpret_cast<unsigned char*>(head + 1);
    for (std::size_t i = 0; i < BlockData::kTexts; ++i) {
        const std::string_view text = texts[i].substr(0, 255);
        std::size_t size = 0;
        if (PackIpv4(text, at)) {
            size = 4;
        } else if (PackIpv6(text, at)) {
            size = 16;
        } else {
            std::memcpy(at, text.data(), text.size());
            head->length_[i] = static_cast<uint8_t>(text.size());
            at += text.size();
            continue;
        }
        head->binary_ = static_cast<uint8_t>(head->binary_ | (1u << i));
        head->length_[i] = static_cast<uint8_t>(size);
        at += size;
    }
    return head;
}

BlockSet::BlockSet(const std::array<const BlockData*, 4>& blocks) {
    std::size_t n = sizeof(Table);
    bool any = false;
    for (const BlockData* b : blocks) {
        if (b == nullptr) continue;
        any = true;
        n += (b->Bytes() + 3) & ~std::size_t{3};  // each block 4-aligned
    }
    if (!any) return;
    data_ = std::make_unique<unsigned char[]>(n);
    auto* table = new (data_.get()) Table;
    table->bytes = static_cast<uint16_t>(n);
    std::size_t at = sizeof(Table);
    for (std::size_t i = 0; i < 4; ++i) {
        if (blocks[i] == nullptr) {
            table->at[i] = kAbsent;
            continue;
        }
        table->at[i] = static_cast<uint16_t>(at);
        const std::size_t bytes = blocks[i]->Bytes();
        std::memcpy(data_.get() + at, blocks[i], bytes);
        at += (bytes + 3) & ~std::size_t{3};
    }
}

BlockSet& BlockSet::operator=(const BlockSet& other) {
    if (this == &other) return *this;
    if (!other.data_) {
        data_.reset();
        return *this;
    }
    const std::size_t n = reinterpret_cast<const Table*>(other.data_.get())->bytes;
    auto copy = std::make_unique<unsigned char[]>(n);
    std::memcpy(copy.get(), other.data_.get(), n);
    data_ = std::move(copy);
    return *this;
}

BlockSet::Ref BlockSet::operator[](std::size_t index) const noexcept {
    if (!data_ || index >= 4) return Ref();
    const uint16_t at = reinterpret_cast<const Table*>(data_.get())->at[index];
    return at == kAbsent ? Ref() : Ref(reinterpret_cast<const BlockData*>(data_.get() + at));
}

void BlockSet::Set(std::size_t index, const BlockData* block) {
    std::array<const BlockData*, 4> blocks{};
    for (std::size_t i = 0; i < 4; ++i) {
        Ref r = (*this)[i];
        blocks[i] = i == index ? block : (r ? &*r : nullptr);
    }
    *this = BlockSet(blocks);  // reads the old allocation before it goes
}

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

namespace {

// The entry of a record's blocks: all of them, or only the one at index
// own (own < 4) when all is false. Its interface is that of the own block
// when present, else that of the first.
ReaderEntry EntryFrom(const _KALMO_READER_ITEM& record, std::size_t own, bool all) {
    ReaderEntry e;
    e.deviceId = record.deviceId;
    e.readerType = record.readerType;
    e.lastSeen = record.lastSeen;
    // The blocks are packed on the stack and copied once into the entry's
    // one allocation: a worker's callback allocates once per event.
    // Each buffer aligned on its own: kMaxBytes is no multiple of a block's alignment.
    struct alignas(BlockData) Buffer {
        unsigned char bytes[BlockData::kMaxBytes];
    };
    Buffer buffers[4];
    std::array<const BlockData*, 4> blocks{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!(all || i == own) || !Present(record, i)) continue;
        blocks[i] = BlockAt(record, i, buffers[i].bytes);
        MacText& mac = IsLan(i) ? e.lanMac : e.wlanMac;
        if (mac.empty()) mac = FieldView(IsLan(i) ? record.lan.macAddress : record.wlan.macAddress);
    }
    e.blocks = BlockSet(blocks);
    // The key's interface: the worker's own block's, else the first one's.
    if (own < 4 && e.blocks[own]) {
        e.via = e.blocks[own]->Via();
    } else {
        for (std::size_t i = 0; i < 4; ++i) {
            if (e.blocks[i]) {
                e.via = e.blocks[i]->Via();
                break;
            }
        }
    }
    return e;
}

}  // namespace

ReaderEntry EntryOf(const _KALMO_READER_ITEM& record) { return EntryFrom(record, 4, true); }

Sighting SightingOf(int32_t event, uint32_t portType, const _KALMO_READER_ITEM& record) {
    Sighting s;
    s.when = std::chrono::system_clock::now();
    s.event = event;
    s.portType = portType;
    s.deviceId = record.deviceId;
    s.narrowType = !Present(record, 0) && !Present(record, 1);
    // The record of a new reader is the answer itself: all its blocks. A
    // changed record is the library's merged one: only the worker's own
    // block is known to come from the answer just heard.
    s.reader = EntryFrom(record, PortIndex(portType), event == KALMO_EVENT_NEW);
    return s;
}

bool ReaderEntry::Empty() const noexcept { return blocks.Empty(); }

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
        SetFieldText(port.macAddress, (IsLan(i) ? lanMac : wlanMac).View());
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
    if (s.event == KALMO_EVENT_REMOVED || s.reader.Empty()) {
        return Apply(Sighting{s.when, s.event, s.portType, s.deviceId, s.narrowType, {}, {}}, before,
                     removed);
    }
    return Apply(Sighting(s), before, removed);
}

ViewChange ReaderView::Apply(Sighting&& s, ReaderEntry* before, std::vector<ReaderEntry>* removed) {
    if (s.event == KALMO_EVENT_REMOVED) {
        // The library ages whole readers out, by device id: whatever
        // interface its blocks were heard on, the reader is gone from its list.
        bool any = false;
        for (auto e = entries_.lower_bound({s.deviceId, std::string()});
             e != entries_.end() && e->first.first == s.deviceId;) {
            if (!any && before != nullptr) *before = e->second;
            if (removed != nullptr) removed->push_back(std::move(e->second));
            any = true;
            e = entries_.erase(e);
        }
        return any ? ViewChange::Removed : ViewChange::None;
    }
    ReaderEntry& fresh = s.reader;
    if (fresh.Empty()) return ViewChange::None;
    ReaderKey key{s.deviceId, fresh.via};
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= limit_) {
            ++refused_;
            return ViewChange::None;
        }
        // The entry made in the callback becomes the view's own.
        entries_.emplace(std::move(key), std::move(fresh));
        return ViewChange::Added;
    }
    ReaderEntry& e = it->second;
    // Most answers repeat what the entry holds: it is compared first and
    // copied for the caller only when it is about to change.
    bool changed = false;
    for (std::size_t i = 0; i < 4 && !changed; ++i) {
        if (!fresh.blocks[i]) continue;
        const MacText& mac = IsLan(i) ? fresh.lanMac : fresh.wlanMac;
        changed = !((IsLan(i) ? e.lanMac : e.wlanMac) == mac) || !(e.blocks[i] == fresh.blocks[i]);
    }
    if (changed && before != nullptr) *before = e;
    // An IPv6 report knows bits 0-7 of the type only: once an IPv4 block has
    // given the whole type, a report that agrees with those bits keeps it.
    const bool wholeKnown = e.blocks[0] || e.blocks[1];
    if (!(s.narrowType && wholeKnown && (e.readerType & 0xFFu) == fresh.readerType)) {
        e.readerType = fresh.readerType;
    }
    e.lastSeen = fresh.lastSeen;
    if (!changed) return ViewChange::None;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!fresh.blocks[i]) continue;
        const MacText& mac = IsLan(i) ? fresh.lanMac : fresh.wlanMac;
        MacText& known = IsLan(i) ? e.lanMac : e.wlanMac;
        if (!(known == mac)) known = mac;
        if (!(e.blocks[i] == fresh.blocks[i])) e.blocks.Set(i, &*fresh.blocks[i]);
    }
    return ViewChange::Changed;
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
                const MacText& macA = IsLan(i) ? all[a]->lanMac : all[a]->wlanMac;
                const MacText& macB = IsLan(i) ? all[b]->lanMac : all[b]->wlanMac;
                if (x->Ip() != y->Ip() || !(macA == macB)) return true;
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
