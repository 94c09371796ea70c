// The configuration and log files on Windows: handles checked for what they
// are (file type, attributes, links) before a byte moves.
#include <windows.h>

#include "platform/platform.h"

namespace kalmo::platform {

namespace {

class FileHandle {
public:
    explicit FileHandle(HANDLE handle) noexcept : handle_(handle) {}
    ~FileHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// Whether an open handle is a file on disk: no pipe, console or other device,
// no directory.
bool IsDiskFile(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) noexcept {
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info)) return false;
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// Bytes per ReadFile or WriteFile call, which take a 32-bit count.
constexpr size_t kChunk = 1u << 20;

}  // namespace

long ReadRegularFileHead(const char* path, void* buffer, size_t capacity) noexcept {
    // Opening a pipe or device does not wait; reading one would, so the type
    // of the handle decides before the first read. Shared as fopen shares.
    const FileHandle file(::CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return -1;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!IsDiskFile(file.get(), info)) return -1;
    auto* bytes = static_cast<char*>(buffer);
    size_t count = 0;
    while (count < capacity) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(capacity - count < kChunk ? capacity - count : kChunk);
        if (!::ReadFile(file.get(), bytes + count, want, &n, nullptr) || n == 0) break;
        count += n;
    }
    return static_cast<long>(count);
}

bool AppendToLogFile(const char* path, const void* data, size_t size) noexcept {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, never its target, and
    // creates nothing behind a dangling one. Append access alone: every write
    // goes to the end of the file.
    const FileHandle file(::CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
    if (!file.valid()) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!IsDiskFile(file.get(), info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        info.nNumberOfLinks != 1) {
        return false;
    }
    const auto* bytes = static_cast<const char*>(data);
    size_t written = 0;
    while (written < size) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(size - written < kChunk ? size - written : kChunk);
        if (!::WriteFile(file.get(), bytes + written, want, &n, nullptr) || n == 0) return false;
        written += n;
    }
    return true;
}

}  // namespace kalmo::platform
