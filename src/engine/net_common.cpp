#include "engine/net_common.h"

#include <cstring>

#include "protocol/telegram_codec.h"

namespace kalmo {

AnswerBatch::AnswerBatch() noexcept {
    std::memset(buffers_, 0, sizeof buffers_);
    for (int i = 0; i < kAnswerBatchSize; ++i) slots_[i] = {buffers_[i], sizeof buffers_[i], 0};
}

int AnswerBatch::Receive(platform::UdpSocket& socket) noexcept {
    // Only what the last receive wrote needs zeroing again: a datagram fills
    // the start of its buffer, and a longer one is cut at the buffer's end.
    for (int i = 0; i < filled_; ++i) {
        const int length = slots_[i].length;
        const size_t written = length < 0 ? 0 : static_cast<size_t>(length);
        std::memset(buffers_[i], 0, written < sizeof buffers_[i] ? written : sizeof buffers_[i]);
        slots_[i].length = 0;
    }
    const int received = socket.ReceiveBatch(slots_, kAnswerBatchSize);
    filled_ = received < 0 ? 0 : received;
    return filled_;
}

void AnswerBatch::Clear() noexcept {
    std::memset(buffers_, 0, sizeof buffers_);
    for (auto& slot : slots_) slot.length = 0;
    filled_ = 0;
}

uint32_t GroupAddress() noexcept {
    uint32_t address;
    std::memcpy(&address, protocol::kGroupOctets, sizeof address);
    return address;
}

uint32_t OutgoingInterface(const char* interfaceText) noexcept {
    if (interfaceText == nullptr || interfaceText[0] == '\0') return 0;
    return platform::ParseIpv4(interfaceText);
}

void PrepareDiscoverySocket(platform::UdpSocket& socket, const char* interfaceText,
                            int receiveBufferBytes) noexcept {
    // Option results are not examined: a socket that refuses them still sends
    // through the host's default multicast interface.
    socket.SetMulticastTtl(protocol::kMulticastTtl);
    socket.SetMulticastInterface(OutgoingInterface(interfaceText));
    if (receiveBufferBytes > 0) socket.SetReceiveBufferSize(receiveBufferBytes);
}

}  // namespace kalmo
