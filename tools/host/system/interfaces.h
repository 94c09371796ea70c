// The host's IPv4 interfaces, from the system's interface list, and the
// choice of those that a discovery asks on.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kalmo::host {

// One IPv4 address of a local interface.
struct LocalInterface {
    std::string name;     // "eth0"
    std::string address;  // dotted decimal
    std::string netmask;  // dotted decimal
    bool up = false;
    bool loopback = false;
    bool multicast = false;
};

// Every IPv4 address of every interface, in the system's order; nullopt with
// error set when the list cannot be read. Per platform (interfaces_posix.cpp).
std::optional<std::vector<LocalInterface>> ListIpv4Interfaces(std::string& error);

// True when an interface of that name exists, whatever addresses it has
// (none included). Per platform.
bool InterfaceExists(const std::string& name);

// The interfaces a discovery uses by default: up, multicast-capable, not
// loopback, and only the first address of each interface, since a second
// address on the same link would only hear the same readers again.
std::vector<LocalInterface> DefaultInterfaces(const std::vector<LocalInterface>& all);

// Resolves what the user gave to -i (an address or an interface name) to a
// local interface that is up; nullopt with error set when there is none.
std::optional<LocalInterface> ResolveInterface(const std::vector<LocalInterface>& all,
                                               const std::string& given, std::string& error);

// The interfaces named with -i (addresses or names, repeats dropped), or by
// default every one that DefaultInterfaces gives. nullopt with error set when
// there is none; usage is set when the fault lies in what the user named.
std::optional<std::vector<LocalInterface>> SelectInterfaces(const std::vector<std::string>& given,
                                                            std::string& error, bool& usage);

}  // namespace kalmo::host
