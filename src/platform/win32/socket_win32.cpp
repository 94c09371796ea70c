// Winsock. The socket library is started on first use, once per load of this
// library, on whichever thread first needs it: never at load, since
// WSAStartup may load further libraries, which the loader lock that DllMain
// runs under forbids. For the same reason it is never cleaned up: the unload
// runs under that lock too, and the process's end cleans up anyway.
#include "platform/platform.h"

#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

namespace kalmo::platform {

namespace {

SOCKET AsSocket(intptr_t handle) noexcept { return static_cast<SOCKET>(handle); }

// The system's own once, not the C++ runtime's: a thread that uses the
// runtime's threads library gets state of it that an unload cannot free.
INIT_ONCE socketLibraryOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK StartSocketLibrary(PINIT_ONCE, PVOID, PVOID*) noexcept {
    WSADATA data;
    // A failure shows as failing socket calls, as it would for any socket.
    ::WSAStartup(MAKEWORD(2, 2), &data);
    return TRUE;
}

void UseSocketLibrary() noexcept { ::InitOnceExecuteOnce(&socketLibraryOnce, &StartSocketLibrary, nullptr, nullptr); }

}  // namespace

uint32_t ParseIpv4(const char* text) noexcept {
    if (text == nullptr) return kIpv4None;
    UseSocketLibrary();
    return static_cast<uint32_t>(::inet_addr(text));
}

bool UdpSocket::Open(UdpSocket& out) noexcept {
    out.Close();
    UseSocketLibrary();
    const SOCKET handle = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (handle == INVALID_SOCKET) return false;
    // Without this, an ICMP "port unreachable" after a send makes the next
    // receive fail with WSAECONNRESET, which POSIX sockets never report for UDP.
    // A system that does not know the option keeps its default.
    BOOL reportReset = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(handle, SIO_UDP_CONNRESET, &reportReset, sizeof reportReset, nullptr, 0, &returned,
               nullptr, nullptr);
    // Receives never wait (Winsock has no per-call flag for it): a readable
    // wait may be followed by nothing to read, and a thread blocked in a
    // receive would not see the wake-up that stops it. A socket that cannot
    // be made so is of no use.
    u_long nonBlocking = 1;
    // FIONBIO is an unsigned constant, the command argument a long.
    if (::ioctlsocket(handle, static_cast<long>(FIONBIO), &nonBlocking) != 0) {
        ::closesocket(handle);
        return false;
    }
    out.handle_ = static_cast<intptr_t>(handle);
    return true;
}

bool UdpSocket::IsOpen() const noexcept { return handle_ != -1; }

void UdpSocket::Close() noexcept {
    if (handle_ != -1) {
        ::closesocket(AsSocket(handle_));
        handle_ = -1;
    }
}

bool UdpSocket::SetMulticastTtl(uint8_t ttl) noexcept {
    const char value = static_cast<char>(ttl);
    return ::setsockopt(AsSocket(handle_), IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) == 0;
}

bool UdpSocket::SetMulticastInterface(uint32_t addressNetworkOrder) noexcept {
    in_addr address{};
    address.s_addr = addressNetworkOrder;
    return ::setsockopt(AsSocket(handle_), IPPROTO_IP, IP_MULTICAST_IF,
                        reinterpret_cast<const char*>(&address), sizeof address) == 0;
}

bool UdpSocket::SetReceiveBufferSize(int bytes) noexcept {
    return ::setsockopt(AsSocket(handle_), SOL_SOCKET, SO_RCVBUF,
                        reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

int UdpSocket::SendTo(const void* data, size_t size, uint32_t addressNetworkOrder,
                      uint16_t port) noexcept {
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = ::htons(port);
    destination.sin_addr.s_addr = addressNetworkOrder;
    const int sent = ::sendto(AsSocket(handle_), static_cast<const char*>(data),
                              static_cast<int>(size), 0,
                              reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    return sent == SOCKET_ERROR ? -1 : sent;
}

bool UdpSocket::WaitReadable(int timeoutMs) noexcept {
    // select, unlike its POSIX namesake, takes a set of handles rather than a
    // bit field: any socket value fits.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(AsSocket(handle_), &readable);
    if (timeoutMs < 0) timeoutMs = 0;
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return ::select(0, &readable, nullptr, nullptr, &timeout) > 0 &&
           FD_ISSET(AsSocket(handle_), &readable);
}

int UdpSocket::Receive(void* buffer, size_t capacity) noexcept {
    const int received = ::recvfrom(AsSocket(handle_), static_cast<char*>(buffer),
                                    static_cast<int>(capacity), 0, nullptr, nullptr);
    if (received != SOCKET_ERROR) return received;
    // A datagram longer than the buffer: Winsock fills the buffer and reports
    // WSAEMSGSIZE, where POSIX returns the truncated length. The same here.
    return ::WSAGetLastError() == WSAEMSGSIZE ? static_cast<int>(capacity) : -1;
}

}  // namespace kalmo::platform
