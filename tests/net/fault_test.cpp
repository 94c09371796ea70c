// Network faults under running workers: the interface going down, losing its
// address or vanishing with its veth while a worker runs on it; answers lost
// (nftables), duplicated, out of order, late, and delayed with jitter by a
// link (vde wirefilter). The worker must keep running
// without spinning, age its readers out while they cannot be heard, find them
// again as new when they can, and neither remove readers that keep answering
// through moderate loss nor report changes that did not happen.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <thread>
#include <map>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

#include "kalmo.h"
#include "net_fixture.h"

namespace kalmo::nettest {
namespace {

using Clock = std::chrono::steady_clock;

// One callback as the host saw it.
struct Seen {
    int32_t event = 0;
    uint32_t id = 0;
    Clock::time_point at;
};

// The events of one worker, with a wait for a count of one kind.
class Events {
public:
    static void OnEvent(uintptr_t userData, int32_t event, uint32_t, void* data) {
        auto* self = reinterpret_cast<Events*>(userData);
        const auto* record = static_cast<const _KALMO_READER_ITEM*>(data);
        std::lock_guard lock(self->mutex_);
        if (self->stopped_) ++self->afterStop_;
        self->seen_.push_back({event, record->deviceId, Clock::now()});
        self->changed_.notify_all();
    }

    // Waits until `count` events of this kind have come since mark; false on time-out.
    bool WaitFor(int32_t event, size_t count, std::chrono::milliseconds limit, size_t mark = 0) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return CountLocked(event, mark) >= count; });
    }

    size_t Count(int32_t event, size_t mark = 0) {
        std::lock_guard lock(mutex_);
        return CountLocked(event, mark);
    }

    // The number of events so far: a mark for the counts above.
    size_t Mark() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

    std::vector<Seen> All() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    void Stopped() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    int afterStop() {
        std::lock_guard lock(mutex_);
        return afterStop_;
    }

private:
    size_t CountLocked(int32_t event, size_t mark) const {
        return static_cast<size_t>(std::count_if(seen_.begin() + static_cast<long>(std::min(mark, seen_.size())),
                                                 seen_.end(), [&](const Seen& s) { return s.event == event; }));
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
    bool stopped_ = false;
    int afterStop_ = 0;
};

// Runs a shell command of the test's own namespace; its exit status.
int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double ProcessCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A worker of one (interface, port type) that collects its events; stopped
// (mode 3) at the end of its life.
class Worker {
public:
    Worker(const std::string& interfaceAddress, uint32_t portType, uint32_t cycle, uint32_t timeout)
        : interface_(interfaceAddress), portType_(portType) {
        _KALMO_DISCOVERY_CONTROL control{};
        control.callbackMode = KALMO_CALLBACK_RECORD;
        control.userData = reinterpret_cast<uintptr_t>(&events);
        control.cycleTime = cycle;
        control.timeout = timeout;
        control.callback = &Events::OnEvent;
        started = KALMO_Discover(KALMO_DISCOVER_START_WORKER, portType_, 0, interface_.c_str(), &control);
        control_ = control;
    }
    ~Worker() { Stop(); }

    // Mode 2 again: -1480 while the worker's thread runs.
    int32_t StartAgain() {
        return KALMO_Discover(KALMO_DISCOVER_START_WORKER, portType_, 0, interface_.c_str(), &control_);
    }

    int32_t Stop() {
        if (stopped_) return 0;
        stopped_ = true;
        const int32_t result = KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, portType_, 0, interface_.c_str(), nullptr);
        events.Stopped();
        return result;
    }

    Events events;
    int32_t started = -1;

private:
    std::string interface_;
    uint32_t portType_;
    _KALMO_DISCOVERY_CONTROL control_{};
    bool stopped_ = false;
};

// ---- the interface goes away and comes back ----------------------------------

struct InterfaceFault {
    const char* name;
    std::string breakIt;
    std::string mendIt;
    bool simulatorRestarts;  // the readers' side of the link went with it
    friend void PrintTo(const InterfaceFault& f, std::ostream* out) { *out << f.name; }
};

const std::string kRemakeVeth =
    "ip link add kalmo0a type veth peer name kalmo0b netns kalmo-net0 && "
    "ip addr add 10.77.0.1/24 dev kalmo0a && ip link set kalmo0a up multicast on && "
    "ip -n kalmo-net0 addr add 10.77.0.2/24 dev kalmo0b && ip -n kalmo-net0 link set kalmo0b up multicast on && "
    "ip -n kalmo-net0 route add 224.0.0.0/4 dev kalmo0b && "
    "for i in $(seq 200); do ip -o link show kalmo0a | grep -q 'state UP' && "
    "ip -n kalmo-net0 -o link show kalmo0b | grep -q 'state UP' && break; sleep 0.01; done";

