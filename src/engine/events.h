// Delivery of new, changed and removed readers to a worker's discovery callback.
#pragma once

#include <cstdint>

#include "engine/worker_record.h"
#include "kalmo.h"

namespace kalmo {

// Calls the target's callback with subject as a record or as text, as its
// control record says; nothing when it has no callback or another mode. Does
// not look at running: the merge decides that. In record mode the callback
// gets subject itself.
void CallBack(const EventTarget& target, int32_t event, _KALMO_READER_ITEM& subject) noexcept;

}  // namespace kalmo
