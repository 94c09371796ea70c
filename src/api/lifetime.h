// The one engine's life: created when the library is loaded, before any
// exported call, and destroyed when it is unloaded, by the platform's own
// means (lifetime_posix.cpp, lifetime_win32.cpp).
#pragma once

#include <atomic>

#include "engine/engine.h"

namespace kalmo::api {

// The engine that the exported functions forward to.
KalmoDiscovery& Engine() noexcept;

// The host's calls into the engine that are under way. An unload that finds
// one (FreeLibrary on one thread while another is inside a call) keeps the
// library and the engine (Windows), since that thread returns through both.
inline std::atomic<int> hostCallsInFlight{0};

class HostCall {
public:
    HostCall() noexcept { hostCallsInFlight.fetch_add(1); }
    ~HostCall() { hostCallsInFlight.fetch_sub(1); }
    HostCall(const HostCall&) = delete;
    HostCall& operator=(const HostCall&) = delete;
};

}  // namespace kalmo::api
