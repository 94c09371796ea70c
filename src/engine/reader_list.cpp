// The reader list: queries of the walking protocol, clearing, purging and the
// merge of fresh answers with its change events.
#include <cstring>
#include <new>
#include <string>

#include "engine/events.h"
#include "engine/engine.h"
#include "platform/platform.h"
#include "protocol/telegram_codec.h"
#include "render/text_forms.h"

namespace kalmo {

namespace {

// A full reader list says so in the log at most this often, with the count of
// the new readers it refused meanwhile.
constexpr int64_t kRefusalLogIntervalMs = 60000;

// Device ids travel as their 32 bits in the signed result.
int32_t AsResult(uint64_t key) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(key));
}

// Equality of two texts of one field width, each ending at its NUL or the field's end.
template <size_t N>
bool SameText(const char (&a)[N], const char (&b)[N]) noexcept {
    return std::strncmp(a, b, N) == 0;
}

// Equality of a record's text field and a caller's NUL-terminated text.
bool FieldEquals(const char* field, size_t fieldSize, const char* text) noexcept {
    const size_t length = strnlen(field, fieldSize);
    return std::strncmp(field, text, length) == 0 && text[length] == '\0';
}

size_t InterfaceFieldSize(const protocol::PortTypeInfo& info) noexcept {
    return info.ipv6 ? sizeof(_KALMO_IPV6_SETTINGS::interfaceAddress)
                     : sizeof(_KALMO_IPV4_SETTINGS::interfaceAddress);
}

// Whether a stored reader was heard for a port type through an interface: it
// holds that port type's sub-block, filled through exactly that interface text.
// A block the reader never reported belongs to no interface, not to "".
bool HeardThrough(const _KALMO_READER_ITEM& record, const protocol::PortTypeInfo& info,
                  const char* interfaceAddress) noexcept {
    const uint8_t hasPort = info.wlan ? record.hasWlan : record.hasLan;
    const _KALMO_INTERFACE_BLOCK& block = protocol::BlockOf(record, info);
    const uint8_t hasSubBlock = info.ipv6 ? block.hasIpv6 : block.hasIpv4;
    return hasPort != 0 && hasSubBlock != 0 &&
           FieldEquals(protocol::InterfaceAddressOf(record, info), InterfaceFieldSize(info),
                       interfaceAddress);
}

// Whether a fresh sub-block reports anything other than the stored one. Besides
// addresses and port, state, field mask and texts count: a reader that turns DHCP
// on or is renamed must show it in the list and tell the host.
template <class Settings>
bool SubBlockDiffers(const Settings& stored, const Settings& fresh) noexcept {
    return !SameText(stored.ipAddress, fresh.ipAddress) ||
           !SameText(stored.subnetMask, fresh.subnetMask) ||
           !SameText(stored.gatewayAddress, fresh.gatewayAddress) ||
           !SameText(stored.interfaceAddress, fresh.interfaceAddress) ||
           stored.portNumber != fresh.portNumber || stored.fieldMask != fresh.fieldMask ||
           stored.state != fresh.state || !SameText(stored.text1, fresh.text1) ||
           !SameText(stored.text2, fresh.text2);
}

template <class Settings>
void MergeSubBlock(uint8_t& storedHas, Settings& stored, uint8_t freshHas, const Settings& fresh,
                   bool& changed) noexcept {
    if (freshHas == 0) return;
    if (storedHas == 0 || SubBlockDiffers(stored, fresh)) {
        storedHas = 1;
        stored = fresh;
        changed = true;
    }
}

// Brings one stored interface block up to date; KALMO_ERR_READER_NOT_FOUND when
// the MAC addresses disagree.
int32_t MergeInterfaceBlock(uint8_t& storedHas, _KALMO_INTERFACE_BLOCK& stored,
                            const _KALMO_INTERFACE_BLOCK& fresh, bool& changed) noexcept {
    if (storedHas == 0) {
        storedHas = 1;
        stored = fresh;
        changed = true;
        return KALMO_OK;
    }
    if (!SameText(stored.macAddress, fresh.macAddress)) return KALMO_ERR_READER_NOT_FOUND;
    MergeSubBlock(stored.hasIpv4, stored.ipv4, fresh.hasIpv4, fresh.ipv4, changed);
    MergeSubBlock(stored.hasIpv6, stored.ipv6, fresh.hasIpv6, fresh.ipv6, changed);
    return KALMO_OK;
}

// An IPv6 answer carries bits 0-7 of the reader type only; an IPv4 answer the
// whole type, bits 8-15 in its extension (zero without one).
constexpr uint32_t kIpv6ReaderTypeBits = 0xFFu;

bool HasIpv4Block(const _KALMO_READER_ITEM& record) noexcept {
    return (record.hasLan != 0 && record.lan.hasIpv4 != 0) ||
           (record.hasWlan != 0 && record.wlan.hasIpv4 != 0);
}

