// Linux sockets: BSD sockets need no library start-up.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kalmo::platform {

uint32_t ParseIpv4(const char* text) noexcept {
    if (text == nullptr) return kIpv4None;
    return static_cast<uint32_t>(inet_addr(text));
}

bool UdpSocket::Open(UdpSocket& out) noexcept {
    out.Close();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    out.handle_ = fd;
    return true;
}

bool UdpSocket::IsOpen() const noexcept { return handle_ >= 0; }

void UdpSocket::Close() noexcept {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
    dropsReported_ = 0;
}

bool UdpSocket::SetMulticastTtl(uint8_t ttl) noexcept {
    const unsigned char value = ttl;
    return ::setsockopt(static_cast<int>(handle_), IPPROTO_IP, IP_MULTICAST_TTL, &value,
                        sizeof value) == 0;
}

bool UdpSocket::SetMulticastInterface(uint32_t addressNetworkOrder) noexcept {
    in_addr address{};
    address.s_addr = addressNetworkOrder;
    return ::setsockopt(static_cast<int>(handle_), IPPROTO_IP, IP_MULTICAST_IF, &address,
                        sizeof address) == 0;
}

bool UdpSocket::SetReceiveBufferSize(int bytes) noexcept {
    // A privileged process may pass the system's cap; anyone else gets at most the cap.
    if (::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_RCVBUFFORCE, &bytes,
                     sizeof bytes) == 0) {
        return true;
    }
    return ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_RCVBUF, &bytes,
                        sizeof bytes) == 0;
}

int UdpSocket::SendTo(const void* data, size_t size, uint32_t addressNetworkOrder,
                      uint16_t port) noexcept {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port);
    destination.sin_addr.s_addr = addressNetworkOrder;
    const ssize_t sent =
        ::sendto(static_cast<int>(handle_), data, size, MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

bool UdpSocket::WaitReadable(int timeoutMs) noexcept {
    // poll instead of select: a descriptor above FD_SETSIZE must not corrupt memory.
    pollfd entry{};
    entry.fd = static_cast<int>(handle_);
    entry.events = POLLIN;
    int result;
    do {
        result = ::poll(&entry, 1, timeoutMs);
    } while (result < 0 && errno == EINTR);
    return result > 0 && (entry.revents & POLLIN) != 0;
}

int UdpSocket::Receive(void* buffer, size_t capacity) noexcept {
    // Never waits: a readable wait may be followed by nothing to read (a
    // datagram dropped at receive time for a bad checksum), and a thread
    // blocked here would not see the wake-up that stops it.
    ssize_t received;
    do {
        received =
            ::recvfrom(static_cast<int>(handle_), buffer, capacity, MSG_DONTWAIT, nullptr, nullptr);
    } while (received < 0 && errno == EINTR);
    return received < 0 ? -1 : static_cast<int>(received);
}

}  // namespace kalmo::platform
