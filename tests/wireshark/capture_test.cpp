// The Wireshark dissector over real traffic: inside a private network
// namespace, dumpcap records the loopback while the library's workers ask a
// kalmo-sim fleet for all four port types and the library sends both setup
// telegrams; then tshark dissects the capture, and every telegram must show
// the values that were sent: the simulator's fleet, its event log, and the
// records that the library was given.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kalmo.h"
#include "net_fixture.h"
#include "tshark_harness.h"

namespace {

using namespace std::chrono_literals;
using kalmo::nettest::Field;
using kalmo::wstest::Dissection;
using kalmo::wstest::Frame;
using Clock = std::chrono::steady_clock;

// dumpcap on one interface, writing the capture into a pipe that a thread of
// the test drains, so that the test can see when the capture is live.
class Capture {
public:
    explicit Capture(const std::string& interface) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        const std::vector<std::string> argv = {KALMO_DUMPCAP, "-q", "-i", interface, "-w", "-"};
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error(std::string("cannot start dumpcap: ") + std::strerror(rc));
        }
        reader_ = std::thread([this, fd = out[0]] {
            char buffer[65536];
            ssize_t got;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
                if (got > 0) {
                    std::lock_guard lock(mutex_);
                    bytes_.append(buffer, static_cast<std::size_t>(got));
                }
            }
            ::close(fd);
        });
    }
    ~Capture() {
        if (pid_ > 0) Stop();
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Sends the marker datagram through send until the capture holds it.
    // dumpcap hands packets on in blocks, so a marker that has arrived proves
    // that the capture runs (at the start) and that everything sent before it
    // has arrived too (before the stop). False after the time-out.
    template <typename Send>
    bool Sync(Send send, const std::string& marker, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            send(marker);
            std::this_thread::sleep_for(20ms);
            std::lock_guard lock(mutex_);
            if (bytes_.find(marker) != std::string::npos) return true;
        }
        return false;
    }

    // Ends the capture as Ctrl-C does, so that dumpcap writes out everything,
    // and stores it in path; dumpcap's exit status.
    int Stop(const std::string& path = "") {
        ::kill(pid_, SIGINT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        reader_.join();
        if (!path.empty()) std::ofstream(path, std::ios::binary) << bytes_;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string bytes_;
};

// Sends text as one UDP datagram from the host side of test network 0 to the
// discard port of its far side.
void SendMarker(const std::string& text) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, kalmo::nettest::Network(0).readerAddress.c_str(), &to.sin_addr);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
}

// What one port of a simulated reader says in its answers.
struct Answer {
    std::string type;  // kalmo.type
    std::string mac;
    std::map<std::string, std::optional<std::string>> fields;
};

const std::string kLongName(255, 'x');

// The fleet, as the simulator's fleet file and as the fields that its answers
// must show. Reader 7 has a reader type above 255 and so the extension.
const char* const kFleet =
    "id=0x01020304 type=0x23 ports=all lan.mac=02:00:00:2B:3C:4D wlan.mac=06:00:00:2B:3C:4D"
    " lan-ipv4.ip=192.168.10.10 lan-ipv4.netmask=255.255.255.0 lan-ipv4.gateway=192.168.10.1"
    " lan-ipv4.port=4001 lan-ipv4.state=0x82 lan-ipv4.text1=\"front door\" lan-ipv4.text2=\"caf\xC3\xA9\""
    " wlan-ipv4.ip=192.168.20.10 wlan-ipv4.netmask=255.255.0.0 wlan-ipv4.gateway=192.168.20.1"
    " wlan-ipv4.port=4002 wlan-ipv4.state=0x02"
    " lan-ipv6.ip=fe80::1234 lan-ipv6.netmask=ffff:ffff:ffff:ffff:: lan-ipv6.gateway=fe80::1"
    " lan-ipv6.port=4003 lan-ipv6.state=0x02"
    " wlan-ipv6.ip=fd00::5:6 wlan-ipv6.netmask=ffff:ffff:ffff:ff00:: wlan-ipv6.gateway=fd00::1"
    " wlan-ipv6.port=4004 wlan-ipv6.state=0x80\n"
    "id=7 type=0x0123 ports=wlan-ipv4 wlan.mac=06:00:00:00:00:07 wlan-ipv4.ip=10.1.2.3"
    " wlan-ipv4.netmask=255.0.0.0 wlan-ipv4.gateway=10.0.0.1 wlan-ipv4.port=50000 wlan-ipv4.state=0x02"
    " wlan-ipv4.text1=\"{long}\"\n"
    "id=8 type=0x01 ports=lan-ipv4 lan.mac=02:00:00:00:00:08 lan-ipv4.ip=10.9.9.9"
    " lan-ipv4.netmask=255.255.255.0 lan-ipv4.gateway=10.9.9.1 lan-ipv4.port=80 lan-ipv4.state=0x00"
    " lan-ipv4.fieldmask=0x003E\n";

