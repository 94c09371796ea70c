// Win32 clocks and sleeping.
#include "platform/calendar.h"
#include "platform/platform.h"

#include <windows.h>

#include <ctime>

namespace kalmo::platform {

int64_t WallClockSeconds() noexcept {
    return static_cast<int64_t>(::_time64(nullptr));
}

int64_t MonotonicMilliseconds() noexcept {
    return static_cast<int64_t>(::GetTickCount64());
}

bool ToLocalCalendar(int64_t secondsSince1970, CalendarTime& out) noexcept {
    const __time64_t value = secondsSince1970;
    tm local{};
    if (::_localtime64_s(&local, &value) != 0) return false;
    out = CalendarFromTm(local);
    return true;
}

void SleepMilliseconds(unsigned milliseconds) noexcept { ::Sleep(milliseconds); }

}  // namespace kalmo::platform
