// kalmo_soak: workers on every test network and all four port types against
// churning simulator fleets, host threads that query, clear and run one-shot
// discoveries at random, and at the end a check of every worker event against
// the simulators' truth logs. Resident memory, descriptors and threads are
// sampled once a second. Runs inside scripts/netns-run --veth N (scripts/soak).
//
// Exit status: 0 when every check held, 1 when one failed, 2 for bad options,
// 3 outside a private network namespace.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kalmo.h"
#include "sim/netns_guard.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long long WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Options {
    std::string sim;
    std::string workDir = "soak-work";
    int seconds = 60;
    int warmup = 10;
    int readers = 1000;      // per network
    double churn = 0.02;     // share of each fleet per second
    unsigned cycle = 500;    // ms
    unsigned timeout = 3000; // ms
    int hostThreads = 3;
    long slack = 1500;       // ms of scheduling slack on top of the promised bounds
    long rssGrowthKb = -1;   // < 0: memory reported, not checked
    int rareEvery = 22;      // mean seconds between two one-shots, and between two clears
    std::string samplesPath;
};

constexpr uint32_t kPortTypes[4] = {KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV4, KALMO_PORT_LAN_IPV6,
                                    KALMO_PORT_WLAN_IPV6};
const char* const kPortNames[4] = {"lan-ipv4", "wlan-ipv4", "lan-ipv6", "wlan-ipv6"};

int KindOf(uint32_t portType) {
    for (int k = 0; k < 4; ++k) {
        if (kPortTypes[k] == portType) return k;
    }
    return -1;
}

const _KALMO_IPV4_SETTINGS* Ipv4Of(const _KALMO_READER_ITEM& r, int kind) {
    return kind == 0 ? &r.lan.ipv4 : kind == 1 ? &r.wlan.ipv4 : nullptr;
}
const _KALMO_IPV6_SETTINGS* Ipv6Of(const _KALMO_READER_ITEM& r, int kind) {
    return kind == 2 ? &r.lan.ipv6 : kind == 3 ? &r.wlan.ipv6 : nullptr;
}

// ---- what the host side saw -------------------------------------------------

struct Event {
    uint64_t seq = 0;
    long long ms = 0;
    int32_t event = 0;
    uint32_t id = 0;
    uint32_t portNumber = 0;
    bool ownInterface = true;
};

struct Worker {
    int network = 0;
    int kind = 0;
    std::string interfaceAddress;
    // Written to a file as they come, so that the soak's own memory stays flat.
    std::FILE* log = nullptr;
    std::vector<Event> events;  // read back at the end
    std::atomic<bool> stopped{false};
    std::atomic<uint64_t> afterStop{0};
    long long startMs = 0;
    long long stopMs = 0;
};

// A stretch in which the list may have been emptied: a clear, or a one-shot
// discovery (which empties the list and refills it without events).
struct ClearWindow {
    uint64_t seqBefore = 0, seqAfter = 0;
    long long msBefore = 0, msAfter = 0;
};

std::atomic<uint64_t> gSeq{0};

void OnEvent(uintptr_t userData, int32_t event, uint32_t portType, void* data) {
    auto* worker = reinterpret_cast<Worker*>(userData);
    if (worker->stopped.load()) worker->afterStop.fetch_add(1);
    const auto& record = *static_cast<const _KALMO_READER_ITEM*>(data);
    Event e;
    // Callbacks run under the reader-list lock, so this order is the list's.
    e.seq = gSeq.fetch_add(1) + 1;
    e.ms = WallMs();
    e.event = event;
    e.id = record.deviceId;
    const int kind = KindOf(portType);
    const char* ifText = "";
    if (const auto* v4 = Ipv4Of(record, kind)) {
        e.portNumber = v4->portNumber;
        ifText = v4->interfaceAddress;
    } else if (const auto* v6 = Ipv6Of(record, kind)) {
        e.portNumber = v6->portNumber;
        ifText = v6->interfaceAddress;
    }
    e.ownInterface = worker->interfaceAddress == ifText;
    std::fwrite(&e, sizeof e, 1, worker->log);
}

// ---- the truth --------------------------------------------------------------

