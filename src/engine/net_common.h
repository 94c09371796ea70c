// What the one-shot discovery, the workers and the setup share about sockets.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "protocol/telegram_codec.h"

namespace kalmo {

// How long a receiving loop waits for the next answer.
inline constexpr int kAnswerWaitMs = 100;

// The longest a worker's discovery pass lasts, however many answers arrive:
// then the worker ages its readers and pauses, and the next pass reads what is
// still queued. Twice what the largest bursts measured take (100,000 answers
// in under a second), so that a whole burst still fits one pass.
inline constexpr int kMaxPassMs = 2000;

// Receive buffer asked for: a few thousand readers answering at once must not
// overflow the platform's default buffer. The system may keep it smaller.
inline constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

// Answers taken from the socket in one receive where the platform can (16
// buffers of 640 bytes: small enough for the stack of a host's thread, large
// enough that a burst costs one system call per 16 answers).
inline constexpr int kAnswerBatchSize = 16;

// The receive buffers of one receiving loop. Each buffer is zero-filled before
// every receive into it, as the decoder of an answer expects.
class AnswerBatch {
public:
    AnswerBatch() noexcept;
    AnswerBatch(const AnswerBatch&) = delete;
    AnswerBatch& operator=(const AnswerBatch&) = delete;

    // Receives the queued datagrams into buffers 0, 1, ...; the number
    // received, 0 when none was queued or the receive failed. Never waits:
    // the caller waits first, where a stop can end the wait. Buffer(i) and
    // Length(i) give each.
    int Receive(platform::UdpSocket& socket) noexcept;

    const uint8_t (&Buffer(int index) const noexcept)[protocol::kReceiveBufferSize] {
        return buffers_[index];
    }
    int Length(int index) const noexcept { return slots_[index].length; }

    // Zero-fills every buffer, as after construction.
    void Clear() noexcept;

private:
    uint8_t buffers_[kAnswerBatchSize][protocol::kReceiveBufferSize];
    platform::UdpSocket::Slot slots_[kAnswerBatchSize];
    int filled_ = 0;  // buffers written by the last receive
};

// 224.0.36.50 in network byte order.
uint32_t GroupAddress() noexcept;

// The outgoing multicast interface for an interface text: the any-address for
// an empty text, else its dotted-decimal value (all ones when it does not convert).
uint32_t OutgoingInterface(const char* interfaceText) noexcept;

// Sets time-to-live, outgoing interface and receive buffer (unless 0) of a
// discovery socket.
void PrepareDiscoverySocket(platform::UdpSocket& socket, const char* interfaceText,
                            int receiveBufferBytes) noexcept;

}  // namespace kalmo
