// The engine: the one object that owns the reader list and the worker registry.
// The exported functions check their arguments and forward here. Its parts,
// one file each: life.cpp (creation, the end of its work, destruction),
// dispatch.cpp (the modes of KALMO_Discover), one_shot.cpp, setup_send.cpp,
// reader_list.cpp (the list, merging, aging), worker_registry.cpp (the worker
// records and starting and stopping their threads), worker_thread.cpp (what a
// worker's thread does) and log.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/config.h"
#include "engine/net_common.h"
#include "engine/worker_record.h"
#include "platform/platform.h"
#include "kalmo.h"

namespace kalmo {

// Whether a configuration file asks for logging: "logfile" among its first
// 1024 bytes. A file that cannot be opened for reading and updating says no.
bool ConfigAsksForLog(const char* configPath) noexcept;

// The settings of a configuration file (ParseConfig of its first 1024 bytes);
// the defaults when it cannot be opened for reading and updating.
EngineSettings ReadConfig(const char* configPath) noexcept;

class KalmoDiscovery {
public:
    // Reads kalmo.ini from the current working directory.
    KalmoDiscovery() noexcept;
    // As above, with the configuration and log files at the given paths.
    KalmoDiscovery(const char* configPath, const char* logPath) noexcept;
    // Stops every worker, then frees every reader; no callback after the stop.
    // An engine that Shutdown said to leave in place must not be destroyed.
    virtual ~KalmoDiscovery();

    // ---- the end of the engine ----

    // Ends the engine's work at library unload or process end, before its
    // destruction: no callback starts from here on, every worker is stopped
    // and joined, the readers are freed. True when the engine may then be
    // destroyed. False when it runs on a worker's own thread, inside a
    // callback (the host ended the process there): that thread holds the
    // reader-list lock for good and cannot be joined, the other workers wait
    // for that lock, so nobody is waited for and the engine is left in place,
    // untouched, until the process is gone.
    bool Shutdown() noexcept;

    // The unload where joining is not possible (Windows, under the loader
    // lock): from here on no callback starts, mode 2 starts nothing and every
    // worker ends by itself; every worker is told to stop and woken, and the
    // unload waits, up to boundMs in all, until each has returned from its
    // last callback, without joining. True when all did; their records are
    // gone then and the engine may be destroyed. False when one could not be
    // seen to end in time, or when this runs inside a callback (the host
    // unloads the library from there; that worker cannot end before the
    // callback returns): then everything stays in place, and the library's
    // code must stay mapped for as long as the process lives.
    bool StopWorkersForUnload(uint32_t boundMs) noexcept;

    KalmoDiscovery(const KalmoDiscovery&) = delete;
    KalmoDiscovery& operator=(const KalmoDiscovery&) = delete;

    // ---- discovery ----

    // Dispatches KALMO_Discover by mode after its argument checks. Inside a
    // callback every mode is refused with KALMO_ERR_UNSUPPORTED (see
    // InsideCallback), after the checks of the mode and of mode 2's control.
    int32_t Discover(int32_t mode, uint32_t portType, int32_t reserved,
                     const char* interfaceAddress, const _KALMO_DISCOVERY_CONTROL* control);

    // Empties the list, multicasts one request through interfaceAddress and
    // merges the answers of three to four seconds; the count of accepted answers,
    // KALMO_ERR_SOCKET or KALMO_ERR_OUT_OF_RANGE.
    int32_t DiscoverOnce(uint32_t portType, int32_t reserved, const char* interfaceAddress);

    // Multicasts the setup telegram of record for portType by the interface its
    // block names; 0, -1450, or -1400 when no socket exists, that interface
    // cannot be set or the send fails (then nothing went out).
    int32_t SendSetup(uint32_t portType, const _KALMO_READER_ITEM& record);

    // ---- reader list ----

    // The walking protocol: id 0 gives the first id or -1; id X copies reader X
    // and gives the next id, 0 after the last, -1 when X is not listed.
    int32_t GetReader(uint32_t deviceId, _KALMO_READER_ITEM* record);

    // As GetReader, rendering reader X as XML or CSV text into buffer.
    int32_t GetReaderAsString(uint32_t deviceId, const char* format, char* buffer,
                              uint32_t length);

    // Frees every stored reader.
    void ClearReaderList();

    // Frees the readers that hold the sub-block of portType with an
    // interfaceAddress equal to interfaceAddress; readers without that
    // sub-block stay, and any other port type removes nothing.
    void PurgeReaders(uint32_t portType, const char* interfaceAddress);

    // Folds a fresh record into the list and raises events 1 and 3 through
    // worker, if any. 0, KALMO_ERR_NO_MEMORY (also for a new reader while the
    // list holds MaxReaders), KALMO_ERR_NULL_POINTER or KALMO_ERR_READER_NOT_FOUND.
    int32_t MergeReader(const EventTarget* worker, _KALMO_READER_ITEM& fresh);

    // Number of stored readers.
    size_t ReaderCount();

