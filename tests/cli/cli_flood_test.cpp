// The tool under a flood from an attacker's sender on a test network: a
// reader whose name flips two thousand times a second under --exec, and
// thousands of fresh device ids a second. What the tool keeps is bounded,
// what it drops is counted and said, and the watch ends on time.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace kalmo::clitest {
namespace {

using nlohmann::json;

bool ErrorsShow(Child& child, const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (child.err.find(text) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        child.Pump(50ms);
    }
    return true;
}

bool Exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

int CountEvents(const std::string& out, const std::string& event) {
    int n = 0;
    for (const std::string& line : Lines(out)) {
        if (json::parse(line)["event"] == event) ++n;
    }
    return n;
}

TEST_F(CliTest, ExecUnderANameThatFlipsEndsOnTimeAndAtSigintWithTheDropsCounted) {
    Flood flood("2000", "flip-name", "4242");
    // Each command outlives the watch unless the watch ends it (and what it
    // started): it would leave its mark in late after five seconds.
    auto watch = [&](const std::string& late) {
        return std::vector<std::string>{"watch", "-o", "json", "-i", "10.77.0.1", "-t", "lan-ipv4",
                                        "--cycle", "200", "--timeout", "30000", "--max-readers", "100",
                                        "--exec", "(sleep 5; echo late >> " + late + "); true"};
    };

    // --duration: on time, give or take the grace of the command in flight.
    std::vector<std::string> timed = watch(dir_ + "/late-timed");
    timed.insert(timed.end(), {"--duration", "6000"});
    auto start = Clock::now();
    Result r = RunKalmo(timed, 60s);
    auto took = Clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(took, 15s) << "the watch overran its --duration";
    EXPECT_GE(CountEvents(r.out, "changed"), 20) << r.out.substr(0, 2000);
    EXPECT_NE(r.err.find(" events left out of --exec: they came faster than the command ran (at "
                         "most 100 wait)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" events still waiting for --exec not run: the watch ended"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(" was still running as the watch ended: ended it"), std::string::npos) << r.err;

    // SIGINT: promptly, whatever the command in flight still had to do.
    std::vector<std::string> argv{ToolPath()};
    std::vector<std::string> args = watch(dir_ + "/late-stopped");
    argv.insert(argv.end(), args.begin(), args.end());
    Child running(argv);
    ASSERT_TRUE(ErrorsShow(running, "left out of --exec", 20s)) << running.err;
    kill(running.Pid(), SIGINT);
    EXPECT_EQ(running.Wait(10s), 0) << running.err;
    EXPECT_NE(running.err.find(" events still waiting for --exec not run: the watch ended"),
              std::string::npos)
        << running.err;
    EXPECT_NE(running.err.find(" was still running as the watch ended: ended it"), std::string::npos)
        << running.err;
    std::this_thread::sleep_for(6s);
    EXPECT_FALSE(Exists(dir_ + "/late-timed")) << "a command outlived the watch";
    EXPECT_FALSE(Exists(dir_ + "/late-stopped")) << "a command outlived the watch";
}

TEST_F(CliTest, AFloodOfFreshDeviceIdsKeepsToMaxReadersAndSaysSo) {
    Flood flood("5000", "fresh-ids", "100000");
    Result watch = RunKalmo({"watch", "-o", "json", "-i", "10.77.0.1", "-t", "lan-ipv4", "--cycle", "200",
                             "--timeout", "30000", "--max-readers", "100", "--duration", "5000"},
                            60s);
    ASSERT_EQ(watch.status, 0) << watch.err;
    EXPECT_EQ(CountEvents(watch.out, "new"), 100);
    EXPECT_NE(watch.err.find("warning: kalmo keeps at most 100 readers (--max-readers): "),
              std::string::npos)
        << watch.err;
    EXPECT_NE(watch.err.find(" reports of further readers left out"), std::string::npos) << watch.err;
    // Paced: a few lines for thousands of readers, not one each.
    EXPECT_LE(CountLines(watch.err, "kalmo: warning: kalmo keeps at most"), 4) << watch.err;

    Result discover = RunKalmo({"discover", "-o", "json", "-i", "10.77.0.1", "-t", "lan-ipv4", "-w",
                                "2000", "--max-readers", "100"},
                               60s);
    ASSERT_EQ(discover.status, 0) << discover.err;
    EXPECT_EQ(json::parse(discover.out).size(), 100u);
    EXPECT_NE(discover.err.find(" of further readers left out; the list is incomplete"), std::string::npos)
        << discover.err;
}

}  // namespace
}  // namespace kalmo::clitest
