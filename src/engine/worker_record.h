// The worker record: the state one background worker carries for its pair of
// local interface address and port type.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/net_common.h"
#include "engine/pass_answers.h"
#include "kalmo.h"
#include "platform/platform.h"
#include "protocol/telegram_codec.h"

namespace kalmo {

class KalmoDiscovery;

// What event delivery reads of a worker. The worker record is one, so the merge
// reads a worker's fields in place.
struct EventTarget {
    std::atomic<uint8_t> running{0};   // events 1 and 3 only while set
    uint32_t portType = 0;             // third argument of every callback
    _KALMO_DISCOVERY_CONTROL control{};  // the worker's own copy
};

// The worker record: one per (interface address, port type). control, portType,
// interfaceAddress, owner and receiveBufferBytes are written only while no
// thread runs for it; the socket, buffers and scratchReader belong to its
// thread while it runs. wakeup is opened by the thread and closed once it has
// ended; a stop wakes it. started is reset by mode 2 before the thread
// starts and set by the thread once a stop would end it at once (its socket
// is open, or it is about to end without one).
struct WorkerRecord : EventTarget {
    std::atomic<uint8_t> stopRequested{0};
    platform::UdpSocket socket;
    platform::WakeableWait wakeup;
    platform::Signal started;
    int receiveBufferBytes = 0;
    std::string interfaceAddress;  // the registry key
    uint8_t requestBuffer[protocol::kRequestBufferSize]{};
    AnswerBatch answers;         // the receive buffers
    PassAnswers passAnswers;     // what the current pass merged; allocated by the first run
    uint32_t dropsLogged = 0;    // the socket's drop count as last written to the log
    _KALMO_READER_ITEM scratchReader{};
    KalmoDiscovery* owner = nullptr;
    platform::Thread thread;  // joinable from StartWorker until StopWorker

    // Back to the state of a fresh record.
    void Reset() noexcept;
};

}  // namespace kalmo
