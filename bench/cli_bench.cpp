// The kalmo tool at scale, as a user runs it: a kalmo-sim fleet of 20,000
// readers on a test network, and the tool as a child process. What is
// measured is the tool's own process: CPU of a watch in its steady state,
// peak resident memory of a discovery, and how many blocks a discovery of all
// four port types lists.
//
//   scripts/netns-run --veth 1 -- build/<dir>/bench/kalmo_cli_bench
//
// Network 0 of netns-run: the tool asks on 10.77.0.1, the fleet answers from
// 10.77.0.2 in the namespace kalmo-net0.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/netns_guard.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A child process; standard output to a file (or /dev/null), the rest
// inherited; stdinPipe, when set, is a pipe whose closing ends a simulator.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& out, bool stdinPipe = false) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fds[2] = {-1, -1};
        if (stdinPipe && pipe2(fds, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (fds[0] >= 0) close(fds[0]);
        stdin_ = fds[1];
    }
    ~Process() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0 && !done_) {
            kill(pid_, SIGTERM);
            Wait();
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid_; }

    // Waits for the end; its resource use in usage.
    int Wait(rusage* usage = nullptr) {
        int status = 0;
        rusage local{};
        wait4(pid_, &status, 0, usage != nullptr ? usage : &local);
        done_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool done_ = false;
};

std::string Tool() { return KALMO_CLI_PATH; }

// A fleet of n readers with these port types on network 0; ready when it returns.
std::unique_ptr<Process> StartFleet(int n, const std::string& ports, const std::string& dir) {
    std::string log = dir + "/sim.log";
    auto sim = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/env", "ip", "netns", "exec", "kalmo-net0", KALMO_SIM_PATH,
                                 "--interface", "10.77.0.2", "--count", std::to_string(n), "--ports",
                                 ports, "--log", log, "--control", "-"},
        "/dev/null", true);
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find("ready ") != std::string::npos) break;
        std::this_thread::sleep_for(50ms);
    }
    return sim;
}

// CPU seconds (user + system) of a process, or of one of its threads.
double CpuSeconds(pid_t pid, pid_t thread = 0) {
    std::string path = thread == 0 ? "/proc/" + std::to_string(pid) + "/stat"
                                   : "/proc/" + std::to_string(pid) + "/task/" +
                                         std::to_string(thread) + "/stat";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string TempDir() {
    char pattern[] = "/tmp/kalmo-cli-bench-XXXXXX";
    return mkdtemp(pattern) != nullptr ? pattern : "/tmp";
}

// kalmo watch on all four port types, cycle 1000 ms: the share of one core
// that the whole process and its main thread use once the readers are known.
void BM_WatchSteadyCpu(benchmark::State& state) {
    std::string dir = TempDir();
    auto fleet = StartFleet(static_cast<int>(state.range(0)), "all", dir);
    for (auto _ : state) {
        Process watch({Tool(), "watch", "-i", "10.77.0.1", "-o", "json", "--cycle", "1000",
                       "--timeout", "5000", "-q"},
                      dir + "/watch.json");
        std::this_thread::sleep_for(15s);  // the initial reports and the first cycles
        double before = CpuSeconds(watch.Pid());
        double mainBefore = CpuSeconds(watch.Pid(), watch.Pid());
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(20s);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["cpu_pct_of_core"] = 100.0 * (CpuSeconds(watch.Pid()) - before) / seconds;
        state.counters["main_thread_pct"] =
            100.0 * (CpuSeconds(watch.Pid(), watch.Pid()) - mainBefore) / seconds;
        kill(watch.Pid(), SIGINT);
        watch.Wait();
    }
}
BENCHMARK(BM_WatchSteadyCpu)->ArgNames({"readers"})->Arg(20000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The namespace's count of datagrams dropped for a full receive buffer.
long RcvbufErrors() {
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Udp:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value) {
            if (name == "RcvbufErrors") return std::stol(value);
        }
    }
    return -1;
}

