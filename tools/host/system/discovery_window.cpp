#include "discovery_window.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>

#include "interrupt.h"
#include "output.h"
#include "system.h"
#include "values.h"
#include "worker_fan_in.h"

namespace kalmo::host {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A window that closes while news still came this recently was cut short.
constexpr milliseconds kStillArriving{500};
// How often the library's list is emptied during a window: the library keeps
// one reader per device id and refuses, silently, the answers of a second
// reader with that id and another MAC while the first one keeps answering;
// after each emptying the next answer about the id is new again.
constexpr milliseconds kClearEvery{250};
// ... and at the latest after this many answers, so that a burst of a large
// fleet does not pile up there.
constexpr std::size_t kClearAfter = 1000;
// After the expected count is reached: the blocks of the last readers' other
// port types come within a pass or so.
constexpr milliseconds kExpectGrace{300};
// However short the window, it lasts until every pair's workers have started
// and this long after, for the first pass of the last of them.
constexpr milliseconds kLastStartGrace{200};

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
             const WindowOptions& options, Discovery& out, const DonePredicate& done) {
    // The list belongs to this process alone; start from an empty one so that
    // only this window's answers count.
    KALMO_ClearReaderList();
    uint64_t longest = options.windowMs;
    if (options.settleMs != 0) {
        longest = options.maxMs != 0 ? std::max<uint64_t>(options.maxMs, options.windowMs)
                                     : 10ull * options.windowMs;
    }
    // Readers must not age out during the window, whatever its length.
    uint32_t timeoutMs = static_cast<uint32_t>(std::min<uint64_t>(longest + 60000u, 0xFFFFFFFFu));
    Workers workers(nullptr, options.cycleMs, timeoutMs, options.readerLimit);
    if (options.textFormat == nullptr) workers.StartPairsApart();
    out.view = ReaderView(options.readerLimit);
    std::string failed;
    int32_t result = workers.Start(Addresses(interfaces), types, failed);
    if (result != KALMO_OK) {
        LibraryError("cannot start the worker for " + failed, result);
        return kExitFailure;
    }
    out.workers = workers.Running();
    auto dropsBefore = UdpReceiveBufferDrops();
    Progress progress(options.progress);
    auto start = Clock::now();
    auto minimumEnd = start + milliseconds(options.windowMs);
    auto hardEnd = start + milliseconds(longest);
    auto lastNews = start;
    auto lastClear = start;
    bool anyNews = false;
    std::size_t sinceClear = 0;
    auto fold = [&] {
        std::vector<Sighting> batch = workers.Take();
        sinceClear += batch.size();
        for (Sighting& s : batch) {
            // The view takes the sighting's blocks over when it keeps them.
            ViewChange change = options.onSighting ? out.view.Apply(s) : out.view.Apply(std::move(s));
            if (change == ViewChange::Added || change == ViewChange::Changed) {
                lastNews = Clock::now();
                anyNews = true;
            }
            if (options.onSighting) options.onSighting(s, change);
        }
    };
    // Only a window whose pairs start one after the other waits for them.
    auto startsDone = start - kLastStartGrace;
    bool starting = workers.StartsPending();
    while (Wakeup::StopSignal() == 0) {
        fold();
        auto now = Clock::now();
        if (starting && !workers.StartsPending()) {
            starting = false;
            startsDone = now;
        }
        const bool allAsked = !starting && now - startsDone >= kLastStartGrace;
        if (done && done(out)) {
            break;
        }
        if (options.expect != 0 && out.view.Size() >= options.expect) {
            out.reachedExpected = true;
            if (allAsked && now - lastNews >= kExpectGrace) break;
        }
        if (now >= hardEnd && allAsked) {
            break;
        }
        if (options.settleMs != 0 && now >= minimumEnd && allAsked &&
            now - lastNews >= milliseconds(options.settleMs)) {
            break;
        }
        if (options.textFormat == nullptr &&
            (now - lastClear >= kClearEvery || sinceClear >= kClearAfter)) {
            sinceClear = 0;
            KALMO_ClearReaderList();
            lastClear = now;
        }
        if (progress.Due()) {
            double elapsed = std::chrono::duration<double>(now - start).count();
            char line[200];
            std::snprintf(line, sizeof line, "discovering on %s, %s: %.1f s, %s",
                          Plural(interfaces.size(), "interface", "interfaces").c_str(),
                          JoinPortTypes(types).c_str(), elapsed,
                          Plural(out.view.Size(), "reader", "readers").c_str());
            progress.Show(line);
        }
        auto until = options.settleMs != 0 && now >= minimumEnd
                         ? std::min(hardEnd, lastNews + milliseconds(options.settleMs))
                         : (options.settleMs != 0 ? minimumEnd : hardEnd);
        auto wait = std::chrono::duration_cast<milliseconds>(until - now);
        Wakeup::Wait(std::clamp(wait, milliseconds(allAsked ? 1 : 10), milliseconds(100)));
    }
    progress.Clear();
    fold();
    auto end = Clock::now();
    out.stopSignal = Wakeup::StopSignal();
    auto dropsAfter = UdpReceiveBufferDrops();
    if (dropsBefore && dropsAfter && *dropsAfter > *dropsBefore) {
        out.droppedAnswers = *dropsAfter - *dropsBefore;
    }
    out.elapsedMs = static_cast<uint32_t>(std::chrono::duration_cast<milliseconds>(end - start).count());
    out.lastNewsMs = static_cast<uint32_t>(
        std::chrono::duration_cast<milliseconds>(lastNews - start).count());
    out.stillArriving = anyNews && !out.reachedExpected && end - lastNews < kStillArriving &&
                        !(options.settleMs != 0 && end - lastNews >= milliseconds(options.settleMs));
    if (options.textFormat != nullptr) {
        // The library renders its own forms, from its list, while the workers
        // still hold the readers there.
        std::vector<char> buffer(4096);
        std::vector<uint32_t> ids;
        for (const auto& [key, entry] : out.view.Entries()) {
            if (ids.empty() || ids.back() != key.first) ids.push_back(key.first);
        }
        for (uint32_t id : ids) {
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
    for (const Workers::Refusal& r : workers.TakeRefusals()) {
        LibraryError("cannot start the worker for " + r.interface + " " +
                         std::string(PortTypeName(r.portType)), r.code);
    }
    out.lostEvents = workers.Dropped();
    return kExitOk;
}

}  // namespace kalmo::host
