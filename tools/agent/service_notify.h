// Word to the service manager (systemd's notify protocol): ready once the
// workers run, a watchdog ping from the main loop, stopping at the end.
// Without NOTIFY_SOCKET in the environment every call does nothing.
#pragma once

#include <chrono>
#include <string>

namespace kalmo::agent {

class ServiceNotifier {
public:
    using Clock = std::chrono::steady_clock;

    ServiceNotifier();

    void Ready(const std::string& status) { Send("READY=1\nSTATUS=" + status); }
    void Stopping() { Send("STOPPING=1"); }

    // A watchdog ping when half the manager's interval has passed since the
    // last; the main loop calls it on every turn, so a loop that hangs stops
    // the pings.
    void Tick(Clock::time_point now);

private:
    void Send(const std::string& message);

    std::string socket_;  // "" when there is no manager to tell
    Clock::duration interval_{};  // half of WATCHDOG_USEC; zero: no watchdog
    Clock::time_point next_{};
};

}  // namespace kalmo::agent
