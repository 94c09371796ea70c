// Linux batch receives and drop counts: a whole batch of queued datagrams in
// one recvmmsg, and the count of datagrams dropped for a full receive buffer.
#include "platform/platform.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/sock_diag.h>

namespace kalmo::platform {

namespace {

// Datagrams taken in one call; a caller's longer batch is cut to this.
constexpr int kMostPerCall = 64;

// Room for the drop count that the system puts beside a datagram.
constexpr size_t kControlBytes = CMSG_SPACE(sizeof(uint32_t));

}  // namespace

int UdpSocket::ReceiveBatch(Slot* slots, int count) noexcept {
    if (count <= 0) return 0;
    count = std::min(count, kMostPerCall);
    mmsghdr messages[kMostPerCall];
    iovec parts[kMostPerCall];
    alignas(cmsghdr) unsigned char control[kMostPerCall][kControlBytes];
    for (int i = 0; i < count; ++i) {
        parts[i].iov_base = slots[i].buffer;
        parts[i].iov_len = slots[i].capacity;
        std::memset(&messages[i], 0, sizeof messages[i]);
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = control[i];
        messages[i].msg_hdr.msg_controllen = kControlBytes;
    }
    int received;
    do {
        // Only what is queued: a thread that waited here for a datagram that a
        // readable wait announced but the receive dropped (a bad checksum)
        // would not see the wake-up that stops it.
        received = ::recvmmsg(static_cast<int>(handle_), messages, static_cast<unsigned>(count),
                              MSG_DONTWAIT, nullptr);
    } while (received < 0 && errno == EINTR);
    if (received <= 0) return -1;
    for (int i = 0; i < received; ++i) {
        slots[i].length = static_cast<int>(messages[i].msg_len);
        msghdr& header = messages[i].msg_hdr;
        for (cmsghdr* item = CMSG_FIRSTHDR(&header); item != nullptr;
             item = CMSG_NXTHDR(&header, item)) {
            if (item->cmsg_level != SOL_SOCKET || item->cmsg_type != SO_RXQ_OVFL) continue;
            uint32_t drops;
            std::memcpy(&drops, CMSG_DATA(item), sizeof drops);
            dropsReported_ = std::max(dropsReported_, drops);
        }
    }
    return received;
}

bool UdpSocket::CountDrops() noexcept {
    const int on = 1;
    return ::setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on) == 0;
}

bool UdpSocket::DroppedDatagrams(uint32_t& count) noexcept {
    // The count beside a datagram is the one at its arrival: datagrams dropped
    // after the last one received show only in the socket's own counter.
    uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t size = sizeof memory;
    if (::getsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_MEMINFO, memory, &size) == 0 &&
        size > SK_MEMINFO_DROPS * sizeof memory[0]) {
        count = std::max(dropsReported_, memory[SK_MEMINFO_DROPS]);
        return true;
    }
    count = dropsReported_;
    return true;
}

}  // namespace kalmo::platform
