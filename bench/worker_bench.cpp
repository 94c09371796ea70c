// Background workers on a quiet network: how long mode 3 takes to stop a worker
// while it pauses between cycles and while it waits inside a discovery pass,
// and what one idle worker costs in CPU time.
//
//   scripts/netns-run -- build/<dir>/bench/kalmo_worker_bench [--idle_seconds=60]
//
// A stop wakes the worker at once, from its pause as from its wait for the
// next answer, so either stop should take well under a millisecond: the wake-up,
// the thread's end and the purge; each stop here comes at a random point of one
// or the other. An idle worker wakes twice a cycle, at the end of its pass and
// at the end of its pause. --idle_seconds sets how long the idle worker is measured (60 by
// default). Refuses to run outside a private network namespace.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "sim/netns_guard.h"

namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

// lo, where nothing answers: every pass ends after its 100 ms wait.
constexpr char kInterface[] = "127.0.0.1";
constexpr uint32_t kPort = KALMO_PORT_LAN_IPV4;

int idleSeconds = 60;

_KALMO_DISCOVERY_CONTROL Control(uint32_t cycleTime) {
    _KALMO_DISCOVERY_CONTROL control{};
    control.callbackMode = KALMO_CALLBACK_RECORD;
    control.cycleTime = cycleTime;
    control.timeout = 60000;
    control.callback = nullptr;  // a quiet network raises no event anyway
    return control;
}

// Starts the worker and waits until its thread has its socket: a second mode 2
// says -1480 from then on. The time it began running, or none.
std::optional<Clock::time_point> StartAndWaitUntilRunning(kalmo::KalmoDiscovery& engine,
                                                          const _KALMO_DISCOVERY_CONTROL& control) {
    if (engine.Discover(KALMO_DISCOVER_START_WORKER, kPort, 0, kInterface, &control) != KALMO_OK) {
        return std::nullopt;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        const int32_t again = engine.Discover(KALMO_DISCOVER_START_WORKER, kPort, 0, kInterface, &control);
        if (again == KALMO_ERR_WORKER_RUNNING) return Clock::now();
        if (again != KALMO_ERR_WORKER_START) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
}

double Percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

void ReportLatencies(benchmark::State& state, const std::vector<double>& stopMs) {
    if (stopMs.empty()) return;
    state.counters["p50_ms"] = Percentile(stopMs, 0.5);
    state.counters["p90_ms"] = Percentile(stopMs, 0.9);
    state.counters["max_ms"] = *std::max_element(stopMs.begin(), stopMs.end());
    state.counters["min_ms"] = *std::min_element(stopMs.begin(), stopMs.end());
}

// One start and one timed mode 3 per iteration; the stop comes a random time
// after the worker began running, drawn from [earliestMs, latestMs).
void MeasureStops(benchmark::State& state, uint32_t cycleTime, double earliestMs, double latestMs) {
    kalmo::KalmoDiscovery engine("/nonexistent/kalmo.ini", "/nonexistent/kalmo_log.txt");
    const _KALMO_DISCOVERY_CONTROL control = Control(cycleTime);
    std::mt19937 random(20240611u);
    std::uniform_real_distribution<double> stopAfter(earliestMs, latestMs);
    std::vector<double> stopMs;
    for (auto _ : state) {
        const auto running = StartAndWaitUntilRunning(engine, control);
        if (!running) {
            state.SkipWithError("the worker did not start");
            return;
        }
        std::this_thread::sleep_until(*running + Milliseconds(stopAfter(random)));
        const auto begin = Clock::now();
        engine.Discover(KALMO_DISCOVER_STOP_WORKER, kPort, 0, kInterface, nullptr);
        const Milliseconds took = Clock::now() - begin;
        state.SetIterationTime(took.count() / 1000.0);
        stopMs.push_back(took.count());
    }
    ReportLatencies(state, stopMs);
}

// cycleTime 1000: the first pass ends about 100 ms after the worker runs, then
// it pauses for a second. Stops land between 150 and 1050 ms, inside the pause.
void BM_StopWhilePausing(benchmark::State& state) { MeasureStops(state, 1000, 150.0, 1050.0); }
BENCHMARK(BM_StopWhilePausing)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

// cycleTime 0 on a quiet network: the worker is almost always inside the
// 100 ms wait of a pass.
void BM_StopInsideAPass(benchmark::State& state) { MeasureStops(state, 0, 0.0, 400.0); }
BENCHMARK(BM_StopInsideAPass)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

double ProcessCpuSeconds() {
    timespec used{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// The process's CPU time while one worker with a cycleTime of 1000 ms idles on
// a quiet network and this thread sleeps; the time shown is the wall time of
// the measurement.
void BM_IdleWorkerCpu(benchmark::State& state) {
    kalmo::KalmoDiscovery engine("/nonexistent/kalmo.ini", "/nonexistent/kalmo_log.txt");
    const _KALMO_DISCOVERY_CONTROL control = Control(1000);
    double cpuSeconds = 0;
    double wallSeconds = 0;
    for (auto _ : state) {
        if (!StartAndWaitUntilRunning(engine, control)) {
            state.SkipWithError("the worker did not start");
            return;
        }
        const double cpuBefore = ProcessCpuSeconds();
        const auto wallBefore = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        cpuSeconds = ProcessCpuSeconds() - cpuBefore;
        wallSeconds = std::chrono::duration<double>(Clock::now() - wallBefore).count();
        state.SetIterationTime(wallSeconds);
        engine.Discover(KALMO_DISCOVER_STOP_WORKER, kPort, 0, kInterface, nullptr);
    }
    state.counters["seconds"] = wallSeconds;
    state.counters["cpu_ms"] = cpuSeconds * 1000.0;
    state.counters["cpu_ms_per_min"] = wallSeconds > 0 ? cpuSeconds * 1000.0 * 60.0 / wallSeconds : 0;
    state.counters["cpu_percent"] = wallSeconds > 0 ? 100.0 * cpuSeconds / wallSeconds : 0;
}
BENCHMARK(BM_IdleWorkerCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    const auto verdict = kalmo::netns::IsPrivateNetworkNamespace();
    if (!verdict.isPrivate) {
        std::fprintf(stderr,
                     "kalmo_worker_bench: refusing to run outside a private network namespace: %s\n"
                     "(run it as scripts/netns-run -- %s)\n",
                     verdict.reason.c_str(), argv[0]);
        return 2;
    }
    // Our own option goes before Google Benchmark sees the rest.
    std::vector<char*> rest;
    constexpr char kIdleOption[] = "--idle_seconds=";
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], kIdleOption, sizeof kIdleOption - 1) == 0) {
            idleSeconds = std::atoi(argv[i] + sizeof kIdleOption - 1);
            if (idleSeconds <= 0) {
                std::fprintf(stderr, "kalmo_worker_bench: --idle_seconds takes a positive number\n");
                return 1;
            }
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    benchmark::Initialize(&restCount, rest.data());
    if (benchmark::ReportUnrecognizedArguments(restCount, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
