// The answers one discovery pass has merged, as hashes of their bytes, so that
// an answer repeated within the pass is known as a repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kalmo {

class PassAnswers {
public:
    // Slots of the table: room for the answers of the largest sites to one
    // request (20,000 readers), at 16 bytes a slot.
    static constexpr size_t kSlots = 32768;
    // Answers it records in one pass; past them every answer not recorded
    // counts as new.
    static constexpr size_t kMaxRecorded = kSlots / 4 * 3;

    // Allocates the table, once per worker; false without memory, and then
    // every answer counts as new.
    bool Allocate() noexcept;

    // Forgets the answers of the previous pass.
    void NewPass() noexcept;

    // Records an answer; true when this pass has not recorded the same bytes
    // before (always without a table), false for a repeat.
    bool Record(const uint8_t* bytes, size_t length) noexcept;

private:
    struct Slot {
        uint64_t hash = 0;
        uint32_t pass = 0;  // the pass that recorded it; 0: never used
    };
    std::unique_ptr<Slot[]> slots_;
    uint32_t pass_ = 0;
    size_t recorded_ = 0;
};

}  // namespace kalmo
