// What the tool asks of the operating system beyond sockets: whether a
// stream is a terminal, how many threads the process has. One implementation
// per platform (system_posix.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kalmo::cli {

enum class Stream { Output, Errors };

// True when the stream goes to a terminal (a person is reading).
bool IsTerminal(Stream stream) noexcept;

// Number of threads of this process, 0 when it cannot be told.
std::size_t ThreadCount();

// How many UDP datagrams this host (its network namespace) has dropped so
// far because a socket's receive buffer was full; none where that cannot be
// read. A rise during a discovery means answers were lost before the
// library could read them.
std::optional<uint64_t> UdpReceiveBufferDrops();

// Runs command through the platform's shell with these variables added to
// the environment, waits for it and returns its exit status (-1 when it
// could not start; 128 + N when signal N ended it).
int RunShellCommand(const std::string& command,
                    const std::vector<std::pair<std::string, std::string>>& environment);

}  // namespace kalmo::cli
