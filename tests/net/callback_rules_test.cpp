// What a discovery callback must not call, end to end: a one-shot discovery,
// starting or stopping a worker (its own or another) and emptying the list are
// refused with -1407 from inside each kind of event, in record and in text
// mode, and change nothing: the workers go on, the list stays as the workers
// keep it, and the same call from the host's thread does its work.
//
// Two workers on lo, each with a simulator of its own: the LAN worker in record
// mode, the WLAN worker in text mode. Each case names one call and one event:
// both callbacks make the call in every event of that kind and keep its
// result. The removed event comes in the middle of an aging pass, where a call
// that frees readers did the most harm.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kalmo.h"
#include "net_fixture.h"

namespace kalmo::nettest {
namespace {

constexpr char kLo[] = "127.0.0.1";

enum class Call {
    kDiscoverOnce,      // mode 1
    kStartOwnWorker,    // mode 2 for the worker's own pair
    kStartOtherWorker,  // mode 2 for a pair that no worker runs
    kStopOwnWorker,     // mode 3 for the worker's own pair
    kStopOtherWorker,   // mode 3 for the other running worker
    kClearList,         // KALMO_ClearReaderList
};

const char* CallName(Call call) {
    switch (call) {
        case Call::kDiscoverOnce: return "DiscoverOnce";
        case Call::kStartOwnWorker: return "StartOwnWorker";
        case Call::kStartOtherWorker: return "StartOtherWorker";
        case Call::kStopOwnWorker: return "StopOwnWorker";
        case Call::kStopOtherWorker: return "StopOtherWorker";
        case Call::kClearList: return "ClearList";
    }
    return "?";
}

const char* EventName(int32_t event) {
    switch (event) {
        case KALMO_EVENT_NEW: return "New";
        case KALMO_EVENT_CHANGED: return "Changed";
        case KALMO_EVENT_REMOVED: return "Removed";
    }
    return "?";
}

// A call, and the kind of event inside which the callbacks make it.
struct CallCase {
    Call call;
    int32_t event;
};

void PrintTo(const CallCase& c, std::ostream* out) { *out << CallName(c.call) << "In" << EventName(c.event); }

// The result kept for an event in which no call was made.
constexpr int32_t kNotCalled = 1;

// What one worker is: its pair, the pair of the other worker, and a pair that
// no worker runs.
struct Pair {
    uint32_t portType;
    uint32_t otherPortType;
    uint32_t unusedPortType;
};

constexpr Pair kLanWorker{KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV4, KALMO_PORT_LAN_IPV6};
constexpr Pair kWlanWorker{KALMO_PORT_WLAN_IPV4, KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV6};

// The call of a case as a callback or the host makes it.
int32_t MakeCall(Call call, const Pair& pair) {
    _KALMO_DISCOVERY_CONTROL quiet{};  // a worker that never calls back
    quiet.cycleTime = 1000;
    quiet.timeout = 60000;
    switch (call) {
        case Call::kDiscoverOnce:
            return KALMO_Discover(KALMO_DISCOVER_ONCE, pair.portType, 0, kLo, nullptr);
        case Call::kStartOwnWorker:
            return KALMO_Discover(KALMO_DISCOVER_START_WORKER, pair.portType, 0, kLo, &quiet);
        case Call::kStartOtherWorker:
            return KALMO_Discover(KALMO_DISCOVER_START_WORKER, pair.unusedPortType, 0, kLo, &quiet);
        case Call::kStopOwnWorker:
            return KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, pair.portType, 0, kLo, nullptr);
        case Call::kStopOtherWorker:
            return KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, pair.otherPortType, 0, kLo, nullptr);
        case Call::kClearList:
            return KALMO_ClearReaderList();
    }
    return 1;
}

// One callback: which event, and what the call made inside it returned.
struct Seen {
    int32_t event;
    uint32_t deviceId;
    int32_t result;
};

// The callbacks of one worker; found through userData.
class Worker {
public:
    Worker(const CallCase& c, const Pair& pair, int32_t callbackMode)
        : case_(c), pair_(pair), mode_(callbackMode) {}

