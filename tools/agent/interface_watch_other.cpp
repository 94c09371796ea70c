// No change notices on this platform: the agent's periodic look at the
// adapter list finds new and vanished interfaces.
#include "interface_watch.h"

namespace kalmo::agent {

struct InterfaceWatch::Impl {};

InterfaceWatch::InterfaceWatch(std::function<void()> wake) : wake_(std::move(wake)) {}

InterfaceWatch::~InterfaceWatch() = default;

bool InterfaceWatch::Start(std::string& error) {
    error = "no interface change notices on this platform";
    return false;
}

}  // namespace kalmo::agent
