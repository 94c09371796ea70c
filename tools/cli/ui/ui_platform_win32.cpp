#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include "ui_platform.h"

namespace kalmo::cli::ui {

namespace {

constexpr DWORD kPasswordFileLimit = 4096;

std::wstring Wide(const std::string& text) {
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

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

}  // namespace

std::optional<std::string> RandomSecret() {
    unsigned char bytes[32];
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        return std::nullopt;
    }
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error,
                                            std::string&) {
    // Opening a pipe or device does not wait; reading one would, so the type
    // of the handle decides before the first read.
    const FileHandle file(::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        error = "--password-file " + path + ": cannot be opened";
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        error = "--password-file " + path + ": not a regular file";
        return std::nullopt;
    }
    if (info.nFileSizeHigh != 0 || info.nFileSizeLow > kPasswordFileLimit) {
        error = "--password-file " + path + ": more than 4 KiB, not a password file";
        return std::nullopt;
    }
    std::string bytes(kPasswordFileLimit, '\0');
    DWORD count = 0;
    if (!::ReadFile(file.get(), bytes.data(), kPasswordFileLimit, &count, nullptr)) {
        error = "--password-file " + path + ": cannot be read";
        return std::nullopt;
    }
    bytes.resize(count);
    auto password = PasswordOf(bytes);
    if (!password) error = "--password-file " + path + ": its first line is empty";
    return password;
}

bool OpenBrowser(const std::string& url, std::string& error) {
    auto result = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", Wide(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        error = "cannot open the browser (ShellExecute: " + std::to_string(result) + ")";
        return false;
    }
    return true;
}

}  // namespace kalmo::cli::ui
