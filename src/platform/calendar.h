// The C library's broken-down time as the engine's calendar time.
#pragma once

#include <ctime>

#include "platform/platform.h"

namespace kalmo::platform {

// Converts a struct tm to a CalendarTime with a full year and a month from 1.
inline CalendarTime CalendarFromTm(const std::tm& local) noexcept {
    return CalendarTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour,        local.tm_min,     local.tm_sec};
}

}  // namespace kalmo::platform
