// What a user relies on beyond the happy path, end to end: readers that
// share a device id, output that cannot be written, interruptions, the
// progress line, how a window ends, and the first minutes of a watch.
#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace kalmo::clitest {
namespace {

using nlohmann::json;

TEST_F(CliTest, ReadersSharingADeviceIdOnTwoNetworksBothShow) {
    StartFleet(0, {"--count", "1", "--first-id", "7", "--base-ip", "10.77.0.10", "--gateway",
                   "10.77.0.1", "--ports", "lan-ipv4"});
    StartFleet(1, {"--count", "1", "--first-id", "7", "--base-ip", "10.77.1.10", "--gateway",
                   "10.77.1.1", "--ports", "lan-ipv4"});
    Result r = RunKalmo({"discover", "-o", "json", "-w", "1500"});
    ASSERT_EQ(r.status, 0) << r.err;
    json readers = json::parse(r.out);
    ASSERT_EQ(readers.size(), 2u) << r.out;
    EXPECT_EQ(readers[0]["lan"]["ipv4"]["ipAddress"], "10.77.0.10");
    EXPECT_EQ(readers[1]["lan"]["ipv4"]["ipAddress"], "10.77.1.10");
    EXPECT_NE(r.err.find("warning: device id 7 is used by more than one reader"), std::string::npos)
        << r.err;

    // An ambiguous setup is refused; -i says which one is meant.
    Result ambiguous = RunKalmo({"setup", "7", "--port", "4000"});
    EXPECT_EQ(ambiguous.status, 2) << ambiguous.err;
    EXPECT_NE(ambiguous.err.find("device id 7 is used by 2 readers"), std::string::npos)
        << ambiguous.err;
    EXPECT_NE(ambiguous.err.find("choose one with --mac MAC or -i INTERFACE; nothing sent"),
              std::string::npos);
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup "), 0);
    EXPECT_EQ(CountLines(fleets_[1]->Log(), "setup "), 0);
    Result chosen = RunKalmo({"setup", "7", "--port", "4000", "-i", "kalmo1a"});
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup "), 0);
    EXPECT_EQ(CountLines(fleets_[1]->Log(), "setup code=0x11"), 1);
    // A MAC that neither has is not found.
    Result wrongMac = RunKalmo({"setup", "7", "--port", "4001", "--mac", "02:00:00:00:00:99",
                                "-w", "800"});
    EXPECT_EQ(wrongMac.status, 1) << wrongMac.err;
    EXPECT_NE(wrongMac.err.find("reader 7 with MAC 02:00:00:00:00:99 not found"), std::string::npos)
        << wrongMac.err;
}

// Two readers that share a device id but not their MAC address: the
// library's list, one record per device id, refuses the second one's answers
// while the first one holds the entry, so the window hears both only because
// it empties that list as it goes.
TEST_F(CliTest, ReadersSharingADeviceIdButNotTheirMacBothShow) {
    const std::vector<std::pair<int, std::string>> readers = {
        {0, "id=7 ports=lan-ipv4 lan.mac=02:00:00:00:AA:07 lan-ipv4.ip=10.77.0.10 "
            "lan-ipv4.gateway=10.77.0.1"},
        {1, "id=7 ports=lan-ipv4 lan.mac=02:00:00:00:BB:07 lan-ipv4.ip=10.77.1.10 "
            "lan-ipv4.gateway=10.77.1.1"}};
    for (const auto& [net, line] : readers) {
        const std::string path = dir_ + "/readers-net" + std::to_string(net);
        std::ofstream(path) << line << "\n";
        StartFleet(net, {"--fleet", path});
    }
    Result r = RunKalmo({"discover", "-t", "lan-ipv4", "-o", "json", "-w", "1500"});
    ASSERT_EQ(r.status, 0) << r.err;
    json found = json::parse(r.out);
    ASSERT_EQ(found.size(), 2u) << r.out;
    EXPECT_EQ(found[0]["lan"]["macAddress"], "02:00:00:00:AA:07");
    EXPECT_EQ(found[0]["lan"]["ipv4"]["interfaceAddress"], "10.77.0.1");
    EXPECT_EQ(found[1]["lan"]["macAddress"], "02:00:00:00:BB:07");
    EXPECT_EQ(found[1]["lan"]["ipv4"]["interfaceAddress"], "10.77.1.1");
    EXPECT_NE(r.err.find("warning: device id 7 is used by more than one reader"), std::string::npos)
        << r.err;
}

TEST_F(CliTest, AFailedWriteIsReportedWithStatus1) {
    StartFleet(0, {"--count", "2", "--first-id", "11", "--base-ip", "10.77.0.10", "--gateway",
                   "10.77.0.1", "--ports", "lan-ipv4"});
    for (std::vector<std::string> args :
         {std::vector<std::string>{"interfaces"},
          std::vector<std::string>{"discover", "-w", "800"},
          std::vector<std::string>{"watch", "--duration", "1500"},
          std::vector<std::string>{"setup", "11", "--port", "4000", "-n", "-w", "800"}}) {
        Result r = RunKalmo(args, 30s, "/dev/full");
        EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
        EXPECT_NE(r.err.find("kalmo: cannot write the output: No space left on device"),
                  std::string::npos)
            << args[0] << ": " << r.err;
    }
}

TEST_F(CliTest, SetupInterruptedWhileCheckingSaysTheChangeIsUnconfirmed) {
    // Answers come 3 s after each request: the check is still waiting when
    // the interruption comes right after the telegram went out.
    StartFleet(0, {"--count", "1", "--first-id", "1001", "--base-ip", "10.77.0.10", "--gateway",
                   "10.77.0.1", "--ports", "lan-ipv4", "--delay", "3000"});
    Child setup({ToolPath(), "setup", "1001", "--port", "4000", "-w", "4000",
                 "--verify-window", "20000"});
    ASSERT_TRUE(setup.ReadUntil(
        [](const std::string& out) { return out.find("sent\n") != std::string::npos; }, 10s));
    kill(setup.Pid(), SIGINT);
    EXPECT_EQ(setup.Wait(5s), 130);
    EXPECT_NE(setup.err.find("interrupted: the setup was sent, but reader 1001 has not been seen "
                             "with the new settings yet"),
              std::string::npos)
        << setup.err;
    EXPECT_NE(setup.err.find("unconfirmed"), std::string::npos);
}

TEST_F(CliTest, TheProgressLineIsRedrawnAtMostTenTimesASecond) {
    StartFleet(0, {"--count", "2000", "--first-id", "100000", "--base-ip", "10.77.0.10",
                   "--gateway", "10.77.0.1", "--ports", "lan-ipv4"});
    // Standard error on a terminal (script gives it one); the results go to a file.
    std::string command = std::string(ToolPath()) + " discover -w 1500 -o json > " + dir_ +
                          "/readers.json";
    Child child({"/usr/bin/script", "-qec", command, "/dev/null"});
    ASSERT_EQ(child.Wait(20s), 0) << child.out;
    std::size_t redraws = 0;
    for (std::size_t at = child.out.find("discovering"); at != std::string::npos;
         at = child.out.find("discovering", at + 1)) {
        ++redraws;
    }
    EXPECT_GE(redraws, 1u) << child.out;
    EXPECT_LE(redraws, 17u) << "1.5 s at ten a second, and a little slack";
    EXPECT_EQ(json::parse(ReadFile(dir_ + "/readers.json")).size(), 2000u);
}

TEST_F(CliTest, TheWindowEndsWhenTheReadersAreInOrAnswersStop) {
    StartStandardFleets();
    auto start = Clock::now();
    Result expect = RunKalmo({"discover", "-o", "json", "-w", "20000", "--expect", "5"});
    EXPECT_EQ(expect.status, 0) << expect.err;
    EXPECT_EQ(json::parse(expect.out).size(), 5u);
    EXPECT_LT(Clock::now() - start, 5s);

    start = Clock::now();
    Result settle = RunKalmo({"discover", "-o", "json", "-w", "300", "--settle", "500"});
    EXPECT_EQ(settle.status, 0) << settle.err;
    EXPECT_EQ(json::parse(settle.out).size(), 5u);
    EXPECT_LT(Clock::now() - start, 5s);

    Result missing = RunKalmo({"discover", "-o", "json", "-w", "800", "--expect", "6"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_NE(missing.err.find("only 5 readers of the 6 expected answered"), std::string::npos)
        << missing.err;
}

TEST_F(CliTest, AWindowThatClosesWhileAnswersArriveSaysSo) {
    // 60 readers whose answers straggle in over three seconds.
    StartFleet(0, {"--count", "60", "--first-id", "300", "--base-ip", "10.77.0.10", "--gateway",
                   "10.77.0.1", "--ports", "lan-ipv4", "--jitter", "3000"});
    Result cut = RunKalmo({"discover", "-o", "json", "-w", "1000"});
    EXPECT_EQ(cut.status, 0) << cut.err;
    EXPECT_LT(json::parse(cut.out).size(), 60u);
    EXPECT_NE(cut.err.find("warning: answers were still arriving when the window closed"),
              std::string::npos)
        << cut.err;

    Result settled = RunKalmo({"discover", "-o", "json", "-w", "1000", "--settle", "1500"});
    EXPECT_EQ(settled.status, 0) << settled.err;
    EXPECT_EQ(json::parse(settled.out).size(), 60u);
    EXPECT_EQ(settled.err.find("still arriving"), std::string::npos) << settled.err;
}

TEST_F(CliTest, WatchReportsEachReaderOnceAtTheStart) {
    StartStandardFleets();
    Result r = RunKalmo({"watch", "-o", "json", "--duration", "2500"}, 10s);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;  // not one line per port type
    for (const std::string& line : lines) {
        EXPECT_EQ(json::parse(line)["event"], "new") << line;
    }
    EXPECT_TRUE(json::parse(lines[0])["reader"]["wlan"].contains("ipv6")) << lines[0];

    // --no-initial: the readers at the start as one block, then changes only;
    // --exec runs for the changes with the event in the environment.
    std::string log = dir_ + "/exec.log";
    Child watch({ToolPath(), "watch", "-o", "table", "--no-initial", "-t", "lan-ipv4",
                 "--cycle", "200", "--timeout", "1000", "--exec",
                 "echo \"$KALMO_EVENT $KALMO_DEVICE_ID $KALMO_ADDRESS $KALMO_VIA\" >> " + log});
    ASSERT_TRUE(watch.ReadUntil([](const std::string& out) { return Lines(out).size() >= 7; }, 5s))
        << watch.out;
    ASSERT_TRUE(watch.ReadUntil([](const std::string& out) { return Lines(out).size() >= 8; }, 5s))
        << watch.out;
    std::vector<std::string> table = Lines(watch.out);
    EXPECT_EQ(table[0].rfind("DEVICE-ID", 0), 0u) << watch.out;
    EXPECT_EQ(table[6], "");
    EXPECT_EQ(table[7].rfind("TIME", 0), 0u) << watch.out;
    fleets_[1]->Control("off 2002");
    ASSERT_TRUE(watch.ReadUntil([](const std::string& out) { return out.find("removed") != std::string::npos; }, 8s))
        << watch.out;
    kill(watch.Pid(), SIGINT);
    EXPECT_EQ(watch.Wait(5s), 0);
    EXPECT_EQ(ReadFile(log), "removed 2002 10.77.1.11 10.77.1.1\n");
}

TEST_F(CliTest, WatchSaysWhenAnInterfaceGoesDown) {
    StartStandardFleets();
    Child watch({ToolPath(), "watch", "-o", "json", "-t", "lan-ipv4"});
    ASSERT_TRUE(watch.ReadUntil([](const std::string& out) { return Lines(out).size() >= 5; }, 5s));
    ASSERT_EQ(std::system("ip link set kalmo1a down"), 0);
    auto deadline = Clock::now() + 5s;
    while (watch.err.find("kalmo1a") == std::string::npos && Clock::now() < deadline) {
        watch.Pump(100ms);
    }
    EXPECT_NE(watch.err.find("warning: interface kalmo1a (10.77.1.1) is down: its workers stop; "
                             "2 readers heard through it reported removed"),
              std::string::npos)
        << watch.err;
    kill(watch.Pid(), SIGINT);
    EXPECT_EQ(watch.Wait(5s), 0);
}

TEST_F(CliTest, OptionValuesInAnyCaseAndTheHelpCommand) {
    StartStandardFleets();
    Result r = RunKalmo({"discover", "-o", "JSON", "-t", "LAN-IPV4", "-w", "800"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out).size(), 5u);
    Result setup = RunKalmo({"setup", "1001", "-p", "LAN", "--dhcp", "ON", "-n", "-w", "800"});
    EXPECT_EQ(setup.status, 0) << setup.err;
    Result zero = RunKalmo({"discover", "-w", "0"});
    EXPECT_EQ(zero.status, 2);
    EXPECT_NE(zero.err.find("--window 0"), std::string::npos) << zero.err;
    Result help = RunKalmo({"help", "watch"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: kalmo watch"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("time-to-live of 128"), std::string::npos);
}

}  // namespace
}  // namespace kalmo::clitest
