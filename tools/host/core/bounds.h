// What a flood of readers could otherwise grow without end: the tool's
// queues hold at most a set number of items and count what they had to
// drop, and a count that keeps rising is reported at most every few seconds.
// Pure code, no library calls.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace kalmo::host {

// How many readers (device id and local interface) the tools keep, how many
// worker events wait for the main thread and how many events wait for
// --exec: the library's own default limit on its reader list, so that a full
// list fits, its first burst of events too.
constexpr std::size_t kDefaultReaderLimit = 65536;

// A first-in first-out queue of at most limit items; what does not fit is
// dropped and counted.
template <typename T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t limit) : limit_(limit) {}

    // Queues item; false (and one more dropped) when the queue is full.
    bool Push(T item) {
        if (items_.size() >= limit_) {
            ++dropped_;
            return false;
        }
        items_.push_back(std::move(item));
        return true;
    }

    // Every item queued so far, oldest first; the queue is empty after it.
    std::deque<T> TakeAll() {
        std::deque<T> out;
        out.swap(items_);
        return out;
    }

    // The oldest item, taken off the queue; nullopt when there is none.
    std::optional<T> Pop() {
        if (items_.empty()) return std::nullopt;
        std::optional<T> out(std::move(items_.front()));
        items_.pop_front();
        return out;
    }

    // Drops every queued item, counting them as dropped; how many.
    std::size_t DropAll() {
        std::size_t n = items_.size();
        items_.clear();
        dropped_ += n;
        return n;
    }

    // Counts items dropped before they reached the queue.
    void CountDropped(std::size_t n = 1) noexcept { dropped_ += n; }

    bool Empty() const noexcept { return items_.empty(); }
    std::size_t Size() const noexcept { return items_.size(); }
    std::size_t Limit() const noexcept { return limit_; }
    std::size_t Dropped() const noexcept { return dropped_; }

private:
    std::size_t limit_;
    std::deque<T> items_;
    std::size_t dropped_ = 0;
};

// Paces the report of a count that only grows (items dropped, readers left
// out): the first rise is due at once, later rises together once every
// interval, so that a flood makes a few lines, not one per item.
class PacedCount {
public:
    using Clock = std::chrono::steady_clock;

    explicit PacedCount(Clock::duration interval = std::chrono::seconds(5)) : interval_(interval) {}

    // The rise since the last report when one is due at now (it then counts
    // as reported); 0 otherwise.
    std::size_t Due(std::size_t total, Clock::time_point now) {
        if (total <= reported_) return 0;
        if (any_ && now - last_ < interval_) return 0;
        any_ = true;
        last_ = now;
        return Rest(total);
    }

    // The rise not reported yet, whatever the time (at the end of a run); it
    // then counts as reported.
    std::size_t Rest(std::size_t total) {
        std::size_t rise = total > reported_ ? total - reported_ : 0;
        reported_ = std::max(reported_, total);
        return rise;
    }

private:
    Clock::duration interval_;
    std::size_t reported_ = 0;
    Clock::time_point last_{};
    bool any_ = false;
};

}  // namespace kalmo::host