    _KALMO_DISCOVERY_CONTROL Control() const {
        _KALMO_DISCOVERY_CONTROL control{};
        control.callbackMode = mode_;
        std::memcpy(control.textFormat, "XML", 3);
        control.userData = reinterpret_cast<uintptr_t>(this);
        control.cycleTime = 50;
        control.timeout = 1000;
        control.callback = &Worker::OnEvent;
        return control;
    }

    static void KALMO_CALL OnEvent(uintptr_t userData, int32_t event, uint32_t, void* data) {
        auto& self = *reinterpret_cast<Worker*>(userData);
        uint32_t id = 0;
        if (self.mode_ == KALMO_CALLBACK_RECORD) {
            id = static_cast<const _KALMO_READER_ITEM*>(data)->deviceId;
        } else {
            const char* text = std::strstr(static_cast<const char*>(data), "<device-id>");
            if (text != nullptr) id = static_cast<uint32_t>(std::strtoul(text + 11, nullptr, 10));
        }
        const int32_t result = event == self.case_.event ? MakeCall(self.case_.call, self.pair_) : kNotCalled;
        std::lock_guard lock(self.mutex_);
        self.seen_.push_back({event, id, result});
        self.changed_.notify_all();
    }

    // Waits for the event about id at index from or later; its index, or -1.
    int WaitFor(int32_t event, uint32_t id, std::chrono::milliseconds timeout, size_t from = 0) {
        std::unique_lock lock(mutex_);
        int found = -1;
        changed_.wait_for(lock, timeout, [&] {
            for (size_t i = from; i < seen_.size(); ++i) {
                if (seen_[i].event == event && seen_[i].deviceId == id) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<Seen> Events() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    const Pair& pair() const { return pair_; }

private:
    const CallCase case_;
    const Pair pair_;
    const int32_t mode_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

std::map<uint32_t, bool> Listed(std::initializer_list<uint32_t> ids) {
    std::map<uint32_t, bool> listed;
    for (const uint32_t id : ids) {
        _KALMO_READER_ITEM record{};
        listed[id] = KALMO_GetReader(id, &record) != KALMO_NOT_IN_LIST;
    }
    return listed;
}

// Stops every worker on lo when it goes, before the callbacks' objects go.
struct StopWorkersOnLo {
    StopWorkersOnLo() = default;
    StopWorkersOnLo(const StopWorkersOnLo&) = delete;
    StopWorkersOnLo& operator=(const StopWorkersOnLo&) = delete;
    ~StopWorkersOnLo() {
        for (const uint32_t portType : {KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV4, KALMO_PORT_LAN_IPV6,
                                        KALMO_PORT_WLAN_IPV6}) {
            EXPECT_EQ(KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, portType, 0, kLo, nullptr), 0);
        }
    }
};

class CallbackRules : public NetTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(CallbackRules, ForbiddenCallIsRefusedAndChangesNothing) {
    const CallCase& c = GetParam();
    auto& lanReaders = StartSimulator({"--count", "3", "--first-id", "10", "--ports", "lan-ipv4"});
    auto& wlanReaders = StartSimulator({"--count", "3", "--first-id", "20", "--ports", "wlan-ipv4"});
    Worker lan(c, kLanWorker, KALMO_CALLBACK_RECORD);
    Worker wlan(c, kWlanWorker, KALMO_CALLBACK_TEXT);
    const StopWorkersOnLo stopFirst;
    const _KALMO_DISCOVERY_CONTROL lanControl = lan.Control();
    const _KALMO_DISCOVERY_CONTROL wlanControl = wlan.Control();
    ASSERT_EQ(KALMO_Discover(KALMO_DISCOVER_START_WORKER, KALMO_PORT_LAN_IPV4, 0, kLo, &lanControl), 0);
    ASSERT_EQ(KALMO_Discover(KALMO_DISCOVER_START_WORKER, KALMO_PORT_WLAN_IPV4, 0, kLo, &wlanControl), 0);

    // New, changed, removed, and new once more: the workers still run.
    struct Step {
        Simulator& sim;
        Worker& worker;
        const char* command;
        int32_t event;
        uint32_t id;
    };
    const Step steps[] = {
        {lanReaders, lan, nullptr, KALMO_EVENT_NEW, 10},
        {wlanReaders, wlan, nullptr, KALMO_EVENT_NEW, 20},
        {lanReaders, lan, "set 11 lan-ipv4.ip=10.1.1.11", KALMO_EVENT_CHANGED, 11},
        {wlanReaders, wlan, "set 21 wlan-ipv4.ip=10.1.1.21", KALMO_EVENT_CHANGED, 21},
        {lanReaders, lan, "off 12", KALMO_EVENT_REMOVED, 12},
        {wlanReaders, wlan, "off 22", KALMO_EVENT_REMOVED, 22},
        {lanReaders, lan, "on 12", KALMO_EVENT_NEW, 12},
        {wlanReaders, wlan, "on 22", KALMO_EVENT_NEW, 22},
    };
    std::map<Worker*, size_t> from;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.command != nullptr ? step.command : "start") + ": event " +
                     std::to_string(step.event) + " about " + std::to_string(step.id));
        if (step.command != nullptr) {
            ASSERT_TRUE(step.sim.Command(step.command));
        }
        const int at = step.worker.WaitFor(step.event, step.id, 15s, from[&step.worker]);
        ASSERT_GE(at, 0) << "the event did not come";
        from[&step.worker] = static_cast<size_t>(at) + 1;
    }

    // Every call from inside a callback was refused.
    for (Worker* worker : {&lan, &wlan}) {
        int calls = 0;
        for (const Seen& seen : worker->Events()) {
            if (seen.event != c.event) continue;
            ++calls;
            EXPECT_EQ(seen.result, KALMO_ERR_UNSUPPORTED)
                << "port type " << worker->pair().portType << ", event " << seen.event << " about "
                << seen.deviceId;
        }
        EXPECT_GT(calls, 0) << "port type " << worker->pair().portType;
    }
    // Nothing was emptied, started or stopped: every reader answering is listed.
    const auto listed = Listed({10, 11, 12, 20, 21, 22});
    for (const auto& [id, isListed] : listed) EXPECT_TRUE(isListed) << "reader " << id;
    const int32_t unusedStart = [] {
        _KALMO_DISCOVERY_CONTROL quiet{};
        quiet.cycleTime = 1000;
        return KALMO_Discover(KALMO_DISCOVER_START_WORKER, KALMO_PORT_LAN_IPV6, 0, kLo, &quiet);
    }();
    EXPECT_EQ(unusedStart, 0) << "a callback started the worker of an unused pair";
    EXPECT_EQ(KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, KALMO_PORT_LAN_IPV6, 0, kLo, nullptr), 0);

