// The engine's life where a static object's construction and destruction mark
// load and unload (dlclose, or exit from any thread).
#include <new>

#include "api/lifetime.h"

namespace kalmo::api {

namespace {

// The engine is destroyed at unload unless Shutdown says that a worker could
// not be stopped: then it stays, in static storage, where the workers still
// find it until the process is gone. Hence no static object of the engine
// type, whose destruction would be unconditional.
alignas(KalmoDiscovery) unsigned char engineStorage[sizeof(KalmoDiscovery)];
KalmoDiscovery* enginePointer = nullptr;

struct EngineLifetime {
    EngineLifetime() noexcept { enginePointer = new (engineStorage) KalmoDiscovery(); }
    ~EngineLifetime() {
        if (enginePointer->Shutdown()) {
            enginePointer->~KalmoDiscovery();
            enginePointer = nullptr;
        }
    }
    EngineLifetime(const EngineLifetime&) = delete;
    EngineLifetime& operator=(const EngineLifetime&) = delete;
};
EngineLifetime engineLifetime;

}  // namespace

KalmoDiscovery& Engine() noexcept { return *enginePointer; }

}  // namespace kalmo::api
