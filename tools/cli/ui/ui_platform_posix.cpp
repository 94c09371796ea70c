#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "ui_platform.h"

extern char** environ;

namespace kalmo::cli::ui {

namespace {

constexpr std::size_t kPasswordFileLimit = 4096;

class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::string> RandomSecret() {
    try {
        // libstdc++'s random_device reads the kernel's random source
        // (getrandom, /dev/urandom), a cryptographic one.
        std::random_device source;
        static const char* kHex = "0123456789abcdef";
        std::string out;
        for (int i = 0; i < 8; ++i) {
            uint32_t word = source();
            for (int j = 0; j < 8; ++j) {
                out += kHex[word & 0xF];
                word >>= 4;
            }
        }
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error,
                                            std::string& warning) {
    // A FIFO or device is not even opened (opening some does something, and
    // reading a FIFO would wait for a writer); fstat decides in any case.
    struct stat named{};
    if (::stat(path.c_str(), &named) != 0) {
        error = "--password-file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(named.st_mode)) {
        error = "--password-file " + path + ": not a regular file";
        return std::nullopt;
    }
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened{};
    if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
        error = "--password-file " + path + ": cannot be read as a regular file";
        return std::nullopt;
    }
    if (static_cast<std::size_t>(opened.st_size) > kPasswordFileLimit) {
        error = "--password-file " + path + ": more than 4 KiB, not a password file";
        return std::nullopt;
    }
    std::string bytes(kPasswordFileLimit + 1, '\0');
    std::size_t count = 0;
    while (count < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + count, bytes.size() - count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        count += static_cast<std::size_t>(n);
    }
    if (count > kPasswordFileLimit) {
        error = "--password-file " + path + ": more than 4 KiB, not a password file";
        return std::nullopt;
    }
    bytes.resize(count);
    auto password = PasswordOf(bytes);
    if (!password) {
        error = "--password-file " + path + ": its first line is empty";
        return std::nullopt;
    }
    if ((opened.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        warning = "--password-file " + path + " can be read by others than its owner (chmod 600 it)";
    }
    return password;
}

bool OpenBrowser(const std::string& url, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = std::string("cannot start xdg-open: ") + std::strerror(rc);
        return false;
    }
    // xdg-open hands the address on and ends; it is waited for aside.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace kalmo::cli::ui