std::vector<Answer> ExpectedAnswers() {
    const std::nullopt_t absent = std::nullopt;
    return {
        {"0x01", "02:00:00:2b:3c:4d",
         {{"kalmo.device_id", "16909060"}, {"kalmo.field_mask", "0x00ff"}, {"kalmo.state", "0x82"},
          {"kalmo.state.dhcp", "1"}, {"kalmo.reader_type", "0x23"}, {"kalmo.ip", "192.168.10.10"},
          {"kalmo.mask", "255.255.255.0"}, {"kalmo.gateway", "192.168.10.1"}, {"kalmo.port", "4001"},
          {"kalmo.text1", "front door"}, {"kalmo.text2", "caf\xC3\xA9"}, {"kalmo.text2.length", "5"},
          {"kalmo.reader_type_full", absent}}},
        {"0x02", "06:00:00:2b:3c:4d",
         {{"kalmo.device_id", "16909060"}, {"kalmo.field_mask", "0x003f"}, {"kalmo.state", "0x02"},
          {"kalmo.ip", "192.168.20.10"}, {"kalmo.mask", "255.255.0.0"}, {"kalmo.gateway", "192.168.20.1"},
          {"kalmo.port", "4002"}, {"kalmo.text1", absent}}},
        {"0x03", "02:00:00:2b:3c:4d",
         {{"kalmo.device_id", "16909060"}, {"kalmo.field_mask", "0x003f"}, {"kalmo.ip6", "fe80::1234"},
          {"kalmo.mask6", "ffff:ffff:ffff:ffff::"}, {"kalmo.gateway6", "fe80::1"}, {"kalmo.port", "4003"}}},
        {"0x04", "06:00:00:2b:3c:4d",
         {{"kalmo.device_id", "16909060"}, {"kalmo.state", "0x80"}, {"kalmo.state.dhcp", "1"},
          {"kalmo.state.enabled", "0"}, {"kalmo.ip6", "fd00::5:6"}, {"kalmo.mask6", "ffff:ffff:ffff:ff00::"},
          {"kalmo.gateway6", "fd00::1"}, {"kalmo.port", "4004"}}},
        {"0x02", "06:00:00:00:00:07",
         {{"kalmo.device_id", "7"}, {"kalmo.field_mask", "0x017f"}, {"kalmo.reader_type", "0x23"},
          {"kalmo.reader_type_high", "0x01"}, {"kalmo.reader_type_full", "0x0123"}, {"kalmo.ip", "10.1.2.3"},
          {"kalmo.text1.length", "255"}, {"kalmo.text1", kLongName}}},
        {"0x01", "02:00:00:00:00:08",
         {{"kalmo.device_id", absent}, {"kalmo.field_mask", "0x003e"}, {"kalmo.state", "0x00"},
          {"kalmo.ip", "10.9.9.9"}, {"kalmo.port", "80"}}},
    };
}

class CaptureTest : public kalmo::nettest::NetTest {};

// Copies text into a record field, NUL-terminated.
template <std::size_t N>
void SetText(char (&field)[N], const std::string& text) {
    ASSERT_LT(text.size(), N);
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size());
}

