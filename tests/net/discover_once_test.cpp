// The one-shot discovery (KALMO_Discover mode 1) end to end: the library, loaded
// as a shared library and driven through its public header, against reader
// simulators in the test's own network namespace. Each test spends one or two
// listening windows and checks everything those windows can show.
#include <stdlib.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <climits>
#include <fstream>
#include <stdexcept>

#include "reader_model.h"

namespace kalmo::nettest {
namespace {

class OneShotTest : public NetTest {};

std::vector<std::string> Joined(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The request a simulator logged: exactly the five bytes of the port type's
// request code, with the time-to-live of 128.
void ExpectRequest(const Simulator& sim, int requestCode, const std::string& from) {
    const auto line = sim.WaitForLine("request ");
    ASSERT_TRUE(line) << "the simulator on " << sim.interfaceAddress() << " heard no request";
    EXPECT_EQ(Field(*line, "code"), std::to_string(requestCode)) << *line;
    EXPECT_EQ(Field(*line, "ttl"), "128") << *line;
    EXPECT_EQ(Field(*line, "len"), "5") << *line;
    EXPECT_EQ(Field(*line, "bytes"), "0" + std::to_string(requestCode) + "00001C9B") << *line;
    EXPECT_EQ(Field(*line, "src").value_or("").rfind(from + ":", 0), 0u) << "left by another interface: " << *line;
    EXPECT_FALSE(Field(*line, "ignored")) << *line;
    EXPECT_EQ(sim.LinesStartingWith("request ").size(), 1u) << "one request per discovery";
}

struct PortCase {
    std::uint32_t portType;
    int requestCode;
    const char* name;
    const char* tooLong;  // --bad-length of the shortest answer too long for the port type
};

// Names the case in test lists instead of dumping its bytes.
void PrintTo(const PortCase& c, std::ostream* out) { *out << c.name; }

class OneShotPortTest : public NetTest, public ::testing::WithParamInterface<PortCase> {};

// Three readers with every port; the discovery asks for one port type and
// lists each reader with that block only, under ids that cross into the range
// that the signed results show as negative numbers. After the first answer
// come datagrams that must be skipped: one byte short, one byte longer than
// the longest answer of the type (545 bytes for IPv4, 67 for IPv6), byte 1 not
// zero, type 0.
TEST_P(OneShotPortTest, ListsEachReaderWithTheBlockOfItsAnswerAndBothTexts) {
    const PortCase& c = GetParam();
    GeneratedFleet fleet;
    fleet.count = 3;
    fleet.firstId = 0x7FFFFFFFu;
    fleet.readerType = 0x42;
    fleet.state = 0x82;
    fleet.portNumber = 4001;
    fleet.lanBase = 0x0A141E28u;   // 10.20.30.40
    fleet.wlanBase = 0x0A142828u;  // 10.20.40.40
    fleet.netmask = 0xFFFF0000u;
    fleet.lanGateway = 0x0A140001u;
    fleet.wlanGateway = 0x0A140002u;
    auto& sim = StartSimulator(Joined(fleet.Args(), {"--odd-at", "1", "--bad-length", "-1", "--bad-length", c.tooLong,
                                                     "--bad-byte1", "9", "--unknown-type", "0"}));

    const Window w = DiscoverOnce(c.portType, "127.0.0.1");
    EXPECT_EQ(w.result, 3);
    ExpectThreeToFourSeconds(w);
    ExpectRequest(sim, c.requestCode, "127.0.0.1");
    const auto line = sim.WaitForLine("request ");
    ASSERT_TRUE(line);
    EXPECT_EQ(Field(*line, "answers"), "3") << *line;
    EXPECT_EQ(Field(*line, "odd"), "4") << *line;

    const Walk walk = WalkList();
    EXPECT_EQ(walk.results, (std::vector<std::int32_t>{INT32_MAX, INT32_MIN, INT32_MIN + 1, 0}));
    ASSERT_EQ(walk.records.size(), 3u);
    for (std::uint32_t k = 0; k < 3; ++k) {
        const _KALMO_READER_ITEM& got = walk.records[k];
        ExpectSameRecord(got, ExpectedRecord(fleet, k, c.portType, "127.0.0.1"));
        ExpectSeenWithin(got, w);
        const std::int32_t next = walk.results[k + 1];
        const Text xml = TextOf(fleet.Id(k), "XML");
        EXPECT_EQ(xml.result, next);
        EXPECT_EQ(xml.text, ExpectedXml(got));
        const Text csv = TextOf(fleet.Id(k), "CSV");
        EXPECT_EQ(csv.result, next);
        EXPECT_EQ(csv.text, ExpectedCsv(got));
    }
}

INSTANTIATE_TEST_SUITE_P(PortTypes, OneShotPortTest,
                         ::testing::Values(PortCase{KALMO_PORT_LAN_IPV4, 1, "LanIpv4", "545"},
                                           PortCase{KALMO_PORT_WLAN_IPV4, 2, "WlanIpv4", "545"},
                                           PortCase{KALMO_PORT_LAN_IPV6, 3, "LanIpv6", "+1"},
                                           PortCase{KALMO_PORT_WLAN_IPV6, 4, "WlanIpv6", "+1"}),
                         [](const ::testing::TestParamInfo<PortCase>& param) { return param.param.name; });

// A fleet file for the test: removed with the object.
class FleetFile {
public:
    explicit FleetFile(const std::string& content) {
        char path[] = "/tmp/kalmo-oneshot-fleet-XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        ::close(fd);
        path_ = path;
        std::ofstream(path_) << content;
    }
    ~FleetFile() { ::unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Readers whose IPv4 answers are longer than 30 bytes (a text, both texts at
// their longest, the reader-type extension: up to 544 bytes) are listed with
// their texts and reader types. Everything the one-shot discovery must skip
// comes first, and none of it ends the window: answers of 0, 29, 545 and 700
// bytes (more than the 640-byte receive buffer), one with byte 1 set, unknown
// types and garbage. Each duplicated answer is counted, and so is a reader
// that answers 2.5 s late; one that answers after the window is not.
TEST_F(OneShotTest, AnswersUpTo544BytesAreListedAndSkippedOnesNeitherEndTheWindowNorHideTheReadersBehindThem) {
    const std::string longText(255, 'x');
    const std::string otherText(255, 'y');
    const FleetFile file("id=1 lan-ipv4.text1=\"\"\n"                     // 31 bytes
                         "id=2 lan-ipv4.text1=\"" + longText + "\"\n"    // 286 bytes
                         "id=3 type=0x0123\n"                             // 32 bytes
                         "id=4 type=0x0201 lan-ipv4.text1=\"" + longText +
                         "\" lan-ipv4.text2=\"" + otherText + "\"\n"       // 544 bytes
                         "id=5\nid=6\nid=7\n");
    auto& sim = StartSimulator({"--fleet", file.path(), "--ports", "lan-ipv4", "--duplicate", "2", "--odd-at",
                                "first", "--bad-length", "0", "--bad-length", "29", "--bad-length", "545",
                                "--bad-length", "700", "--bad-byte1", "1", "--unknown-type", "0", "--unknown-type",
                                "5", "--unknown-type", "0x11", "--garbage", "4", "--seed", "7"});
    GeneratedFleet late;
    late.count = 1;
    late.firstId = 50;
    late.ports = "lan-ipv4";
    StartSimulator(Joined(late.Args(), {"--delay", "2500"}));
    GeneratedFleet tooLate = late;
    tooLate.firstId = 60;
    StartSimulator(Joined(tooLate.Args(), {"--delay", "5500"}));

    const Window w = DiscoverOnce(KALMO_PORT_LAN_IPV4, "127.0.0.1");
    EXPECT_EQ(w.result, 15) << "readers 1 to 7 twice each, reader 50 once";
    ExpectThreeToFourSeconds(w);
    const auto line = sim.WaitForLine("request ");
    ASSERT_TRUE(line);
    EXPECT_EQ(Field(*line, "answers"), "7") << *line;
    EXPECT_EQ(Field(*line, "odd"), "12") << *line;
    EXPECT_EQ(Field(*line, "errors"), "0") << *line;

    const Walk walk = WalkList();
    EXPECT_EQ(walk.results, (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6, 7, 50, 0}));
    ASSERT_EQ(walk.records.size(), 8u);
    // Reader k + 1 is generated at fleet position k.
    GeneratedFleet plain;
    plain.ports = "lan-ipv4";
    struct Long {
        std::uint16_t readerType;
        std::uint32_t fieldMask;
        std::string text1, text2;
    };
    const Long longOnes[] = {
        {1, 0x007F, "", ""},
        {1, 0x007F, longText, ""},
        {0x0123, 0x013F, "", ""},
        {0x0201, 0x01FF, longText, otherText},
    };
    for (std::uint32_t k = 0; k < 7; ++k) {
        _KALMO_READER_ITEM want = ExpectedRecord(plain, k, KALMO_PORT_LAN_IPV4, "127.0.0.1");
        if (k < 4) {
            want.readerType = longOnes[k].readerType;
            want.lan.ipv4.fieldMask = longOnes[k].fieldMask;
            Put(want.lan.ipv4.text1, longOnes[k].text1);
            Put(want.lan.ipv4.text2, longOnes[k].text2);
        }
        ExpectSameRecord(walk.records[k], want);
    }
    ExpectSameRecord(walk.records[7], ExpectedRecord(late, 0, KALMO_PORT_LAN_IPV4, "127.0.0.1"));
}

// Two veth networks besides lo, a simulator on each, and the default multicast
// route elsewhere each time: a discovery through one network's interface asks
// only that network, lists only its readers, stamps that interface's address
// into them, and forgets the readers of the call before.
TEST_F(OneShotTest, DiscoveryThroughAnInterfaceListsOnlyThatNetworksReaders) {
    ASSERT_GE(TestNetworks().size(), 2u) << "the harness must make two veth networks (netns-run --veth 2)";
    const TestNetwork net0 = Network(0);
    const TestNetwork net1 = Network(1);
    GeneratedFleet fleet0;
    fleet0.count = 2;
    fleet0.firstId = 100;
    fleet0.ports = "lan-ipv4";
    GeneratedFleet fleet1 = fleet0;
    fleet1.firstId = 200;
    fleet1.lanBase = 0x0A0A0A0Au;
    GeneratedFleet fleetLo = fleet0;
    fleetLo.count = 1;
    fleetLo.firstId = 300;
    auto& sim0 = StartSimulator(fleet0.Args(), 0);
    auto& sim1 = StartSimulator(fleet1.Args(), 1);
    auto& simLo = StartSimulator(fleetLo.Args());

    // The default multicast route leads to lo.
    Window w = DiscoverOnce(KALMO_PORT_LAN_IPV4, net0.hostAddress);
    EXPECT_EQ(w.result, 2);
    ExpectThreeToFourSeconds(w);
    ExpectRequest(sim0, 1, net0.hostAddress);
    Walk walk = WalkList();
    EXPECT_EQ(walk.results, (std::vector<std::int32_t>{100, 101, 0}));
    ASSERT_EQ(walk.records.size(), 2u);
    for (std::uint32_t k = 0; k < 2; ++k) {
        ExpectSameRecord(walk.records[k], ExpectedRecord(fleet0, k, KALMO_PORT_LAN_IPV4, net0.hostAddress));
    }

    // Now the default multicast route leads to network 0.
    RouteMulticastVia(0);
    w = DiscoverOnce(KALMO_PORT_LAN_IPV4, net1.hostAddress);
    RouteMulticastVia(-1);
    EXPECT_EQ(w.result, 2);
    ExpectThreeToFourSeconds(w);
    ExpectRequest(sim1, 1, net1.hostAddress);
    walk = WalkList();
    EXPECT_EQ(walk.results, (std::vector<std::int32_t>{200, 201, 0})) << "readers of the first call stayed";
    ASSERT_EQ(walk.records.size(), 2u);
    for (std::uint32_t k = 0; k < 2; ++k) {
        ExpectSameRecord(walk.records[k], ExpectedRecord(fleet1, k, KALMO_PORT_LAN_IPV4, net1.hostAddress));
    }
    _KALMO_READER_ITEM record;
    EXPECT_EQ(KALMO_GetReader(100, &record), KALMO_NOT_IN_LIST);

    EXPECT_EQ(sim0.LinesStartingWith("request ").size(), 1u) << "the second request left by the default route";
    EXPECT_TRUE(simLo.LinesStartingWith("request ").empty()) << "a request left by the default route";
}

// Without a socket both calls that need one fail at once with -1400: the
// discovery leaves the list with the readers of the call before, the setup
// sends nothing. The same setup with sockets to spare reaches its reader.
#ifndef _WIN32
// Not under wine: Windows has no descriptor limit that could leave a process
// without sockets.
TEST_F(OneShotTest, WithoutASocketDiscoveryAndSetupFailAndTheListStays) {
    GeneratedFleet fleet;
    fleet.count = 2;
    fleet.ports = "lan-ipv4";
    auto& sim = StartSimulator(fleet.Args());
    const Window w = DiscoverOnce(KALMO_PORT_LAN_IPV4, "127.0.0.1");
    EXPECT_EQ(w.result, 2);
    const Walk before = WalkList();
    ASSERT_EQ(before.records.size(), 2u);
    _KALMO_READER_ITEM edited = before.records[1];
    Put(edited.lan.ipv4.ipAddress, "10.9.8.7");

    std::size_t mark = sim.LineCount();
    const std::string report = InChildWithoutSockets([&]() -> std::string {
        const std::int32_t found = KALMO_Discover(KALMO_DISCOVER_ONCE, KALMO_PORT_LAN_IPV4, 0, "127.0.0.1", nullptr);
        if (found != KALMO_ERR_SOCKET) return "KALMO_Discover gave " + std::to_string(found);
        const std::int32_t setup = KALMO_Setup(KALMO_PORT_LAN_IPV4, &edited);
        if (setup != KALMO_ERR_SOCKET) return "KALMO_Setup gave " + std::to_string(setup);
        const Walk after = WalkList();
        if (after.results != before.results) return "the walk changed";
        for (std::size_t i = 0; i < after.records.size(); ++i) {
            if (std::memcmp(&after.records[i], &before.records[i], sizeof(_KALMO_READER_ITEM)) != 0) {
                return "reader " + std::to_string(before.records[i].deviceId) + " changed";
            }
        }
        return "";
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(HeardBefore(sim, mark), std::vector<std::string>{}) << "something was sent without a socket";

    mark = sim.LineCount();
    EXPECT_EQ(KALMO_Setup(KALMO_PORT_LAN_IPV4, &edited), KALMO_OK);
    const auto line = sim.WaitForLine("setup ", 5s, mark);
    ASSERT_TRUE(line);
    EXPECT_EQ(Field(*line, "applied"), "2") << *line;
}

#endif  // !_WIN32

}  // namespace
}  // namespace kalmo::nettest
