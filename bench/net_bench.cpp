// The one-shot discovery under a burst: a simulated fleet of N readers answers
// one request back to back, and the engine's DiscoverOnce lists what reached
// its socket. Run with the receive buffer that every discovery socket asks
// for, and with the platform's default buffer for comparison. Readers that the
// socket's queue could not hold show as lost; the namespace's UDP counters say
// how many datagrams the kernel dropped for a full receive buffer.
//
// BM_OneShotBesideRawLoop floods harder: burst_fleet (C, sendmmsg, answers
// built in advance) answers each request at the highest rate the system
// delivers, and in the same run a plain recvmmsg loop with the same receive
// buffer takes a burst of its own; the ratio of what the one-shot discovery
// listed to what the plain loop received says how much the library loses to
// its own work per answer.
//
//   scripts/netns-run -- build/<dir>/bench/kalmo_net_bench
//
// Refuses to run outside a private network namespace.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/net_common.h"
#include "sim/netns_guard.h"

#ifndef KALMO_SIM_PATH
#define KALMO_SIM_PATH ""
#endif
#ifndef KALMO_FLEET_PATH
#define KALMO_FLEET_PATH ""
#endif

extern char** environ;

namespace {

constexpr char kInterface[] = "127.0.0.1";

// The simulator's executable: $KALMO_SIM, else the one built beside this.
std::string SimulatorPath() {
    const char* given = std::getenv("KALMO_SIM");
    return given != nullptr && given[0] != '\0' ? given : KALMO_SIM_PATH;
}

// The flooding fleet's executable: $KALMO_FLEET, else the one built beside this.
std::string FleetPath() {
    const char* given = std::getenv("KALMO_FLEET");
    return given != nullptr && given[0] != '\0' ? given : KALMO_FLEET_PATH;
}

// The value of key=value in a simulator log line.
std::optional<std::string> Field(const std::string& line, const std::string& key) {
    std::istringstream tokens(line);
    std::string token;
    while (tokens >> token) {
        if (token.rfind(key + "=", 0) == 0) return token.substr(key.size() + 1);
    }
    return std::nullopt;
}

// One fleet process (kalmo-sim unless named) with its event log on a pipe;
// ended with SIGTERM.
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& args, const std::string& program = SimulatorPath()) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const int failed = ::posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        log_ = fds[0];
        if (failed != 0) pid_ = -1;
    }

    ~SimProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (log_ >= 0) ::close(log_);
    }

    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The next log line that starts with prefix, within the time-out.
    std::optional<std::string> WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            std::size_t newline;
            while ((newline = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (log_ < 0 || left.count() <= 0) return std::nullopt;
            pollfd entry{log_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(log_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            pending_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int log_ = -1;
    std::string pending_;
};

// The namespace's count of UDP datagrams dropped for a full receive buffer.
long ReceiveBufferDrops() {
    std::ifstream snmp("/proc/net/snmp");
    std::string line;
    std::vector<std::string> names;
    while (std::getline(snmp, line)) {
        if (line.rfind("Udp: ", 0) != 0) continue;
        std::istringstream fields(line.substr(5));
        std::vector<std::string> values;
        for (std::string f; fields >> f;) values.push_back(f);
        if (names.empty()) {
            names = values;
            continue;
        }
        for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
            if (names[i] == "RcvbufErrors") return std::stol(values[i]);
        }
    }
    return -1;
}

// The receive buffer that the kernel grants a socket that asks as the
// platform layer asks (0: the default), read back from a probe socket.
int GrantedReceiveBuffer(int asked) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    if (asked > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    }
    int granted = 0;
    socklen_t size = sizeof granted;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size);
    ::close(fd);
    return granted;
}

