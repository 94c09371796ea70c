#include "discovery.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>

#include "interrupt.h"
#include "output.h"
#include "values.h"
#include "workers.h"

namespace kalmo::cli {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Folds worker events into the readers known so far: new and changed readers
// carry the record as the library holds it, removed ones leave.
void Fold(std::deque<WorkerEvent> events, std::map<uint32_t, _KALMO_READER_ITEM>& readers) {
    for (WorkerEvent& e : events) {
        if (e.event == KALMO_EVENT_REMOVED) {
            readers.erase(e.reader.deviceId);
        } else {
            readers[e.reader.deviceId] = e.reader;
        }
    }
}

}  // namespace

std::vector<std::string> Addresses(const std::vector<LocalInterface>& interfaces) {
    std::vector<std::string> out;
    for (const LocalInterface& item : interfaces) {
        out.push_back(item.address);
    }
    return out;
}

std::string JoinAddresses(const std::vector<LocalInterface>& interfaces) {
    std::string out;
    for (const LocalInterface& item : interfaces) {
        out += (out.empty() ? "" : ", ") + item.address;
    }
    return out;
}

int Discover(const std::vector<LocalInterface>& interfaces, const std::vector<uint32_t>& types,
             const WindowOptions& options, Discovery& out,
             const std::function<bool(const Discovery&)>& done) {
    // The list belongs to this process alone; start from an empty one so that
    // only this window's answers count.
    KALMO_ClearReaderList();
    // Readers must not age out during the window, whatever its length.
    uint32_t windowMs = options.windowMs;
    uint32_t timeoutMs = windowMs > 0xFFFFFFFFu - 60000u ? 0xFFFFFFFFu : windowMs + 60000u;
    Workers workers(EventForm::Record, options.cycleMs, timeoutMs);
    std::string failed;
    int32_t result = workers.Start(Addresses(interfaces), types, failed);
    if (result != KALMO_OK) {
        LibraryError("cannot start the worker for " + failed, result);
        return kExitFailure;
    }
    out.workers = workers.Running();
    Progress progress(options.progress);
    auto start = Clock::now();
    auto deadline = start + milliseconds(windowMs);
    while (Wakeup::StopSignal() == 0) {
        Fold(workers.Take(), out.readers);
        if (done && done(out)) {
            break;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            break;
        }
        if (progress.Due()) {
            double elapsed = std::chrono::duration<double>(now - start).count();
            char line[160];
            std::snprintf(line, sizeof line, "discovering on %s, %s: %.1f of %.1f s, %s",
                          Plural(interfaces.size(), "interface", "interfaces").c_str(),
                          JoinPortTypes(types).c_str(), elapsed, windowMs / 1000.0,
                          Plural(out.readers.size(), "reader", "readers").c_str());
            progress.Show(line);
        }
        Wakeup::Wait(std::min(std::chrono::duration_cast<milliseconds>(deadline - now),
                              milliseconds(100)));
    }
    progress.Clear();
    Fold(workers.Take(), out.readers);
    out.stopSignal = Wakeup::StopSignal();
    if (options.textFormat != nullptr) {
        // The library renders its own forms, from its list, while the workers
        // still hold the readers there.
        std::vector<char> buffer(4096);
        for (const auto& [id, reader] : out.readers) {
            if (id == 0) {
                Warn("a reader that reports no device id cannot be shown in the library's " +
                     std::string(options.textFormat) + " form; use -o json or -o table");
                continue;
            }
            // The result is the next device id on success, and ids from
            // 2147483648 up read as negative numbers, even as -1 or -1408; only
            // a written buffer tells success apart from a refusal.
            int32_t r = 0;
            do {
                if (r == KALMO_ERR_BUFFER_TOO_SMALL) {
                    buffer.resize(buffer.size() * 2);
                }
                buffer[0] = '\0';
                r = KALMO_GetReaderAsString(id, options.textFormat, buffer.data(),
                                            static_cast<uint32_t>(buffer.size()));
            } while (buffer[0] == '\0' && r == KALMO_ERR_BUFFER_TOO_SMALL &&
                     buffer.size() < (1u << 20));
            if (buffer[0] == '\0') {
                if (r != KALMO_NOT_IN_LIST) {
                    LibraryError("cannot render reader " + std::to_string(id), r);
                }
                continue;  // gone from the list after all: shown in the other forms only
            }
            out.texts[id] = buffer.data();
        }
    }
    workers.Stop();
    return kExitOk;
}

}  // namespace kalmo::cli
