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

// kernel32's ExitThread as an APC routine: the same stack convention and a
// pointer-wide argument that carries the exit code.
PAPCFUNC ExitThreadRoutine() noexcept {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    const FARPROC exitThread = kernel != nullptr ? ::GetProcAddress(kernel, "ExitThread") : nullptr;
    return reinterpret_cast<PAPCFUNC>(reinterpret_cast<void (*)()>(exitThread));
}

}  // namespace

struct ThreadEntry {
    static DWORD WINAPI Run(LPVOID argument) noexcept {
        Thread& self = *static_cast<Thread*>(argument);
        const PAPCFUNC exitThread = ExitThreadRoutine();
        self.body_(self.argument_);
        const HANDLE finished = AsHandle(self.finished_);
        const HANDLE itself = AsHandle(self.native_);
        self.bodyReturned_.store(true, std::memory_order_release);
        // From here on the owner may free the object and unload the library.
        if (exitThread != nullptr &&
            ::QueueUserAPC(exitThread, ::GetCurrentThread(), 0) != 0) {
            // Waits on the thread's own handle, which is never signalled while
            // it runs; the queued APC ends the thread inside the wait.
            ::SignalObjectAndWait(finished, itself, INFINITE, TRUE);
        }
        // Only when the system refused the above: the library is still
        // loaded then, since nobody has seen the event.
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
    const HANDLE finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (finished == nullptr) return false;
    DWORD id = 0;
    // Suspended until its handle is stored: its last act waits on it.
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
    return ::WaitForSingleObject(AsHandle(finished_), step) == WAIT_OBJECT_0;
}

void Thread::Detach() noexcept {
    if (!started_) return;
    // The thread keeps what it waits on alive by itself.
    ::CloseHandle(AsHandle(native_));
    ::CloseHandle(AsHandle(finished_));
    native_ = 0;
    finished_ = 0;
    started_ = false;
}

uintptr_t CurrentThreadId() noexcept { return ::GetCurrentThreadId(); }

bool Thread::IsCurrent() const noexcept { return started_ && ::GetCurrentThreadId() == id_; }

}  // namespace kalmo::platform
