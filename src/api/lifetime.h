// The one engine's life: created when the library is loaded, before any
// exported call, and destroyed when it is unloaded, by the platform's own
// means (lifetime_posix.cpp, lifetime_win32.cpp).
#pragma once

#include "engine/kalmo_discovery.h"

namespace kalmo::api {

// The engine that the exported functions forward to.
KalmoDiscovery& Engine() noexcept;

}  // namespace kalmo::api