struct Truth {
    long long ms = 0;
    enum Kind { kOn, kOff, kSet } kind = kOn;
    int port = -1;
    uint32_t value = 0;
};

struct ReaderTruth {
    bool initialOnline = true;
    uint32_t initial[4] = {0, 0, 0, 0};
    std::vector<Truth> changes;  // in time order

    bool OnlineAt(long long ms) const {
        bool online = initialOnline;
        for (const auto& t : changes) {
            if (t.ms > ms) break;
            if (t.kind == Truth::kOn) online = true;
            if (t.kind == Truth::kOff) online = false;
        }
        return online;
    }
    // The longest stretch within [from, to] during which the reader answered.
    long long LongestOnline(long long from, long long to) const {
        bool online = OnlineAt(from);
        long long since = from, longest = 0;
        for (const auto& t : changes) {
            if (t.ms <= from || t.kind == Truth::kSet) continue;
            if (t.ms > to) break;
            if (online && t.kind == Truth::kOff) longest = std::max(longest, t.ms - since);
            if (!online && t.kind == Truth::kOn) since = t.ms;
            online = t.kind == Truth::kOn;
        }
        if (online) longest = std::max(longest, to - since);
        return longest;
    }
    bool OnlineThroughout(long long from, long long to) const {
        if (!OnlineAt(from)) return false;
        for (const auto& t : changes) {
            if (t.ms > from && t.ms <= to && t.kind == Truth::kOff) return false;
        }
        return true;
    }
    // Whether the port held the value at some moment of [from, to].
    bool HeldValue(int port, uint32_t value, long long from, long long to) const {
        uint32_t current = initial[port];
        for (const auto& t : changes) {
            if (t.kind != Truth::kSet || t.port != port) continue;
            if (t.ms > to) break;
            if (t.ms > from && current == value) return true;
            current = t.value;
        }
        return current == value;
    }
};

struct NetworkTruth {
    std::map<uint32_t, ReaderTruth> readers;
    size_t sets = 0, offs = 0, ons = 0;
    long long firstMs = 0, lastMs = 0;
};

std::optional<std::string> FieldOf(const std::string& line, const std::string& key) {
    std::istringstream in(line);
    std::string token;
    while (in >> token) {
        if (token.rfind(key + "=", 0) == 0) return token.substr(key.size() + 1);
    }
    return std::nullopt;
}

bool LoadTruth(const std::string& path, NetworkTruth& truth, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        const auto ms = FieldOf(line, "ms");
        const auto id = FieldOf(line, "id");
        if (!ms) continue;
        const long long at = std::stoll(*ms);
        if (truth.firstMs == 0) truth.firstMs = at;
        truth.lastMs = at;
        if (!id) continue;
        ReaderTruth& reader = truth.readers[static_cast<uint32_t>(std::stoul(*id))];
        std::istringstream tokens(line);
        std::string token;
        std::vector<std::string> all;
        while (tokens >> token) all.push_back(token);
        if (all.size() < 4) continue;
        const std::string& verb = all[3];
        if (verb == "initial") {
            reader.initialOnline = FieldOf(line, "online") == std::optional<std::string>("1");
            for (int k = 0; k < 4; ++k) {
                if (auto v = FieldOf(line, std::string(kPortNames[k]) + ".port")) reader.initial[k] = static_cast<uint32_t>(std::stoul(*v));
            }
        } else if (verb == "on" || verb == "off") {
            reader.changes.push_back({at, verb == "on" ? Truth::kOn : Truth::kOff, -1, 0});
            ++(verb == "on" ? truth.ons : truth.offs);
        } else if (verb == "set" && all.size() >= 5) {
            const auto eq = all[4].find(".port=");
            for (int k = 0; k < 4; ++k) {
                if (all[4].substr(0, eq) == kPortNames[k]) {
                    reader.changes.push_back({at, Truth::kSet, k, static_cast<uint32_t>(std::stoul(all[4].substr(eq + 6)))});
                    ++truth.sets;
                }
            }
        }
    }
    return true;
}

// ---- the check --------------------------------------------------------------

struct Findings {
    std::vector<std::string> problems;
    size_t eventsChecked = 0, changesChecked = 0, removalsChecked = 0;
    size_t changesExempt = 0, removalsExempt = 0;
    void Fail(const std::string& text) { problems.push_back(text); }
};

