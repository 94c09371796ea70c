// Threads are the standard library's on every platform; this file only keeps
// their exceptions away from the engine.
#include "platform/platform.h"

#include <exception>

namespace kalmo::platform {

Thread::~Thread() { Join(); }

bool Thread::Start(void (*body)(void*), void* argument) noexcept {
    if (thread_.joinable()) return false;
    try {
        thread_ = std::thread(body, argument);
        return true;
    } catch (...) {
        // std::system_error when the system has no thread left, bad_alloc for
        // the thread's state.
        return false;
    }
}

void Thread::Join() noexcept {
    if (!thread_.joinable()) return;
    try {
        thread_.join();
    } catch (...) {
        // join fails only for a thread joining itself, which the engine never does.
    }
}

}  // namespace kalmo::platform
