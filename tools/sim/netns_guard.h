// The check that keeps the reader simulator and the network tests off any real
// network: they may open sockets only inside a private network namespace whose
// links all lead to namespaces of our own. Header-only, so that the simulator
// and the test fixture apply the very same rule.
#pragma once

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace kalmo::netns {

// The verdict of IsPrivateNetworkNamespace, with the reason when it says no.
struct GuardVerdict {
    bool isPrivate = false;
    std::string reason;
};

// Interfaces that our own harness creates: the veth ends of the test networks.
inline bool IsOurInterfaceName(std::string_view name) {
    return name.substr(0, 5) == "kalmo";
}

// Says whether this process runs in a network namespace that cannot reach a real
// network. Two tests, both must pass:
//  - the namespace is not PID 1's (when /proc/1/ns/net can be read at all: in a
//    sandbox even root may be denied, and then this test cannot decide);
//  - every interface that is up is the loopback or one of our kalmo* veth ends,
//    so no link leads anywhere but into namespaces we made.
// The second test is the one that carries the safety; the first catches the
// host namespace early with a clear reason.
inline GuardVerdict IsPrivateNetworkNamespace() {
    struct stat self {};
    if (::stat("/proc/self/ns/net", &self) != 0) {
        return {false, std::string("cannot read /proc/self/ns/net: ") + std::strerror(errno)};
    }
    struct stat init {};
    if (::stat("/proc/1/ns/net", &init) == 0 && init.st_dev == self.st_dev &&
        init.st_ino == self.st_ino) {
        return {false, "this is the network namespace of PID 1 (the host's)"};
    }

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return {false, std::string("cannot list the interfaces: ") + std::strerror(errno)};
    }
    GuardVerdict verdict{true, {}};
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        const bool up = (entry->ifa_flags & IFF_UP) != 0;
        const bool loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        if (up && !loopback && !IsOurInterfaceName(entry->ifa_name)) {
            verdict = {false, std::string("interface ") + entry->ifa_name +
                                  " is up and is not one of the test networks"};
            break;
        }
    }
    ::freeifaddrs(list);
    return verdict;
}

}  // namespace kalmo::netns
