#include "engine/net_common.h"

#include <cstring>

#include "protocol/telegrams.h"

namespace kalmo {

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
