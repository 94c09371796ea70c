// The worker registry: one record per (interface address, port type) pair,
// found or created by modes 2 and 3, and the starting and stopping of their
// threads, also at unload.
#include <cstring>
#include <new>

#include "engine/engine.h"
#include "platform/platform.h"

namespace kalmo {

namespace {

// How long mode 2 waits for a new thread to get going: far longer than it
// ever takes, short enough that a host that calls where threads cannot start
// gets its answer.
constexpr uint32_t kStartBoundMs = 5000;

std::unique_ptr<WorkerRecord> NewWorker(uint32_t portType, const std::string& interfaceAddress) {
    auto worker = std::make_unique<WorkerRecord>();
    worker->Reset();
    worker->portType = portType;
    worker->interfaceAddress = interfaceAddress;
    return worker;
}

}  // namespace

WorkerRecord* KalmoDiscovery::FindOrCreateWorker(uint32_t portType,
                                                       const char* interfaceAddress) {
    try {
        const std::string key(interfaceAddress);
        auto entry = workers_.find(key);
        if (entry == workers_.end()) {
            auto ports = std::make_unique<PortMap>();
            WorkerRecord* worker =
                ports->emplace(portType, NewWorker(portType, key)).first->second.get();
            workers_.emplace(key, std::move(ports));
            return worker;
        }
        PortMap& ports = *entry->second;
        auto port = ports.find(portType);
        if (port == ports.end()) port = ports.emplace(portType, NewWorker(portType, key)).first;
        return port->second.get();
    } catch (...) {
        return nullptr;  // no memory for the record, its key or its map
    }
}

size_t KalmoDiscovery::WorkerRecordCount() {
    std::lock_guard<platform::Mutex> lock(registryLock_);
    size_t count = 0;
    for (const auto& [address, ports] : workers_) count += ports->size();
    return count;
}

bool KalmoDiscovery::StartWorker(WorkerRecord* worker) {
    if (worker == nullptr || worker->thread.Joinable()) return false;
    worker->owner = this;
    worker->receiveBufferBytes = receiveBufferBytes_;
    worker->running = 0;
    worker->stopRequested = 0;
    return worker->thread.Start(&KalmoDiscovery::WorkerMain, worker);
}

namespace {

// Asks a worker to stop and ends whatever wait it is in.
void RequestStop(WorkerRecord& worker) noexcept {
    // The flag before the wake-up; the thread opens its wake-up source before
    // it first looks at the flag, so one of the two always sees the other.
    worker.stopRequested = 1;
    worker.wakeup.Wake();
}

}  // namespace

void KalmoDiscovery::StopWorker(WorkerRecord* worker) {
    if (worker == nullptr || !worker->thread.Joinable()) return;
    RequestStop(*worker);
    // Never with the reader-list lock held: the worker may need it to finish
    // its merge or aging pass.
    worker->thread.Join();
    worker->wakeup.Close();
}

void KalmoDiscovery::StopAllWorkers() {
    std::lock_guard<platform::Mutex> lock(registryLock_);
    // Ask every worker first so that they wind down side by side, then wait.
    for (auto& [address, ports] : workers_) {
        for (auto& [portType, worker] : *ports) {
            if (worker->thread.Joinable()) RequestStop(*worker);
        }
    }
    for (auto& [address, ports] : workers_) {
        for (auto& [portType, worker] : *ports) StopWorker(worker.get());
    }
    workers_.clear();
}

bool KalmoDiscovery::StopWorkersForUnload(uint32_t boundMs) noexcept {
    // Whatever follows, no callback starts from here on and every worker
    // leaves at its next look at its flags, also where nobody can ask it to.
    closing_ = true;
    // Inside a callback: this thread is a worker's, it holds the reader-list
    // lock until the callback returns, and it cannot wait for itself.
    const bool insideCallback = callbackThread_.load() == platform::CurrentThreadId();
    // Under the loader lock nothing may block for long: a callback that itself
    // waits for the loader would never give the lock back.
    const int64_t deadline = platform::MonotonicMilliseconds() + (insideCallback ? 0 : boundMs);
    auto timeLeft = [deadline] {
        const int64_t left = deadline - platform::MonotonicMilliseconds();
        return left > 0 ? static_cast<uint32_t>(left) : 0u;
    };
    while (!registryLock_.try_lock()) {
        if (timeLeft() == 0) return false;
        platform::SleepMilliseconds(1);
    }
    std::lock_guard<platform::Mutex> registry(registryLock_, std::adopt_lock);
    for (auto& [address, ports] : workers_) {
        for (auto& [portType, worker] : *ports) {
            if (worker->thread.Joinable()) RequestStop(*worker);
        }
    }
    if (insideCallback) return false;
    for (auto& [address, ports] : workers_) {
        for (auto& [portType, worker] : *ports) {
            if (!worker->thread.WaitFinished(timeLeft())) return false;
        }
    }
    // Each thread now only ends in system code; nothing of theirs is left to use.
    for (auto& [address, ports] : workers_) {
        for (auto& [portType, worker] : *ports) worker->thread.Detach();
    }
    workers_.clear();
    return true;
}

int32_t KalmoDiscovery::StartWorkerMode(uint32_t portType, const char* interfaceAddress,
                                        const _KALMO_DISCOVERY_CONTROL* control) {
    std::lock_guard<platform::Mutex> lock(registryLock_);
    if (control == nullptr) return KALMO_ERR_NULL_POINTER;
    WorkerRecord* worker = FindOrCreateWorker(portType, interfaceAddress);
    if (worker == nullptr) return KALMO_ERR_NO_MEMORY;
    if (worker->running != 0) return KALMO_ERR_WORKER_RUNNING;
    // A thread that is still starting, or that ended without a socket, keeps
    // the worker until mode 3 stops it.
    if (worker->thread.Joinable()) return KALMO_ERR_WORKER_START;
    // Once the library is being unloaded no thread may start in it.
    if (closing_) return KALMO_ERR_WORKER_START;
    worker->started.Reset();
    std::memcpy(&worker->control, control, sizeof worker->control);
    if (!StartWorker(worker)) return KALMO_ERR_WORKER_START;
    // Not before the thread can be stopped at once: on Windows a thread that
    // the loader has not yet let in (it needs the loader lock to start) could
    // not be stopped by an unload, which holds that lock. A thread that cannot
    // start in time (mode 2 called where the loader lock is held) leaves the
    // worker starting, as one that could not open its socket does.
    if (!worker->started.WaitSet(kStartBoundMs)) return KALMO_ERR_WORKER_START;
    Log("discovery worker started: interface %s, port type %u, cycle %u ms, timeout %u ms",
        interfaceAddress, portType, worker->control.cycleTime, worker->control.timeout);
    return KALMO_OK;
}

int32_t KalmoDiscovery::StopWorkerMode(uint32_t portType, const char* interfaceAddress) {
    std::lock_guard<platform::Mutex> lock(registryLock_);
    // A pair never started has nothing to stop and gets no record: records are
    // kept until unload, and hosts stop pairs they never started.
    const auto entry = workers_.find(interfaceAddress);
    if (entry != workers_.end()) {
        const auto port = entry->second->find(portType);
        if (port != entry->second->end()) StopWorker(port->second.get());
    }
    PurgeReaders(portType, interfaceAddress);
    Log("discovery worker stopped: interface %s, port type %u", interfaceAddress, portType);
    return KALMO_OK;
}

}  // namespace kalmo
