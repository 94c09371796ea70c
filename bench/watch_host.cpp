// A host that only watches: one library worker, a callback that counts its
// events, and once a second the process's resident memory. For measuring what
// a hostile sender costs a watching process (the reader list and the worker,
// without any tool's own view or queues).
//
//   scripts/netns-run -- build/<dir>/bench/watch_host [--interface A] [--port-type N]
//       [--cycle MS] [--timeout MS] [--seconds S]
//
// Prints "t=S rss_kb=N listed=N new=N changed=N removed=N" every second and a
// last line "peak_rss_kb=N". Refuses to run outside a private network namespace.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "kalmo.h"
#include "sim/netns_guard.h"

namespace {

std::atomic<long> newCount{0};
std::atomic<long> changedCount{0};
std::atomic<long> removedCount{0};

void KALMO_CALL Count(uintptr_t, int32_t event, uint32_t, void*) {
    if (event == KALMO_EVENT_NEW) ++newCount;
    if (event == KALMO_EVENT_CHANGED) ++changedCount;
    if (event == KALMO_EVENT_REMOVED) ++removedCount;
}

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string interfaceAddress = "127.0.0.1";
    unsigned long portType = KALMO_PORT_LAN_IPV4;
    unsigned long cycle = 500;
    unsigned long timeout = 3000;
    unsigned long seconds = 30;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--interface") interfaceAddress = value;
        else if (option == "--port-type") portType = std::strtoul(value, nullptr, 10);
        else if (option == "--cycle") cycle = std::strtoul(value, nullptr, 10);
        else if (option == "--timeout") timeout = std::strtoul(value, nullptr, 10);
        else if (option == "--seconds") seconds = std::strtoul(value, nullptr, 10);
        else {
            std::fprintf(stderr, "watch_host: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const auto verdict = kalmo::netns::IsPrivateNetworkNamespace();
    if (!verdict.isPrivate) {
        std::fprintf(stderr, "watch_host: refusing to run outside a private network namespace: %s\n",
                     verdict.reason.c_str());
        return 3;
    }
    _KALMO_DISCOVERY_CONTROL control{};
    control.callbackMode = KALMO_CALLBACK_RECORD;
    control.cycleTime = static_cast<uint32_t>(cycle);
    control.timeout = static_cast<uint32_t>(timeout);
    control.callback = &Count;
    const auto type = static_cast<uint32_t>(portType);
    const int32_t started = KALMO_Discover(KALMO_DISCOVER_START_WORKER, type, 0, interfaceAddress.c_str(), &control);
    if (started != KALMO_OK) {
        std::fprintf(stderr, "watch_host: mode 2 gave %d\n", started);
        return 1;
    }
    long peak = 0;
    for (unsigned long t = 1; t <= seconds; ++t) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long rss = ResidentKb();
        peak = rss > peak ? rss : peak;
        std::printf("t=%lu rss_kb=%ld listed=%ld new=%ld changed=%ld removed=%ld\n", t, rss,
                    newCount.load() - removedCount.load(), newCount.load(), changedCount.load(),
                    removedCount.load());
        std::fflush(stdout);
    }
    KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, type, 0, interfaceAddress.c_str(), nullptr);
    std::printf("peak_rss_kb=%ld\n", peak);
    return 0;
}
