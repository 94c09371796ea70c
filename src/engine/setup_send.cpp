// Sending setup telegrams: on the caller's thread, with a socket of its own for
// the one call, out through the interface each port was heard on.
#include "engine/engine.h"
#include "engine/net_common.h"
#include "platform/platform.h"
#include "protocol/telegram_codec.h"

namespace kalmo {

int32_t KalmoDiscovery::SendSetup(uint32_t portType, const _KALMO_READER_ITEM& record) {
    platform::UdpSocket socket;
    if (!platform::UdpSocket::Open(socket)) return KALMO_ERR_SOCKET;
    socket.SetMulticastTtl(protocol::kMulticastTtl);

    for (const uint32_t bit : {KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV4, KALMO_PORT_LAN_IPV6,
                               KALMO_PORT_WLAN_IPV6}) {
        if ((portType & bit) == 0) continue;
        uint8_t telegram[protocol::kSetupBufferSize];
        const int32_t length = protocol::BuildSetupTelegram(bit, record, telegram);
        if (length < 0) return length;
        if (length == 0) continue;  // no setup telegram exists for IPv6 settings
        // Out through the interface the port being set up was heard on, or not
        // at all: the default multicast route may lead to another network, where
        // a reader of the same id would take settings meant for this one.
        char interfaceText[64];
        protocol::SetupInterfaceText(bit, record, interfaceText);
        if (!socket.SetMulticastInterface(OutgoingInterface(interfaceText))) {
            Log("setup telegram not sent: device id %u, port type %u, interface %s is not usable",
                record.deviceId, bit, interfaceText);
            return KALMO_ERR_SOCKET;
        }
        if (socket.SendTo(telegram, static_cast<size_t>(length), GroupAddress(),
                          protocol::kDiscoveryPort) != length) {
            Log("setup telegram not sent: device id %u, port type %u, interface %s, the send failed",
                record.deviceId, bit, interfaceText);
            return KALMO_ERR_SOCKET;
        }
        Log("setup telegram sent: device id %u, port type %u, interface %s", record.deviceId, bit,
            interfaceText);
    }
    return KALMO_OK;
}

}  // namespace kalmo
