#include "interface_workers.h"

#include <algorithm>

#include "interrupt.h"
#include "values.h"

namespace kalmo::host {

namespace {

bool HasAddress(const std::vector<LocalInterface>& list, const std::string& address) {
    return std::any_of(list.begin(), list.end(),
                       [&](const LocalInterface& i) { return i.address == address; });
}

// Why an address that had workers has none now.
std::string WhyGone(const LocalInterface& old, const std::vector<LocalInterface>& all) {
    for (const LocalInterface& i : all) {
        if (i.address == old.address && i.name == old.name) {
            return i.up ? "is not usable now" : "is down";
        }
    }
    return InterfaceExists(old.name) ? "lost its address" : "is gone";
}

}  // namespace

std::string DescribeChange(const InterfaceChange& change) {
    const std::string which = "interface " + change.interface.name + " (" + change.interface.address + ")";
    switch (change.kind) {
        case InterfaceChange::Kind::Started:
            return which + " is up: its workers start";
        case InterfaceChange::Kind::Stopped:
            return which + " " + change.why + ": its workers stop";
        case InterfaceChange::Kind::Refused:
            break;
    }
    return which + ": cannot start the worker for " + change.why;
}

InterfaceWorkers::InterfaceWorkers(std::vector<std::string> given, std::vector<uint32_t> types,
                                   const char* libraryForm, uint32_t cycleMs, uint32_t timeoutMs,
                                   std::size_t queueLimit)
    : given_(std::move(given)),
      types_(std::move(types)),
      workers_(libraryForm, cycleMs, timeoutMs, queueLimit),
      watch_([] { Wakeup::Notify(); }) {}

// The watch goes first (members in reverse), then the workers stop.
InterfaceWorkers::~InterfaceWorkers() = default;

std::vector<LocalInterface> InterfaceWorkers::Wanted(const std::vector<LocalInterface>& all) const {
    if (given_.empty()) {
        return DefaultInterfaces(all);
    }
    std::vector<LocalInterface> out;
    for (const std::string& given : given_) {
        // A named interface that is down or gone comes back by itself.
        std::string error;
        auto item = ResolveInterface(all, given, error);
        if (item && !HasAddress(out, item->address)) out.push_back(*item);
    }
    return out;
}

bool InterfaceWorkers::Start(std::string& error, bool& usage, int32_t& code) {
    code = 0;
    auto chosen = SelectInterfaces(given_, error, usage);
    if (!chosen) {
        return false;
    }
    std::vector<std::string> addresses;
    for (const LocalInterface& item : *chosen) addresses.push_back(item.address);
    std::string failed;
    code = workers_.Start(addresses, types_, failed);
    if (code != 0) {
        error = "cannot start the worker for " + failed;
        return false;
    }
    running_ = *chosen;
    startedInAll_ = workers_.Running();
    nextLook_ = std::chrono::steady_clock::now() + watch_.LookEvery();
    return true;
}

bool InterfaceWorkers::LookDue() {
    // The notice is taken either way, so that one that came with the periodic
    // look does not bring another right after it.
    bool notice = watch_.TakeChanged();
    return notice || std::chrono::steady_clock::now() >= nextLook_;
}

std::vector<InterfaceChange> InterfaceWorkers::Update() {
    nextLook_ = std::chrono::steady_clock::now() + watch_.LookEvery();
    std::vector<InterfaceChange> changes;
    std::string error;
    auto all = ListIpv4Interfaces(error);
    if (!all) {
        return changes;
    }
    std::vector<LocalInterface> wanted = Wanted(*all);
    // Port types whose paced start the library refused, said once per address.
    for (const Workers::Refusal& r : workers_.TakeRefusals()) {
        auto item = std::find_if(running_.begin(), running_.end(),
                                 [&](const LocalInterface& i) { return i.address == r.interface; });
        if (item == running_.end() || !refused_.insert(r.interface).second) continue;
        changes.push_back({InterfaceChange::Kind::Refused, *item,
                           r.interface + " " + std::string(PortTypeName(r.portType)) + ": " +
                               ErrorText(r.code) + " (" + std::to_string(r.code) + ")"});
    }
    for (auto it = running_.begin(); it != running_.end();) {
        if (HasAddress(wanted, it->address)) {
            ++it;
            continue;
        }
        workers_.StopInterface(it->address, [](const std::string&, uint32_t) {});
        changes.push_back({InterfaceChange::Kind::Stopped, *it, WhyGone(*it, *all)});
        it = running_.erase(it);
    }
    for (auto it = refused_.begin(); it != refused_.end();) {
        it = HasAddress(wanted, *it) ? std::next(it) : refused_.erase(it);
    }
    for (const LocalInterface& item : wanted) {
        if (HasAddress(running_, item.address)) continue;
        std::string failed;
        int32_t code = workers_.Start({item.address}, types_, failed);
        if (code != 0) {
            if (refused_.insert(item.address).second) {
                changes.push_back({InterfaceChange::Kind::Refused, item,
                                   failed + ": " + ErrorText(code) + " (" + std::to_string(code) + ")"});
            }
            continue;
        }
        refused_.erase(item.address);
        startedInAll_ += types_.size();
        running_.push_back(item);
        changes.push_back({InterfaceChange::Kind::Started, item, {}});
    }
    return changes;
}

}  // namespace kalmo::host
