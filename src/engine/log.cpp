// The engine's log: timestamped lines, kept pending until the log file takes them.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "platform/platform.h"

namespace kalmo {

void KalmoDiscovery::Log(const char* format, ...) noexcept {
    if (logEnabled_ == 0) return;
    std::lock_guard<platform::Mutex> lock(logLock_);
    const size_t capacity = sizeof logText_;
    size_t used = std::strlen(logText_);
    // A full buffer keeps what is pending; the newest line is the one cut short.
    if (used + 2 >= capacity) return;

    platform::CalendarTime now{};
    if (!platform::ToLocalCalendar(platform::WallClockSeconds(), now)) now = {};
    int written = std::snprintf(logText_ + used, capacity - used, "%04d-%02d-%02d %02d:%02d:%02d ",
                                now.year, now.month, now.day, now.hour, now.minute, now.second);
    if (written > 0) used = std::min(capacity - 2, used + static_cast<size_t>(written));

    std::va_list arguments;
    va_start(arguments, format);
    written = std::vsnprintf(logText_ + used, capacity - 1 - used, format, arguments);
    va_end(arguments);
    if (written > 0) used = std::min(capacity - 2, used + static_cast<size_t>(written));
    logText_[used] = '\n';
    logText_[used + 1] = '\0';
    WriteLogLocked();
}

void KalmoDiscovery::WriteLog() noexcept {
    if (logEnabled_ == 0) return;
    std::lock_guard<platform::Mutex> lock(logLock_);
    WriteLogLocked();
}

void KalmoDiscovery::WriteLogLocked() noexcept {
    if (logEnabled_ == 0) return;
    // Lines that cannot be written (no directory, or no plain file of the
    // log's own under its name) stay pending for the next line.
    if (platform::AppendToLogFile(logPath_.c_str(), logText_, std::strlen(logText_))) logText_[0] = '\0';
}

}  // namespace kalmo
