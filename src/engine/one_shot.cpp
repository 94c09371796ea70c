// The one-shot discovery (mode 1): on the caller's thread, with a socket of its
// own for the one call.
#include "engine/engine.h"
#include "engine/net_common.h"
#include "platform/platform.h"
#include "protocol/telegram_codec.h"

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

}  // namespace kalmo
