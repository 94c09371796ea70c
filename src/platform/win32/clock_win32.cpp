// Win32 clocks and sleeping.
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
    out.year = local.tm_year + 1900;
    out.month = local.tm_mon + 1;
    out.day = local.tm_mday;
    out.hour = local.tm_hour;
    out.minute = local.tm_min;
    out.second = local.tm_sec;
    return true;
}

void SleepMilliseconds(unsigned milliseconds) noexcept { ::Sleep(milliseconds); }

}  // namespace kalmo::platform
