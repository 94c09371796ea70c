// Linux wake-ups: an eventfd that the waiting thread polls beside its socket.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/platform.h"

namespace kalmo::platform {

namespace {

// poll's time-out is an int; longer waits go in steps.
int Step(int64_t remainingMs) noexcept {
    return remainingMs > INT_MAX ? INT_MAX : static_cast<int>(remainingMs);
}

}  // namespace

WakeableWait::~WakeableWait() { Close(); }

bool WakeableWait::Open() noexcept {
    Close();
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return false;
    handle_.store(fd);
    return true;
}

void WakeableWait::Close() noexcept {
    const intptr_t fd = handle_.exchange(-1);
    if (fd >= 0) ::close(static_cast<int>(fd));
}

void WakeableWait::Wake() noexcept {
    const intptr_t fd = handle_.load();
    if (fd < 0) return;
    const uint64_t one = 1;
    // Nobody reads the counter, so it stays readable; a full counter is as good.
    while (::write(static_cast<int>(fd), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool WakeableWait::WaitWoken(uint32_t timeoutMs) noexcept {
    const int fd = static_cast<int>(handle_.load());
    const int64_t deadline = MonotonicMilliseconds() + timeoutMs;
    while (true) {
        const int64_t remaining = deadline - MonotonicMilliseconds();
        if (remaining <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        const int result = ::poll(&entry, 1, Step(remaining));
        if (result > 0) return true;
        // A time-out is checked against the clock, which poll may undershoot
        // by its rounding; a failure other than a signal gives up.
        if (result < 0 && errno != EINTR) return false;
    }
}

WaitOutcome WakeableWait::WaitReadable(UdpSocket& socket, int timeoutMs) noexcept {
    pollfd entries[2]{};
    entries[0].fd = static_cast<int>(handle_.load());
    entries[0].events = POLLIN;
    entries[1].fd = static_cast<int>(socket.NativeHandle());
    entries[1].events = POLLIN;
    int result;
    do {
        result = ::poll(entries, 2, timeoutMs);
    } while (result < 0 && errno == EINTR);
    if (result <= 0) return WaitOutcome::kTimedOut;
    if ((entries[0].revents & POLLIN) != 0) return WaitOutcome::kWoken;
    if ((entries[1].revents & POLLIN) != 0) return WaitOutcome::kReadable;
    return WaitOutcome::kTimedOut;  // an error condition on the socket ends the wait like a time-out
}

}  // namespace kalmo::platform
