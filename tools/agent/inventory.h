// What the agent knows of its site's readers and what the broker still has
// to be told: the readers themselves in the tool's view (one entry per device
// id and local interface, as the workers reported them), and beside it per
// reader only what the view does not hold: its first sighting, the lastSeen
// its topic shows, one "dirty" mark per reader topic that must be published
// again (its latest state, or empty for a reader that is gone), and the
// readers that the broker held retained when the agent connected. A reader's
// topic and events show the first of its entries by interface address. Pure
// code, no sockets and no library calls.
//
// Only the latest state per reader is kept, never a queue of messages, so a
// broker that is away costs no memory beyond the readers themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bounds.h"
#include "kalmo.h"
#include "view.h"

namespace kalmo::agent {

class Inventory {
public:
    using Clock = std::chrono::steady_clock;

    // holdOff: how long a changed reader's topic waits before it is due, so
    // that changes close together go out as one message. A reader not known
    // before waits until no reader has been added or changed for holdOff (at
    // most maxHoldNew): its port types come in one by one as the workers of
    // each hear it, in a large fleet seconds apart, and this makes one
    // message of them.
    //
    // At most limit readers are kept, and at most limit clears wait for the
    // broker: past that, new readers are left out (counted in Refused) and
    // clears are left to the read-back of the next connection (counted in
    // ClearsDropped), so that a flood of fresh device ids costs no more.
    Inventory(std::string site, uint64_t session,
              Clock::duration holdOff = Clock::duration::zero(),
              Clock::duration maxHoldNew = Clock::duration::zero(),
              std::size_t limit = host::kDefaultReaderLimit);

    // A worker's sighting, folded into the view. Returns the event to
    // publish on the events topic: "new" for a reader the inventory did not
    // know, "changed" when an entry of a known one changed, "removed" (reason
    // "timeout") when the library aged it out; the reader's topic is marked.
    // Null when nothing that a topic shows changed, or for a new reader that
    // a full inventory left out.
    nlohmann::ordered_json Apply(host::Sighting&& sighting);

    // The same for a reader as a whole record shows it (event 1 or 3): the
    // record's blocks take the place of the entries the view had for its
    // device id. Or its removal (event 2), with a reason when one is given.
    nlohmann::ordered_json Apply(int32_t event, uint32_t portType,
                                 const _KALMO_READER_ITEM& reader,
                                 std::chrono::system_clock::time_point when,
                                 const char* reason = nullptr);

    // The workers of a local interface stopped, which drops its readers from
    // the library's list without events: its entries leave the view. Returns
    // the events of the readers this changed: "removed" (reason "interface
    // gone") for those that no other interface hears, "changed" for the others.
    std::vector<nlohmann::ordered_json> DropInterface(const std::string& via,
                                                      std::chrono::system_clock::time_point when);

    // New readers wait at least until then (the start: the workers' first
    // cycles, in which a large fleet's answers come in over several).
    void HoldNewUntil(Clock::time_point until) noexcept { holdNewUntil_ = until; }

    // Before the agent first publishes, events are not numbered (seq 0, and
    // dropped); from then on each has the next number.
    void SetNumbering(bool on) noexcept { numbering_ = on; }

    // A "new" event for a known reader as it now is, numbered: what the
    // first connection is told of each reader found before it. Null for an
    // unknown one.
    nlohmann::ordered_json Announce(uint32_t deviceId, std::chrono::system_clock::time_point when);

    // The device ids of the readers known, in ascending order.
    std::vector<uint32_t> Ids() const;

    // A retained reader message that the broker handed over on subscribing;
    // an empty payload (already cleared) is not counted.
    void NoteRetained(uint32_t deviceId, const std::string& payload);

    // The end of the read-back: every retained reader that the workers have
    // not found is marked to be cleared. Returns how many.
    std::size_t ClearUnconfirmed();

    // After a (re)connect: every reader topic is published again, and every
    // clear that may not have reached the broker; new readers still waiting
    // for their port types go out once, when their wait is over.
    void MarkAllDirty();

