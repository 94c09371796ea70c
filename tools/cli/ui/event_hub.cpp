#include "event_hub.h"

#include <algorithm>

#include "reader_forms.h"

namespace kalmo::cli::ui {

std::string EventText(uint64_t seq, const std::string& name, const std::string& data) {
    // DumpJson writes one line: no raw line break can end the data field early.
    return "id: " + std::to_string(seq) + "\nevent: " + name + "\ndata: " + data + "\n\n";
}

void EventHub::Publish(const std::string& name, nlohmann::ordered_json data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    data["seq"] = ++seq_;
    const std::string text = EventText(seq_, name, host::DumpJson(data, -1));
    for (Subscription* s : readers_) {
        if (s->cut_) continue;
        if (s->bytes_ + text.size() > limit_) {
            s->cut_ = true;
            s->queue_.clear();
            s->bytes_ = 0;
            continue;
        }
        s->bytes_ += text.size();
        s->queue_.push_back(text);
    }
    wake_.notify_all();
}

void EventHub::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (Subscription* s : readers_) s->cut_ = true;
    wake_.notify_all();
}

uint64_t EventHub::LastSeq() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seq_;
}

std::size_t EventHub::Readers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readers_.size();
}

void EventHub::Remove(Subscription* s) {
    std::lock_guard<std::mutex> lock(mutex_);
    readers_.erase(std::remove(readers_.begin(), readers_.end(), s), readers_.end());
}

EventHub::Subscription::~Subscription() { hub_.Remove(this); }

std::optional<std::string> EventHub::Subscription::Next(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(hub_.mutex_);
    hub_.wake_.wait_for(lock, timeout, [&] { return cut_ || !queue_.empty(); });
    if (cut_) return std::nullopt;
    std::string out;
    for (std::string& text : queue_) out += text;
    queue_.clear();
    bytes_ = 0;
    return out;
}

}  // namespace kalmo::cli::ui
