#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "reader_forms.h"
#include "system.h"
#include "values.h"
#include "worker_fan_in.h"

namespace kalmo::host {

namespace {

const char* gProgramName = "kalmo";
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

void Error(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", gProgramName, message.c_str());
}

void Warn(const std::string& message) {
    std::fprintf(stderr, "%s: warning: %s\n", gProgramName, message.c_str());
}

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