    // The host's thread is no callback: there the same call does its work.
    const int32_t host = MakeCall(c.call, kLanWorker);
    switch (c.call) {
        case Call::kDiscoverOnce:
            EXPECT_EQ(host, 3);
            break;
        case Call::kStartOwnWorker:
            EXPECT_EQ(host, KALMO_ERR_WORKER_RUNNING);
            break;
        default:
            EXPECT_EQ(host, 0);
            break;
    }
}

std::vector<CallCase> EveryCallInEveryEvent() {
    std::vector<CallCase> cases;
    for (const Call call : {Call::kDiscoverOnce, Call::kStartOwnWorker, Call::kStartOtherWorker,
                            Call::kStopOwnWorker, Call::kStopOtherWorker, Call::kClearList}) {
        for (const int32_t event : {KALMO_EVENT_NEW, KALMO_EVENT_CHANGED, KALMO_EVENT_REMOVED}) {
            cases.push_back({call, event});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Calls, CallbackRules, ::testing::ValuesIn(EveryCallInEveryEvent()),
                         [](const ::testing::TestParamInfo<CallCase>& param) {
                             const CallCase& c = param.param;
                             return std::string(CallName(c.call)) + "In" + EventName(c.event);
                         });

}  // namespace
}  // namespace kalmo::nettest
