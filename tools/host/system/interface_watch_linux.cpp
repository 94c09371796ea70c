// Interface changes from the kernel's routing netlink: links that come and
// go and IPv4 addresses added or removed.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "interface_watch.h"

namespace kalmo::host {

struct InterfaceWatch::Impl {
    int socket = -1;
    int stopPipe[2] = {-1, -1};
    std::thread thread;
};

InterfaceWatch::InterfaceWatch(std::function<void()> wake) : wake_(std::move(wake)) {}

InterfaceWatch::~InterfaceWatch() { Stop(); }

void InterfaceWatch::Stop() noexcept {
    listening_ = false;
    if (!impl_) {
        return;
    }
    if (impl_->thread.joinable()) {
        char byte = 0;
        (void)!write(impl_->stopPipe[1], &byte, 1);
        impl_->thread.join();
    }
    for (int fd : {impl_->socket, impl_->stopPipe[0], impl_->stopPipe[1]}) {
        if (fd >= 0) close(fd);
    }
    impl_.reset();
}

bool InterfaceWatch::Start(std::string& error) {
    impl_ = std::make_unique<Impl>();
    impl_->socket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (impl_->socket < 0) {
        error = std::string("cannot open a netlink socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (bind(impl_->socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        error = std::string("cannot listen to netlink: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(impl_->stopPipe, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    impl_->thread = std::thread([this] {
        char buffer[16384];
        while (true) {
            pollfd fds[2] = {{impl_->socket, POLLIN, 0}, {impl_->stopPipe[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                listening_ = false;  // the periodic look is all that is left
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            // Which change it was does not matter: the whole list is read
            // again. An overrun (ENOBUFS) means changes too.
            ssize_t got = recv(impl_->socket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
                listening_ = false;
                return;
            }
            Notice();
        }
    });
    listening_ = true;
    return true;
}

std::chrono::milliseconds InterfaceWatch::LookEvery() const noexcept {
    // Netlink tells of every link and address change; the look every ten
    // seconds only covers an overrun that lost the notice itself.
    return listening_ ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(2000);
}

}  // namespace kalmo::host