// kalmo watch on all four port types, the default receive buffer: peak
// resident memory of the whole process (the library's list included), how
// many readers were reported new with all four port types at the end of the
// first cycle, the changed events that followed (a reader completed late) and
// the datagrams the host dropped meanwhile. Beside it, for the same fleet, a
// plain receive loop would lose none: 20,000 answers fit one 8 MiB buffer.
void BM_WatchFirstCycle(benchmark::State& state) {
    std::string dir = TempDir();
    const int readers = static_cast<int>(state.range(0));
    auto fleet = StartFleet(readers, "all", dir);
    for (auto _ : state) {
        long dropsBefore = RcvbufErrors();
        Process watch({Tool(), "watch", "-i", "10.77.0.1", "-o", "csv", "--cycle", "1000",
                       "--timeout", "5000", "--duration", "12000", "-q"},
                      dir + "/watch.csv");
        rusage usage{};
        watch.Wait(&usage);
        long dropsAfter = RcvbufErrors();
        std::ifstream in(dir + "/watch.csv");
        std::string line;
        int complete = 0, fresh = 0, changed = 0;
        while (std::getline(in, line)) {
            if (line.find(",new,") != std::string::npos) {
                ++fresh;
                if (line.find("lan-ipv4,lan-ipv6,wlan-ipv4,wlan-ipv6") != std::string::npos) ++complete;
            }
            if (line.find(",changed,") != std::string::npos) ++changed;
        }
        state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
        state.counters["KB_per_reader"] = static_cast<double>(usage.ru_maxrss) / readers;
        state.counters["new"] = fresh;
        state.counters["new_complete"] = complete;
        state.counters["changed"] = changed;
        state.counters["rcvbuf_drops"] = static_cast<double>(dropsAfter - dropsBefore);
    }
}
BENCHMARK(BM_WatchFirstCycle)->ArgNames({"readers"})->Arg(20000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// kalmo discover of one port type: peak resident memory and readers listed.
void BM_DiscoverPeakMemory(benchmark::State& state) {
    std::string dir = TempDir();
    auto fleet = StartFleet(static_cast<int>(state.range(0)), "lan-ipv4", dir);
    for (auto _ : state) {
        Process discover({Tool(), "discover", "-i", "10.77.0.1", "-t", "lan-ipv4", "-o", "csv", "-q"},
                         dir + "/readers.csv");
        rusage usage{};
        discover.Wait(&usage);
        state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
        std::ifstream in(dir + "/readers.csv");
        std::string line;
        int rows = -1;  // the header
        while (std::getline(in, line)) ++rows;
        state.counters["readers_listed"] = rows;
    }
}
BENCHMARK(BM_DiscoverPeakMemory)->ArgNames({"readers"})->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// kalmo discover of all four port types: blocks listed per port type, and
// whether the tool warned that the list may be incomplete.
void BM_DiscoverAllPortTypes(benchmark::State& state) {
    std::string dir = TempDir();
    auto fleet = StartFleet(static_cast<int>(state.range(0)), "all", dir);
    for (auto _ : state) {
        std::string err = dir + "/discover.err";
        std::string command = Tool() + " discover -i 10.77.0.1 -o csv -q > " + dir +
                              "/readers.csv 2> " + err;
        Process discover({"/bin/sh", "-c", command}, "/dev/null");
        rusage usage{};
        discover.Wait(&usage);
        std::map<std::string, int> blocks;
        std::ifstream in(dir + "/readers.csv");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::size_t a = line.find(',');
            std::size_t b = line.find(',', a + 1);
            std::size_t c = line.find(',', b + 1);
            blocks[line.substr(b + 1, c - b - 1)]++;
        }
        for (const auto& [type, count] : blocks) state.counters[type] = count;
        std::ifstream errors(err);
        std::string text((std::istreambuf_iterator<char>(errors)), {});
        state.counters["warned"] = text.find("warning:") != std::string::npos ? 1 : 0;
        state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
}
BENCHMARK(BM_DiscoverAllPortTypes)->ArgNames({"readers"})->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const auto verdict = kalmo::netns::IsPrivateNetworkNamespace();
    if (!verdict.isPrivate || std::getenv("KALMO_NET0_HOST") == nullptr) {
        std::fprintf(stderr,
                     "kalmo_cli_bench: needs a private network namespace with one test network "
                     "(run it as scripts/netns-run --veth 1 -- %s)\n",
                     argv[0]);
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
