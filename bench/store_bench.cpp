// The reader store under load: merging answers into a large list and the aging
// pass that a worker runs over the whole list once per cycle.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/engine.h"
#include "platform/platform.h"

namespace {

constexpr char kInterface[] = "10.0.0.1";

_KALMO_READER_ITEM LanReader(uint32_t deviceId) {
    _KALMO_READER_ITEM record{};
    record.deviceId = deviceId;
    record.readerType = 0x09;
    record.hasLan = 1;
    record.lan.hasIpv4 = 1;
    std::snprintf(record.lan.macAddress, sizeof record.lan.macAddress, "02:00:%02X:%02X:%02X:%02X",
                  deviceId >> 24 & 0xFFu, deviceId >> 16 & 0xFFu, deviceId >> 8 & 0xFFu,
                  deviceId & 0xFFu);
    std::snprintf(record.lan.ipv4.ipAddress, sizeof record.lan.ipv4.ipAddress, "10.%u.%u.%u",
                  deviceId >> 16 & 0xFFu, deviceId >> 8 & 0xFFu, deviceId & 0xFFu);
    std::strcpy(record.lan.ipv4.interfaceAddress, kInterface);
    record.lan.ipv4.portNumber = 10001;
    return record;
}

void Fill(kalmo::KalmoDiscovery& engine, uint32_t count) {
    for (uint32_t id = 1; id <= count; ++id) {
        _KALMO_READER_ITEM record = LanReader(id);
        engine.MergeReader(nullptr, record);
    }
}

// What tells one reader's answer from another's, formatted once: printing the
// texts anew for every answer would cost more than the merge being measured.
struct Distinct {
    uint32_t deviceId;
    char macAddress[sizeof(_KALMO_INTERFACE_BLOCK::macAddress)];
    char ipAddress[sizeof(_KALMO_IPV4_SETTINGS::ipAddress)];
};

std::vector<Distinct> DistinctFields(uint32_t count) {
    std::vector<Distinct> fields(count);
    for (uint32_t id = 1; id <= count; ++id) {
        const _KALMO_READER_ITEM record = LanReader(id);
        Distinct& f = fields[id - 1];
        f.deviceId = id;
        std::memcpy(f.macAddress, record.lan.macAddress, sizeof f.macAddress);
        std::memcpy(f.ipAddress, record.lan.ipv4.ipAddress, sizeof f.ipAddress);
    }
    return fields;
}

// Merging answers of readers that are already listed and unchanged: the common
// case of every worker pass. The readers answer in the order of their ids, as
// a fleet answers a request; the fresh record is the scratch record of a
// discovery, rewritten for each answer.
void BM_MergeKnownReader(benchmark::State& state) {
    kalmo::KalmoDiscovery engine("/nonexistent/kalmo.ini", "/nonexistent/kalmo_log.txt");
    const auto count = static_cast<uint32_t>(state.range(0));
    Fill(engine, count);
    const std::vector<Distinct> fields = DistinctFields(count);
    _KALMO_READER_ITEM record = LanReader(1);
    size_t next = 0;
    for (auto _ : state) {
        const Distinct& f = fields[next];
        record.deviceId = f.deviceId;
        std::memcpy(record.lan.macAddress, f.macAddress, sizeof f.macAddress);
        std::memcpy(record.lan.ipv4.ipAddress, f.ipAddress, sizeof f.ipAddress);
        benchmark::DoNotOptimize(engine.MergeReader(nullptr, record));
        next = next + 1 == count ? 0 : next + 1;
    }
}
BENCHMARK(BM_MergeKnownReader)->Arg(1000)->Arg(100000);

// Filling an empty list with the answers of a burst: every merge inserts a new
// reader (its allocation included). The time is per answer.
void BM_MergeNewReaders(benchmark::State& state) {
    kalmo::KalmoDiscovery engine("/nonexistent/kalmo.ini", "/nonexistent/kalmo_log.txt");
    const auto count = static_cast<uint32_t>(state.range(0));
    const std::vector<Distinct> fields = DistinctFields(count);
    _KALMO_READER_ITEM record = LanReader(1);
    for (auto _ : state) {
        state.PauseTiming();
        engine.ClearReaderList();
        state.ResumeTiming();
        for (const Distinct& f : fields) {
            record.deviceId = f.deviceId;
            std::memcpy(record.lan.macAddress, f.macAddress, sizeof f.macAddress);
            std::memcpy(record.lan.ipv4.ipAddress, f.ipAddress, sizeof f.ipAddress);
            benchmark::DoNotOptimize(engine.MergeReader(nullptr, record));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
    state.counters["ns_per_answer"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * count, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MergeNewReaders)->Arg(100000)->Unit(benchmark::kMillisecond);

// An aging pass that keeps every reader: one walk over the whole list under its lock.
void BM_AgingPassKeepsAll(benchmark::State& state) {
    kalmo::KalmoDiscovery engine("/nonexistent/kalmo.ini", "/nonexistent/kalmo_log.txt");
    Fill(engine, static_cast<uint32_t>(state.range(0)));
    kalmo::WorkerRecord worker;
    worker.Reset();
    worker.portType = KALMO_PORT_LAN_IPV4;
    worker.interfaceAddress = kInterface;
    worker.control.timeout = 60000;
    const int64_t now = kalmo::platform::MonotonicSeconds();
    for (auto _ : state) engine.AgeReaders(worker, now);
    state.counters["readers"] = static_cast<double>(engine.ReaderCount());
}
BENCHMARK(BM_AgingPassKeepsAll)->Arg(100000)->Unit(benchmark::kMillisecond);

// An aging pass that removes every reader, with event 2 to a record-mode callback.
void BM_AgingPassRemovesAll(benchmark::State& state) {
    kalmo::KalmoDiscovery engine("/nonexistent/kalmo.ini", "/nonexistent/kalmo_log.txt");
    kalmo::WorkerRecord worker;
    worker.Reset();
    worker.portType = KALMO_PORT_LAN_IPV4;
    worker.interfaceAddress = kInterface;
    worker.control.timeout = 0;
    worker.control.callbackMode = KALMO_CALLBACK_RECORD;
    worker.control.callback = [](uintptr_t, int32_t, uint32_t, void* data) {
        benchmark::DoNotOptimize(data);
    };
    const auto count = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        Fill(engine, count);
        state.ResumeTiming();
        engine.AgeReaders(worker, kalmo::platform::MonotonicSeconds() + 10);
    }
}
BENCHMARK(BM_AgingPassRemovesAll)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
