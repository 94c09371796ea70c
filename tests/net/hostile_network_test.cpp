// Workers among hostile senders, end to end: a device that repeats its unchanged
// answer faster than a pass waits, a device that sends ever-new device ids, and a
// flood of new ids against a reader list whose limit kalmo.ini sets. Beside them
// real simulated readers must still be asked every cycle, and those that fall
// silent must still be removed.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "kalmo.h"
#include "net_fixture.h"

namespace kalmo::nettest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kLo[] = "127.0.0.1";

// The events of one worker, by device id, and the readers they say the list
// holds (the only worker of its engine: new adds one, removed takes one).
struct Events {
    std::mutex mutex;
    std::map<uint32_t, std::vector<int32_t>> byId;
    long listed = 0;
    long mostListed = 0;

    void Add(uint32_t id, int32_t event) {
        std::lock_guard<std::mutex> lock(mutex);
        byId[id].push_back(event);
        if (event == KALMO_EVENT_NEW) ++listed;
        if (event == KALMO_EVENT_REMOVED) --listed;
        mostListed = std::max(mostListed, listed);
    }
    long MostListed() {
        std::lock_guard<std::mutex> lock(mutex);
        return mostListed;
    }
    size_t Count(uint32_t id, int32_t event) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto& events = byId[id];
        return static_cast<size_t>(std::count(events.begin(), events.end(), event));
    }
};

void KALMO_CALL Collect(uintptr_t userData, int32_t event, uint32_t, void* data) {
    const auto* record = static_cast<const _KALMO_READER_ITEM*>(data);
    reinterpret_cast<Events*>(userData)->Add(record->deviceId, event);
}

_KALMO_DISCOVERY_CONTROL Control(Events& events, uint32_t cycleTime, uint32_t timeout) {
    _KALMO_DISCOVERY_CONTROL control{};
    control.callbackMode = KALMO_CALLBACK_RECORD;
    control.cycleTime = cycleTime;
    control.timeout = timeout;
    control.userData = reinterpret_cast<uintptr_t>(&events);
    control.callback = &Collect;
    return control;
}

// Waits until condition holds; false after the time-out.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// Requests that a simulator logged after line mark.
size_t RequestsSince(const Simulator& sim, size_t mark) {
    const auto lines = sim.Lines();
    size_t count = 0;
    for (size_t i = mark; i < lines.size(); ++i) if (lines[i].rfind("request ", 0) == 0) ++count;
    return count;
}

class HostileNetworkTest : public NetTest {};

// The real readers 100-104 and, beside them on the same interface, one device
// that resends its unchanged answer every 30 ms or one that sends a new device
// id every millisecond. Either way the worker asks again every cycle (a pass
// ends 100 ms after the last answer new to it, and after 2 s at most), and the
// real readers that fall silent are removed within their time-out, a cycle and
// the longest pass, with slack for a loaded machine. The old worker sent one
// request and never aged anything while such a device kept sending.
TEST_F(HostileNetworkTest, NeitherARepeatingNorAnEverNewSenderHoldsTheWorkerInItsPass) {
    struct Attacker {
        const char* name;
        std::vector<std::string> args;
        size_t minRequests;  // in kWindow
        uint32_t timeout;    // longer than a cycle, so that answering readers stay
    };
    constexpr auto kWindow = 6s;
    const std::vector<Attacker> attackers{
        // Cycles of 500 ms + about 100 ms: some ten requests in the window.
        {"pin", {"--count", "1", "--first-id", "1", "--ports", "lan-ipv4", "--pin", "30"}, 5, 1000},
        // Passes held to their 2 s: some three requests in the window.
        {"flood", {"--count", "0", "--ports", "lan-ipv4", "--flood", "1000"}, 2, 4000},
    };
    for (const Attacker& attacker : attackers) {
        SCOPED_TRACE(attacker.name);
        auto& readers = StartSimulator({"--count", "5", "--first-id", "100", "--ports", "lan-ipv4"});
        auto& hostile = StartSimulator(attacker.args);
        Events events;
        const _KALMO_DISCOVERY_CONTROL control = Control(events, 500, attacker.timeout);
        ASSERT_EQ(KALMO_Discover(KALMO_DISCOVER_START_WORKER, KALMO_PORT_LAN_IPV4, 0, kLo, &control), KALMO_OK);
        ASSERT_TRUE(WaitFor([&] { return events.Count(104, KALMO_EVENT_NEW) == 1; }, 5s));
        ASSERT_TRUE(hostile.WaitForLine("attack ", 5s)) << "the attacker is at work";

        const size_t mark = readers.LineCount();
        std::this_thread::sleep_for(kWindow);
        const size_t requests = RequestsSince(readers, mark);
        EXPECT_GE(requests, attacker.minRequests) << "requests in " << kWindow.count() << " s";

        for (uint32_t id = 100; id < 105; ++id) {
            EXPECT_EQ(events.Count(id, KALMO_EVENT_REMOVED), 0u) << "reader " << id << " answers all along";
        }
        ASSERT_TRUE(readers.Command("off all"));
        // The time-out (gone in the second after the next whole second), a
        // cycle of 0.5 s, a pass of up to 2 s, and slack.
        const bool removed = WaitFor(
            [&] {
                for (uint32_t id = 100; id < 105; ++id) {
                    if (events.Count(id, KALMO_EVENT_REMOVED) != 1) return false;
                }
                return true;
            },
            std::chrono::milliseconds(attacker.timeout) + 1s + 500ms + 2s + 5s);
        EXPECT_TRUE(removed) << "silent readers removed while the attacker sends";
        if (std::string(attacker.name) == "pin") {
            EXPECT_EQ(events.Count(1, KALMO_EVENT_REMOVED), 0u) << "the repeating device answers all along";
            EXPECT_EQ(events.Count(1, KALMO_EVENT_NEW), 1u);
        }
        ASSERT_EQ(KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, KALMO_PORT_LAN_IPV4, 0, kLo, nullptr), KALMO_OK);
        EXPECT_EQ(readers.Stop(), 0);
        EXPECT_EQ(hostile.Stop(), 0);
    }
}

