// The workers of interfaces that come and go: one set of workers (one per
// interface address and port type, with one event queue) that follows the
// host's interfaces. With no interface named, every usable one (as
// DefaultInterfaces has them) gets workers as it comes up and loses them as
// it goes down or away; with interfaces named by -i, each name follows its
// interface's address, and an address stays what it is.
//
// Stopping a worker drops its readers from the library's list without any
// event: after a Stopped change the caller takes the events still queued and
// then drops what it keeps of the readers heard on that address.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "interface_watch.h"
#include "interfaces.h"
#include "worker_fan_in.h"

namespace kalmo::host {

// What one look at the interfaces did.
struct InterfaceChange {
    enum class Kind {
        Started,  // workers run on a new interface address
        Stopped,  // the workers of an address that is gone have stopped
        Refused,  // the library did not start them (said once per address)
    };
    Kind kind = Kind::Started;
    LocalInterface interface;  // for Stopped, as it was
    // Stopped: why ("is down", "lost its address", "is gone"); Refused: the
    // pair and the library's text.
    std::string why;
};

// "interface eth0 (192.168.1.4) is up: its workers start", and so on: the
// one wording of both tools.
std::string DescribeChange(const InterfaceChange& change);

class InterfaceWorkers {
public:
    // given: the -i values (empty: every usable interface); types: the port
    // types every interface gets; the rest as for Workers.
    InterfaceWorkers(std::vector<std::string> given, std::vector<uint32_t> types,
                     const char* libraryForm, uint32_t cycleMs, uint32_t timeoutMs,
                     std::size_t queueLimit = kDefaultReaderLimit);
    ~InterfaceWorkers();
    InterfaceWorkers(const InterfaceWorkers&) = delete;
    InterfaceWorkers& operator=(const InterfaceWorkers&) = delete;

    // The first look: the interfaces chosen as SelectInterfaces chooses them
    // (usage set when a given name fits nothing), all their workers started.
    // On a fault nothing runs: false with error set, and code the library's
    // result when it refused a worker (0 otherwise).
    bool Start(std::string& error, bool& usage, int32_t& code);

    // Starts listening for change notices; false with error set when the
    // platform has none (the list is then read every few seconds).
    bool Listen(std::string& error) { return watch_.Start(error); }

    // How often the list is read again without a change notice.
    std::chrono::milliseconds LookEvery() const noexcept { return watch_.LookEvery(); }

    // True when the interfaces should be looked at again now: a change
    // notice came, or the periodic look is due.
    bool LookDue();

    // Looks again: stops the workers of addresses gone, then starts those of
    // new ones; what it did, in that order. Nothing when the list cannot be read.
    std::vector<InterfaceChange> Update();

    // The event queue of all the workers.
    Workers& Events() noexcept { return workers_; }
    const Workers& Events() const noexcept { return workers_; }

    // The interfaces with workers now, in the order they started.
    const std::vector<LocalInterface>& Running() const noexcept { return running_; }

    // Workers started over the whole run.
    std::size_t StartedInAll() const noexcept { return startedInAll_; }

    // Stops listening and every worker, reporting each pair as Workers::Stop does.
    template <typename Report>
    void Stop(Report report) {
        watch_.Stop();
        workers_.Stop(report);
        running_.clear();
    }

private:
    std::vector<LocalInterface> Wanted(const std::vector<LocalInterface>& all) const;

    std::vector<std::string> given_;
    std::vector<uint32_t> types_;
    Workers workers_;
    InterfaceWatch watch_;
    std::vector<LocalInterface> running_;
    std::set<std::string> refused_;  // addresses whose refusal was reported
    std::size_t startedInAll_ = 0;
    std::chrono::steady_clock::time_point nextLook_;
};

}  // namespace kalmo::host
