// Win32 threads, raw, so that a worker can end without running one more
// instruction of this library after it has said it is done.
//
// FreeLibrary runs the library's detach under the loader lock, and a thread
// that ends needs that lock for its own detach notifications: waiting there
// for a thread's end deadlocks. What the unload waits for instead is the
// thread's finished event. The thread sets it and, in the same system call,
// enters an alertable wait in which a user APC queued just before calls
// ExitThread: from the moment the event is set, the thread runs system code
// only, so the library may be unmapped while the thread completes its end
// after the loader lock is released. Neither the C++ runtime nor a threads
// library sees such a thread end; the body must leave nothing for them to do.
#include <windows.h>

#include "platform/platform.h"

namespace kalmo::platform {

namespace {

HANDLE AsHandle(intptr_t value) noexcept { return reinterpret_cast<HANDLE>(value); }
HANDLE AsHandle(uintptr_t value) noexcept { return reinterpret_cast<HANDLE>(value); }

}  // namespace

struct ThreadEntry {
    static DWORD WINAPI Run(LPVOID argument) noexcept {
        Thread& self = *static_cast<Thread*>(argument);
        self.body_(self.argument_);
        const HANDLE finished = AsHandle(self.finished_);
        // kernel32's ExitThread as an APC routine: the same stack convention
        // and a pointer-wide argument that carries the exit code. Its address
        // is read from the import table, so it is the system's own code.
        const auto exitThread = reinterpret_cast<PAPCFUNC>(reinterpret_cast<void (*)()>(&::ExitThread));
        self.bodyReturned_.store(true, std::memory_order_release);
        if (::QueueUserAPC(exitThread, ::GetCurrentThread(), 0) != 0) {
            // Waits on the thread itself, by its pseudo-handle, which nobody
            // can close and which is never signalled while the thread runs;
            // the queued APC ends the thread inside the wait. From the moment
            // the event is set the owner may free this object and unload the
            // library.
            ::SignalObjectAndWait(finished, ::GetCurrentThread(), INFINITE, TRUE);
        }
        // Only when the system refused the above, before the event was set:
        // the thread leaves by a call from this library's code, so the library
        // must stay mapped. The flag says so before the event wakes the owner.
        self.stranded_.store(true, std::memory_order_release);
        ::SetEvent(finished);
        ::ExitThread(0);
    }
};

Thread::~Thread() { Join(); }

bool Thread::Start(void (*body)(void*), void* argument) noexcept {
    if (started_) return false;
    body_ = body;
    argument_ = argument;
    bodyReturned_ = false;
    stranded_ = false;
    const HANDLE finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (finished == nullptr) return false;
    DWORD id = 0;
    // Suspended until its handles and id are stored.
    const HANDLE thread =
        ::CreateThread(nullptr, 0, &ThreadEntry::Run, this, CREATE_SUSPENDED, &id);
    if (thread == nullptr) {
        ::CloseHandle(finished);
        return false;
    }
    native_ = reinterpret_cast<uintptr_t>(thread);
    finished_ = reinterpret_cast<intptr_t>(finished);
    id_ = id;
    started_ = true;
    ::ResumeThread(thread);
    return true;
}

void Thread::Join() noexcept {
    if (!started_) return;
    ::WaitForSingleObject(AsHandle(native_), INFINITE);
    Detach();
}

bool Thread::WaitFinished(uint32_t timeoutMs) noexcept {
    if (!started_) return true;
    const DWORD step = timeoutMs >= INFINITE ? INFINITE - 1 : timeoutMs;
    return ::WaitForSingleObject(AsHandle(finished_), step) == WAIT_OBJECT_0 &&
           !stranded_.load(std::memory_order_acquire);
}

void Thread::Detach() noexcept {
    if (!started_) return;
    // A thread whose body has returned no longer uses either handle.
    ::CloseHandle(AsHandle(native_));
    ::CloseHandle(AsHandle(finished_));
    native_ = 0;
    finished_ = 0;
    started_ = false;
}

static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRW lock is one pointer-sized word");

void Mutex::lock() noexcept { ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock_)); }

bool Mutex::try_lock() noexcept { return ::TryAcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock_)) != 0; }

void Mutex::unlock() noexcept { ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock_)); }

void RecursiveMutex::lock() noexcept {
    const uint32_t self = ::GetCurrentThreadId();
    // Only the holder itself can find its own id here.
    if (owner_.load(std::memory_order_relaxed) != self) {
        mutex_.lock();
        owner_.store(self, std::memory_order_relaxed);
    }
    ++depth_;
}

bool RecursiveMutex::try_lock() noexcept {
    const uint32_t self = ::GetCurrentThreadId();
    if (owner_.load(std::memory_order_relaxed) != self) {
        if (!mutex_.try_lock()) return false;
        owner_.store(self, std::memory_order_relaxed);
    }
    ++depth_;
    return true;
}

void RecursiveMutex::unlock() noexcept {
    if (--depth_ != 0) return;
    owner_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
}

static_assert(sizeof(CONDITION_VARIABLE) == sizeof(void*), "a condition variable is one pointer-sized word");

void Signal::Reset() noexcept {
    set_ = false;
    condition_ = nullptr;
}

void Signal::Set() noexcept {
    mutex_.lock();
    set_ = true;
    mutex_.unlock();
    ::WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&condition_));
}

bool Signal::WaitSet(uint32_t timeoutMs) noexcept {
    const int64_t deadline = MonotonicMilliseconds() + timeoutMs;
    mutex_.lock();
    while (!set_) {
        const int64_t left = deadline - MonotonicMilliseconds();
        if (left <= 0) break;
        ::SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&condition_),
                                    reinterpret_cast<PSRWLOCK>(&mutex_.lock_), static_cast<DWORD>(left), 0);
    }
    const bool set = set_;
    mutex_.unlock();
    return set;
}

uintptr_t CurrentThreadId() noexcept { return ::GetCurrentThreadId(); }

bool Thread::IsCurrent() const noexcept { return started_ && ::GetCurrentThreadId() == id_; }

}  // namespace kalmo::platform