// The library as loaded in a working directory of the test's own, so that its
// kalmo.ini applies: a copy of it, with an engine of its own.
class LibraryInDirectory {
public:
    explicit LibraryInDirectory(const std::string& config) {
        directory_ = (fs::temp_directory_path() / "kalmo-limit-XXXXXX").string();
        if (::mkdtemp(directory_.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        std::ofstream(fs::path(directory_) / "kalmo.ini") << config;
        const fs::path copy = fs::path(directory_) / "libkalmo-copy.so";
        fs::copy_file(KALMO_LIBRARY_PATH, copy);
        // The log, too, is written to the working directory.
        before_ = fs::current_path();
        fs::current_path(directory_);
        library_ = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        discover = reinterpret_cast<decltype(&KALMO_Discover)>(::dlsym(library_, "KALMO_Discover"));
        getReader = reinterpret_cast<decltype(&KALMO_GetReader)>(::dlsym(library_, "KALMO_GetReader"));
        if (discover == nullptr || getReader == nullptr) throw std::runtime_error("symbols missing");
    }
    ~LibraryInDirectory() {
        if (library_ != nullptr) ::dlclose(library_);
        std::error_code ignored;
        fs::current_path(before_, ignored);
        fs::remove_all(directory_, ignored);
    }
    LibraryInDirectory(const LibraryInDirectory&) = delete;
    LibraryInDirectory& operator=(const LibraryInDirectory&) = delete;

    // Walks the list: the readers it holds.
    size_t ReaderCount() const {
        _KALMO_READER_ITEM record;
        size_t count = 0;
        int32_t id = getReader(0, &record);
        if (id == KALMO_NOT_IN_LIST) return 0;
        while (id != 0 && id != KALMO_NOT_IN_LIST && count < 1000000) {
            ++count;
            id = getReader(static_cast<uint32_t>(id), &record);
        }
        return count;
    }

    std::string Log() const {
        std::ifstream in(fs::path(directory_) / "kalmo_log.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    decltype(&KALMO_Discover) discover = nullptr;
    decltype(&KALMO_GetReader) getReader = nullptr;

private:
    std::string directory_;
    fs::path before_;
    void* library_ = nullptr;
};

// A flood of new device ids at 3,000 a second against a list that kalmo.ini
// limits to 40 readers: the list never holds more, one log line tells of the
// refusals, and the ten real readers that it held before the flood are still
// merged (a change is reported, answering ones stay) and aged (a silent one is
// removed). Their time-out is longer than the flood's cycles (a pass of 2 s),
// or they would age out between two answers and find the list full.
TEST_F(HostileNetworkTest, FloodOfNewIdsFillsTheListToItsLimitAndKnownReadersStillChangeAndAge) {
    LibraryInDirectory library("logfile\nmaxreaders=40\n");
    auto& readers = StartSimulator({"--count", "10", "--first-id", "100", "--ports", "lan-ipv4"});
    Events events;
    const _KALMO_DISCOVERY_CONTROL control = Control(events, 200, 4000);
    ASSERT_EQ(library.discover(KALMO_DISCOVER_START_WORKER, KALMO_PORT_LAN_IPV4, 0, kLo, &control), KALMO_OK);
    ASSERT_TRUE(WaitFor([&] { return library.ReaderCount() == 10; }, 5s));

    auto& flood = StartSimulator({"--count", "0", "--ports", "lan-ipv4", "--flood", "3000"});
    ASSERT_TRUE(WaitFor([&] { return events.MostListed() >= 40; }, 10s))
        << "the flood fills the list; most listed: " << events.MostListed();

    ASSERT_TRUE(readers.Command("set 100 lan-ipv4.port=4001"));
    ASSERT_TRUE(readers.Command("off 101"));
    const bool known = WaitFor(
        [&] {
            return events.Count(100, KALMO_EVENT_CHANGED) >= 1 && events.Count(101, KALMO_EVENT_REMOVED) == 1;
        },
        20s);
    EXPECT_TRUE(known) << "reader 100 changed: " << events.Count(100, KALMO_EVENT_CHANGED)
                       << ", reader 101 removed: " << events.Count(101, KALMO_EVENT_REMOVED);
    EXPECT_LE(library.ReaderCount(), 40u);
    EXPECT_EQ(events.MostListed(), 40) << "never more than the limit";
    for (uint32_t id : {100u, 102u, 109u}) {
        EXPECT_EQ(events.Count(id, KALMO_EVENT_REMOVED), 0u) << "answering known reader " << id << " stays";
    }

    ASSERT_EQ(library.discover(KALMO_DISCOVER_STOP_WORKER, KALMO_PORT_LAN_IPV4, 0, kLo, nullptr), KALMO_OK);
    const std::string log = library.Log();
    size_t fullLines = 0;
    for (size_t at = log.find("reader list full at 40 readers"); at != std::string::npos;
         at = log.find("reader list full at 40 readers", at + 1)) {
        ++fullLines;
    }
    EXPECT_EQ(fullLines, 1u) << "one line, not one per refused answer:\n" << log.substr(0, 2000);
    const auto report = flood.WaitForLine("attack ", 3s);
    ASSERT_TRUE(report);
}

}  // namespace
}  // namespace kalmo::nettest
