// KALMO_Discover by mode, and the guard that refuses it inside a callback.
#include "engine/engine.h"

#include "platform/platform.h"

namespace kalmo {

int32_t KalmoDiscovery::Discover(int32_t mode, uint32_t portType, int32_t reserved,
                                 const char* interfaceAddress,
                                 const _KALMO_DISCOVERY_CONTROL* control) {
    if (mode != KALMO_DISCOVER_ONCE && mode != KALMO_DISCOVER_START_WORKER &&
        mode != KALMO_DISCOVER_STOP_WORKER) {
        return KALMO_ERR_OUT_OF_RANGE;
    }
    if (mode == KALMO_DISCOVER_START_WORKER && control == nullptr) return KALMO_ERR_NULL_POINTER;
    // Mode 1 empties the list under a pass that still walks it; modes 2 and
    // 3 take the registry lock and mode 3 waits for a worker, each of which
    // can wait for this thread in turn.
    if (InsideCallback()) return KALMO_ERR_UNSUPPORTED;
    switch (mode) {
        case KALMO_DISCOVER_ONCE:
            return DiscoverOnce(portType, reserved, interfaceAddress);
        case KALMO_DISCOVER_START_WORKER:
            return StartWorkerMode(portType, interfaceAddress, control);
        case KALMO_DISCOVER_STOP_WORKER:
            return StopWorkerMode(portType, interfaceAddress);
        default:
            return KALMO_ERR_OUT_OF_RANGE;
    }
}

bool KalmoDiscovery::InsideCallback() const noexcept {
    // Callbacks run one at a time, under the reader-list lock, so the one
    // thread recorded is the only one that can be inside a callback.
    return callbackThread_.load() == platform::CurrentThreadId();
}

}  // namespace kalmo
