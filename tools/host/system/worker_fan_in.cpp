#include "worker_fan_in.h"

#include <cstring>

#include "interrupt.h"
#include "values.h"

namespace kalmo::host {

// Past the queue's limit the callback drops events rather than make a worker
// wait on memory, or let a flood of readers take the process's memory.
Workers::Workers(const char* libraryForm, uint32_t cycleMs, uint32_t timeoutMs,
                 std::size_t queueLimit)
    : libraryForm_(libraryForm), queue_(queueLimit) {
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
    const std::size_t before = started_.size();
    for (uint32_t type : types) {
        for (const std::string& interface : interfaces) {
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
            started_.push_back({interface, type});
        }
    }
    return KALMO_OK;
}

std::deque<Sighting> Workers::Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.TakeAll();
}

std::size_t Workers::Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.Dropped();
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
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // One wake-up per batch: the main thread takes the whole queue,
            // so only the first event after a Take needs to wake it.
            wake = queue_.Empty();
            if (!queue_.Push(std::move(item))) return;
        }
        if (wake) {
            Wakeup::Notify();
        }
    } catch (...) {
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.CountDropped();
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
