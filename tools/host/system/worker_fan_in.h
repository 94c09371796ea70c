// The tool's side of the library's background workers: starting one worker
// per (interface, port type), the fan-in of their events into one queue that
// the main thread takes from, stopping them all.
//
// A discovery callback runs on a worker thread while the library holds its
// reader-list lock, so the callback here only copies what it is handed into a
// queue and wakes the main thread (interrupt.h); everything else, printing
// and every further library call, happens on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bounds.h"
#include "kalmo.h"
#include "view.h"

namespace kalmo::host {

// The workers of one run of the tool.
class Workers {
public:
    // Workers that will pause cycleMs between passes and drop readers silent
    // for timeoutMs. libraryForm "XML" or "CSV" adds the library's text of
    // the reader to each new and changed event; nullptr for none. At most
    // queueLimit events wait for the main thread; past that they are dropped.
    Workers(const char* libraryForm, uint32_t cycleMs, uint32_t timeoutMs,
            std::size_t queueLimit = kDefaultReaderLimit);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Starts the worker of every (interface, port type); a call may add
    // interfaces to those already running. The port types start one after
    // the other: those of the first type at once, each further one once the
    // answers to the one before have stopped coming for a moment, so that a
    // large fleet does not answer all of them at the same instant and
    // overflow the receive buffers. On a refusal of the first type the
    // workers this call started are stopped again and the library's result is
    // returned, with failed naming the pair; 0 when they run. A later type's
    // refusal is kept for TakeRefusals.
    int32_t Start(const std::vector<std::string>& interfaces, const std::vector<uint32_t>& types,
                  std::string& failed);

    // A worker whose paced start the library refused: the pair and its result.
    struct Refusal {
        std::string interface;
        uint32_t portType = 0;
        int32_t code = 0;
    };
    std::vector<Refusal> TakeRefusals();

    // Stops every started worker (which also drops its readers from the
    // library's list); calls report for each pair as it has stopped.
    template <typename Report>
    void Stop(Report report) {
        StopPacing();
        for (const Pair& pair : started_) {
            KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, pair.portType, 0, pair.interface.c_str(),
                           nullptr);
            report(pair.interface, pair.portType);
        }
        started_.clear();
    }

    // Stops the workers of one interface address (which also drops their
    // readers from the library's list, without events); calls report for
    // each pair as it has stopped. Its events queued so far stay queued.
    template <typename Report>
    void StopInterface(const std::string& interface, Report report) {
        std::lock_guard<std::mutex> lock(pacing_);
        std::vector<Pair> kept;
        for (const Pair& pair : started_) {
            if (pair.interface != interface) {
                kept.push_back(pair);
                continue;
            }
            KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, pair.portType, 0, pair.interface.c_str(),
                           nullptr);
            report(pair.interface, pair.portType);
        }
        started_ = std::move(kept);
    }

    // Stops every started worker without reporting.
    void Stop() {
        Stop([](const std::string&, uint32_t) {});
    }

    // For a discovery window, which empties the library's list as it goes:
    // every (interface, port type) starts on its own, each once the answers
    // to the one before have stopped, and on more than one interface right
    // after the list was emptied. The list keeps one reader per device id and
    // refuses the answers of a second reader with that id and another MAC
    // while the first one holds it; with the first passes of two interfaces
    // apart and the list empty before each, the first cycle hears both
    // instead of the faster one. A refused start of a later pair is kept for
    // TakeRefusals. Set before Start.
    void StartPairsApart() { pairsApart_ = true; }

    // Number of workers running or about to start.
    std::size_t Running() const;

    // Whether paced starts are still to come.
    bool StartsPending() const;

    // Takes every event queued so far, oldest first; a take that comes
    // within 2 ms of the one before waits for the rest of them.
    std::vector<Sighting> Take();

    // Events that could not be queued (the main thread fell far behind, or
    // a flood outran it).
    std::size_t Dropped() const;

private:
    struct Pair {
        std::string interface;
        uint32_t portType;
        bool pending = false;  // its paced start has not come yet
    };

    static void KALMO_CALL OnEvent(uintptr_t userData, int32_t event, uint32_t portType, void* data);
    void Push(int32_t event, uint32_t portType, const void* data) noexcept;
    void Pace();
    void StopPacing();

    const char* libraryForm_;
    _KALMO_DISCOVERY_CONTROL control_{};
    // Under pacing_: the pairs, those still to start marked pending, in the
    // order they start; the refusals of paced starts.
    mutable std::mutex pacing_;
    std::condition_variable paced_;
    std::vector<Pair> started_;
    std::vector<Refusal> refusals_;
    bool stopPacing_ = false;
    bool pacerActive_ = false;  // the pacer runs (it ends when none is pending)
    bool pairsApart_ = false;   // one pair a paced start, the list emptied before it
    std::thread pacer_;
    // When the last event came, in steady-clock milliseconds.
    std::atomic<int64_t> lastEventMs_{0};
    // Guards the queue; taken inside callbacks, never around a library call.
    // Each take leaves room for a batch, made on the main thread, so that a
    // worker's callback seldom allocates for the queue, and the two threads
    // seldom meet in the allocator over it.
    mutable std::mutex mutex_;
    std::vector<Sighting> queue_;
    std::size_t queueLimit_;
    std::size_t dropped_ = 0;
    int64_t lastTakeMs_ = 0;  // the main thread's alone
};

// The library's text for a result code.
std::string ErrorText(int32_t code);

}  // namespace kalmo::host
