// The configuration and log files on POSIX: descriptors opened without
// blocking, checked with fstat before a byte moves.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace kalmo::platform {

namespace {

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

long ReadRegularFileHead(const char* path, void* buffer, size_t capacity) noexcept {
    // A FIFO or device is not even opened where the path shows it beforehand
    // (opening some devices does something); fstat below decides in any case.
    struct stat named{};
    if (::stat(path, &named) != 0 || !S_ISREG(named.st_mode)) return -1;
    // O_NONBLOCK: a FIFO put in place meanwhile, or a lease on the file, makes
    // the open fail or return at once instead of waiting for a writer.
    const Descriptor file(::open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return -1;
    struct stat opened{};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return -1;
    auto* bytes = static_cast<char*>(buffer);
    size_t count = 0;
    while (count < capacity) {
        const ssize_t n = ::read(file.get(), bytes + count, capacity - count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        count += static_cast<size_t>(n);
    }
    return static_cast<long>(count);
}

bool AppendToLogFile(const char* path, const void* data, size_t size) noexcept {
    // O_NOFOLLOW also keeps O_CREAT from creating the target of a dangling
    // link; O_NONBLOCK keeps a FIFO from holding the open until a reader comes.
    const Descriptor file(
        ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    if (file.get() < 0) return false;
    struct stat opened{};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_nlink != 1) return false;
    const auto* bytes = static_cast<const char*>(data);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(file.get(), bytes + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace kalmo::platform
