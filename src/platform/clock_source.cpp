// The clocks as the engine reads them: the system's, unless a test has set a
// source of its own.
#include <atomic>

#include "platform/platform.h"

namespace kalmo::platform {

namespace {

std::atomic<ClockSource*> source{nullptr};

}  // namespace

void SetClockSource(ClockSource* replacement) noexcept { source.store(replacement); }

int64_t WallClockSeconds() noexcept {
    ClockSource* const set = source.load(std::memory_order_acquire);
    return set != nullptr ? set->WallClockSeconds() : SystemWallClockSeconds();
}

int64_t MonotonicMilliseconds() noexcept {
    ClockSource* const set = source.load(std::memory_order_acquire);
    return set != nullptr ? set->MonotonicMilliseconds() : SystemMonotonicMilliseconds();
}

}  // namespace kalmo::platform
