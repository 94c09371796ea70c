// No change notices on this platform: the periodic look at the interface
// list finds new and vanished interfaces.
#include "interface_watch.h"

namespace kalmo::host {

struct InterfaceWatch::Impl {};

InterfaceWatch::InterfaceWatch(std::function<void()> wake) : wake_(std::move(wake)) {}

InterfaceWatch::~InterfaceWatch() = default;

void InterfaceWatch::Stop() noexcept {}

bool InterfaceWatch::Start(std::string& error) {
    error = "no interface change notices on this platform";
    return false;
}

std::chrono::milliseconds InterfaceWatch::LookEvery() const noexcept {
    return std::chrono::milliseconds(2000);
}

}  // namespace kalmo::host
