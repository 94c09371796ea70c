// Win32 clocks and sleeping: the C runtime's 64-bit time functions, so that
// the wall clock and its calendar reach beyond 2038 on 32-bit Windows too.
#include "platform/calendar.h"
#include "platform/platform.h"

#include <windows.h>

#include <ctime>
#include <mutex>

namespace kalmo::platform {

int64_t SystemWallClockSeconds() noexcept {
    return static_cast<int64_t>(::_time64(nullptr));
}

int64_t SystemMonotonicMilliseconds() noexcept {
    return static_cast<int64_t>(::GetTickCount64());
}

bool ToLocalCalendar(int64_t secondsSince1970, CalendarTime& out) noexcept {
    const __time64_t value = secondsSince1970;
    tm local{};
    {
        // The C runtime reads the time zone once and keeps it; _tzset reads it
        // again, so a zone changed while the host runs shows in the next
        // rendering, as localtime_r does on POSIX. It rewrites the runtime's
        // zone globals: one conversion at a time. A lock of the system's,
        // not of the runtime's threads library, which would keep a block of
        // every load in the heap.
        static Mutex zoneLock;
        std::lock_guard<Mutex> lock(zoneLock);
        ::_tzset();
        if (::_localtime64_s(&local, &value) != 0) return false;
    }
    out = CalendarFromTm(local);
    return true;
}

void SleepMilliseconds(unsigned milliseconds) noexcept { ::Sleep(milliseconds); }

}  // namespace kalmo::platform
