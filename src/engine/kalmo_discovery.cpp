// The engine's life: creation with the configuration switch, the log, the
// dispatch of KALMO_Discover by mode, and destruction.
#include "engine/kalmo_discovery.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace kalmo {

namespace {

constexpr char kConfigFile[] = "kalmo.ini";
constexpr char kLogFile[] = "kalmo_log.txt";

}  // namespace

bool ConfigAsksForLog(const char* configPath) noexcept { return ReadConfig(configPath).logEnabled; }

EngineSettings ReadConfig(const char* configPath) noexcept {
    if (configPath == nullptr) return {};
    // Opened for updating although it is never written: a read-only file
    // leaves logging off. Only a regular file is read, so that a FIFO in its
    // place cannot hold up every program that loads the library. The bytes
    // looked at are the file's first 1024, whatever its line ends.
    char bytes[kConfigBytesExamined];
    const long read = platform::ReadRegularFileHead(configPath, bytes, sizeof bytes);
    if (read <= 0) return {};
    return ParseConfig(bytes, static_cast<size_t>(read));
}

KalmoDiscovery::KalmoDiscovery() noexcept : KalmoDiscovery(kConfigFile, kLogFile) {}

KalmoDiscovery::KalmoDiscovery(const char* configPath, const char* logPath) noexcept {
    const EngineSettings settings = ReadConfig(configPath);
    logEnabled_ = settings.logEnabled ? 1 : 0;
    maxReaders_ = settings.maxReaders;
    if (logEnabled_ != 0) {
        try {
            logPath_ = logPath != nullptr ? logPath : kLogFile;
        } catch (...) {
            logEnabled_ = 0;
        }
    }
}

KalmoDiscovery::~KalmoDiscovery() {
    // Workers first: none may merge, age or call back while the readers go.
    StopCallbacks();
    StopAllWorkers();
    ClearReaderList();
}

bool KalmoDiscovery::Shutdown() noexcept {
    if (callbackThread_.load() == platform::CurrentThreadId()) {
        // The process ends inside a callback, on a worker's thread, which
        // holds the reader-list lock (callbacks run under it). It never
        // returns to the worker, so no further callback can start either.
        closing_ = true;
        return false;
    }
    StopCallbacks();
    try {
        StopAllWorkers();
    } catch (...) {
        // Only the registry lock can throw here, and only when the system
        // refuses it; the workers are left alone then, and the engine too.
        return false;
    }
    ClearReaderList();
    return true;
}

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

void KalmoDiscovery::Log(const char* format, ...) noexcept {
    if (logEnabled_ == 0) return;
    std::lock_guard<platform::Mutex> lock(logLock_);
    const size_t capacity = sizeof logText_;
    size_t used = std::strlen(logText_);
    // A full buffer keeps what is pending; the newest line is the one cut short.
    if (used + 2 >= capacity) return;

    platform::CalendarTime now{};
    if (!platform::ToLocalCalendar(platform::WallClockSeconds(), now)) now = {};
    int written = std::snprintf(logText_ + used, capacity - used, "%04d-%02d-%02d %02d:%02d:%02d ",
                                now.year, now.month, now.day, now.hour, now.minute, now.second);
    if (written > 0) used = std::min(capacity - 2, used + static_cast<size_t>(written));

    std::va_list arguments;
    va_start(arguments, format);
    written = std::vsnprintf(logText_ + used, capacity - 1 - used, format, arguments);
    va_end(arguments);
    if (written > 0) used = std::min(capacity - 2, used + static_cast<size_t>(written));
    logText_[used] = '\n';
    logText_[used + 1] = '\0';
    WriteLogLocked();
}

void KalmoDiscovery::WriteLog() noexcept {
    if (logEnabled_ == 0) return;
    std::lock_guard<platform::Mutex> lock(logLock_);
    WriteLogLocked();
}

void KalmoDiscovery::WriteLogLocked() noexcept {
    if (logEnabled_ == 0) return;
    // Lines that cannot be written (no directory, or no plain file of the
    // log's own under its name) stay pending for the next line.
    if (platform::AppendToLogFile(logPath_.c_str(), logText_, std::strlen(logText_))) logText_[0] = '\0';
}

}  // namespace kalmo
