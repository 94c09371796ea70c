#include "engine/worker_record.h"

#include <cstring>

namespace kalmo {

void WorkerRecord::Reset() noexcept {
    running = 0;
    stopRequested = 0;
    portType = 0;
    socket.Close();
    wakeup.Close();
    started.Reset();
    receiveBufferBytes = 0;
    owner = nullptr;
    std::memset(&control, 0, sizeof control);
    std::memset(requestBuffer, 0, sizeof requestBuffer);
    answers.Clear();
    dropsLogged = 0;
    std::memset(&scratchReader, 0, sizeof scratchReader);
    interfaceAddress.clear();
}

}  // namespace kalmo
