// The interface list from getifaddrs.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "interfaces.h"

#include <cerrno>
#include <cstring>

namespace kalmo::host {

namespace {

std::string AddressText(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) {
        return {};
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(static_cast<const void*>(address));
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return text;
}

}  // namespace

std::optional<std::vector<LocalInterface>> ListIpv4Interfaces(std::string& error) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        error = std::string("cannot read the interface list: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<LocalInterface> out;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        LocalInterface item;
        item.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        item.address = AddressText(entry->ifa_addr);
        item.netmask = AddressText(entry->ifa_netmask);
        item.up = (entry->ifa_flags & IFF_UP) != 0;
        item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        item.multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
        out.push_back(std::move(item));
    }
    freeifaddrs(list);
    return out;
}

bool InterfaceExists(const std::string& name) { return if_nametoindex(name.c_str()) != 0; }

}  // namespace kalmo::host
