// kalmo setup end to end: the telegram the simulated reader receives, the
// check afterwards, and every refusal that must leave the network silent.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "cli_harness.h"

namespace kalmo::clitest {
namespace {

using nlohmann::json;

json Discover(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"discover", "-o", "json", "-w", "1000"};
    args.insert(args.end(), extra.begin(), extra.end());
    Result r = RunKalmo(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);
}

const json& Reader(const json& readers, uint32_t id) {
    for (const json& reader : readers) {
        if (reader["deviceId"] == id) return reader;
    }
    throw std::runtime_error("reader " + std::to_string(id) + " not listed");
}

TEST_F(CliTest, SetupGivesAReaderNewSettingsAndConfirmsThem) {
    StartStandardFleets();
    Result r = RunKalmo({"setup", "1002", "--ip", "10.77.0.50", "--mask", "255.255.0.0",
                         "--gateway", "10.77.0.254", "--port", "4001", "--name", "front door"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "reader 1002, LAN port, via 10.77.0.1:\n"
              "  address 10.77.0.11 -> 10.77.0.50\n"
              "  mask    255.255.255.0 -> 255.255.0.0\n"
              "  gateway 10.77.0.1 -> 10.77.0.254\n"
              "  port    50000 -> 4001\n"
              "  name    door-1 -> front door\n"
              "sent\n"
              "reader 1002 now shows the new settings\n");

    // One LAN setup telegram, for reader 1002 and its MAC, with a field mask
    // of exactly the device id, MAC and the five changed fields.
    std::string log = fleets_[0]->Log();
    ASSERT_EQ(CountLines(log, "setup "), 1) << log;
    EXPECT_EQ(CountLines(log, "setup code=0x11 ttl=128 src=10.77.0.1:"), 1) << log;
    EXPECT_NE(log.find("bytes=1100007F02"), std::string::npos) << log;
    EXPECT_NE(log.find("id=1002 mac=02:00:00:00:03:EA applied=1002"), std::string::npos) << log;
    EXPECT_EQ(CountLines(fleets_[1]->Log(), "setup "), 0);

    json readers = Discover();
    const json& changed = Reader(readers, 1002)["lan"]["ipv4"];
    EXPECT_EQ(changed["ipAddress"], "10.77.0.50");
    EXPECT_EQ(changed["subnetMask"], "255.255.0.0");
    EXPECT_EQ(changed["gatewayAddress"], "10.77.0.254");
    EXPECT_EQ(changed["portNumber"], 4001);
    EXPECT_EQ(changed["text1"], "front door");
    EXPECT_EQ(changed["enabled"], true);
    // The WLAN port and every other reader kept their settings.
    EXPECT_EQ(Reader(readers, 1002)["wlan"]["ipv4"]["ipAddress"], "192.168.20.11");
    EXPECT_EQ(Reader(readers, 1001)["lan"]["ipv4"]["ipAddress"], "10.77.0.10");
    EXPECT_EQ(Reader(readers, 1003)["lan"]["ipv4"]["text1"], "door-2");
}

TEST_F(CliTest, SetupOfTheWlanPortChangesOnlyItsStateBits) {
    StartStandardFleets();
    Result r = RunKalmo({"setup", "1001", "-p", "wlan", "--dhcp", "on", "--enable", "off"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("reader 1001, WLAN port, via 10.77.0.1:\n"
                         "  dhcp    off -> on\n"
                         "  enable  on -> off\n"),
              std::string::npos)
        << r.out;
    std::string log = fleets_[0]->Log();
    // Code 0x12, mask 0x0003 (device id and MAC only), state 0x80.
    EXPECT_NE(log.find("setup code=0x12 ttl=128 src=10.77.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("bytes=12000003800100"), std::string::npos) << log;
    EXPECT_NE(log.find("mac=06:00:00:00:03:E9 applied=1001"), std::string::npos) << log;

    json reader = Reader(Discover(), 1001);
    EXPECT_EQ(reader["wlan"]["ipv4"]["dhcp"], true);
    EXPECT_EQ(reader["wlan"]["ipv4"]["enabled"], false);
    EXPECT_EQ(reader["wlan"]["ipv4"]["ipAddress"], "192.168.20.10");
    EXPECT_EQ(reader["lan"]["ipv4"]["dhcp"], false);
    EXPECT_EQ(reader["lan"]["ipv4"]["enabled"], true);
}

TEST_F(CliTest, SetupAutoChoosesLanWhenTheReaderHasBoth) {
    StartStandardFleets();
    // WLAN answers may come first; auto still takes the LAN port.
    for (int round = 0; round < 3; ++round) {
        Result r = RunKalmo({"setup", "1003", "--dry-run", "--port", std::to_string(2000 + round)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("reader 1003, LAN port"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("dry run: nothing sent"), std::string::npos);
    }
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup "), 0) << "a dry run sends nothing";
}

TEST_F(CliTest, SetupRefusesBadValuesAndSendsNothing) {
    StartStandardFleets();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::string longName(256, 'x');
    const std::vector<Case> cases{
        {{"1002", "--ip", "10.77.0.256"}, 2, "--ip: '10.77.0.256' is not an IPv4 address"},
        {{"1002", "--ip", "10.77.0.051"}, 2, "--ip: '10.77.0.051' is not an IPv4 address"},
        {{"1002", "--ip", "10.77.0"}, 2, "--ip: '10.77.0' is not an IPv4 address"},
        {{"1002", "--ip", "0x0a.77.0.5"}, 2, "is not an IPv4 address"},
        {{"1002", "--ip", " 10.77.0.5"}, 2, "is not an IPv4 address"},
        {{"1002", "--ip", "224.0.36.50"}, 2, "cannot be a reader's address"},
        {{"1002", "--gateway", "gateway"}, 2, "--gateway: 'gateway' is not an IPv4 address"},
        {{"1002", "--mask", "255.0.255.0"}, 2, "--mask: 255.0.255.0 is not a subnet mask"},
        {{"1002", "--port", "65536"}, 2, "--port: '65536' is not a port number from 1 to 65535"},
        {{"1002", "--port", "0"}, 2, "--port: '0' is not a port number"},
        {{"1002", "--port", "-1"}, 2, "--port: '-1' is not a port number"},
        {{"1002", "--dhcp", "maybe"}, 2, "--dhcp: 'maybe' is neither on nor off"},
        {{"1002", "--enable", "2"}, 2, "--enable: '2' is neither on nor off"},
        {{"1002", "--name", longName}, 2, "--name: 256 bytes; a reader's name holds at most 255"},
        {{"1002", "--name", "a\x1b[2Jb"}, 2, "control characters"},
        {{"1002", "--name", "a\xc2\x9b" "2J"}, 2,
         "--name: control characters are not allowed in a reader's name (U+009B at byte 2)"},
        {{"1002", "--name", "door\xe2\x80\xaegpj.exe"}, 2, "(U+202E at byte 5)"},
        {{"1002", "--name", "\xe2\x81\xa6x"}, 2, "(U+2066 at byte 1)"},
        {{"1002"}, 2, "nothing to change"},
        {{"10O2", "--ip", "10.77.0.50"}, 2, "DEVICE-ID: '10O2' is not a device id"},
        {{"4294967296", "--ip", "10.77.0.50"}, 2, "is not a device id"},
        {{"1002", "-p", "ethernet", "--ip", "10.77.0.50"}, 2, "'ethernet' is not lan, wlan"},
        {{"1002", "--name", "caf\xe9"}, 2, "--name: not valid UTF-8 (byte 4)"},
        // Settings that would strand the reader or the network.
        {{"1002", "--mask", "0.0.0.0"}, 2, "--mask: 0.0.0.0 would put every address"},
        {{"1002", "--mask", "255.255.255.255"}, 2, "give --force if you mean it"},
        {{"1002", "--gateway", "255.255.255.255"}, 2, "--gateway: 255.255.255.255 cannot be a gateway"},
        {{"1002", "--gateway", "127.0.0.1"}, 2, "cannot be a gateway"},
        {{"1002", "--ip", "0.1.2.3"}, 2, "--ip: 0.1.2.3 cannot be a reader's address"},
        {{"1002", "--ip", "127.0.0.5"}, 2, "cannot be a reader's address"},
        {{"1002", "--ip", "240.0.0.1"}, 2, "cannot be a reader's address"},
        {{"1002", "--ip", "10.77.0.1"}, 2, "--ip: 10.77.0.1 is this host's own address (kalmo0a)"},
        {{"1002", "--ip", "10.77.0.12"}, 2,
         "--ip: 10.77.0.12 is the address of reader 1003 (via 10.77.0.1); give --force"},
        // Values that are fine on their own but not as a whole.
        {{"1002", "--ip", "10.77.1.50"}, 2,
         "gateway 10.77.0.1 lies outside the reader's subnet 10.77.1.0/24; give --gateway"},
        {{"1002", "--ip", "10.77.0.255"}, 2, "is the network or broadcast address of 10.77.0.0/24"},
        {{"1002", "--gateway", "10.77.0.11"}, 2, "is the reader's own address"},
        // Readers that are not there, or lack the port.
        {{"1099", "--ip", "10.77.0.50", "-w", "800"}, 1,
         "reader 1099 not found on 10.77.0.1, 10.77.1.1 (lan-ipv4, wlan-ipv4) within 800 ms"},
        {{"2001", "-p", "wlan", "--ip", "10.77.1.50", "-w", "800"}, 1, "reader 2001 not found"},
        {{"1002", "-i", "10.77.9.1", "--ip", "10.77.0.50"}, 2,
         "'10.77.9.1' is neither the IPv4 address nor the name of a local interface"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"setup"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = RunKalmo(args);
        EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.message;
        EXPECT_NE(r.err.find("nothing sent"), std::string::npos) << r.err;
    }
    // Not one setup telegram reached either network.
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup "), 0) << fleets_[0]->Log();
    EXPECT_EQ(CountLines(fleets_[1]->Log(), "setup "), 0) << fleets_[1]->Log();
    // And the readers are as they were.
    EXPECT_EQ(Reader(Discover(), 1002)["lan"]["ipv4"]["ipAddress"], "10.77.0.11");
}

TEST_F(CliTest, SetupConfirmsAReaderThatAnswersLate) {
    // Every answer comes 1.2 s after its request: longer than a pass, so only
    // a check that listens for its whole window sees the reader again. The
    // DHCP bit is not one of the library's compared fields: only fresh
    // records show it.
    StartFleet(0, {"--count", "1", "--first-id", "5001", "--base-ip", "10.77.0.10", "--gateway",
                   "10.77.0.1", "--ports", "lan-ipv4", "--delay", "1200"});
    auto start = Clock::now();
    Result r = RunKalmo({"setup", "5001", "--port", "4000", "--dhcp", "on", "-w", "3000",
                         "--verify-window", "15000"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("sent\nreader 5001 now shows the new settings\n"), std::string::npos)
        << r.out << r.err;
    EXPECT_LT(Clock::now() - start, 12s) << "the check ends as soon as the reader shows them";
}

TEST_F(CliTest, SetupOfAnAddressThatAnotherReaderHasNeedsForce) {
    StartStandardFleets();
    Result r = RunKalmo({"setup", "1002", "--ip", "10.77.0.12", "--force", "--no-verify"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Without the check the tool ends as soon as it has sent: the telegram may
    // still be on its way to the simulator's log.
    for (auto until = Clock::now() + 3s;
         CountLines(fleets_[0]->Log(), "setup code=0x11") == 0 && Clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup code=0x11"), 1) << fleets_[0]->Log();
}

TEST_F(CliTest, SetupReportsAReaderThatDoesNotAnswerInTimeWithStatus3) {
    // Answers come 1.5 s after each request: the search (-w 4000) waits for
    // them, the check afterwards (--verify-window 1000) does not.
    StartFleet(0, {"--count", "1", "--first-id", "7", "--base-ip", "10.77.0.10", "--gateway",
                   "10.77.0.1", "--ports", "lan-ipv4", "--delay", "1500"});
    Result r = RunKalmo({"setup", "7", "--ip", "10.77.0.70", "-w", "4000", "--verify-window", "1000"});
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.out.find("sent\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("reader 7 did not answer again (after 1000 ms)"), std::string::npos)
        << r.err;
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup code=0x11"), 1);
}

// A setup telegram that the system refuses to send (nftables drops it on its
// way out, requests still pass) fails with status 1 and says that nothing was
// sent, by which interface; no telegram strays to another network.
TEST_F(CliTest, SetupWhoseSendIsRefusedSaysNothingWasSent) {
    StartStandardFleets();
    const std::string refuse =
        "nft add table inet kalmonosetup && "
        "nft add chain inet kalmonosetup out '{ type filter hook output priority 0; }' && "
        "nft add rule inet kalmonosetup out ip daddr 224.0.36.50 udp dport 50000 @th,64,8 0x11 drop";
    ASSERT_EQ(std::system(refuse.c_str()), 0) << refuse;
    Result r = RunKalmo({"setup", "1002", "--ip", "10.77.0.50"});
    EXPECT_EQ(std::system("nft delete table inet kalmonosetup"), 0);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("sent\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("setup of reader 1002 via 10.77.0.1 failed, nothing sent: KALMO: error while "
                         "creating new socket object (-1400)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup "), 0);
    EXPECT_EQ(CountLines(fleets_[1]->Log(), "setup "), 0);
}

}  // namespace
}  // namespace kalmo::clitest
