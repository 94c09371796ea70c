// What the library takes from the first bytes of kalmo.ini.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kalmo {

// Only this many bytes from the start of kalmo.ini are looked at.
inline constexpr size_t kConfigBytesExamined = 1024;

// Readers the list holds at most unless kalmo.ini says otherwise: three times
// the largest sites (20,000 readers), and at about 2.7 KB a stored reader some
// 180 MB at most, where a flood of made-up device ids would otherwise take
// whatever memory the host has.
inline constexpr uint32_t kDefaultMaxReaders = 65536;

struct EngineSettings {
    bool logEnabled = false;                   // "logfile" anywhere in the bytes
    uint32_t maxReaders = kDefaultMaxReaders;  // a line "maxreaders=N", N from 1
};

// The settings that the first bytes of kalmo.ini give (count of them, at most
// kConfigBytesExamined). "logfile" anywhere switches the log on. A line that
// holds, besides spaces and tabs, only maxreaders=N with N a decimal number
// from 1 to 4294967295 sets the limit of the reader list; the last such line
// counts. Its line must end within the bytes given unless they are fewer than
// kConfigBytesExamined (the file ended there), so that a number cut off at the
// end of the examined bytes is not taken for a smaller one. Everything else is
// ignored.
EngineSettings ParseConfig(const char* bytes, size_t count) noexcept;

}  // namespace kalmo