// Whether a record's reader type came from IPv6 answers only, so that it holds
// bits 0-7 of the type and nothing more.
bool HasOnlyIpv6Blocks(const _KALMO_READER_ITEM& record) noexcept {
    const bool ipv6 = (record.hasLan != 0 && record.lan.hasIpv6 != 0) ||
                      (record.hasWlan != 0 && record.wlan.hasIpv6 != 0);
    return ipv6 && !HasIpv4Block(record);
}

}  // namespace

void KalmoDiscovery::DeliverEvent(const EventTarget& worker, int32_t event,
                                  _KALMO_READER_ITEM& subject) noexcept {
    if (closing_) return;
    callbackThread_.store(platform::CurrentThreadId());
    CallBack(worker, event, subject);
    callbackThread_.store(0);
}

void KalmoDiscovery::StopCallbacks() noexcept {
    std::lock_guard<platform::RecursiveMutex> lock(readerListLock_);
    closing_ = true;
}

int32_t KalmoDiscovery::GetReader(uint32_t deviceId, _KALMO_READER_ITEM* record) {
    std::lock_guard<platform::RecursiveMutex> lock(readerListLock_);
    if (deviceId == 0) return readers_.empty() ? KALMO_NOT_IN_LIST : AsResult(readers_.begin()->first);
    if (record == nullptr) return KALMO_ERR_NULL_POINTER;
    auto entry = readers_.find(deviceId);
    if (entry == readers_.end()) return KALMO_NOT_IN_LIST;
    if (!entry->second) return KALMO_ERR_NULL_POINTER;
    std::memcpy(record, static_cast<const _KALMO_READER_ITEM*>(entry->second.get()), sizeof *record);
    ++entry;
    return entry == readers_.end() ? 0 : AsResult(entry->first);
}

int32_t KalmoDiscovery::GetReaderAsString(uint32_t deviceId, const char* format, char* buffer,
                                          uint32_t length) {
    std::lock_guard<platform::RecursiveMutex> lock(readerListLock_);
    if (deviceId == 0) return readers_.empty() ? KALMO_NOT_IN_LIST : AsResult(readers_.begin()->first);
    if (buffer == nullptr || format == nullptr) return KALMO_ERR_NULL_POINTER;
    auto entry = readers_.find(deviceId);
    if (entry == readers_.end()) return KALMO_NOT_IN_LIST;
    if (!entry->second) return KALMO_ERR_NULL_POINTER;
    const render::TextForm form = render::SelectTextForm(format);
    if (form == render::TextForm::kNone) return KALMO_ERR_OUT_OF_RANGE;
    std::string text;
    render::RenderReader(*entry->second, form, text);
    if (static_cast<uint64_t>(text.size()) + 1 > length) return KALMO_ERR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    ++entry;
    return entry == readers_.end() ? 0 : AsResult(entry->first);
}

void KalmoDiscovery::ClearReaderList() {
    std::lock_guard<platform::RecursiveMutex> lock(readerListLock_);
    readers_.clear();
}

void KalmoDiscovery::PurgeReaders(uint32_t portType, const char* interfaceAddress) {
    const protocol::PortTypeInfo* info = protocol::FindPortType(portType);
    if (info == nullptr || interfaceAddress == nullptr) return;
    std::lock_guard<platform::RecursiveMutex> lock(readerListLock_);
    for (auto entry = readers_.begin(); entry != readers_.end();) {
        if (entry->second && HeardThrough(*entry->second, *info, interfaceAddress)) {
            entry = readers_.erase(entry);
        } else {
            ++entry;
        }
    }
}

size_t KalmoDiscovery::ReaderCount() {
    std::lock_guard<platform::RecursiveMutex> lock(readerListLock_);
    return readers_.size();
}

