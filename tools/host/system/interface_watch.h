// Word that the host's interfaces or their addresses changed: the kernel's
// routing netlink on Linux, the system's change notices on Windows; elsewhere
// only the periodic look at the interface list.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace kalmo::host {

class InterfaceWatch {
public:
    // wake is called on a thread of the watch (or of the system) after each change.
    explicit InterfaceWatch(std::function<void()> wake);
    ~InterfaceWatch();
    InterfaceWatch(const InterfaceWatch&) = delete;
    InterfaceWatch& operator=(const InterfaceWatch&) = delete;

    // Starts listening; false with error set when the platform cannot tell
    // (the list is then only looked at every LookEvery()).
    bool Start(std::string& error);

    // Stops listening (its thread, where it has one, has ended on return).
    void Stop() noexcept;

    // True once after one or more changes.
    bool TakeChanged() noexcept { return changed_.exchange(false); }

    // How often the interface list is read again even without word of a
    // change: a long backstop where the notices are complete, a short poll
    // where they may not come.
    std::chrono::milliseconds LookEvery() const noexcept;

    // Marks a change and wakes; for the platform's notice callbacks.
    void Notice() noexcept;

private:
    struct Impl;
    std::function<void()> wake_;
    std::atomic<bool> changed_{false};
    std::atomic<bool> listening_{false};  // false again when a watch thread gave up
    std::unique_ptr<Impl> impl_;
};

}  // namespace kalmo::host
