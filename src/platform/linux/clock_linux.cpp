// POSIX clocks and sleeping.
#include "platform/calendar.h"
#include "platform/platform.h"

#include <ctime>

namespace kalmo::platform {

int64_t SystemWallClockSeconds() noexcept {
    return static_cast<int64_t>(::time(nullptr));
}

int64_t SystemMonotonicMilliseconds() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool ToLocalCalendar(int64_t secondsSince1970, CalendarTime& out) noexcept {
    const time_t value = static_cast<time_t>(secondsSince1970);
    if (static_cast<int64_t>(value) != secondsSince1970) return false;
    tm local{};
    // localtime_r need not look at TZ again: a host that changed its zone while
    // running would see its readers' times in the old one.
    ::tzset();
    if (::localtime_r(&value, &local) == nullptr) return false;
    out = CalendarFromTm(local);
    return true;
}

void SleepMilliseconds(unsigned milliseconds) noexcept {
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&remaining, &remaining) != 0) {
    }
}

}  // namespace kalmo::platform