class InterfaceFaultTest : public NetTest, public ::testing::WithParamInterface<InterfaceFault> {};

TEST_P(InterfaceFaultTest, WorkerOutlivesTheInterfaceAndFindsItsReadersAgain) {
    const InterfaceFault& fault = GetParam();
    const TestNetwork net = Network(0);
    const std::vector<std::string> fleet = {"--count", "4", "--first-id", "100", "--ports", "lan-ipv4"};
    Simulator* sim = &StartSimulator(fleet, 0);
    constexpr uint32_t kCycle = 200, kTimeout = 1000;
    Worker worker(net.hostAddress, KALMO_PORT_LAN_IPV4, kCycle, kTimeout);
    ASSERT_EQ(worker.started, 0);
    ASSERT_TRUE(worker.events.WaitFor(KALMO_EVENT_NEW, 4, 10s));

    ASSERT_EQ(Shell(fault.breakIt), 0) << fault.breakIt;
    const double cpuBefore = ProcessCpuSeconds();
    const auto brokeAt = Clock::now();
    // Aged out by the first aging pass past lastSeen + 1 s, plus a cycle.
    EXPECT_TRUE(worker.events.WaitFor(KALMO_EVENT_REMOVED, 4, 8s)) << "readers not removed while unreachable";
    std::this_thread::sleep_until(brokeAt + 5s);
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - brokeAt).count();
    // An idle worker on a dead link sleeps through its pause and its 100 ms waits.
    EXPECT_LT(cpu, 0.2 * wall) << cpu << " s of CPU in " << wall << " s on a dead link";
    EXPECT_EQ(worker.StartAgain(), KALMO_ERR_WORKER_RUNNING) << "the worker's thread ended";

    const size_t mark = worker.events.Mark();
    ASSERT_EQ(Shell(fault.mendIt), 0) << fault.mendIt;
    if (fault.simulatorRestarts) {
        sim->Stop();
        sim = &StartSimulator(fleet, 0);
    }
    EXPECT_TRUE(worker.events.WaitFor(KALMO_EVENT_NEW, 4, 10s, mark)) << "readers not found again";
    EXPECT_EQ(worker.events.Count(KALMO_EVENT_CHANGED), 0u);
    EXPECT_EQ(worker.Stop(), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(worker.events.afterStop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, InterfaceFaultTest,
    ::testing::Values(
        InterfaceFault{"LinkDownAndUp", "ip link set kalmo0a down", "ip link set kalmo0a up", false},
        InterfaceFault{"AddressRemovedAndAddedBack", "ip addr del 10.77.0.1/24 dev kalmo0a",
                       "ip addr add 10.77.0.1/24 dev kalmo0a", false},
        InterfaceFault{"VethDeletedAndMadeAgain", "ip link del kalmo0a", kRemakeVeth, true}),
    [](const auto& param) { return std::string(param.param.name); });

// ---- lost answers ----------------------------------------------------------------

// Drops this percentage of the datagrams that arrive from the readers' side of
// network 0 (nftables in the test's namespace). Returns the dropped count.
class AnswerLoss {
public:
    explicit AnswerLoss(int percent) {
        ok_ = Shell("nft add table inet kalmoloss && "
                    "nft add chain inet kalmoloss in '{ type filter hook input priority 0; }' && "
                    "nft add rule inet kalmoloss in iifname kalmo0a ip saddr 10.77.0.2 udp dport != 50000 "
                    "numgen random mod 100 '<' " +
                    std::to_string(percent) + " counter drop && "
                    "nft add rule inet kalmoloss in iifname kalmo0a ip saddr 10.77.0.2 counter accept") == 0;
    }
    ~AnswerLoss() { Lift(); }
    void Lift() {
        if (ok_) Shell("nft delete table inet kalmoloss");
        ok_ = false;
    }
    bool ok() const { return ok_; }

    // Dropped and accepted packets so far, from the rules' counters.
    std::pair<long, long> Counters() const {
        std::FILE* out = ::popen("nft list table inet kalmoloss", "r");
        if (out == nullptr) return {-1, -1};
        std::vector<long> packets;
        char line[512];
        while (std::fgets(line, sizeof line, out) != nullptr) {
            const char* at = std::strstr(line, "counter packets ");
            if (at != nullptr) packets.push_back(std::atol(at + 16));
        }
        ::pclose(out);
        return packets.size() == 2 ? std::pair{packets[0], packets[1]} : std::pair{-1L, -1L};
    }

private:
    bool ok_ = false;
};

struct LossCase {
    const char* name;
    int percent;
    bool noRemovals;  // at this loss a reader that keeps answering must stay
    friend void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }
};

