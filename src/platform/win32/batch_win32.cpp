// Winsock batch receives: Winsock has no call that takes several datagrams at
// once, so a batch is one datagram, and no count of dropped datagrams is kept.
#include "platform/platform.h"

namespace kalmo::platform {

int UdpSocket::ReceiveBatch(Slot* slots, int count) noexcept {
    if (count <= 0) return 0;
    const int length = Receive(slots[0].buffer, slots[0].capacity);
    if (length < 0) return -1;
    slots[0].length = length;
    return 1;
}

bool UdpSocket::CountDrops() noexcept { return false; }

bool UdpSocket::DroppedDatagrams(uint32_t& count) noexcept {
    count = 0;
    return false;
}

}  // namespace kalmo::platform
