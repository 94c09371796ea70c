// Word that the host's interfaces or their addresses changed: netlink on
// Linux; elsewhere only the periodic look that the agent takes anyway.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace kalmo::agent {

class InterfaceWatch {
public:
    // wake is called on the watch's own thread after each change.
    explicit InterfaceWatch(std::function<void()> wake);
    ~InterfaceWatch();
    InterfaceWatch(const InterfaceWatch&) = delete;
    InterfaceWatch& operator=(const InterfaceWatch&) = delete;

    // Starts listening; false with error set when the platform cannot tell
    // (the agent then relies on its periodic look alone).
    bool Start(std::string& error);

    // True once after one or more changes.
    bool TakeChanged() noexcept { return changed_.exchange(false); }

private:
    struct Impl;
    std::function<void()> wake_;
    std::atomic<bool> changed_{false};
    std::unique_ptr<Impl> impl_;
};

}  // namespace kalmo::agent
