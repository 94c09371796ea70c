// The tool's own view of the readers, built from what the workers' events
// hand it. The library's list holds one record per device id, so two readers
// that share a device id (on two networks) overwrite each other there; the
// view keeps one entry per device id and local interface, which tells them
// apart, and it holds only the text the tool shows, not 2608-byte records.
// Pure code, no library calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bounds.h"
#include "kalmo.h"

namespace kalmo::host {

// One IPv4 or IPv6 sub-block of a reader as its last answer described it.
// It lives inside its entry's BlockSet, its six texts packed right behind
// it: a block costs its texts' length and 16 bytes more, not six strings.
class BlockData {
public:
    uint32_t fieldMask = 0;
    uint32_t portNumber = 0;
    uint8_t state = 0;

    std::string Ip() const { return Text(0); }
    std::string Mask() const { return Text(1); }
    std::string Gateway() const { return Text(2); }
    std::string Via() const { return Text(3); }  // the local interface
    std::string Text1() const { return Text(4); }
    std::string Text2() const { return Text(5); }

    bool operator==(const BlockData& other) const noexcept;

    static constexpr std::size_t kTexts = 6;
    // The most bytes a block takes: its fields and six texts of 255.
    static constexpr std::size_t kMaxBytes = 16 + kTexts * 255;

    // Writes a block of these values into buffer (kMaxBytes, aligned for
    // BlockData); texts longer than 255 bytes are cut there.
    static const BlockData* Pack(unsigned char* buffer, uint32_t fieldMask, uint8_t state,
                                 uint32_t portNumber, std::string_view ip, std::string_view mask,
                                 std::string_view gateway, std::string_view via,
                                 std::string_view text1, std::string_view text2) noexcept;

private:
    friend class BlockSet;
    std::string Text(std::size_t index) const;
    std::size_t Bytes() const noexcept;  // the fields and the texts behind them

    // Each text's bytes, at most 255 as in the record. An address in the
    // form the library writes (dotted decimal; eight groups of four
    // upper-case hex digits) is kept as its 4 or 16 bytes, its bit set in
    // binary_, and written out again the same way.
    uint8_t length_[kTexts] = {};
    uint8_t binary_ = 0;
};

// A MAC address text as the record holds it (17 characters), kept in place
// rather than on the heap.
class MacText {
public:
    MacText() = default;
    MacText(std::string_view text) noexcept { Assign(text); }  // NOLINT: a text, as before
    MacText& operator=(std::string_view text) noexcept {
        Assign(text);
        return *this;
    }
    bool empty() const noexcept { return text_[0] == '\0'; }
    std::string_view View() const noexcept { return {text_, std::char_traits<char>::length(text_)}; }
    operator std::string() const { return std::string(View()); }  // NOLINT: reads as a text
    friend bool operator==(const MacText& a, const MacText& b) noexcept { return a.View() == b.View(); }
    friend bool operator==(const MacText& a, const std::string& b) noexcept { return a.View() == b; }
    friend std::string operator+(const std::string& a, const MacText& b) { return a + std::string(b.View()); }

private:
    void Assign(std::string_view text) noexcept {
        const std::size_t n = text.size() < sizeof text_ ? text.size() : sizeof text_ - 1;
        for (std::size_t i = 0; i < sizeof text_; ++i) text_[i] = i < n ? text[i] : '\0';
    }
    char text_[18] = {};
};

// The blocks of one entry, by PortIndex, in one allocation: a small table of
// where each present block starts, then the blocks back to back.
class BlockSet {
public:
    // One block of the set, or none.
    class Ref {
    public:
        explicit Ref(const BlockData* block = nullptr) noexcept : block_(block) {}
        explicit operator bool() const noexcept { return block_ != nullptr; }
        bool has_value() const noexcept { return block_ != nullptr; }
        const BlockData& operator*() const noexcept { return *block_; }
        const BlockData* operator->() const noexcept { return block_; }
        bool operator==(const Ref& other) const noexcept {
            return block_ ? (other.block_ && *block_ == *other.block_) : !other.block_;
        }

    private:
        const BlockData* block_;
    };

    BlockSet() = default;
    BlockSet(const BlockSet& other) { *this = other; }
    BlockSet& operator=(const BlockSet& other);
    BlockSet(BlockSet&&) noexcept = default;
    BlockSet& operator=(BlockSet&&) noexcept = default;

    // A set of these blocks (those of slots that hold one).
    explicit BlockSet(const std::array<const BlockData*, 4>& blocks);

    Ref operator[](std::size_t index) const noexcept;
    std::size_t size() const noexcept { return 4; }
    bool Empty() const noexcept { return !data_; }  // no block at all

