#include "output.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "reader_forms.h"
#include "system.h"
#include "values.h"
#include "worker_fan_in.h"

namespace kalmo::host {

namespace {

const char* gProgramName = "kalmo";
LogStyle gLogStyle = LogStyle::Plain;
bool gOutputClosed = false;
bool gOutputFailed = false;

void NoteWriteFailure(int error) {
    if (gOutputClosed) {
        return;
    }
    gOutputClosed = true;
    if (!OutputReaderGone(error)) {
        gOutputFailed = true;
        Error(std::string("cannot write the output: ") + std::strerror(error));
    }
}

}  // namespace

bool Emit(std::string_view text) {
    if (gOutputClosed) {
        return false;
    }
    errno = 0;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) {
        NoteWriteFailure(errno != 0 ? errno : EIO);
        return false;
    }
    if (std::fflush(stdout) != 0) {
        NoteWriteFailure(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

bool OutputFailed() noexcept { return gOutputFailed; }

bool OutputClosed() noexcept { return gOutputClosed; }

int FinishOutput(int status) {
    if (!gOutputClosed) {
        errno = 0;
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            NoteWriteFailure(errno != 0 ? errno : EIO);
        }
    }
    if (gOutputFailed && (status == kExitOk || status == kExitNotApplied)) {
        return kExitFailure;
    }
    return status;
}

void SetProgramName(const char* name) noexcept { gProgramName = name; }

void SetLogStyle(LogStyle style) noexcept { gLogStyle = style; }

LogStyle ServiceLogStyle() noexcept {
    return ErrorsGoToJournal() ? LogStyle::Journal : LogStyle::Stamped;
}

std::string FormatLog(LogLevel level, const std::string& message) {
    const std::string warning = level == LogLevel::Warning ? "warning: " : "";
    if (gLogStyle == LogStyle::Plain) {
        return std::string(gProgramName) + ": " + warning + message + "\n";
    }
    // Each line marked on its own: the journal and log readers take lines.
    const std::string head =
        gLogStyle == LogStyle::Journal
            ? "<" + std::to_string(static_cast<int>(level)) + ">"
            : FormatEventTime(std::chrono::system_clock::now(), true) + " " + gProgramName + ": ";
    std::string out;
    std::size_t start = 0;
    do {
        const std::size_t end = message.find('\n', start);
        out += head;
        if (start == 0 && gLogStyle != LogStyle::Journal) out += warning;
        out.append(message, start, end == std::string::npos ? std::string::npos : end - start);
        out += '\n';
        start = end == std::string::npos ? message.size() : end + 1;
    } while (start < message.size());
    return out;
}

namespace {

void WriteLog(LogLevel level, const std::string& message) {
    const std::string text = FormatLog(level, message);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void Error(const std::string& message) { WriteLog(LogLevel::Error, message); }

void Warn(const std::string& message) { WriteLog(LogLevel::Warning, message); }

void Note(const std::string& message) { WriteLog(LogLevel::Info, message); }

void LibraryError(const std::string& what, int32_t code) {
    Error(what + ": " + ErrorText(code) + " (" + std::to_string(code) + ")");
}

Progress::Progress(bool wanted) : enabled_(wanted && IsTerminal(Stream::Errors)) {}

Progress::~Progress() { Clear(); }

bool Progress::Due() const {
    return enabled_ && std::chrono::steady_clock::now() - last_ >= std::chrono::milliseconds(100);
}

void Progress::Show(const std::string& text) {
    if (!Due()) {
        return;
    }
    last_ = std::chrono::steady_clock::now();
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    shown_ = true;
}

void Progress::Clear() {
    if (shown_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        shown_ = false;
    }
}

std::string Plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string JoinPortTypes(const std::vector<uint32_t>& types) {
    std::string out;
    for (uint32_t t : types) {
        out += (out.empty() ? "" : ", ") + std::string(PortTypeName(t));
    }
    return out;
}

std::string Pad(std::string text, std::size_t width) {
    std::size_t shown = DisplayWidth(text);
    if (shown < width) {
        text.append(width - shown, ' ');
    }
    return text;
}

}  // namespace kalmo::host
