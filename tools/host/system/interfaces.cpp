#include "interfaces.h"

#include <algorithm>
#include <set>

namespace kalmo::host {

std::vector<LocalInterface> DefaultInterfaces(const std::vector<LocalInterface>& all) {
    std::vector<LocalInterface> out;
    std::set<std::string> names;
    for (const LocalInterface& item : all) {
        if (!item.up || item.loopback || !item.multicast) {
            continue;
        }
        if (names.insert(item.name).second) {
            out.push_back(item);
        }
    }
    return out;
}

std::optional<LocalInterface> ResolveInterface(const std::vector<LocalInterface>& all,
                                               const std::string& given, std::string& error) {
    const LocalInterface* byName = nullptr;
    for (const LocalInterface& item : all) {
        if (item.address == given) {
            if (!item.up) {
                error = "interface " + item.name + " (" + given + ") is down";
                return std::nullopt;
            }
            return item;
        }
        if (byName == nullptr && item.name == given) {
            byName = &item;
        }
    }
    if (byName != nullptr) {
        if (!byName->up) {
            error = "interface " + given + " is down";
            return std::nullopt;
        }
        return *byName;
    }
    // An address that belongs to no local interface would make the system
    // pick the outgoing interface itself, so the requests could leave by a
    // network the user never named.
    error = "'" + given + "' is neither the IPv4 address nor the name of a local interface "
            "(see kalmo interfaces)";
    return std::nullopt;
}

std::optional<std::vector<LocalInterface>> SelectInterfaces(const std::vector<std::string>& given,
                                                            std::string& error, bool& usage) {
    usage = false;
    auto all = ListIpv4Interfaces(error);
    if (!all) {
        return std::nullopt;
    }
    std::vector<LocalInterface> chosen;
    if (given.empty()) {
        chosen = DefaultInterfaces(*all);
        if (chosen.empty()) {
            error = "no IPv4 interface is up (loopback aside); name one with -i ADDRESS";
            return std::nullopt;
        }
        return chosen;
    }
    for (const std::string& name : given) {
        auto item = ResolveInterface(*all, name, error);
        if (!item) {
            usage = true;
            return std::nullopt;
        }
        bool twice = std::any_of(chosen.begin(), chosen.end(),
                                 [&](const LocalInterface& c) { return c.address == item->address; });
        if (!twice) {
            chosen.push_back(*item);
        }
    }
    return chosen;
}

}  // namespace kalmo::host
