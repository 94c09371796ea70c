// POSIX threads, used directly: nothing to catch, and a thread can tell
// whether it is a given one.
#include <pthread.h>

#include <chrono>
#include <time.h>

#include "platform/platform.h"

namespace kalmo::platform {

static_assert(sizeof(pthread_t) <= sizeof(uintptr_t), "pthread_t fits the handle field");

struct ThreadEntry {
    static void* Run(void* argument) noexcept {
        Thread& self = *static_cast<Thread*>(argument);
        self.body_(self.argument_);
        // The owner may stop caring about this thread right after, so this is
        // the last touch of its object.
        self.bodyReturned_.store(true, std::memory_order_release);
        return nullptr;
    }
};

namespace {

pthread_t Native(uintptr_t value) noexcept { return static_cast<pthread_t>(value); }

}  // namespace

Thread::~Thread() { Join(); }

bool Thread::Start(void (*body)(void*), void* argument) noexcept {
    if (started_) return false;
    body_ = body;
    argument_ = argument;
    bodyReturned_ = false;
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, &ThreadEntry::Run, this) != 0) return false;
    native_ = static_cast<uintptr_t>(thread);
    started_ = true;
    return true;
}

void Thread::Join() noexcept {
    if (!started_) return;
    ::pthread_join(Native(native_), nullptr);
    started_ = false;
}

bool Thread::WaitFinished(uint32_t timeoutMs) noexcept {
    if (!started_) return true;
    // Only the Windows unload needs this; a short poll keeps it simple here.
    for (uint32_t waited = 0;; ++waited) {
        if (bodyReturned_.load(std::memory_order_acquire)) return true;
        if (waited >= timeoutMs) return false;
        const timespec step{0, 1000000L};
        ::nanosleep(&step, nullptr);
    }
}

void Thread::Detach() noexcept {
    if (!started_) return;
    ::pthread_detach(Native(native_));
    started_ = false;
}

void Mutex::lock() noexcept { mutex_.lock(); }

bool Mutex::try_lock() noexcept { return mutex_.try_lock(); }

void Mutex::unlock() noexcept { mutex_.unlock(); }

void RecursiveMutex::lock() noexcept { mutex_.lock(); }

bool RecursiveMutex::try_lock() noexcept { return mutex_.try_lock(); }

void RecursiveMutex::unlock() noexcept { mutex_.unlock(); }

void Signal::Reset() noexcept { set_ = false; }

void Signal::Set() noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
    }
    changed_.notify_all();
}

bool Signal::WaitSet(uint32_t timeoutMs) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return set_; });
}

uintptr_t CurrentThreadId() noexcept { return static_cast<uintptr_t>(::pthread_self()); }

bool Thread::IsCurrent() const noexcept {
    return started_ && ::pthread_equal(Native(native_), ::pthread_self()) != 0;
}

}  // namespace kalmo::platform
