#include "service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace kalmo::agent {

ServiceNotifier::ServiceNotifier() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@') ||
        std::strlen(path) >= sizeof(sockaddr_un::sun_path)) {
        return;
    }
    socket_ = path;
    const char* usec = std::getenv("WATCHDOG_USEC");
    const char* pid = std::getenv("WATCHDOG_PID");
    // A watchdog meant for another process (WATCHDOG_PID) is not this one's.
    if (usec != nullptr && (pid == nullptr || std::strtoll(pid, nullptr, 10) == getpid())) {
        long long micro = std::strtoll(usec, nullptr, 10);
        if (micro > 0) interval_ = std::chrono::microseconds(micro / 2);
    }
}

void ServiceNotifier::Tick(Clock::time_point now) {
    if (socket_.empty() || interval_ == Clock::duration::zero() || now < next_) return;
    next_ = now + interval_;
    Send("WATCHDOG=1");
}

void ServiceNotifier::Send(const std::string& message) {
    if (socket_.empty()) return;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_.data(), socket_.size());
    if (socket_[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
    // Best effort: a manager that does not listen changes nothing here.
    (void)sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), length);
    close(fd);
}

}  // namespace kalmo::agent