// Args: readers in the fleet, and the receive buffer asked for in KiB: 4096
// is what every discovery socket asks for, 0 keeps the platform default, and
// 208 is what a process without CAP_NET_ADMIN gets on a host whose
// net.core.rmem_max is the stock 212992 (the kernel doubles either).
void BM_DiscoverOnceBurst(benchmark::State& state) {
    const auto readers = state.range(0);
    const auto askedKib = state.range(1);
    SimProcess sim({"--count", std::to_string(readers), "--ports", "lan-ipv4", "--interface", kInterface,
                    "--log", "-"});
    if (!sim.WaitForLine("ready ", std::chrono::seconds(20))) {
        state.SkipWithError("kalmo-sim did not get ready");
        return;
    }
    kalmo::KalmoDiscovery engine("/nonexistent/kalmo.ini", "/nonexistent/kalmo_log.txt");
    const int asked = static_cast<int>(askedKib * 1024);
    engine.SetReceiveBufferBytes(asked);

    int32_t accepted = 0;
    const long dropsBefore = ReceiveBufferDrops();
    for (auto _ : state) {
        accepted = engine.DiscoverOnce(KALMO_PORT_LAN_IPV4, 0, kInterface);
    }
    const long drops = ReceiveBufferDrops() - dropsBefore;
    const auto listed = static_cast<double>(engine.ReaderCount());

    state.counters["readers"] = static_cast<double>(readers);
    state.counters["listed"] = listed;
    state.counters["lost"] = static_cast<double>(readers) - listed;
    state.counters["accepted"] = accepted;
    state.counters["rcvbuf_drops"] = static_cast<double>(drops);
    state.counters["rcvbuf_bytes"] = GrantedReceiveBuffer(asked);
    const auto request = sim.WaitForLine("request ", std::chrono::seconds(5));
    if (request) {
        const double burstUs = std::stod(Field(*request, "us").value_or("0"));
        state.counters["sim_burst_ms"] = burstUs / 1000.0;
        state.counters["sim_send_errors"] = std::stod(Field(*request, "errors").value_or("0"));
    }
    state.SetLabel(asked == kalmo::kReceiveBufferBytes ? "discovery's own buffer"
                   : asked == 0                         ? "platform default"
                                                        : "stock rmem_max cap");
}
BENCHMARK(BM_DiscoverOnceBurst)
    ->ArgNames({"readers", "asked_kib"})
    ->ArgsProduct({{500, 5000, 20000}, {kalmo::kReceiveBufferBytes / 1024, 0, 208}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The drop count of the last one-shot discovery that the log names.
double LastLoggedDrops(const std::string& logFile) {
    std::ifstream log(logFile);
    double drops = 0;
    for (std::string line; std::getline(log, line);) {
        const auto at = line.find(" datagrams dropped");
        if (line.find("one-shot discovery ended") == std::string::npos || at == std::string::npos) continue;
        const auto start = line.rfind(' ', at - 1);
        drops = std::stod(line.substr(start + 1, at - start - 1));
    }
    return drops;
}

// What a plain receive loop gets of one burst: a socket set up as the
// discovery's (time-to-live, receive buffer), one request, then recvmmsg
// batches of 64 until 100 ms pass without a datagram after the first, or four
// seconds in all. Nothing is done with a datagram but counting it.
long RawLoopReceive(int askedBytes) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const unsigned char ttl = 128;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    if (askedBytes > 0 &&
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &askedBytes, sizeof askedBytes) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &askedBytes, sizeof askedBytes);
    }
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(50000);
    group.sin_addr.s_addr = kalmo::GroupAddress();
    const unsigned char request[5] = {1, 0, 0, 0x1C, 0x9B};
    ::sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);

    constexpr int kBatch = 64;
    static unsigned char buffers[kBatch][640];
    mmsghdr messages[kBatch];
    iovec parts[kBatch];
    long received = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (std::chrono::steady_clock::now() < end) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) {
            if (received > 0) break;
            continue;
        }
        for (int i = 0; i < kBatch; ++i) {
            parts[i] = {buffers[i], sizeof buffers[i]};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(fd, messages, kBatch, MSG_DONTWAIT, nullptr);
        if (got > 0) received += got;
    }
    ::close(fd);
    return received;
}

