#include "engine/pass_answers.h"

#include <new>

namespace kalmo {

namespace {

// FNV-1a: the table needs a spread, not resistance to a crafted collision;
// the worst a collision does is to end a pass early, and the next pass reads
// what is left.
uint64_t HashOf(const uint8_t* bytes, size_t length) noexcept {
    uint64_t hash = 14695981039346656037ull;
    for (size_t i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

bool PassAnswers::Allocate() noexcept {
    if (slots_) return true;
    slots_.reset(new (std::nothrow) Slot[kSlots]());
    pass_ = 0;
    recorded_ = 0;
    return slots_ != nullptr;
}

void PassAnswers::NewPass() noexcept {
    recorded_ = 0;
    if (++pass_ != 0 || !slots_) return;
    // Once in four billion passes the stamps start over: the table is emptied.
    for (size_t i = 0; i < kSlots; ++i) slots_[i] = Slot{};
    pass_ = 1;
}

bool PassAnswers::Record(const uint8_t* bytes, size_t length) noexcept {
    if (!slots_ || pass_ == 0) return true;
    const uint64_t hash = HashOf(bytes, length);
    // A slot of this pass is always free: no more than kMaxRecorded are taken.
    for (size_t i = static_cast<size_t>(hash) & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
        Slot& slot = slots_[i];
        if (slot.pass != pass_) {
            if (recorded_ >= kMaxRecorded) return true;  // full: new, but not kept
            slot.hash = hash;
            slot.pass = pass_;
            ++recorded_;
            return true;
        }
        if (slot.hash == hash) return false;
    }
}

}  // namespace kalmo
