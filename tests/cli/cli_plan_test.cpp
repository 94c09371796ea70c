// kalmo setup --plan end to end: a plan of many readers applied and verified
// row after row, and every row that its review stops leaving the network
// silent, as the simulated readers' logs tell.
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace kalmo::clitest {
namespace {

using nlohmann::json;

class CliPlanTest : public CliTest {
protected:
    // Writes a plan file into the test's folder; its path.
    std::string WritePlan(const std::string& text) {
        std::string path = dir_ + "/plan" + std::to_string(plans_++) + ".csv";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // The device ids that the setup telegrams in a fleet's log were applied to, in order.
    static std::vector<std::string> Applied(const std::string& log) {
        std::vector<std::string> ids;
        for (const std::string& line : Lines(log)) {
            if (line.rfind("setup ", 0) != 0) continue;
            auto at = line.find(" applied=");
            ids.push_back(at == std::string::npos ? "(" + line + ")" : line.substr(at + 9));
        }
        return ids;
    }

    int plans_ = 0;
};

TEST_F(CliPlanTest, APlanOfFiftyReadersIsAppliedAndEachVerified) {
    StartFleet(0, {"--count", "50", "--first-id", "3001", "--base-ip", "10.77.0.10", "--gateway",
                   "10.77.0.1", "--ports", "lan-ipv4"});
    std::string plan = "device-id,ip,name\n";
    for (int i = 0; i < 50; ++i) {
        plan += std::to_string(3001 + i) + ",10.77.0." + std::to_string(100 + i) + ",desk-" +
                std::to_string(i) + "\n";
    }
    Result r = RunKalmo({"setup", "--plan", WritePlan(plan), "-w", "1500"}, 150s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(CountLines(r.out, "line "), 100) << "the plan and the outcome of each row\n" << r.out;
    for (int i = 0; i < 50; ++i) {
        const std::string id = std::to_string(3001 + i);
        EXPECT_NE(r.out.find("line " + std::to_string(i + 2) + ": reader " + id + ": applied\n"),
                  std::string::npos)
            << r.out;
    }
    // One telegram per reader, each to its own reader, in the plan's order.
    std::vector<std::string> applied = Applied(fleets_[0]->Log());
    ASSERT_EQ(applied.size(), 50u) << fleets_[0]->Log();
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(applied[i], std::to_string(3001 + i));

    Result found = RunKalmo({"discover", "-o", "json", "-w", "1500"});
    ASSERT_EQ(found.status, 0) << found.err;
    std::set<int> seen;
    for (const json& reader : json::parse(found.out)) {
        int index = reader["deviceId"].get<int>() - 3001;
        EXPECT_EQ(reader["lan"]["ipv4"]["ipAddress"], "10.77.0." + std::to_string(100 + index));
        EXPECT_EQ(reader["lan"]["ipv4"]["text1"], "desk-" + std::to_string(index));
        seen.insert(index);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST_F(CliPlanTest, RowsThatTheReviewStopsSendNothingAndTheRestIsApplied) {
    StartStandardFleets();
    const std::string plan =
        "device-id,ip,mask,port\n"
        "1001,,0.0.0.0,\n"           // a mask that takes in every address
        "1002,10.77.0.1,,\n"         // this host's own address
        "1003,,,4003\n"              // fine
        "2001,10.77.1.70,,\n"        // one address for two rows
        "2002,10.77.1.70,,\n"
        "2001,,,\n";                 // and 2001 a second time
    Result r = RunKalmo({"setup", "--plan", WritePlan(plan), "-w", "1000", "-o", "csv"}, 60s);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_EQ(r.out,
              "device-id,ip,mask,port,status,reason\r\n"
              "1001,,0.0.0.0,,refused,mask: 0.0.0.0 would put every address in the reader's subnet\r\n"
              "1002,10.77.0.1,,,refused,gateway 10.77.0.1 is the reader's own address; "
              "ip: 10.77.0.1 is this host's own address (kalmo0a)\r\n"
              "1003,,,4003,applied,\r\n"
              "2001,10.77.1.70,,,refused,ip: 10.77.1.70 is also given on line 6; "
              "reader 2001 (via 10.77.1.1) is also the reader of line 7\r\n"
              "2002,10.77.1.70,,,refused,ip: 10.77.1.70 is also given on line 5\r\n"
              "2001,,,,refused,reader 2001 (via 10.77.1.1) is also the reader of line 5\r\n");
    // With -o csv the plan and the progress go to standard error.
    EXPECT_NE(r.err.find("line 4: reader 1003, LAN port, via 10.77.0.1:\n  port    50000 -> 4003\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Applied(fleets_[0]->Log()), std::vector<std::string>{"1003"}) << fleets_[0]->Log();
    EXPECT_EQ(Applied(fleets_[1]->Log()), std::vector<std::string>{}) << fleets_[1]->Log();

    // Another reader's address is sent only with --force.
    const std::string taken = WritePlan("device-id,ip\n1001,10.77.0.11\n");
    Result unforced = RunKalmo({"setup", "--plan", taken, "-w", "1000"});
    EXPECT_EQ(unforced.status, 3) << unforced.out << unforced.err;
    EXPECT_NE(unforced.out.find("line 2: reader 1001: refused: ip: 10.77.0.11 is the address of reader "
                                "1002 (via 10.77.0.1) (give --force to send it anyway)"),
              std::string::npos)
        << unforced.out;
    EXPECT_EQ(Applied(fleets_[0]->Log()).size(), 1u);
}

TEST_F(CliPlanTest, ADryRunShowsThePlanAndSendsNothing) {
    StartStandardFleets();
    const std::string plan = WritePlan(
        "device-id,mac,port-type,ip,dhcp\n"
        "1001,,wlan,,on\n"
        ",02:00:00:00:07:D1,,10.77.1.50,\n");
    Result r = RunKalmo({"setup", "--plan", plan, "--dry-run", "-w", "1000"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("line 2: reader 1001, WLAN port, via 10.77.0.1:\n  dhcp    off -> on\n"
                         "line 3: reader 02:00:00:00:07:D1, LAN port, via 10.77.1.1:\n"
                         "  ip      10.77.1.10 -> 10.77.1.50\n"
                         "dry run: nothing sent (2 rows to send)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("not-applied  dry run: not sent"), std::string::npos) << r.out;
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup "), 0);
    EXPECT_EQ(CountLines(fleets_[1]->Log(), "setup "), 0);
}

TEST_F(CliPlanTest, AReaderOfThePlanThatIsNotThereIsMissingWithStatus3) {
    StartStandardFleets();
    const std::string plan = WritePlan("device-id,ip,dhcp\n1099,10.77.0.99,\n1002,,on\n");
    Result r = RunKalmo({"setup", "--plan", plan, "-w", "1000"}, 60s);
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("line 2: reader 1099: missing"), std::string::npos) << r.out;
    // The state bit alone changes: only a fresh answer shows it, and does.
    EXPECT_NE(r.out.find("line 3: reader 1002: applied\n"), std::string::npos) << r.out;
    bool tabled = false;
    for (const std::string& line : Lines(r.out)) {
        tabled = tabled || (line.rfind("2 ", 0) == 0 && line.find(" 1099 ") != std::string::npos &&
                            line.find(" missing  reader 1099 not found") != std::string::npos);
    }
    EXPECT_TRUE(tabled) << "the result table has the row\n" << r.out;
    EXPECT_EQ(Applied(fleets_[0]->Log()), std::vector<std::string>{"1002"});

    // The dry run of the same plan says so too.
    Result dry = RunKalmo({"setup", "--plan", plan, "--dry-run", "-w", "1000"});
    EXPECT_EQ(dry.status, 3) << dry.out << dry.err;
    EXPECT_EQ(Applied(fleets_[0]->Log()).size(), 1u);
}

TEST_F(CliPlanTest, AFaultyPlanOrAPlanWithASingleReadersOptionsSendsNothing) {
    StartStandardFleets();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string good = WritePlan("device-id,port\n1001,4001\n");
    const std::vector<Case> cases{
        {{"--plan", WritePlan("device-id,colour\n1001,red\n")}, "line 1: unknown column 'colour'"},
        {{"--plan", WritePlan("device-id,ip\n1001,10.77.0.5,x\n")}, "line 2: 3 cells, but the heading has 2"},
        {{"--plan", WritePlan("device-id,ip\nabc,10.77.0.5\n")}, "line 2: device-id: 'abc' is not a device id"},
        {{"--plan", WritePlan("")}, "the plan is empty"},
        {{"--plan", dir_ + "/no-such-plan.csv"}, "--plan: cannot read"},
        {{"--plan", good, "1001"}, "excludes"},
        {{"--plan", good, "--ip", "10.77.0.5"}, "excludes"},
        {{"--plan", good, "--no-verify"}, "excludes"},
        {{"1001", "--port", "4001", "-o", "csv"}, "requires --plan"},
        {{"--plan", good, "-o", "json"}, "json"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"setup"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = RunKalmo(args);
        EXPECT_EQ(r.status, 2) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.message;
    }
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup "), 0) << fleets_[0]->Log();
    EXPECT_EQ(CountLines(fleets_[1]->Log(), "setup "), 0);
}

}  // namespace
}  // namespace kalmo::clitest