class LossTest : public NetTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LossTest, ReadersThatKeepAnsweringStayThroughLoss) {
    const LossCase& c = GetParam();
    constexpr size_t kReaders = 10;
    StartSimulator({"--count", std::to_string(kReaders), "--first-id", "200", "--ports", "lan-ipv4"}, 0);
    // A time-out of six cycles: a reader is removed only after some five
    // passes in a row without its answer.
    Worker worker(Network(0).hostAddress, KALMO_PORT_LAN_IPV4, 500, 3000);
    ASSERT_EQ(worker.started, 0);
    ASSERT_TRUE(worker.events.WaitFor(KALMO_EVENT_NEW, kReaders, 10s));

    AnswerLoss loss(c.percent);
    ASSERT_TRUE(loss.ok()) << "nftables could not set up the loss";
    std::this_thread::sleep_for(20s);
    const auto [dropped, passed] = loss.Counters();
    loss.Lift();
    ASSERT_GT(dropped + passed, 0);
    const double share = static_cast<double>(dropped) / static_cast<double>(dropped + passed);
    RecordProperty("dropped", std::to_string(dropped));
    RecordProperty("passed", std::to_string(passed));
    EXPECT_NEAR(share, c.percent / 100.0, 0.08) << dropped << " of " << dropped + passed << " answers dropped";

    if (c.noRemovals) {
        EXPECT_EQ(worker.events.Count(KALMO_EVENT_REMOVED), 0u);
    }
    // Whatever loss removed came back as new once the answers came through.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(worker.events.Count(KALMO_EVENT_NEW), kReaders + worker.events.Count(KALMO_EVENT_REMOVED));
    EXPECT_EQ(worker.events.Count(KALMO_EVENT_CHANGED), 0u) << "lost answers are no changes";
    size_t listed = 0;
    for (int32_t id = KALMO_GetReader(0, nullptr); id != 0 && id != KALMO_NOT_IN_LIST; ++listed) {
        _KALMO_READER_ITEM record;
        id = KALMO_GetReader(static_cast<uint32_t>(id), &record);
    }
    EXPECT_EQ(listed, kReaders);
}

INSTANTIATE_TEST_SUITE_P(Faults, LossTest,
                         ::testing::Values(LossCase{"TenPercent", 10, true}, LossCase{"ThirtyPercent", 30, false}),
                         [](const auto& param) { return std::string(param.param.name); });

// ---- duplicated, reordered and late answers -------------------------------------

struct OddDelivery {
    const char* name;
    std::vector<std::string> simulatorOptions;
    friend void PrintTo(const OddDelivery& d, std::ostream* out) { *out << d.name; }
};

class OddDeliveryTest : public NetTest, public ::testing::WithParamInterface<OddDelivery> {};