    // The next topic to publish, as device id and payload ("" clears it);
    // nullopt when none is due at now. The mark is taken off; Requeue puts
    // it back, due at once.
    std::optional<std::pair<uint32_t, std::string>> NextDirty(Clock::time_point now = Clock::now());
    void Requeue(uint32_t deviceId) { Mark(deviceId, Clock::duration::zero()); }

    // When the oldest mark falls due; nullopt when nothing is marked.
    std::optional<Clock::time_point> NextDue() const;

    // Once nothing is due and the broker has acknowledged everything: the
    // clears have arrived and need not be repeated after a reconnect.
    void ForgetClears() { cleared_.clear(); }
    std::size_t DirtyCount() const noexcept { return dirty_.size() + fresh_.size(); }

    // The retained form of a known reader: the JSON of the tool's discover,
    // plus site, session and first seen.
    std::string ReaderPayload(uint32_t deviceId) const;

    // The entry that a known reader's topic shows; nullptr for an unknown one.
    const host::ReaderEntry* Find(uint32_t deviceId) const;
    const host::ReaderView& View() const noexcept { return view_; }
    std::size_t Size() const noexcept { return readers_.size(); }
    // Reports of further readers left out because the view or the inventory was full.
    std::size_t Refused() const noexcept { return view_.Refused() + refused_; }
    std::size_t ClearsDropped() const noexcept { return clearsDropped_; }
    uint64_t Sequence() const noexcept { return sequence_; }

private:
    // What the inventory keeps of a known reader beside its entries in the view.
    struct Known {
        int64_t firstSeen = 0;  // seconds since 1970
        // The lastSeen of the reader's last change: its topic shows that one,
        // not that of every answer since.
        int64_t lastSeen = 0;
        uint32_t removalPortType = 0;  // the port type its removal names, as it was last shown
    };

    // The reader of deviceId as the view now shows it is new or changed;
    // before: how it was shown until now (nullptr: not at all).
    nlohmann::ordered_json Changed(uint32_t deviceId, uint32_t portType,
                                   const host::ReaderEntry* before,
                                   std::chrono::system_clock::time_point when);
    // A known reader has left the view; as: how it was.
    nlohmann::ordered_json Removed(uint32_t portType, const host::ReaderEntry& as,
                                   std::chrono::system_clock::time_point when, const char* reason);
    nlohmann::ordered_json EventHead(const char* event, uint32_t portType, uint32_t deviceId,
                                     std::chrono::system_clock::time_point when);
    // The first entry of a device id in the view, nullptr when it has none.
    const host::ReaderEntry* Front(uint32_t deviceId) const;
    // The JSON of the reader's topic: its entry as the view has it, with the
    // lastSeen of its last change.
    nlohmann::ordered_json Shown(const host::ReaderEntry& entry, const Known& known) const;
    void Mark(uint32_t deviceId, Clock::duration wait);
    void ReleaseFresh(Clock::time_point now, bool always);

    std::string site_;
    uint64_t session_;
    uint64_t sequence_ = 0;
    bool numbering_ = true;
    host::ReaderView view_;
    std::map<uint32_t, Known> readers_;

    Clock::duration holdOff_;
    Clock::duration maxHoldNew_;
    std::set<uint32_t> fresh_;          // new readers not yet marked, waiting for a quiet moment
    Clock::time_point firstFresh_{};    // when the oldest of them came
    Clock::time_point lastActivity_{};  // the last reader added or changed
    Clock::time_point holdNewUntil_{};  // no new reader is released before
    std::map<uint32_t, Clock::time_point> dirty_;  // marked topics and since when they are due
    std::multimap<Clock::time_point, uint32_t> due_;  // the marks in the order they fall due
    std::set<uint32_t> cleared_;   // removed readers whose clear may not have reached the broker
    // Read back from the broker: id -> its first sighting, when the message had one.
    std::map<uint32_t, std::optional<int64_t>> retained_;
    std::size_t limit_;
    std::size_t refused_ = 0;
    std::size_t clearsDropped_ = 0;
};

// The device id in a reader topic "<prefix><id>" with nothing after it.
std::optional<uint32_t> ReaderTopicId(const std::string& topic, const std::string& prefix);

}  // namespace kalmo::agent