bool ClearBetweenSeq(const std::vector<ClearWindow>& clears, uint64_t p, uint64_t q) {
    for (const auto& c : clears) {
        if (c.seqBefore < q && c.seqAfter >= p) return true;
    }
    return false;
}
bool ClearBetweenMs(const std::vector<ClearWindow>& clears, long long from, long long to) {
    for (const auto& c : clears) {
        if (c.msBefore <= to && c.msAfter >= from) return true;
    }
    return false;
}

struct Tagged {
    Event e;
    int kind;
};

void CheckNetwork(int network, const NetworkTruth& truth, const std::vector<Worker*>& workers,
                  const std::vector<ClearWindow>& clears, const Options& o, Findings& f) {
    const long long timeoutS = o.timeout / 1000;
    const long long window = o.cycle + o.slack;  // a pass sees a change within this
    std::map<uint32_t, std::vector<Tagged>> byReader;
    long long startMs = 0, stopMs = 0;
    for (Worker* w : workers) {
        startMs = std::max(startMs, w->startMs);
        stopMs = stopMs == 0 ? w->stopMs : std::min(stopMs, w->stopMs);
        for (const Event& e : w->events) byReader[e.id].push_back({e, w->kind});
    }
    auto name = [&](uint32_t id) { return "network " + std::to_string(network) + " reader " + std::to_string(id); };

    // Host side against the truth: every event must be explained.
    for (auto& [id, events] : byReader) {
        std::sort(events.begin(), events.end(), [](const Tagged& a, const Tagged& b) { return a.e.seq < b.e.seq; });
        const auto found = truth.readers.find(id);
        if (found == truth.readers.end()) {
            f.Fail(name(id) + ": event " + std::to_string(events.front().e.event) + " for a reader not in the fleet");
            continue;
        }
        const ReaderTruth& rt = found->second;
        bool present = false, unknown = false;
        std::optional<uint32_t> reported[4];
        uint64_t previous = 0;
        for (const Tagged& t : events) {
            const Event& e = t.e;
            ++f.eventsChecked;
            const std::string what = name(id) + " " + kPortNames[t.kind] + " event " + std::to_string(e.event) +
                                     " at ms " + std::to_string(e.ms);
            if (!e.ownInterface) f.Fail(what + ": the block does not carry the worker's interface");
            if (ClearBetweenSeq(clears, previous, e.seq)) {
                unknown = true;
                for (auto& r : reported) r.reset();
            }
            previous = e.seq;
            switch (e.event) {
                case KALMO_EVENT_NEW:
                    if (present && !unknown) f.Fail(what + ": new, but it is listed");
                    if (!rt.HeldValue(t.kind, e.portNumber, e.ms - window, e.ms)) {
                        f.Fail(what + ": port number " + std::to_string(e.portNumber) + " it did not have");
                    }
                    // The answer may come in the very millisecond its reader came back.
                    if (!rt.OnlineAt(e.ms) && rt.LongestOnline(e.ms - window, e.ms) == 0) {
                        f.Fail(what + ": new while it was silent");
                    }
                    present = true;
                    unknown = false;
                    for (auto& r : reported) r.reset();
                    reported[t.kind] = e.portNumber;
                    break;
                case KALMO_EVENT_CHANGED:
                    if (!present && !unknown) f.Fail(what + ": changed, but it is not listed");
                    if (present && !unknown && reported[t.kind] && *reported[t.kind] == e.portNumber) {
                        f.Fail(what + ": changed, but port number " + std::to_string(e.portNumber) +
                               " is the one reported before");
                    }
                    if (!rt.HeldValue(t.kind, e.portNumber, e.ms - window, e.ms)) {
                        f.Fail(what + ": port number " + std::to_string(e.portNumber) + " it did not have");
                    }
                    present = true;
                    unknown = false;
                    reported[t.kind] = e.portNumber;
                    break;
                case KALMO_EVENT_REMOVED: {
                    if (!present && !unknown) f.Fail(what + ": removed, but it is not listed");
                    // Removed means no merge for more than the whole seconds of the
                    // time-out; a reader that answered through a whole pass in that
                    // time was merged.
                    const long long answered = rt.LongestOnline(e.ms - timeoutS * 1000, e.ms);
                    if (answered >= window) {
                        f.Fail(what + ": removed, though it answered for " + std::to_string(answered) +
                               " ms of the last " + std::to_string(timeoutS) + " s");
                    }
                    present = false;
                    unknown = false;
                    for (auto& r : reported) r.reset();
                    break;
                }
                default:
                    f.Fail(what + ": unknown event number");
            }
        }
    }

    // Truth against the host side: every change reported, every silent reader removed.
    for (const auto& [id, rt] : truth.readers) {
        const auto it = byReader.find(id);
        const std::vector<Tagged> none;
        const std::vector<Tagged>& events = it == byReader.end() ? none : it->second;
        for (size_t i = 0; i < rt.changes.size(); ++i) {
            const Truth& c = rt.changes[i];
            if (c.kind == Truth::kSet) {
                const long long until = c.ms + window;
                bool superseded = false;
                for (size_t j = i + 1; j < rt.changes.size() && rt.changes[j].ms <= until; ++j) {
                    if (rt.changes[j].kind == Truth::kSet && rt.changes[j].port == c.port) superseded = true;
                }
                if (c.ms < startMs + window || until > stopMs || superseded || !rt.OnlineThroughout(c.ms - window, until) ||
                    ClearBetweenMs(clears, c.ms - window, until)) {
                    ++f.changesExempt;
                    continue;
                }
                ++f.changesChecked;
                const bool seen = std::any_of(events.begin(), events.end(), [&](const Tagged& t) {
                    return t.kind == c.port && t.e.ms >= c.ms && t.e.ms <= until && t.e.portNumber == c.value &&
                           (t.e.event == KALMO_EVENT_NEW || t.e.event == KALMO_EVENT_CHANGED);
                });
                if (!seen) {
                    f.Fail(name(id) + ": " + kPortNames[c.port] + ".port=" + std::to_string(c.value) + " at ms " +
                           std::to_string(c.ms) + " was not reported within " + std::to_string(window) + " ms");
                }
            } else if (c.kind == Truth::kOff) {
                long long back = stopMs + 1;
                for (size_t j = i + 1; j < rt.changes.size(); ++j) {
                    if (rt.changes[j].kind == Truth::kOn) {
                        back = rt.changes[j].ms;
                        break;
                    }
                }
                // Removed by the first aging pass whose second is past lastSeen plus
                // the time-out's whole seconds, plus one cycle.
                const long long deadline = c.ms + (timeoutS + 1) * 1000 + o.cycle + o.slack;
                if (c.ms < startMs + window || back <= deadline || deadline > stopMs ||
                    !rt.OnlineThroughout(c.ms - window, c.ms - 1) || ClearBetweenMs(clears, c.ms - window, deadline)) {
                    ++f.removalsExempt;
                    continue;
                }
                ++f.removalsChecked;
                const bool removed = std::any_of(events.begin(), events.end(), [&](const Tagged& t) {
                    return t.e.event == KALMO_EVENT_REMOVED && t.e.ms >= c.ms && t.e.ms <= deadline;
                });
                if (!removed) {
                    f.Fail(name(id) + ": silent from ms " + std::to_string(c.ms) + " but not removed by ms " +
                           std::to_string(deadline));
                }
            }
        }
    }
}