int32_t KalmoDiscovery::MergeReader(const EventTarget* worker, _KALMO_READER_ITEM& fresh) {
    std::lock_guard<platform::RecursiveMutex> lock(readerListLock_);
    const int64_t now = platform::WallClockSeconds();
    const int64_t heardAt = platform::MonotonicSeconds();
    auto entry = readers_.find(fresh.deviceId);
    if (entry == readers_.end()) {
        // A full list still takes the answers of the readers it holds; only
        // newcomers wait until aging or a stop makes room.
        if (readers_.size() >= maxReaders_) {
            RefuseNewReader();
            return KALMO_ERR_NO_MEMORY;
        }
        std::unique_ptr<StoredReader> stored(new (std::nothrow) StoredReader);
        if (!stored) return KALMO_ERR_NO_MEMORY;
        std::memcpy(static_cast<_KALMO_READER_ITEM*>(stored.get()), &fresh, sizeof fresh);
        stored->lastSeen = now;
        stored->heardAt = heardAt;
        try {
            readers_.emplace(fresh.deviceId, std::move(stored));
        } catch (...) {
            return KALMO_ERR_NO_MEMORY;  // the list stays whole, the fresh record untouched
        }
        fresh.lastSeen = now;
        if (worker != nullptr && worker->running.load() != 0) DeliverEvent(*worker, KALMO_EVENT_NEW, fresh);
        return KALMO_OK;
    }

    StoredReader* stored = entry->second.get();
    if (stored == nullptr) return KALMO_ERR_NULL_POINTER;
    // Where one side knows only the bits an IPv6 answer carries, only those
    // can disagree; a reader of a type above 255 still holds both kinds of block.
    const bool storedNarrow = HasOnlyIpv6Blocks(*stored);
    const uint32_t comparedBits =
        storedNarrow || HasOnlyIpv6Blocks(fresh) ? kIpv6ReaderTypeBits : 0xFFFFFFFFu;
    if (stored->deviceId != fresh.deviceId ||
        ((stored->readerType ^ fresh.readerType) & comparedBits) != 0) {
        return KALMO_ERR_READER_NOT_FOUND;
    }
    bool changed = false;
    if (fresh.hasLan != 0) {
        const int32_t result = MergeInterfaceBlock(stored->hasLan, stored->lan, fresh.lan, changed);
        if (result != KALMO_OK) return result;
    }
    if (fresh.hasWlan != 0) {
        const int32_t result = MergeInterfaceBlock(stored->hasWlan, stored->wlan, fresh.wlan, changed);
        if (result != KALMO_OK) return result;
    }
    // The first IPv4 answer brings the whole type in place of the low bits.
    if (storedNarrow && HasIpv4Block(fresh) && stored->readerType != fresh.readerType) {
        stored->readerType = fresh.readerType;
        changed = true;
    }
    stored->lastSeen = now;
    stored->heardAt = heardAt;
    if (changed && worker != nullptr && worker->running.load() != 0) {
        DeliverEvent(*worker, KALMO_EVENT_CHANGED, *stored);
    }
    return KALMO_OK;
}

uint32_t KalmoDiscovery::MaxReaders() {
    std::lock_guard<platform::RecursiveMutex> lock(readerListLock_);
    return maxReaders_;
}

void KalmoDiscovery::SetMaxReaders(uint32_t maxReaders) {
    std::lock_guard<platform::RecursiveMutex> lock(readerListLock_);
    maxReaders_ = maxReaders > 0 ? maxReaders : 1;
}

uint64_t KalmoDiscovery::RefusedReaderCount() {
    std::lock_guard<platform::RecursiveMutex> lock(readerListLock_);
    return refusedReaders_;
}

void KalmoDiscovery::RefuseNewReader() noexcept {
    ++refusedReaders_;
    // A flood of made-up ids would otherwise write a line per answer.
    const int64_t now = platform::MonotonicMilliseconds();
    if (refusedReadersLogged_ != 0 && now < nextRefusalLogMs_) return;
    Log("reader list full at %u readers: %llu new readers refused since the last report, %llu in all",
        maxReaders_, static_cast<unsigned long long>(refusedReaders_ - refusedReadersLogged_),
        static_cast<unsigned long long>(refusedReaders_));
    refusedReadersLogged_ = refusedReaders_;
    nextRefusalLogMs_ = now + kRefusalLogIntervalMs;
}

void KalmoDiscovery::AgeReaders(WorkerRecord& worker, int64_t timeStamp) {
    const protocol::PortTypeInfo* info = protocol::FindPortType(worker.portType);
    if (info == nullptr) return;
    const int64_t allowedSeconds = worker.control.timeout / 1000;
    const char* interfaceAddress = worker.interfaceAddress.c_str();
    std::lock_guard<platform::RecursiveMutex> lock(readerListLock_);
    for (auto entry = readers_.begin(); entry != readers_.end();) {
        const StoredReader* stored = entry->second.get();
        if (stored == nullptr || !HeardThrough(*stored, *info, interfaceAddress) ||
            stored->heardAt + allowedSeconds >= timeStamp) {
            ++entry;
            continue;
        }
        // The host gets a copy: the stored record is freed right after.
        _KALMO_READER_ITEM removed;
        std::memcpy(&removed, static_cast<const _KALMO_READER_ITEM*>(stored), sizeof removed);
        const uint64_t key = entry->first;
        DeliverEvent(worker, KALMO_EVENT_REMOVED, removed);
        // The entry is found again by its key rather than trusted across the
        // host's code: the calls that change the list are refused inside a
        // callback, and this pass does not rest on that alone.
        entry = readers_.find(key);
        entry = entry != readers_.end() ? readers_.erase(entry) : readers_.upper_bound(key);
    }
}

}  // namespace kalmo
