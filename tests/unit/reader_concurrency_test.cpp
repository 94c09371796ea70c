// Several threads working on one reader list at once, as workers and host
// threads do: merging with callbacks that query the list, walking, rendering,
// purging, aging and clearing. Only invariants are checked; the thread
// sanitizer build is what finds a missing lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "reader_store_support.h"

namespace kalmo {
namespace {

using testing::FreshReader;

constexpr int kThreads = 4;
constexpr int kIterations = 2000;
constexpr uint32_t kIds = 48;  // every reader listed has an id from 1 to kIds

bool IsWalkResult(int32_t result) {
    return result == 0 || result == KALMO_NOT_IN_LIST ||
           (result >= 1 && static_cast<uint32_t>(result) <= kIds);
}

struct Shared {
    KalmoDiscovery* engine = nullptr;
    std::atomic<long> events{0};
    std::atomic<long> violations{0};
    std::atomic<long> firstViolationLine{0};

    void Check(bool ok, long line) {
        if (ok) return;
        violations.fetch_add(1);
        long none = 0;
        firstViolationLine.compare_exchange_strong(none, line);
    }
};

// Runs on the merging or aging thread with the reader-list lock held.
void OnEvent(uintptr_t userData, int32_t event, uint32_t, void* data) {
    auto* shared = reinterpret_cast<Shared*>(userData);
    shared->events.fetch_add(1);
    shared->Check(event >= KALMO_EVENT_NEW && event <= KALMO_EVENT_CHANGED, __LINE__);
    shared->Check(data != nullptr, __LINE__);
    // Re-entering the list from inside the callback.
    shared->Check(IsWalkResult(shared->engine->GetReader(0, nullptr)), __LINE__);
}

TEST(ReaderStoreConcurrency, MergeQueryPurgeAndAgeAtOnce) {
    KalmoDiscovery engine("/nonexistent/kalmo.ini", "/nonexistent/log");
    Shared shared;
    shared.engine = &engine;
    const uint32_t portTypes[kThreads] = {KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV4,
                                          KALMO_PORT_LAN_IPV6, KALMO_PORT_WLAN_IPV6};

    std::vector<std::unique_ptr<WorkerRecord>> workers;
    for (int t = 0; t < kThreads; ++t) {
        auto worker = std::make_unique<WorkerRecord>();
        worker->portType = portTypes[t];
        worker->interfaceAddress = "10.0.0." + std::to_string(t + 1);
        worker->control.callbackMode = t % 2 == 0 ? KALMO_CALLBACK_RECORD : KALMO_CALLBACK_TEXT;
        std::memcpy(worker->control.textFormat, t == 1 ? "XML" : "CSV", 3);
        worker->control.userData = reinterpret_cast<uintptr_t>(&shared);
        worker->control.timeout = 0;
        worker->control.callback = &OnEvent;
        worker->running = 1;
        workers.push_back(std::move(worker));
    }

    auto body = [&](int t) {
        WorkerRecord& worker = *workers[static_cast<size_t>(t)];
        const uint32_t portType = portTypes[t];
        const char* interfaceAddress = worker.interfaceAddress.c_str();
        std::vector<char> buffer(4096);
        // Each thread draws its own sequence of operations, so that at any
        // moment the threads are doing different things to the list.
        uint32_t draw = 0x9E3779B9u * static_cast<uint32_t>(t + 1);
        auto next = [&draw] {
            draw ^= draw << 13;
            draw ^= draw >> 17;
            draw ^= draw << 5;
            return draw;
        };
        for (int i = 0; i < kIterations; ++i) {
            const uint32_t r = next();
            const uint32_t id = 1 + r % kIds;
            const uint32_t rare = (r >> 20) % 32;
            switch ((r >> 8) % 16) {
                case 0: case 1: case 2: case 3: case 4: case 5: {
                    _KALMO_READER_ITEM& fresh = worker.scratchReader;
                    fresh = FreshReader(id, portType, interfaceAddress);
                    if (uint32_t* port = testing::FirstPortNumber(fresh)) *port += r % 3;
                    shared.Check(engine.MergeReader(&worker, fresh) == KALMO_OK, __LINE__);
                    break;
                }
                case 6: case 7: {
                    int32_t result = engine.GetReader(0, nullptr);
                    for (int step = 0; step < 8 && result != 0 && result != KALMO_NOT_IN_LIST;
                         ++step) {
                        shared.Check(IsWalkResult(result), __LINE__);
                        _KALMO_READER_ITEM copy;
                        const auto asked = static_cast<uint32_t>(result);
                        result = engine.GetReader(asked, &copy);
                        if (result != KALMO_NOT_IN_LIST) shared.Check(copy.deviceId == asked, __LINE__);
                    }
                    shared.Check(IsWalkResult(result), __LINE__);
                    break;
                }
                case 8: case 9: {
                    const char* format = r % 2 == 0 ? "XML" : "CSV";
                    const int32_t result = engine.GetReaderAsString(
                        id, format, buffer.data(), static_cast<uint32_t>(buffer.size()));
                    shared.Check(IsWalkResult(result), __LINE__);
                    if (result != KALMO_NOT_IN_LIST) {
                        const char* start = r % 2 == 0 ? "<ZOTE>" : "reader-type=";
                        shared.Check(std::strncmp(buffer.data(), start, std::strlen(start)) == 0,
                                     __LINE__);
                    }
                    break;
                }
                case 10: case 11:
                    // A clock reading two seconds ahead ages out this worker's readers.
                    engine.AgeReaders(worker, platform::MonotonicSeconds() + (rare < 8 ? 2 : 0));
                    break;
                case 12:
                    if (rare < 4) engine.PurgeReaders(portType, interfaceAddress);
                    break;
                case 13: case 14: {
                    _KALMO_READER_ITEM copy;
                    const int32_t result = engine.GetReader(id, &copy);
                    shared.Check(IsWalkResult(result), __LINE__);
                    if (result != KALMO_NOT_IN_LIST) shared.Check(copy.deviceId == id, __LINE__);
                    break;
                }
                default:
                    shared.Check(engine.ReaderCount() <= kIds, __LINE__);
                    if (rare == 0) engine.ClearReaderList();
                    break;
            }
        }
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(shared.violations.load(), 0) << "first at line " << shared.firstViolationLine.load();
    EXPECT_GT(shared.events.load(), 0);
    EXPECT_LE(engine.ReaderCount(), kIds);
    int32_t next = engine.GetReader(0, nullptr);
    size_t walked = 0;
    while (next != 0 && next != KALMO_NOT_IN_LIST) {
        ASSERT_TRUE(IsWalkResult(next));
        _KALMO_READER_ITEM copy;
        const auto asked = static_cast<uint32_t>(next);
        next = engine.GetReader(asked, &copy);
        EXPECT_EQ(copy.deviceId, asked);
        ++walked;
    }
    EXPECT_EQ(walked, engine.ReaderCount());
}

}  // namespace
}  // namespace kalmo