    // Puts block (nullptr: none) in place of the one at index.
    void Set(std::size_t index, const BlockData* block);

private:
    static constexpr uint16_t kAbsent = 0xFFFF;
    struct Table {
        uint16_t bytes;     // the whole allocation
        uint16_t at[4];     // where each block starts, or kAbsent
        uint16_t padding;
    };
    std::unique_ptr<unsigned char[]> data_;
};

// Index 0..3 of a port type (lan-ipv4, wlan-ipv4, lan-ipv6, wlan-ipv6); 4 for none.
std::size_t PortIndex(uint32_t portType) noexcept;

// The port type of an index.
uint32_t PortTypeAt(std::size_t index) noexcept;

// One reader as seen through one local interface: the one form in which a
// reader travels from a worker's callback (Sighting) into the view and on to
// every output. Only the blocks present take room.
struct ReaderEntry {
    uint32_t deviceId = 0;
    uint32_t readerType = 0;
    int64_t lastSeen = 0;
    std::string via;
    MacText lanMac, wlanMac;
    BlockSet blocks;  // by PortIndex

    bool Empty() const noexcept;
    // The entry as a reader record, for what takes one (a setup's plan and
    // telegram); made on the spot, never kept.
    _KALMO_READER_ITEM Record() const;
};

// What one worker event says, made once inside the callback and moved from
// there into the view.
struct Sighting {
    std::chrono::system_clock::time_point when;
    int32_t event = 0;
    uint32_t portType = 0;  // the worker's
    uint32_t deviceId = 0;
    // The record held IPv6 blocks only, whose answers carry bits 0-7 of the type.
    bool narrowType = false;
    // The reader as the event tells it, under the key it belongs to (its via):
    // for a new reader every block of the answer, otherwise the worker's own
    // port type's block only. No block: nothing the view takes.
    ReaderEntry reader;
    std::string text;  // the library's XML or CSV form, when asked for

    // The local interface address the event concerns ("" when no block).
    const std::string& Via() const noexcept { return reader.via; }
};

// Builds a sighting from the record that an event carries.
Sighting SightingOf(int32_t event, uint32_t portType, const _KALMO_READER_ITEM& record);

// The entry of a whole record (every block it holds, under the first one's
// interface): a record of the library's, shown by the renderings of
// reader_forms.h as the tool shows its entries.
ReaderEntry EntryOf(const _KALMO_READER_ITEM& record);

// The key of an entry: device id, then the local interface.
using ReaderKey = std::pair<uint32_t, std::string>;

// What a sighting did to the view.
enum class ViewChange {
    None,     // nothing the view shows changed
    Added,    // a reader (device id and interface) not in the view before
    Changed,  // a known reader: a block added or different
    Removed,  // the reader left the library's list
};

class ReaderView {
public:
    // A view of at most limit entries: past it, sightings of further readers
    // are left out (and counted), while known ones keep changing and going.
    explicit ReaderView(std::size_t limit = kDefaultReaderLimit) : limit_(limit) {}

    // Folds one sighting in; before, when given, receives the entry as it
    // was when the sighting changed it (Changed; otherwise it is left as it
    // is). A removal takes every entry of the device id (the library ages
    // whole readers out); removed, when given, receives them all, and before
    // the first. A new reader in a full view changes nothing.
    ViewChange Apply(const Sighting& sighting, ReaderEntry* before = nullptr,
                     std::vector<ReaderEntry>* removed = nullptr);
    // The same, taking the sighting's blocks over instead of copying them.
    ViewChange Apply(Sighting&& sighting, ReaderEntry* before = nullptr,
                     std::vector<ReaderEntry>* removed = nullptr);

    const std::map<ReaderKey, ReaderEntry>& Entries() const noexcept { return entries_; }
    std::size_t Size() const noexcept { return entries_.size(); }
    const ReaderEntry* Find(const ReaderKey& key) const;

    // The entries of one device id.
    std::vector<const ReaderEntry*> WithId(uint32_t deviceId) const;

    // Device ids that more than one reader seems to use: entries on two
    // interfaces whose blocks of one port type differ in address or MAC
    // (one reader heard on two interfaces shows the same address on both).
    std::vector<uint32_t> Conflicts() const;

    // The same test for one device id.
    bool HasConflict(uint32_t deviceId) const;

    // Removes every entry seen through via (whose workers were stopped,
    // which drops their readers from the library's list without events);
    // their keys. kalmo-agent uses it for interfaces that go away.
    std::vector<ReaderKey> DropInterface(const std::string& via);

    void Clear() { entries_.clear(); }

    std::size_t Limit() const noexcept { return limit_; }
    // Sightings of readers left out because the view was full.
    std::size_t Refused() const noexcept { return refused_; }

private:
    std::map<ReaderKey, ReaderEntry> entries_;
    std::size_t limit_;
    std::size_t refused_ = 0;
};

}  // namespace kalmo::host
