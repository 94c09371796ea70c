// The one-shot discovery and the sending of setup telegrams: the parts of the
// engine that run on the caller's thread and own their socket for one call.
#include <cstring>

#include "engine/kalmo_discovery.h"
#include "engine/net_common.h"
#include "platform/platform.h"
#include "protocol/telegrams.h"

namespace kalmo {

int32_t KalmoDiscovery::DiscoverOnce(uint32_t portType, int32_t /*reserved*/,
                                     const char* interfaceAddress) {
    platform::UdpSocket socket;
    if (!platform::UdpSocket::Open(socket)) return KALMO_ERR_SOCKET;
    PrepareDiscoverySocket(socket, interfaceAddress, receiveBufferBytes_);
    socket.CountDrops();  // answers lost to a full buffer go to the log

    ClearReaderList();

    uint8_t request[protocol::kRequestBufferSize];
    if (protocol::BuildRequest(portType, request) < 0) return KALMO_ERR_OUT_OF_RANGE;
    Log("one-shot discovery started: interface %s, port type %u", interfaceAddress, portType);
    socket.SendTo(request, protocol::kRequestLength, GroupAddress(), protocol::kDiscoveryPort);

    AnswerBatch answers;
    _KALMO_READER_ITEM newReader;
    int32_t accepted = 0;
    // Three to four whole seconds on the monotonic clock: a wall clock set
    // back meanwhile must not hold the caller, nor one set forth cut it short.
    const int64_t windowStart = platform::MonotonicSeconds();
    while (platform::MonotonicSeconds() <= windowStart + 3) {
        if (!socket.WaitReadable(kAnswerWaitMs)) continue;
        // A burst of answers is taken a batch at a time, each answer checked
        // on its own. A failed receive brings nothing, as a skipped datagram.
        const int received = answers.Receive(socket);
        for (int i = 0; i < received; ++i) {
            // Whatever fails a test is skipped: a stray datagram must not cut
            // the window short for the readers behind it.
            if (protocol::CheckAnswer(answers.Buffer(i), answers.Length(i),
                                      protocol::kOneShotLengths) != protocol::Verdict::kAccept) {
                continue;
            }
            protocol::DecodeAnswer(answers.Buffer(i), interfaceAddress, newReader);
            if (MergeReader(nullptr, newReader) == KALMO_OK) ++accepted;
        }
    }
    uint32_t dropped = 0;
    if (socket.DroppedDatagrams(dropped)) {
        Log("one-shot discovery ended: interface %s, port type %u, %d answers, %u datagrams "
            "dropped by the system for a full receive buffer",
            interfaceAddress, portType, accepted, dropped);
    } else {
        Log("one-shot discovery ended: interface %s, port type %u, %d answers", interfaceAddress,
            portType, accepted);
    }
    return accepted;
}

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
