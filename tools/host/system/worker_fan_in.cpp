#include "worker_fan_in.h"

#include <algorithm>
#include <cstring>

#include "interrupt.h"
#include "values.h"

namespace kalmo::host {

namespace {

// A port type's workers start once the answers to those before have been
// quiet this long (a worker's pass ends 100 ms after its last new answer;
// what matters is that their burst is over) ...
constexpr int64_t kQuietMs = 40;
// ... and at the latest this long after them, whatever still comes.
constexpr int64_t kLongestWaitMs = 1000;
// Events a take leaves room for without an allocation on a worker's thread.
constexpr std::size_t kBatchRoom = 256;
// The shortest time between two takes.
constexpr std::chrono::milliseconds kTakeEvery{2};

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Past the queue's limit the callback drops events rather than make a worker
// wait on memory, or let a flood of readers take the process's memory.
Workers::Workers(const char* libraryForm, uint32_t cycleMs, uint32_t timeoutMs,
                 std::size_t queueLimit)
    : libraryForm_(libraryForm), queueLimit_(queueLimit) {
    std::memset(&control_, 0, sizeof control_);
    control_.callbackMode = KALMO_CALLBACK_RECORD;
    control_.userData = reinterpret_cast<uintptr_t>(this);
    control_.cycleTime = cycleMs;
    control_.timeout = timeoutMs;
    control_.callback = &Workers::OnEvent;
}

Workers::~Workers() { Stop(); }

int32_t Workers::Start(const std::vector<std::string>& interfaces,
                       const std::vector<uint32_t>& types, std::string& failed) {
    StopRequestsHeld held;
    std::unique_lock<std::mutex> lock(pacing_);
    const std::size_t before = started_.size();
    // While earlier starts are still paced, these wait their turn too.
    bool now = std::none_of(started_.begin(), started_.end(), [](const Pair& p) { return p.pending; });
    for (uint32_t type : types) {
        for (const std::string& interface : interfaces) {
            if (!now) {
                started_.push_back({interface, type, true});
                continue;
            }
            int32_t result =
                KALMO_Discover(KALMO_DISCOVER_START_WORKER, type, 0, interface.c_str(), &control_);
            if (result != KALMO_OK) {
                failed = interface + " " + std::string(PortTypeName(type));
                for (std::size_t i = before; i < started_.size(); ++i) {
                    KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, started_[i].portType, 0,
                                   started_[i].interface.c_str(), nullptr);
                }
                started_.resize(before);
                return result;
            }
            started_.push_back({interface, type, false});
            now = !pairsApart_ && now;
        }
        now = false;
    }
    lastEventMs_.store(NowMs());
    const bool pending = started_.size() > before && started_.back().pending;
    if (pending && !pacerActive_) {
        // One that ran out of pairs has let go of the lock for good.
        if (pacer_.joinable()) pacer_.join();
        stopPacing_ = false;
        pacerActive_ = true;
        pacer_ = std::thread([this] { Pace(); });
    }
    lock.unlock();
    paced_.notify_all();
    return KALMO_OK;
}

void Workers::Pace() {
    std::unique_lock<std::mutex> lock(pacing_);
    int64_t typeStarted = NowMs();
    while (!stopPacing_) {
        auto next = std::find_if(started_.begin(), started_.end(), [](const Pair& p) { return p.pending; });
        if (next == started_.end()) break;
        const int64_t now = NowMs();
        const int64_t due = std::min(std::max(typeStarted, lastEventMs_.load()) + kQuietMs,
                                     typeStarted + kLongestWaitMs);
        if (now < due) {
            paced_.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(due - now, kQuietMs)));
            continue;
        }
        // Every interface's worker of the next port type at once, or only
        // the next pair, on a list emptied of the readers heard before.
        const uint32_t type = next->portType;
        const std::string interface = next->interface;
        // Only readers of another interface can hold a device id that the
        // next pair's readers share; with one interface, keep the list.
        const bool otherInterfaces = std::any_of(started_.begin(), started_.end(), [&](const Pair& p) {
            return p.interface != interface;
        });
        if (pairsApart_ && otherInterfaces) KALMO_ClearReaderList();
        for (auto it = started_.begin(); it != started_.end();) {
            if (!it->pending || it->portType != type || (pairsApart_ && it->interface != interface)) {
                ++it;
                continue;
            }
            int32_t result =
                KALMO_Discover(KALMO_DISCOVER_START_WORKER, type, 0, it->interface.c_str(), &control_);
            if (result != KALMO_OK) {
                refusals_.push_back({it->interface, type, result});
                it = started_.erase(it);
                continue;
            }
            it->pending = false;
            ++it;
        }
        typeStarted = NowMs();
        lastEventMs_.store(typeStarted);
    }
    pacerActive_ = false;
}

