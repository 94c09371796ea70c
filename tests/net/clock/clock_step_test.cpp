// The host's wall clock set back or forth while the library runs, end to end:
// the library runs under a preloaded fake wall clock (libfaketime, with the
// monotonic clock left alone) that each test steps through a file of its own.
// A one-shot discovery still listens for three to four seconds, and a worker
// neither removes readers that keep answering nor keeps silent ones longer.
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "reader_model.h"

namespace kalmo::nettest {
namespace {

using Clock = std::chrono::steady_clock;

// The system's wall clock, past the preloaded one.
std::int64_t RealWallSeconds() {
    timespec now{};
    ::syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec);
}

// The fake wall clock of this process and its children: an offset from the
// real one, in a file that the preloaded library reads at every reading.
class FakeWallClock {
public:
    FakeWallClock() {
        char path[] = "/tmp/kalmo-clock-step-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        ::close(fd);
        path_ = path;
        Set(0);
        ::setenv("FAKETIME_TIMESTAMP_FILE", path_.c_str(), 1);
    }
    ~FakeWallClock() {
        Set(0);
        ::unsetenv("FAKETIME_TIMESTAMP_FILE");
        ::unlink(path_.c_str());
    }
    FakeWallClock(const FakeWallClock&) = delete;
    FakeWallClock& operator=(const FakeWallClock&) = delete;

    // Sets the wall clock offsetSeconds away from the real one.
    void Set(std::int64_t offsetSeconds) {
        std::ofstream(path_, std::ios::trunc) << (offsetSeconds < 0 ? "" : "+") << offsetSeconds << "\n";
    }

    // Whether the wall clock that the process reads follows the file.
    bool Works() {
        Set(100000);
        const bool moved = static_cast<std::int64_t>(std::time(nullptr)) - RealWallSeconds() > 99990;
        Set(0);
        return moved;
    }

private:
    std::string path_;
};

class ClockStepTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(clock.Works()) << "the wall clock does not follow the step file: run under libfaketime "
                                      "(LD_PRELOAD, FAKETIME_NO_CACHE=1, FAKETIME_DONT_FAKE_MONOTONIC=1)";
    }

    FakeWallClock clock;
};

// Steps the clock once, after a delay, on a thread of its own.
class StepLater {
public:
    StepLater(FakeWallClock& clock, std::chrono::milliseconds after, std::int64_t offsetSeconds)
        : thread_([&clock, after, offsetSeconds] {
              std::this_thread::sleep_for(after);
              clock.Set(offsetSeconds);
          }) {}
    ~StepLater() { thread_.join(); }

private:
    std::thread thread_;
};

// A clock set back by 20 s a second into the window, or forth by an hour: the
// window still lasts three to four seconds and lists the readers that answered.
TEST_F(ClockStepTest, OneShotWindowLastsThreeToFourSecondsWhateverTheWallClockDoes) {
    StartSimulator({"--count", "2", "--first-id", "40", "--ports", "lan-ipv4"});
    for (const std::int64_t step : {std::int64_t{-20}, std::int64_t{3600}}) {
        SCOPED_TRACE("wall clock stepped by " + std::to_string(step) + " s");
        clock.Set(0);
        Window w;
        {
            StepLater later(clock, 1s, step);
            w = DiscoverOnce(KALMO_PORT_LAN_IPV4, "127.0.0.1");
        }
        EXPECT_EQ(w.result, 2);
        ExpectThreeToFourSeconds(w);
    }
}

// The events of one worker.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::int32_t, std::uint32_t>> seen;  // event, device id

    static void KALMO_CALL Callback(uintptr_t userData, std::int32_t event, std::uint32_t, void* data) {
        auto* self = reinterpret_cast<Events*>(userData);
        const auto* record = static_cast<const _KALMO_READER_ITEM*>(data);
        std::lock_guard lock(self->mutex);
        self->seen.emplace_back(event, record->deviceId);
        self->changed.notify_all();
    }
    std::size_t Count(std::int32_t event) {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& [e, id] : seen) n += e == event ? 1 : 0;
        return n;
    }
    bool WaitFor(std::int32_t event, std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (const auto& [e, id] : seen) n += e == event ? 1 : 0;
            return n >= count;
        });
    }
};

// A worker with no pause between passes, so that a step nearly always falls
// between a pass and its aging: an hour forth removes no reader that keeps
// answering and reports none new again, and lastSeen shows the clock as set.
// Then, with the clock set back by 20 s, a reader that falls silent goes after
// its time-out as on a steady clock, not 20 s later.
TEST_F(ClockStepTest, WorkerAgesByTheTimeThatPassedNotByTheWallClock) {
    auto& sim = StartSimulator({"--count", "2", "--first-id", "1", "--ports", "lan-ipv4"});
    Events events;
    _KALMO_DISCOVERY_CONTROL control{};
    control.callbackMode = KALMO_CALLBACK_RECORD;
    control.userData = reinterpret_cast<uintptr_t>(&events);
    control.callback = &Events::Callback;
    control.cycleTime = 0;
    control.timeout = 3000;
    ASSERT_EQ(KALMO_Discover(KALMO_DISCOVER_START_WORKER, KALMO_PORT_LAN_IPV4, 0, "127.0.0.1", &control), 0);
    EXPECT_TRUE(events.WaitFor(KALMO_EVENT_NEW, 2, 10s));

    for (int hour = 1; hour <= 3; ++hour) {
        clock.Set(3600 * hour);
        std::this_thread::sleep_for(700ms);
    }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(events.Count(KALMO_EVENT_REMOVED), 0u) << "readers that kept answering were removed";
    EXPECT_EQ(events.Count(KALMO_EVENT_NEW), 2u) << "readers that kept answering were reported new again";
    _KALMO_READER_ITEM record{};
    ASSERT_GE(KALMO_GetReader(1, &record), 0);
    EXPECT_GE(record.lastSeen, RealWallSeconds() + 3 * 3600 - 5) << "lastSeen is the wall clock as set";

    clock.Set(3 * 3600 - 20);
    ASSERT_TRUE(sim.Command("off 2"));
    const auto silentFrom = Clock::now();
    EXPECT_TRUE(events.WaitFor(KALMO_EVENT_REMOVED, 1, 15s));
    const std::chrono::duration<double> took = Clock::now() - silentFrom;
    // The time-out's whole seconds, up to a second for the second it fell
    // silent in, and a pass.
    EXPECT_LT(took.count(), 3.0 + 1.0 + 1.0) << "the silent reader was kept too long";
    EXPECT_EQ(events.Count(KALMO_EVENT_REMOVED), 1u);
    EXPECT_EQ(KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, KALMO_PORT_LAN_IPV4, 0, "127.0.0.1", nullptr), 0);
}

}  // namespace
}  // namespace kalmo::nettest
