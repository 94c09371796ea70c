// Waking the tool's main thread: by the workers' events and by a request to
// stop (Ctrl-C, SIGTERM, or what the platform has for them). The main thread
// sleeps in Wakeup::Wait; a worker's callback calls Wakeup::Notify.
//
// One implementation per platform (interrupt_posix.cpp); the rest of the tool
// sees only this header.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace kalmo::host {

class Wakeup {
public:
    // Sets up the wake-up channel and catches the stop requests (a second one
    // ends the process at once); a closed output is left to show as a failed
    // write. Install once, before any worker starts; false with error set
    // when the channel cannot be made.
    static bool Install(std::string& error);

    // Waits until something woke the main thread or timeout passed.
    static void Wait(std::chrono::milliseconds timeout);

    // The number of the stop request that arrived (the signal number on
    // POSIX, so that 128 + it is the exit status), 0 while none has.
    static int StopSignal() noexcept;

    // Wakes the main thread; safe on any thread.
    static void Notify() noexcept;
};

// For its lifetime, keeps stop requests away from threads that the calling
// thread creates (the library's workers), so that they always reach the main
// thread. Nothing to do on platforms that deliver them otherwise.
class StopRequestsHeld {
public:
    StopRequestsHeld();
    ~StopRequestsHeld();
    StopRequestsHeld(const StopRequestsHeld&) = delete;
    StopRequestsHeld& operator=(const StopRequestsHeld&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

}  // namespace kalmo::host