void Workers::StopPacing() {
    {
        std::lock_guard<std::mutex> lock(pacing_);
        stopPacing_ = true;
    }
    // Started by Start, so ended by Stop, on the same thread.
    paced_.notify_all();
    if (pacer_.joinable()) pacer_.join();
}

std::vector<Workers::Refusal> Workers::TakeRefusals() {
    std::lock_guard<std::mutex> lock(pacing_);
    std::vector<Refusal> out;
    out.swap(refusals_);
    return out;
}

std::size_t Workers::Running() const {
    std::lock_guard<std::mutex> lock(pacing_);
    return started_.size();
}

bool Workers::StartsPending() const {
    std::lock_guard<std::mutex> lock(pacing_);
    return std::any_of(started_.begin(), started_.end(), [](const Pair& p) { return p.pending; });
}

std::vector<Sighting> Workers::Take() {
    // Takes come kTakeEvery apart at least: in a burst, events gather into
    // batches meanwhile, and a worker wakes the main thread once a batch
    // rather than once an event (a write and a wake-up each time, which
    // slow the worker enough to lose answers of a large fleet).
    const int64_t now = NowMs();
    if (now - lastTakeMs_ < kTakeEvery.count()) {
        std::this_thread::sleep_for(kTakeEvery - std::chrono::milliseconds(now - lastTakeMs_));
    }
    lastTakeMs_ = NowMs();
    // The room for the next batch is made here, on the main thread.
    std::vector<Sighting> next;
    next.reserve(kBatchRoom);
    std::lock_guard<std::mutex> lock(mutex_);
    next.swap(queue_);
    return next;
}

std::size_t Workers::Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void KALMO_CALL Workers::OnEvent(uintptr_t userData, int32_t event, uint32_t portType, void* data) {
    auto* self = reinterpret_cast<Workers*>(userData);
    if (self != nullptr) {
        self->Push(event, portType, data);
    }
}

void Workers::Push(int32_t event, uint32_t portType, const void* data) noexcept {
    // Runs on a worker thread under the library's lock: copy, queue, wake, and
    // let no exception travel back into the library.
    try {
        if (data == nullptr) {
            return;
        }
        const auto& record = *static_cast<const _KALMO_READER_ITEM*>(data);
        // Only what the tool shows is kept, not the 2608-byte record.
        Sighting item = SightingOf(event, portType, record);
        if (libraryForm_ != nullptr && event != KALMO_EVENT_REMOVED && record.deviceId != 0) {
            // Queries are allowed inside a callback: the library renders the
            // reader as its list now holds it.
            char buffer[4096];
            buffer[0] = '\0';
            KALMO_GetReaderAsString(record.deviceId, libraryForm_, buffer, sizeof buffer);
            buffer[sizeof buffer - 1] = '\0';
            item.text = buffer;
        }
        lastEventMs_.store(NowMs(), std::memory_order_relaxed);
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // One wake-up per batch: the main thread takes the whole queue,
            // so only the first event after a Take needs to wake it.
            wake = queue_.empty();
            if (queue_.size() >= queueLimit_) {
                ++dropped_;
                return;
            }
            queue_.push_back(std::move(item));
        }
        if (wake) {
            Wakeup::Notify();
        }
    } catch (...) {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            ++dropped_;
        } catch (...) {
        }
    }
}

std::string ErrorText(int32_t code) {
    char text[KALMO_ERROR_TEXT_SIZE + 16] = {};
    KALMO_GetErrorText(code, text);
    return text;
}

}  // namespace kalmo::host
