// The console's event stream: every message to the pages, numbered, and the
// pages that read it. The main thread publishes; each page's connection
// thread waits for what is new for it. A page that falls far behind (its
// connection stalled) is cut off rather than let the queue grow without end:
// it reconnects and starts again from a snapshot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kalmo::cli::ui {

// One message in the form of the event stream: "id: N\nevent: NAME\ndata: JSON\n\n".
std::string EventText(uint64_t seq, const std::string& name, const std::string& data);

class EventHub {
public:
    // A page past this many bytes of unsent messages is cut off.
    explicit EventHub(std::size_t backlogLimit = 64u << 20) : limit_(backlogLimit) {}

    class Subscription;

    // Publishes one message; its "seq" member is set to its number.
    void Publish(const std::string& name, nlohmann::ordered_json data);

    // A new reader of the stream whose first message is made by first from
    // the number of the last message published (the snapshot), under the
    // hub's lock, so that nothing is lost or told twice between the two.
    template <typename First>
    std::shared_ptr<Subscription> Subscribe(First first);

    // Wakes every reader and makes their next wait return none.
    void Close();

    uint64_t LastSeq() const;
    std::size_t Readers() const;

    class Subscription {
    public:
        // The messages waiting, or an empty text after timeout (time for a
        // keep-alive); nullopt once the hub is closed or this reader was cut off.
        std::optional<std::string> Next(std::chrono::milliseconds timeout);
        ~Subscription();

    private:
        friend class EventHub;
        explicit Subscription(EventHub& hub) : hub_(hub) {}
        EventHub& hub_;
        std::deque<std::string> queue_;
        std::size_t bytes_ = 0;
        bool cut_ = false;
    };

private:
    void Remove(Subscription* s);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Subscription*> readers_;
    uint64_t seq_ = 0;
    bool closed_ = false;
    std::size_t limit_;
};

template <typename First>
std::shared_ptr<EventHub::Subscription> EventHub::Subscribe(First first) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<Subscription> s(new Subscription(*this));
    std::string text = first(seq_);
    s->bytes_ = text.size();
    s->queue_.push_back(std::move(text));
    s->cut_ = closed_;
    readers_.push_back(s.get());
    return s;
}

}  // namespace kalmo::cli::ui
