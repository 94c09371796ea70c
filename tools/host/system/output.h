// How the tool talks: results on standard output, messages on standard
// error, a progress line on a terminal, and the exit statuses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kalmo::host {

// Exit statuses, as the help lists them; 128 + N after stop request N.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotApplied = 3;

// Writes to standard output and flushes, so that every line reaches a pipe
// at once. False once a write has failed; the first failure is reported on
// standard error, except a reader of the pipe that went away (`| head`),
// which ends the output quietly.
bool Emit(std::string_view text);

// True once a write to standard output failed for another reason than a
// reader that went away.
bool OutputFailed() noexcept;

// True once the output is gone for any reason.
bool OutputClosed() noexcept;

// The exit status of a run that would end with status: standard output is
// flushed first, and a failed write turns success into failure.
int FinishOutput(int status);

// The name that begins every message ("kalmo" unless another program of the
// tool sets its own); name must outlive every message.
void SetProgramName(const char* name) noexcept;

// How messages on standard error are marked. A service's log needs the time
// of each line, or, when systemd's journal takes the stream, the line's
// priority, the journal adding the time and the program itself.
enum class LogStyle {
    Plain,    // "kalmo: message", "kalmo: warning: message"
    Stamped,  // an ISO 8601 UTC time first on every line: "2024-05-01T10:00:00.123Z kalmo: message"
    Journal,  // the priority first on every line (sd-daemon(3)): "<4>message"
};

// The priorities of messages, as syslog and the journal number them.
enum class LogLevel { Error = 3, Warning = 4, Info = 6 };

void SetLogStyle(LogStyle style) noexcept;

// Journal when standard error goes to systemd's journal, else Stamped: the
// style of a program that runs as a service.
LogStyle ServiceLogStyle() noexcept;

// A message as the style marks it, every line ended by a line feed.
std::string FormatLog(LogLevel level, const std::string& message);

// "kalmo: message" on standard error.
void Error(const std::string& message);

// "kalmo: warning: message" on standard error.
void Warn(const std::string& message);

// "kalmo: message" on standard error: news of a service's work.
void Note(const std::string& message);

// An error of the library, with its own text and its code.
void LibraryError(const std::string& what, int32_t code);

// A one-line progress display on standard error, only when that is a
// terminal, redrawn at most ten times a second.
class Progress {
public:
    explicit Progress(bool wanted);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // True when a redraw is due now (so that the caller builds its text only then).
    bool Due() const;
    void Show(const std::string& text);
    void Clear();

private:
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// "1 reader", "2 readers".
std::string Plural(std::size_t n, const char* one, const char* many);

// "lan-ipv4, wlan-ipv6".
std::string JoinPortTypes(const std::vector<uint32_t>& types);

// text padded with spaces to width display columns.
std::string Pad(std::string text, std::size_t width);

}  // namespace kalmo::host
