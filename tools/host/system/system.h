// What the tool asks of the operating system beyond sockets: whether a
// stream is a terminal, how many threads the process has. One implementation
// per platform (system_posix.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kalmo::host {

enum class Stream { Output, Errors };

// True when the stream goes to a terminal (a person is reading).
bool IsTerminal(Stream stream) noexcept;

// True when standard error is the stream that systemd connected to its
// journal: JOURNAL_STREAM names its device and inode, and they are still
// those of standard error (not where a shell redirected it since).
bool ErrorsGoToJournal() noexcept;

// The program's arguments in UTF-8 (on Windows from the wide command line,
// which the C runtime's argv would fold into the ANSI code page).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Whether a failed write's error means that the reader of the output went
// away (a closed pipe): EPIPE, and what Windows reports for it.
bool OutputReaderGone(int error) noexcept;

// Number of threads of this process, 0 when it cannot be told.
std::size_t ThreadCount();

// How many UDP datagrams this host (its network namespace) has dropped so
// far because a socket's receive buffer was full; none where that cannot be
// read. A rise during a discovery means answers were lost before the
// library could read them.
std::optional<uint64_t> UdpReceiveBufferDrops();

// What to do about dropped answers on this system: where the receive buffer
// that a socket may ask for is capped and how to raise that cap; empty where
// the system sets no such cap that a person could change.
std::string ReceiveBufferAdvice();

// One command run through the platform's shell (POSIX: /bin/sh -c; Windows:
// cmd.exe /d /v:on /s /c, with delayed expansion on, so that !KALMO_NAME! is
// expanded after cmd has parsed the command) with variables added to its
// environment (POSIX: standard input from /dev/null). It runs beside the
// tool, which looks in on it.
class ShellCommand {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // Starts command; nullptr when it could not start.
    static std::unique_ptr<ShellCommand> Start(const std::string& command,
                                               const Environment& environment);
    ~ShellCommand();
    ShellCommand(const ShellCommand&) = delete;
    ShellCommand& operator=(const ShellCommand&) = delete;

    // Its exit status once it has ended (128 + N when signal N ended it);
    // nullopt while it runs.
    std::optional<int> Finished();

    // Ends it: gives it grace to end by itself, then ends it and what it
    // started (POSIX: SIGTERM to its process group, SIGKILL when it is still
    // there a second later; Windows: terminates its job). Its exit status;
    // ended, when given, says whether it had to be ended.
    int End(std::chrono::milliseconds grace, bool* ended = nullptr);

private:
    struct Process;
    explicit ShellCommand(std::unique_ptr<Process> process);
    std::unique_ptr<Process> process_;
    std::optional<int> status_;
};

}  // namespace kalmo::host