TEST_P(OddDeliveryTest, EachReaderIsNewOnceAndNeitherChangesNorGoes) {
    constexpr size_t kReaders = 12;
    std::vector<std::string> args = {"--count", std::to_string(kReaders), "--first-id", "300", "--ports", "lan-ipv4"};
    for (const auto& option : GetParam().simulatorOptions) args.push_back(option);
    auto& sim = StartSimulator(args, 0);
    Worker worker(Network(0).hostAddress, KALMO_PORT_LAN_IPV4, 300, 2000);
    ASSERT_EQ(worker.started, 0);
    EXPECT_TRUE(worker.events.WaitFor(KALMO_EVENT_NEW, kReaders, 10s));
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(worker.Stop(), 0);
    EXPECT_GE(sim.LinesStartingWith("request ").size(), 8u) << "the worker did not keep asking";

    std::map<uint32_t, int> added;
    for (const Seen& s : worker.events.All()) {
        if (s.event == KALMO_EVENT_NEW) ++added[s.id];
    }
    EXPECT_EQ(added.size(), kReaders);
    for (const auto& [id, count] : added) EXPECT_EQ(count, 1) << "reader " << id;
    EXPECT_EQ(worker.events.Count(KALMO_EVENT_REMOVED), 0u);
    EXPECT_EQ(worker.events.Count(KALMO_EVENT_CHANGED), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OddDeliveryTest,
    ::testing::Values(OddDelivery{"EachAnswerThreeTimes", {"--duplicate", "3"}},
                      OddDelivery{"OutOfOrder", {"--jitter", "60", "--duplicate", "2"}},
                      // Later than the pass's 100 ms wait: read by the next pass.
                      OddDelivery{"LateAnswers", {"--delay", "150", "--jitter", "40"}}),
    [](const auto& param) { return std::string(param.param.name); });


// ---- delay with jitter -------------------------------------------------------------

// A network whose link delays every frame, made by the test: a tap on a
// vde_switch here, a tap on a vde_switch in a namespace of its own, and a
// vde wirefilter between the two switches (this kernel has no netem). It is
// announced to the fixture as one more test network.
class DelayedNetwork {
public:
    DelayedNetwork(const std::string& delay) {
        char dir[] = "/tmp/kalmo-delay-XXXXXX";
        if (::mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        index_ = static_cast<int>(TestNetworks().size());
        const std::string host = "kalmo" + std::to_string(index_) + "a";
        const std::string far = "kalmo" + std::to_string(index_) + "b";
        const std::string ns = "kalmo-net" + std::to_string(index_);
        ok_ = Shell("vde_switch -s " + dir_ + "/sw0 -t " + host + " -d -p " + dir_ + "/sw0.pid && "
                    "ip netns add " + ns + " && ip -n " + ns + " link set lo up && "
                    "ip netns exec " + ns + " vde_switch -s " + dir_ + "/sw1 -t " + far + " -d -p " + dir_ +
                    "/sw1.pid && "
                    "wirefilter -v " + dir_ + "/sw0:" + dir_ + "/sw1 -d " + delay + " --daemon --pidfile " + dir_ +
                    "/wf.pid && "
                    "ip addr add 10.78.0.1/24 dev " + host + " && ip link set " + host + " up multicast on && "
                    "ip -n " + ns + " addr add 10.78.0.2/24 dev " + far + " && ip -n " + ns + " link set " + far +
                    " up multicast on && ip -n " + ns + " route add 224.0.0.0/4 dev " + far) == 0;
        const std::string prefix = "KALMO_NET" + std::to_string(index_) + "_";
        ::setenv((prefix + "HOST").c_str(), "10.78.0.1", 1);
        ::setenv((prefix + "READER").c_str(), "10.78.0.2", 1);
        ::setenv((prefix + "IF").c_str(), host.c_str(), 1);
        ::setenv((prefix + "NS").c_str(), ns.c_str(), 1);
        ::setenv("KALMO_NET_COUNT", std::to_string(index_ + 1).c_str(), 1);
    }
    ~DelayedNetwork() {
        if (dir_.empty()) return;
        for (const char* pid : {"wf.pid", "sw1.pid", "sw0.pid"}) {
            Shell("test -f " + dir_ + "/" + pid + " && kill $(cat " + dir_ + "/" + pid + ") 2>/dev/null");
        }
        Shell("rm -rf " + dir_);
    }
    bool ok() const { return ok_; }
    int index() const { return index_; }

private:
    std::string dir_;
    int index_ = -1;
    bool ok_ = false;
};

// The time from a request to its first answer on the delayed network.
std::chrono::milliseconds RoundTrip(const std::string& interfaceAddress) {
    RawSocket probe(interfaceAddress);
    const auto sent = Clock::now();
    probe.SendRequest(1);
    pollfd ready{probe.fd(), POLLIN, 0};
    if (::poll(&ready, 1, 3000) != 1) return std::chrono::milliseconds(-1);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
    probe.ReceiveAll(300ms, 3s);
    return took;
}

class DelayTest : public NetTest {};

// One way 30 to 90 ms (60 +- 30), so that many answers come after the pass's
// 100 ms wait and are read by the next pass.
TEST_F(DelayTest, AnswersBehindADelayingLinkKeepEachReaderListedOnce) {
    DelayedNetwork net("60+30");
    ASSERT_TRUE(net.ok()) << "vde_switch and wirefilter could not make the delayed network";
    constexpr size_t kReaders = 10;
    auto& sim = StartSimulator({"--count", std::to_string(kReaders), "--first-id", "400", "--ports", "lan-ipv4"},
                               net.index());
    // The first round trip also resolves the link-layer addresses.
    RoundTrip("10.78.0.1");
    std::vector<long> trips;
    for (int i = 0; i < 5; ++i) trips.push_back(static_cast<long>(RoundTrip("10.78.0.1").count()));
    std::sort(trips.begin(), trips.end());
    EXPECT_GE(trips.front(), 55) << "the link does not delay";
    EXPECT_LE(trips.back(), 400);

    Worker worker("10.78.0.1", KALMO_PORT_LAN_IPV4, 300, 2000);
    ASSERT_EQ(worker.started, 0);
    EXPECT_TRUE(worker.events.WaitFor(KALMO_EVENT_NEW, kReaders, 10s));
    std::this_thread::sleep_for(8s);
    EXPECT_EQ(worker.Stop(), 0);
    EXPECT_GE(sim.LinesStartingWith("request ").size(), 10u);
    std::map<uint32_t, int> added;
    for (const Seen& s : worker.events.All()) {
        if (s.event == KALMO_EVENT_NEW) ++added[s.id];
    }
    EXPECT_EQ(added.size(), kReaders);
    for (const auto& [id, count] : added) EXPECT_EQ(count, 1) << "reader " << id;
    EXPECT_EQ(worker.events.Count(KALMO_EVENT_REMOVED), 0u);
    EXPECT_EQ(worker.events.Count(KALMO_EVENT_CHANGED), 0u);
}

}  // namespace
}  // namespace kalmo::nettest
