// What the tool asks of the operating system beyond sockets: whether a
// stream is a terminal, how many threads the process has. One implementation
// per platform (system_posix.cpp).
#pragma once

#include <cstddef>

namespace kalmo::cli {

enum class Stream { Output, Errors };

// True when the stream goes to a terminal (a person is reading).
bool IsTerminal(Stream stream) noexcept;

// Number of threads of this process, 0 when it cannot be told.
std::size_t ThreadCount();

}  // namespace kalmo::cli