TEST_F(CaptureTest, LibraryAndSimulatorTrafficShowsWhatWasSent) {
    // Ephemeral ports, here and on the readers' side, from a range that no
    // Wireshark dissector claims, so that the answers reach the heuristic and
    // no port table first.
    const char* const narrowPorts = "echo 61000 61999 > /proc/sys/net/ipv4/ip_local_port_range";
    ASSERT_EQ(std::system(narrowPorts), 0);
    ASSERT_EQ(std::system(("ip netns exec " + kalmo::nettest::Network(0).namespaceName + " sh -c '" +
                           narrowPorts + "'").c_str()),
              0);
    const kalmo::wstest::ScratchFolder scratch("traffic");
    const std::string& folder = scratch.path();
    const std::string fleetPath = folder + "/fleet.txt";
    {
        std::string fleet = kFleet;
        fleet.replace(fleet.find("{long}"), 6, kLongName);
        std::ofstream(fleetPath) << fleet;
    }
    // The host's side of test network 0, where a technician would capture;
    // the readers are on the far side.
    const kalmo::nettest::TestNetwork net = kalmo::nettest::Network(0);
    const std::string capturePath = folder + "/traffic.pcapng";
    Capture capture(net.hostInterface);
    ASSERT_TRUE(capture.Sync(SendMarker, "kalmo capture: start"));

    auto& sim = StartSimulator({"--fleet", fleetPath, "--odd-at", "last", "--bad-length", "12", "--bad-byte1", "5",
                                "--unknown-type", "0x77"},
                               0);

    // Four workers, one per port type, asking every 200 ms.
    _KALMO_DISCOVERY_CONTROL control{};
    control.cycleTime = 200;
    control.timeout = 30000;
    const std::uint32_t portTypes[] = {KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV4, KALMO_PORT_LAN_IPV6,
                                       KALMO_PORT_WLAN_IPV6};
    for (std::uint32_t portType : portTypes) {
        ASSERT_EQ(KALMO_Discover(KALMO_DISCOVER_START_WORKER, portType, 0, net.hostAddress.c_str(), &control), 0);
    }
    const auto deadline = Clock::now() + 10s;
    auto enoughRequests = [&] {
        for (int code = 1; code <= 4; ++code) {
            if (sim.LinesStartingWith("request code=" + std::to_string(code) + " ").size() < 2) return false;
        }
        return true;
    };
    while (!enoughRequests() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(enoughRequests());

    // Both setup telegrams, from the record that the library holds.
    _KALMO_READER_ITEM record{};
    ASSERT_GE(KALMO_GetReader(0x01020304u, &record), 0);
    ASSERT_TRUE(record.hasLan && record.lan.hasIpv4 && record.hasWlan && record.wlan.hasIpv4);
    SetText(record.lan.ipv4.ipAddress, "192.168.10.77");
    SetText(record.lan.ipv4.text1, "new name");
    record.lan.ipv4.fieldMask = 0x007F;
    ASSERT_EQ(KALMO_Setup(KALMO_PORT_LAN_IPV4, &record), 0);
    SetText(record.wlan.ipv4.ipAddress, "192.168.20.77");
    record.wlan.ipv4.fieldMask = 0x003F;
    ASSERT_EQ(KALMO_Setup(KALMO_PORT_WLAN_IPV4, &record), 0);
    ASSERT_TRUE(sim.WaitForLine("setup code=0x11 "));
    ASSERT_TRUE(sim.WaitForLine("setup code=0x12 "));

    for (std::uint32_t portType : portTypes) {
        EXPECT_EQ(KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, portType, 0, net.hostAddress.c_str(), nullptr), 0);
    }
    ASSERT_TRUE(capture.Sync(SendMarker, "kalmo capture: end"));
    ASSERT_EQ(capture.Stop(capturePath), 0);
    ASSERT_EQ(sim.Stop(), 0);

    const Dissection d = kalmo::wstest::Dissect(capturePath);
    kalmo::wstest::ExpectNoLuaFault(d);

    // What the simulator saw and sent, from its event log.
    std::map<std::tuple<std::string, std::string>, int> requestsLogged;  // (type, source port) -> count
    int answersSent = 0;
    int oddSent = 0;
    for (const std::string& line : sim.LinesStartingWith("request ")) {
        const std::string source = Field(line, "src").value_or("");
        const std::string code = Field(line, "code").value_or("?");
        requestsLogged[{"0x0" + code, source.substr(source.find(':') + 1)}] += 1;
        answersSent += std::stoi(Field(line, "answers").value_or("0"));
        oddSent += std::stoi(Field(line, "odd").value_or("0"));
    }
    std::map<std::string, std::string> setupSources;  // code -> source port
    for (const std::string& line : sim.LinesStartingWith("setup ")) {
        const std::string source = Field(line, "src").value_or("");
        setupSources[Field(line, "code").value_or("?")] = source.substr(source.find(':') + 1);
    }

    std::map<std::tuple<std::string, std::string>, int> requestsSeen;
    const std::vector<Answer> expected = ExpectedAnswers();
    std::vector<int> answersSeen(expected.size(), 0);
    int oddSeen = 0;
    std::map<std::string, int> oddKinds;
    std::map<std::string, const Frame*> setups;
    for (const Frame& frame : d.frames) {
        // Not telegrams: IGMP reports of the simulator's join, the markers and
        // the far side's ICMP answers to them.
        const std::string protocols = frame.Value("frame.protocols").value_or("");
        if (!frame.Has("udp.srcport") || protocols.find(":icmp") != std::string::npos ||
            frame.Value("udp.dstport") == "9") {
            continue;
        }
        ASSERT_TRUE(frame.IsKalmo()) << "a datagram that the dissector left alone:\n" << frame.Describe();
        const std::string kind = frame.Value("kalmo.kind").value_or("");
        const std::vector<std::string> experts = frame.Experts();
        if (kind == "1") {
            EXPECT_TRUE(experts.empty()) << frame.Describe();
            EXPECT_EQ(frame.Value("kalmo.request_data"), "00001c9b");
            requestsSeen[{*frame.Value("kalmo.type"), *frame.Value("udp.srcport")}] += 1;
        } else if (kind == "3") {
            EXPECT_TRUE(experts.empty()) << frame.Describe();
            setups[*frame.Value("kalmo.type")] = &frame;
        } else if (!experts.empty()) {
            // The simulator's odd datagrams: a cut answer, byte 1 set, an unknown type.
            ++oddSeen;
            if (frame.Has("kalmo.expert.byte1")) {
                ++oddKinds["byte1"];
                EXPECT_EQ(frame.Value("kalmo.byte1"), "0x05");
                EXPECT_EQ(frame.Value("kalmo.device_id"), "195934928");  // the phantom, 0x0BADBAD0
            } else if (frame.Has("kalmo.expert.unknown_type")) {
                ++oddKinds["unknown_type"];
                EXPECT_EQ(frame.Value("kalmo.type"), "0x77");
            } else {
                ++oddKinds["length"];
                EXPECT_EQ(experts, (std::vector<std::string>{"length", "missing"})) << frame.Describe();
            }
        } else {
            ASSERT_EQ(kind, "2") << frame.Describe();
            bool matched = false;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                if (frame.Value("kalmo.type") != expected[i].type || frame.Value("kalmo.mac") != expected[i].mac) {
                    continue;
                }
                matched = true;
                ++answersSeen[i];
                for (const auto& [field, value] : expected[i].fields) {
                    EXPECT_EQ(frame.Value(field), value) << field << " of " << expected[i].mac << "\n"
                                                         << frame.Describe();
                }
            }
            EXPECT_TRUE(matched) << "an answer from no reader of the fleet:\n" << frame.Describe();
        }
    }

    EXPECT_EQ(requestsSeen, requestsLogged);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_GT(answersSeen[i], 0) << "no answer of type " << expected[i].type << " from " << expected[i].mac;
    }
    int answersDissected = 0;
    for (int n : answersSeen) answersDissected += n;
    EXPECT_EQ(answersDissected, answersSent);
    EXPECT_EQ(oddSeen, oddSent);
    EXPECT_GT(oddKinds["byte1"], 0);
    EXPECT_GT(oddKinds["unknown_type"], 0);
    EXPECT_GT(oddKinds["length"], 0);

    ASSERT_EQ(setups.size(), 2u);
    const Frame& lan = *setups.at("0x11");
    EXPECT_EQ(lan.Value("udp.srcport"), setupSources["0x11"]);
    for (const auto& [field, value] : std::map<std::string, std::optional<std::string>>{
             {"kalmo.field_mask", "0x007f"}, {"kalmo.state", "0x82"}, {"kalmo.reader_type", "0x23"},
             {"kalmo.device_id", "16909060"}, {"kalmo.mac", "02:00:00:2b:3c:4d"}, {"kalmo.ip", "192.168.10.77"},
             {"kalmo.mask", "255.255.255.0"}, {"kalmo.gateway", "192.168.10.1"}, {"kalmo.port", "4001"},
             {"kalmo.text1.length", "8"}, {"kalmo.text1", "new name"}, {"kalmo.text2", std::nullopt}}) {
        EXPECT_EQ(lan.Value(field), value) << field << "\n" << lan.Describe();
    }
    const Frame& wlan = *setups.at("0x12");
    EXPECT_EQ(wlan.Value("udp.srcport"), setupSources["0x12"]);
    for (const auto& [field, value] : std::map<std::string, std::optional<std::string>>{
             {"kalmo.field_mask", "0x003f"}, {"kalmo.state", "0x02"}, {"kalmo.device_id", "16909060"},
             {"kalmo.mac", "06:00:00:2b:3c:4d"}, {"kalmo.ip", "192.168.20.77"}, {"kalmo.mask", "255.255.0.0"},
             {"kalmo.gateway", "192.168.20.1"}, {"kalmo.port", "4002"}, {"kalmo.text1", std::nullopt}}) {
        EXPECT_EQ(wlan.Value(field), value) << field << "\n" << wlan.Describe();
    }
}

}  // namespace
