// The engine's life: creation from the configuration file, the end of its
// work at unload, and destruction.
#include "engine/engine.h"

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

}  // namespace kalmo
