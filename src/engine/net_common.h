// What the one-shot discovery, the workers and the setup share about sockets.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kalmo {

// How long a receiving loop waits for the next answer.
inline constexpr int kAnswerWaitMs = 100;

// Receive buffer asked for: a few thousand readers answering at once must not
// overflow the platform's default buffer. The system may keep it smaller.
inline constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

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