    // The most readers the list holds (kalmo.ini's maxreaders=, else
    // kDefaultMaxReaders); new readers past it are refused, known ones still merged.
    uint32_t MaxReaders();

    // Sets that limit (at least 1), for tests and measurements; readers
    // already listed beyond it stay until they age out or are removed.
    void SetMaxReaders(uint32_t maxReaders);

    // New readers refused for a full list since the engine was created.
    uint64_t RefusedReaderCount();

    // Number of worker records in the registry, running or idle.
    size_t WorkerRecordCount();

    // ---- workers ----

    // The worker record of the pair, created idle when absent; nullptr only
    // when no memory is left.
    WorkerRecord* FindOrCreateWorker(uint32_t portType, const char* interfaceAddress);

    // Starts the worker's thread; true when a thread now exists.
    bool StartWorker(WorkerRecord* worker);

    // Tells a running worker to stop and waits for its thread.
    void StopWorker(WorkerRecord* worker);

    // Stops and destroys every worker record.
    void StopAllWorkers();

    // Removes the readers of the worker's interface and port type (those that
    // hold its sub-block, heard through its interface) that were not merged
    // within the whole seconds of its time-out before timeStamp, a reading of
    // platform::MonotonicSeconds, with event 2.
    void AgeReaders(WorkerRecord& worker, int64_t timeStamp);

    // The receive buffer that discovery sockets ask for; 0 keeps the platform's
    // default. For measurements: every engine starts with kReceiveBufferBytes.
    void SetReceiveBufferBytes(int bytes) noexcept { receiveBufferBytes_ = bytes; }

    // Whether the calling thread is inside a discovery callback. Such a thread
    // holds the reader-list lock in the middle of a merge or an aging pass:
    // it must not change the list (the pass still uses the entry it reports),
    // take the registry lock (a host's stop of this worker holds it while it
    // waits for this thread) or wait for a worker (which may wait for the
    // reader-list lock, or be this thread).
    bool InsideCallback() const noexcept;

    // ---- log ----

    bool LogEnabled() const noexcept { return logEnabled_ != 0; }

    // Adds one timestamped line to the pending log text and writes it out.
    void Log(const char* format, ...) noexcept
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    // Appends the pending log text to the log file and empties it.
    void WriteLog() noexcept;

private:
    void WriteLogLocked() noexcept;  // WriteLog with logLock_ held
    // Calls the worker's callback unless the engine is ending; with the
    // reader-list lock held, as every callback is.
    void DeliverEvent(const EventTarget& worker, int32_t event, _KALMO_READER_ITEM& subject) noexcept;
    // Marks the engine as ending, under the reader-list lock: a callback in
    // flight has returned, and none starts afterwards.
    void StopCallbacks() noexcept;
    // A listed reader: its record, and when it was last merged on the
    // monotonic clock (whole seconds), which ages it. lastSeen tells the host
    // the wall time of that merge and ages nothing: the host's clock may be
    // set at any moment.
    struct StoredReader : _KALMO_READER_ITEM {
        int64_t heardAt = 0;
    };
    using ReaderList = std::map<uint64_t, std::unique_ptr<StoredReader>>;
    using PortMap = std::map<uint32_t, std::unique_ptr<WorkerRecord>>;

    static void WorkerMain(void* worker);
    void RunWorker(WorkerRecord& worker);
    void RunDiscoveryPass(WorkerRecord& worker);
    // Logs the answers that the worker's socket lost since the last report.
    void ReportDrops(WorkerRecord& worker) noexcept;
    int32_t StartWorkerMode(uint32_t portType, const char* interfaceAddress,
                            const _KALMO_DISCOVERY_CONTROL* control);
    int32_t StopWorkerMode(uint32_t portType, const char* interfaceAddress);

    std::map<std::string, std::unique_ptr<PortMap>> workers_;  // guarded by registryLock_
    platform::Mutex registryLock_;
    ReaderList readers_;  // guarded by readerListLock_
    platform::RecursiveMutex readerListLock_;
    // Set once the engine is ending: no callback starts (the check runs under
    // the reader-list lock), no worker starts, and running workers leave.
    std::atomic<bool> closing_{false};
    // The thread inside a callback, if any: callbacks run one at a time, under
    // the reader-list lock.
    std::atomic<uintptr_t> callbackThread_{0};
    std::atomic<int> receiveBufferBytes_{kReceiveBufferBytes};
    // The limit of the list and its refusals, guarded by readerListLock_.
    uint32_t maxReaders_ = kDefaultMaxReaders;
    uint64_t refusedReaders_ = 0;
    uint64_t refusedReadersLogged_ = 0;  // refusedReaders_ as of the last log line
    int64_t nextRefusalLogMs_ = 0;       // monotonic; no refusal line before it
    // Refuses a new reader for a full list: counts it, and logs at most once a
    // minute. With readerListLock_ held.
    void RefuseNewReader() noexcept;
    uint8_t logEnabled_ = 0;
    char logText_[2048] = {};  // pending log text, guarded by logLock_
    std::string logPath_;
    platform::Mutex logLock_;
};

}  // namespace kalmo