// Args: answers in the burst, and the receive buffer asked for in KiB (4096,
// as every discovery socket asks, or 0 for the platform default). Each round
// gives the plain loop one burst and the one-shot discovery the next, in
// turns of which goes first; the counters are over the rounds.
void BM_OneShotBesideRawLoop(benchmark::State& state) {
    const auto answers = state.range(0);
    const int asked = static_cast<int>(state.range(1) * 1024);
    SimProcess fleet({"--count", std::to_string(answers), "--interface", kInterface}, FleetPath());
    if (!fleet.WaitForLine("ready", std::chrono::seconds(20))) {
        state.SkipWithError("burst_fleet did not get ready");
        return;
    }
    // The engine logs, so that the drop count it writes can be set beside the
    // namespace's own count of datagrams dropped for a full receive buffer.
    char directory[] = "/tmp/kalmo-net-bench-XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string config = std::string(directory) + "/kalmo.ini";
    const std::string logFile = std::string(directory) + "/kalmo_log.txt";
    std::ofstream(config) << "logfile\n";
    kalmo::KalmoDiscovery engine(config.c_str(), logFile.c_str());
    engine.SetReceiveBufferBytes(asked);
    double loggedDrops = 0, countedDrops = 0;

    std::vector<double> ratios;
    double listedSum = 0, rawSum = 0, burstUsSum = 0;
    double listedMin = 1e18, rawMin = 1e18;
    int bursts = 0;
    auto fleetBurst = [&] {
        const auto line = fleet.WaitForLine("burst ", std::chrono::seconds(10));
        if (!line) return;
        burstUsSum += std::stod(Field(*line, "us").value_or("0"));
        ++bursts;
    };
    bool rawFirst = true;
    for (auto _ : state) {
        long raw = 0;
        double listed = 0;
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == rawFirst) {
                raw = RawLoopReceive(asked);
            } else {
                const long dropsBefore = ReceiveBufferDrops();
                engine.DiscoverOnce(KALMO_PORT_LAN_IPV4, 0, kInterface);
                countedDrops += static_cast<double>(ReceiveBufferDrops() - dropsBefore);
                listed = static_cast<double>(engine.ReaderCount());
                loggedDrops += LastLoggedDrops(logFile);
            }
            fleetBurst();
        }
        rawFirst = !rawFirst;
        ratios.push_back(raw > 0 ? listed / static_cast<double>(raw) : 0);
        listedSum += listed;
        rawSum += static_cast<double>(raw);
        listedMin = std::min(listedMin, listed);
        rawMin = std::min(rawMin, static_cast<double>(raw));
    }
    const double rounds = static_cast<double>(ratios.size());
    state.counters["answers"] = static_cast<double>(answers);
    state.counters["listed_mean"] = listedSum / rounds;
    state.counters["raw_mean"] = rawSum / rounds;
    state.counters["listed_min"] = listedMin;
    state.counters["raw_min"] = rawMin;
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_mean"] = std::accumulate(ratios.begin(), ratios.end(), 0.0) / rounds;
    state.counters["rcvbuf_bytes"] = GrantedReceiveBuffer(asked);
    state.counters["drops_logged_mean"] = loggedDrops / rounds;
    state.counters["rcvbuf_drops_mean"] = countedDrops / rounds;
    std::remove(logFile.c_str());
    std::remove(config.c_str());
    ::rmdir(directory);
    if (bursts > 0) state.counters["fleet_burst_ms"] = burstUsSum / bursts / 1000.0;
    state.SetLabel(asked == kalmo::kReceiveBufferBytes ? "discovery's own buffer" : "platform default");
}
BENCHMARK(BM_OneShotBesideRawLoop)
    ->ArgNames({"answers", "asked_kib"})
    ->ArgsProduct({{20000, 100000}, {kalmo::kReceiveBufferBytes / 1024, 0}})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    const auto verdict = kalmo::netns::IsPrivateNetworkNamespace();
    if (!verdict.isPrivate) {
        std::fprintf(stderr,
                     "kalmo_net_bench: refusing to run outside a private network namespace: %s\n"
                     "(run it as scripts/netns-run -- %s)\n",
                     verdict.reason.c_str(), argv[0]);
        return 2;
    }
    if (SimulatorPath().empty() || FleetPath().empty()) {
        std::fprintf(stderr,
                     "kalmo_net_bench: built without kalmo-sim or burst_fleet; name them in "
                     "KALMO_SIM and KALMO_FLEET\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
