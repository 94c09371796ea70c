#include "engine/config.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kalmo {

namespace {

constexpr std::string_view kLogKeyword = "logfile";
constexpr std::string_view kMaxReadersKey = "maxreaders";

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) noexcept {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// N of a line "maxreaders = N"; 0 for any other line.
uint32_t MaxReadersOf(std::string_view line) noexcept {
    line = TrimBlanks(line);
    if (line.substr(0, kMaxReadersKey.size()) != kMaxReadersKey) return 0;
    line = TrimBlanks(line.substr(kMaxReadersKey.size()));
    if (line.empty() || line.front() != '=') return 0;
    line = TrimBlanks(line.substr(1));
    if (line.empty()) return 0;
    uint64_t value = 0;
    for (const char c : line) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > UINT32_MAX) return 0;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

EngineSettings ParseConfig(const char* bytes, size_t count) noexcept {
    EngineSettings settings;
    if (bytes == nullptr) return settings;
    count = std::min(count, kConfigBytesExamined);
    const std::string_view text(bytes, count);
    settings.logEnabled = text.find(kLogKeyword) != std::string_view::npos;
    const bool wholeFile = count < kConfigBytesExamined;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos && !wholeFile) break;  // may go on past the examined bytes
        const size_t stop = end == std::string_view::npos ? text.size() : end;
        const uint32_t value = MaxReadersOf(text.substr(start, stop - start));
        if (value != 0) settings.maxReaders = value;
        start = stop + 1;
    }
    return settings;
}

}  // namespace kalmo