// ---- resources ----------------------------------------------------------------

struct Sample {
    double at = 0;  // seconds since start
    long rssKb = 0;
    int fds = 0;
    int threads = 0;
    size_t listed = 0;
};

long StatusValue(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
    }
    return -1;
}

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count - 1;  // the iterator's own
}

// ---- simulators ------------------------------------------------------------------

pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool WaitForText(const std::string& path, const std::string& text, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        std::ifstream in(path);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int Usage(const char* message) {
    std::fprintf(stderr,
                 "kalmo_soak: %s\nusage: kalmo_soak --sim PATH [--seconds N] [--warmup N] [--readers N] "
                 "[--churn SHARE] [--cycle MS] [--timeout MS] [--host-threads N] [--slack MS] "
                 "[--rss-growth-kb N] [--rare-every S] [--work-dir DIR] [--samples FILE]\n",
                 message);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return Usage(("missing value for " + a).c_str());
        const std::string v = argv[++i];
        if (a == "--sim") o.sim = v;
        else if (a == "--seconds") o.seconds = std::stoi(v);
        else if (a == "--warmup") o.warmup = std::stoi(v);
        else if (a == "--readers") o.readers = std::stoi(v);
        else if (a == "--churn") o.churn = std::stod(v);
        else if (a == "--cycle") o.cycle = static_cast<unsigned>(std::stoul(v));
        else if (a == "--timeout") o.timeout = static_cast<unsigned>(std::stoul(v));
        else if (a == "--host-threads") o.hostThreads = std::stoi(v);
        else if (a == "--slack") o.slack = std::stol(v);
        else if (a == "--rss-growth-kb") o.rssGrowthKb = std::stol(v);
        else if (a == "--rare-every") o.rareEvery = std::max(1, std::stoi(v));
        else if (a == "--work-dir") o.workDir = v;
        else if (a == "--samples") o.samplesPath = v;
        else return Usage(("unknown option " + a).c_str());
    }
    if (o.sim.empty()) return Usage("--sim is required");
    if (o.warmup >= o.seconds) return Usage("--warmup must be shorter than --seconds");
    const auto verdict = kalmo::netns::IsPrivateNetworkNamespace();
    if (!verdict.isPrivate || std::getenv("KALMO_NETNS") == nullptr) {
        std::fprintf(stderr, "kalmo_soak: refusing to run outside scripts/netns-run: %s\n", verdict.reason.c_str());
        return 3;
    }
    const int networks = std::getenv("KALMO_NET_COUNT") ? std::atoi(std::getenv("KALMO_NET_COUNT")) : 0;
    if (networks < 1) return Usage("needs scripts/netns-run --veth N with N >= 1");
    std::filesystem::create_directories(o.workDir);
    ::signal(SIGPIPE, SIG_IGN);

    // A first thread lets a sanitizer runtime start its own helper thread now,
    // so that it does not count as one of ours.
    std::thread([] {}).join();
    const Sample baseline{0, StatusValue("VmRSS:"), OpenDescriptors(), static_cast<int>(StatusValue("Threads:")), 0};

    // One churning fleet per network, device ids apart.
    std::vector<pid_t> sims;
    std::vector<std::string> hosts, truthPaths;
    for (int n = 0; n < networks; ++n) {
        const std::string prefix = "KALMO_NET" + std::to_string(n) + "_";
        hosts.push_back(std::getenv((prefix + "HOST").c_str()));
        const std::string reader = std::getenv((prefix + "READER").c_str());
        const std::string ns = std::getenv((prefix + "NS").c_str());
        truthPaths.push_back(o.workDir + "/truth" + std::to_string(n) + ".log");
        const std::string log = o.workDir + "/sim" + std::to_string(n) + ".log";
        std::filesystem::remove(truthPaths.back());
        std::filesystem::remove(log);
        char churn[32];
        std::snprintf(churn, sizeof churn, "%g", o.churn);
        const pid_t pid = Spawn({"ip", "netns", "exec", ns, o.sim, "--interface", reader, "--count",
                                 std::to_string(o.readers), "--first-id", std::to_string((n + 1) * 1000000),
                                 "--churn", churn, "--churn-off",
                                 "1000:" + std::to_string(4 * o.timeout + 2000), "--truth", truthPaths.back(),
                                 "--seed", std::to_string(n + 1), "--log", log});
        if (pid < 0 || !WaitForText(log, "ready ", std::chrono::seconds(20))) {
            std::fprintf(stderr, "kalmo_soak: the simulator of network %d did not start (see %s)\n", n, log.c_str());
            for (pid_t p : sims) ::kill(p, SIGTERM);
            if (pid > 0) ::kill(pid, SIGTERM);
            return 1;
        }
        sims.push_back(pid);
    }

    // Workers: every network, every port type.
    std::vector<std::unique_ptr<Worker>> workers;
    const auto started = Clock::now();
    for (int n = 0; n < networks; ++n) {
        for (int k = 0; k < 4; ++k) {
            auto w = std::make_unique<Worker>();
            w->network = n;
            w->kind = k;
            w->interfaceAddress = hosts[static_cast<size_t>(n)];
            const std::string path = o.workDir + "/events-" + std::to_string(n) + "-" + kPortNames[k] + ".bin";
            w->log = std::fopen(path.c_str(), "w+b");
            if (w->log == nullptr) {
                std::fprintf(stderr, "kalmo_soak: cannot write %s\n", path.c_str());
                return 1;
            }
            _KALMO_DISCOVERY_CONTROL control{};
            control.callbackMode = KALMO_CALLBACK_RECORD;
            control.userData = reinterpret_cast<uintptr_t>(w.get());
            control.cycleTime = o.cycle;
            control.timeout = o.timeout;
            control.callback = OnEvent;
            w->startMs = WallMs();
            const int32_t result = KALMO_Discover(KALMO_DISCOVER_START_WORKER, kPortTypes[k], 0,
                                                  hosts[static_cast<size_t>(n)].c_str(), &control);
            if (result != 0) {
                std::fprintf(stderr, "kalmo_soak: mode 2 on %s %s gave %d\n", hosts[static_cast<size_t>(n)].c_str(), kPortNames[k], result);
                return 1;
            }
            workers.push_back(std::move(w));
        }
    }

    // Host threads: walks, string queries, clears, one-shot discoveries.
    std::atomic<bool> done{false};
    std::mutex clearMutex;
    std::vector<ClearWindow> clears;
    std::atomic<uint64_t> walks{0}, queries{0}, oneShots{0}, clearCalls{0}, badResults{0};
    std::vector<std::thread> hostThreads;
    for (int t = 0; t < o.hostThreads; ++t) {
        hostThreads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(1000 + t));
            std::uniform_int_distribution<int> roll(0, 999);
            std::vector<char> text(4096);
            auto nextRare = Clock::now() + std::chrono::milliseconds(t == 0 ? 12000 : 14000);
            while (!done.load()) {
                const int r = roll(rng);
                // A one-shot takes three to four seconds and a clear empties the
                // list for every worker: both are rare (--rare-every), so that
                // most of the run checks the workers' events without them.
                const auto now = Clock::now();
                if (t < 2 && now >= nextRare) {
                    // Two thirds to four thirds of the mean.
                    nextRare = now + std::chrono::milliseconds(o.rareEvery * (666 + roll(rng) * 2 / 3));
                    ClearWindow c{gSeq.load(), 0, WallMs(), 0};
                    if (t == 0) {
                        const int n = roll(rng) % networks;
                        const int32_t found = KALMO_Discover(KALMO_DISCOVER_ONCE, kPortTypes[roll(rng) % 4], 0,
                                                             hosts[static_cast<size_t>(n)].c_str(), nullptr);
                        if (found < 0) badResults.fetch_add(1);
                        oneShots.fetch_add(1);
                    } else {
                        if (KALMO_ClearReaderList() != 0) badResults.fetch_add(1);
                        clearCalls.fetch_add(1);
                    }
                    c.seqAfter = gSeq.load();
                    c.msAfter = WallMs();
                    std::lock_guard lock(clearMutex);
                    clears.push_back(c);
                } else if (r < 500) {
                    _KALMO_READER_ITEM record;
                    int32_t id = KALMO_GetReader(0, nullptr);
                    while (id != 0 && id != KALMO_NOT_IN_LIST && !done.load()) {
                        const uint32_t asked = static_cast<uint32_t>(id);
                        id = KALMO_GetReader(asked, &record);
                        if (id != KALMO_NOT_IN_LIST && record.deviceId != asked) badResults.fetch_add(1);
                    }
                    walks.fetch_add(1);
                } else {
                    const char* form = r < 750 ? "XML" : "CSV";
                    int32_t id = KALMO_GetReader(0, nullptr);
                    for (int steps = 0; id != 0 && id != KALMO_NOT_IN_LIST && steps < 200; ++steps) {
                        text[0] = '\0';
                        id = KALMO_GetReaderAsString(static_cast<uint32_t>(id), form, text.data(),
                                                     static_cast<uint32_t>(text.size()));
                        if (id == KALMO_ERR_BUFFER_TOO_SMALL) badResults.fetch_add(1);
                    }
                    queries.fetch_add(1);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5 + roll(rng) % 20));
            }
        });
    }

    // Samples, once a second.
    std::vector<Sample> samples;
    const auto end = started + std::chrono::seconds(o.seconds);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        size_t listed = 0;
        for (int32_t id = KALMO_GetReader(0, nullptr); id != 0 && id != KALMO_NOT_IN_LIST;) {
            _KALMO_READER_ITEM record;
            id = KALMO_GetReader(static_cast<uint32_t>(id), &record);
            ++listed;
        }
        samples.push_back({std::chrono::duration<double>(Clock::now() - started).count(), StatusValue("VmRSS:"),
                           OpenDescriptors(), static_cast<int>(StatusValue("Threads:")), listed});
    }
    done.store(true);
    for (auto& t : hostThreads) t.join();
    for (auto& w : workers) {
        // Mode 3 purges the readers of its pair without events; the workers still
        // running on that network then find them new.
        ClearWindow purge{gSeq.load(), 0, WallMs(), 0};
        if (KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, kPortTypes[w->kind], 0, w->interfaceAddress.c_str(),
                           nullptr) != 0) {
            badResults.fetch_add(1);
        }
        w->stopMs = WallMs();
        w->stopped.store(true);
        purge.seqAfter = gSeq.load();
        purge.msAfter = WallMs();
        clears.push_back(purge);
    }
    // Anything a stopped worker still delivered would show now.
    std::this_thread::sleep_for(std::chrono::milliseconds(o.cycle + 500));
    for (pid_t p : sims) {
        ::kill(p, SIGTERM);
        int status = 0;
        ::waitpid(p, &status, 0);
    }
    for (auto& w : workers) {
        std::rewind(w->log);
        Event e;
        while (std::fread(&e, sizeof e, 1, w->log) == 1) w->events.push_back(e);
        std::fclose(w->log);
        w->log = nullptr;
    }
    const Sample after{0, StatusValue("VmRSS:"), OpenDescriptors(), static_cast<int>(StatusValue("Threads:")), 0};

    // ---- checks ----
    Findings f;
    size_t readers = 0, sets = 0, offs = 0, ons = 0;
    double truthSeconds = 0;
    for (int n = 0; n < networks; ++n) {
        NetworkTruth truth;
        std::string error;
        if (!LoadTruth(truthPaths[static_cast<size_t>(n)], truth, error)) {
            f.Fail(error);
            continue;
        }
        readers += truth.readers.size();
        sets += truth.sets;
        offs += truth.offs;
        ons += truth.ons;
        truthSeconds = std::max(truthSeconds, static_cast<double>(truth.lastMs - truth.firstMs) / 1000.0);
        std::vector<Worker*> mine;
        for (auto& w : workers) {
            if (w->network == n) mine.push_back(w.get());
        }
        CheckNetwork(n, truth, mine, clears, o, f);
    }
    uint64_t afterStop = 0;
    for (auto& w : workers) afterStop += w->afterStop.load();
    if (afterStop != 0) f.Fail(std::to_string(afterStop) + " events after mode 3 returned");
    if (badResults.load() != 0) f.Fail(std::to_string(badResults.load()) + " unexpected query or mode results");

    // Resources: flat after the warm-up; back to the start once everything stopped.
    std::vector<Sample> steady;
    std::pair<long, long> rssPeaks{0, 0};
    for (const auto& s : samples) {
        if (s.at >= o.warmup) steady.push_back(s);
    }
    auto minmax = [&](auto field) {
        long lo = 0, hi = 0;
        for (size_t i = 0; i < steady.size(); ++i) {
            const long v = field(steady[i]);
            lo = i == 0 ? v : std::min(lo, v);
            hi = i == 0 ? v : std::max(hi, v);
        }
        return std::pair{lo, hi};
    };
    const auto rss = minmax([](const Sample& s) { return s.rssKb; });
    const auto fds = minmax([](const Sample& s) { return static_cast<long>(s.fds); });
    const auto threads = minmax([](const Sample& s) { return static_cast<long>(s.threads); });
    if (!steady.empty()) {
        // A one-shot discovery holds one socket while it runs; nothing else varies.
        if (fds.second - fds.first > 1) {
            f.Fail("descriptors varied from " + std::to_string(fds.first) + " to " + std::to_string(fds.second));
        }
        if (threads.second != threads.first) {
            f.Fail("threads varied from " + std::to_string(threads.first) + " to " + std::to_string(threads.second));
        }
        // The allocator's arenas breathe with the churn, so single samples say
        // little; a leak shows as a second half that peaks above the first.
        long firstPeak = 0, secondPeak = 0;
        for (size_t i = 0; i < steady.size(); ++i) {
            long& peak = i < steady.size() / 2 ? firstPeak : secondPeak;
            peak = std::max(peak, steady[i].rssKb);
        }
        rssPeaks = {firstPeak, secondPeak};
        if (o.rssGrowthKb >= 0 && secondPeak - firstPeak > o.rssGrowthKb) {
            f.Fail("resident memory peaked at " + std::to_string(secondPeak) + " kB in the second half after the "
                   "warm-up, " + std::to_string(secondPeak - firstPeak) + " kB above the first half's peak");
        }
    }
    if (after.fds != baseline.fds) {
        f.Fail("descriptors: " + std::to_string(baseline.fds) + " before, " + std::to_string(after.fds) + " after");
    }
    if (after.threads != baseline.threads) {
        f.Fail("threads: " + std::to_string(baseline.threads) + " before, " + std::to_string(after.threads) + " after");
    }

    if (!o.samplesPath.empty()) {
        std::ofstream out(o.samplesPath);
        out << "seconds rss_kb fds threads listed\n";
        for (const auto& s : samples) out << s.at << ' ' << s.rssKb << ' ' << s.fds << ' ' << s.threads << ' ' << s.listed << '\n';
    }
    std::printf("soak: %d s (%d s warm-up), %d networks, %zu readers, churn %g/s per fleet: "
                "%zu port-number changes, %zu silences, %zu returns in %.0f s (%.1f churns/s)\n",
                o.seconds, o.warmup, networks, readers, o.churn, sets, offs, ons, truthSeconds,
                truthSeconds > 0 ? static_cast<double>(sets + offs) / truthSeconds : 0.0);
    std::printf("soak: %zu worker events checked; %zu changes checked (%zu exempt), %zu silences checked "
                "(%zu exempt)\n",
                f.eventsChecked, f.changesChecked, f.changesExempt, f.removalsChecked, f.removalsExempt);
    std::printf("soak: host threads: %llu walks, %llu text walks, %llu one-shot discoveries, %llu clears\n",
                static_cast<unsigned long long>(walks.load()), static_cast<unsigned long long>(queries.load()),
                static_cast<unsigned long long>(oneShots.load()), static_cast<unsigned long long>(clearCalls.load()));
    std::printf("soak: after warm-up: rss %ld..%ld kB (first %ld, last %ld; peak %ld in the first half, %ld in the "
                "second), descriptors %ld..%ld, threads %ld..%ld; before %d fds / %d threads, after %d / %d\n",
                rss.first, rss.second, steady.empty() ? 0 : steady.front().rssKb,
                steady.empty() ? 0 : steady.back().rssKb, rssPeaks.first, rssPeaks.second, fds.first, fds.second,
                threads.first, threads.second,
                baseline.fds, baseline.threads, after.fds, after.threads);
    const size_t shown = std::min<size_t>(f.problems.size(), 30);
    for (size_t i = 0; i < shown; ++i) std::printf("FAIL: %s\n", f.problems[i].c_str());
    if (f.problems.size() > shown) std::printf("FAIL: ... and %zu more\n", f.problems.size() - shown);
    if (f.eventsChecked == 0 || f.changesChecked == 0 || f.removalsChecked == 0) {
        std::printf("FAIL: nothing to check (events %zu, changes %zu, silences %zu)\n", f.eventsChecked,
                    f.changesChecked, f.removalsChecked);
        return 1;
    }
    std::printf("soak: %s\n", f.problems.empty() ? "passed" : "FAILED");
    return f.problems.empty() ? 0 : 1;
}
