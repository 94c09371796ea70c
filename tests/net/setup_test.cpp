// KALMO_Setup end to end: records listed by a one-shot discovery, edited and
// passed back, reach the simulated readers as setup telegrams byte for byte,
// through the interface the reader was seen on, and the next discovery lists
// the new settings. Refused setups send nothing.
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "reader_model.h"

namespace kalmo::nettest {
namespace {

class SetupTest : public NetTest {};

using Bytes = std::vector<std::uint8_t>;

// The fields of a setup telegram; what the mask leaves out travels as zeros.
struct SetupFields {
    std::uint8_t code = 0x11;
    std::uint16_t mask = 0x003F;
    std::uint8_t state = 0x02;
    std::uint8_t readerTypeLow = 0;
    std::uint32_t id = 0;
    std::array<std::uint8_t, 6> mac{};
    std::array<std::uint8_t, 4> ip{};
    std::array<std::uint8_t, 4> netmask{};
    std::array<std::uint8_t, 4> gateway{};
    std::uint16_t port = 0;
    std::string text1;
};

Bytes SetupTelegram(const SetupFields& f) {
    Bytes t(30, 0);
    t[0] = f.code;
    t[2] = static_cast<std::uint8_t>(f.mask >> 8);
    t[3] = static_cast<std::uint8_t>(f.mask);
    t[4] = f.state;
    t[5] = f.readerTypeLow;
    auto put = [&](std::uint16_t bit, std::size_t at, const auto& bytes) {
        if (f.mask & bit) std::copy(bytes.begin(), bytes.end(), t.begin() + static_cast<long>(at));
    };
    put(0x0001, 6,
        std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(f.id >> 24), static_cast<std::uint8_t>(f.id >> 16),
                                    static_cast<std::uint8_t>(f.id >> 8), static_cast<std::uint8_t>(f.id)});
    put(0x0002, 10, f.mac);
    put(0x0004, 16, f.ip);
    put(0x0008, 20, f.netmask);
    put(0x0010, 24, f.gateway);
    put(0x0020, 28, std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(f.port >> 8),
                                                static_cast<std::uint8_t>(f.port)});
    if (f.mask & 0x0040) {
        t.push_back(static_cast<std::uint8_t>(f.text1.size()));
        t.insert(t.end(), f.text1.begin(), f.text1.end());
    }
    return t;
}

std::array<std::uint8_t, 6> Mac(std::uint8_t first, std::uint32_t id) {
    return {first, 0x00, static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
}

// Waits for the simulator's line of the setup telegram sent after mark and
// checks its bytes, its time-to-live and where it came from.
std::optional<std::string> ExpectSetupLine(const Simulator& sim, std::size_t mark, const Bytes& telegram,
                                           const std::string& from) {
    const auto line = sim.WaitForLine("setup ", 5s, mark);
    EXPECT_TRUE(line) << "the simulator on " << sim.interfaceAddress() << " heard no setup telegram";
    if (!line) return line;
    EXPECT_EQ(Field(*line, "len"), std::to_string(telegram.size())) << *line;
    EXPECT_EQ(Field(*line, "bytes"), Hex(telegram)) << *line;
    EXPECT_EQ(Field(*line, "ttl"), "128") << *line;
    EXPECT_EQ(Field(*line, "src").value_or("").rfind(from + ":", 0), 0u) << *line;
    return line;
}

const _KALMO_READER_ITEM* Find(const Walk& walk, std::uint32_t id) {
    for (const auto& record : walk.records) {
        if (record.deviceId == id) return &record;
    }
    return nullptr;
}

// Three readers answer for LAN IPv4, WLAN IPv4 and LAN IPv6 to every request,
// so one discovery fills both blocks of each record. A LAN setup, a WLAN setup
// and a setup that gives a reader a text go out; the next discovery lists the
// new settings, the text included: the one-shot discovery takes IPv4 answers
// that carry texts.
TEST_F(SetupTest, NewSettingsShowInTheNextDiscovery) {
    GeneratedFleet fleet;
    fleet.count = 3;
    fleet.firstId = 0x00A1B2C0u;
    fleet.ports = "lan-ipv4,wlan-ipv4,lan-ipv6";
    fleet.readerType = 0x09;
    auto& sim = StartSimulator([&] {
        auto args = fleet.Args();
        args.push_back("--answer-all");
        return args;
    }());
    const std::uint32_t allPorts = KALMO_PORT_LAN_IPV4 | KALMO_PORT_WLAN_IPV4 | KALMO_PORT_LAN_IPV6;

    Window w = DiscoverOnce(KALMO_PORT_LAN_IPV4, "127.0.0.1");
    EXPECT_EQ(w.result, 9);
    ExpectThreeToFourSeconds(w);
    Walk walk = WalkList();
    ASSERT_EQ(walk.records.size(), 3u);
    for (std::uint32_t k = 0; k < 3; ++k) {
        const _KALMO_READER_ITEM& got = walk.records[k];
        ExpectSameRecord(got, ExpectedRecord(fleet, k, allPorts, "127.0.0.1"));
        EXPECT_EQ(TextOf(fleet.Id(k), "XML").text, ExpectedXml(got));
        EXPECT_EQ(TextOf(fleet.Id(k), "CSV").text, ExpectedCsv(got));
    }
    const std::uint32_t id0 = fleet.Id(0);
    const std::uint32_t id1 = fleet.Id(1);
    const std::uint32_t id2 = fleet.Id(2);

    // LAN: new address, subnet mask, gateway and port, DHCP switched on.
    _KALMO_READER_ITEM lan = walk.records[1];
    Put(lan.lan.ipv4.ipAddress, "10.1.2.3");
    Put(lan.lan.ipv4.subnetMask, "255.255.0.0");
    Put(lan.lan.ipv4.gatewayAddress, "10.1.0.1");
    lan.lan.ipv4.portNumber = 4242;
    lan.lan.ipv4.state = 0x82;
    std::size_t mark = sim.LineCount();
    EXPECT_EQ(KALMO_Setup(KALMO_PORT_LAN_IPV4, &lan), KALMO_OK);
    auto line = ExpectSetupLine(sim, mark,
                                SetupTelegram({0x11, 0x003F, 0x82, 0x09, id1, Mac(0x02, id1), {10, 1, 2, 3},
                                               {255, 255, 0, 0}, {10, 1, 0, 1}, 4242, ""}),
                                "127.0.0.1");
    if (line) {
        EXPECT_EQ(Field(*line, "applied"), std::to_string(id1)) << *line;
    }

    // WLAN: the settings and MAC address come from the WLAN block.
    _KALMO_READER_ITEM wlan = walk.records[2];
    Put(wlan.wlan.ipv4.ipAddress, "172.16.5.6");
    Put(wlan.wlan.ipv4.subnetMask, "255.255.255.128");
    Put(wlan.wlan.ipv4.gatewayAddress, "172.16.5.1");
    wlan.wlan.ipv4.portNumber = 9000;
    mark = sim.LineCount();
    EXPECT_EQ(KALMO_Setup(KALMO_PORT_WLAN_IPV4, &wlan), KALMO_OK);
    line = ExpectSetupLine(sim, mark,
                           SetupTelegram({0x12, 0x003F, 0x02, 0x09, id2, Mac(0x06, id2), {172, 16, 5, 6},
                                          {255, 255, 255, 128}, {172, 16, 5, 1}, 9000, ""}),
                           "127.0.0.1");
    if (line) {
        EXPECT_EQ(Field(*line, "applied"), std::to_string(id2)) << *line;
    }

    // A text only, named by device id and MAC address: 31 + 3 bytes.
    _KALMO_READER_ITEM text = walk.records[0];
    text.lan.ipv4.fieldMask = KALMO_FIELD_DEVICE_ID | KALMO_FIELD_MAC_ADDRESS | KALMO_FIELD_TEXT1;
    Put(text.lan.ipv4.text1, "ABC");
    mark = sim.LineCount();
    EXPECT_EQ(KALMO_Setup(KALMO_PORT_LAN_IPV4, &text), KALMO_OK);
    line = ExpectSetupLine(
        sim, mark, SetupTelegram({0x11, 0x0043, 0x02, 0x09, id0, Mac(0x02, id0), {}, {}, {}, 0, "ABC"}), "127.0.0.1");
    if (line) {
        EXPECT_EQ(Field(*line, "applied"), std::to_string(id0)) << *line;
    }

    w = DiscoverOnce(KALMO_PORT_LAN_IPV4, "127.0.0.1");
    EXPECT_EQ(w.result, 9) << "reader " << id0 << "'s LAN IPv4 answer, now 34 bytes long, is missing";
    ExpectThreeToFourSeconds(w);
    walk = WalkList();
    ASSERT_EQ(walk.records.size(), 3u);

    _KALMO_READER_ITEM want = ExpectedRecord(fleet, 0, allPorts, "127.0.0.1");
    want.lan.ipv4.fieldMask |= KALMO_FIELD_TEXT1;
    Put(want.lan.ipv4.text1, "ABC");
    ASSERT_TRUE(Find(walk, id0));
    ExpectSameRecord(*Find(walk, id0), want);

    want = ExpectedRecord(fleet, 1, allPorts, "127.0.0.1");
    Put(want.lan.ipv4.ipAddress, "10.1.2.3");
    Put(want.lan.ipv4.subnetMask, "255.255.0.0");
    Put(want.lan.ipv4.gatewayAddress, "10.1.0.1");
    want.lan.ipv4.portNumber = 4242;
    want.lan.ipv4.state = 0x82;
    ASSERT_TRUE(Find(walk, id1));
    ExpectSameRecord(*Find(walk, id1), want);
    EXPECT_EQ(TextOf(id1, "XML").text, ExpectedXml(*Find(walk, id1)));
    EXPECT_NE(TextOf(id1, "XML").text.find("<dhcp>yes</dhcp>\n<interface-address>127.0.0.1</interface-address>\n"
                                           "<ip-address>10.1.2.3</ip-address>"),
              std::string::npos);
    EXPECT_EQ(TextOf(id1, "CSV").text, ExpectedCsv(*Find(walk, id1)));

    want = ExpectedRecord(fleet, 2, allPorts, "127.0.0.1");
    Put(want.wlan.ipv4.ipAddress, "172.16.5.6");
    Put(want.wlan.ipv4.subnetMask, "255.255.255.128");
    Put(want.wlan.ipv4.gatewayAddress, "172.16.5.1");
    want.wlan.ipv4.portNumber = 9000;
    ASSERT_TRUE(Find(walk, id2));
    ExpectSameRecord(*Find(walk, id2), want);
}

// Setups that cannot be sent send nothing: a port type whose block the record
// lacks gives -1450, the IPv6 port types have no setup telegram and give 0.
// The record is the one a discovery would list; sent for port type 1 it
// reaches its reader, so the silence before is the library's.
TEST_F(SetupTest, RefusedSetupsAndIpv6PortTypesSendNothing) {
    GeneratedFleet fleet;
    fleet.count = 1;
    fleet.firstId = 77;
    fleet.ports = "lan-ipv4,wlan-ipv4";
    auto& sim = StartSimulator(fleet.Args());
    const _KALMO_READER_ITEM lanOnly = ExpectedRecord(fleet, 0, KALMO_PORT_LAN_IPV4, "127.0.0.1");

    const std::size_t mark = sim.LineCount();
    EXPECT_EQ(KALMO_Setup(KALMO_PORT_WLAN_IPV4, &lanOnly), KALMO_ERR_PORT_UNSUPPORTED) << "no WLAN block";
    _KALMO_READER_ITEM noIpv4 = lanOnly;
    noIpv4.lan.hasIpv4 = 0;
    EXPECT_EQ(KALMO_Setup(KALMO_PORT_LAN_IPV4, &noIpv4), KALMO_ERR_PORT_UNSUPPORTED) << "LAN block without IPv4";
    _KALMO_READER_ITEM wlanFlagOnly = lanOnly;
    wlanFlagOnly.hasWlan = 1;  // a WLAN block without its IPv4 settings
    EXPECT_EQ(KALMO_Setup(KALMO_PORT_WLAN_IPV4, &wlanFlagOnly), KALMO_ERR_PORT_UNSUPPORTED);
    _KALMO_READER_ITEM both = ExpectedRecord(fleet, 0, 0xF, "127.0.0.1");
    EXPECT_EQ(KALMO_Setup(KALMO_PORT_LAN_IPV6, &both), KALMO_OK);
    EXPECT_EQ(KALMO_Setup(KALMO_PORT_WLAN_IPV6, &both), KALMO_OK);
    EXPECT_EQ(HeardBefore(sim, mark), std::vector<std::string>{});

    const std::size_t sent = sim.LineCount();
    EXPECT_EQ(KALMO_Setup(KALMO_PORT_LAN_IPV4, &lanOnly), KALMO_OK);
    const auto line = ExpectSetupLine(
        sim, sent,
        SetupTelegram({0x11, 0x003F, 0x02, 0x01, 77, Mac(0x02, 77), {192, 168, 10, 10}, {255, 255, 255, 0},
                       {192, 168, 10, 1}, 50000, ""}),
        "127.0.0.1");
    if (line) {
        EXPECT_EQ(Field(*line, "applied"), "77") << *line;
    }
}

// The setup leaves by the interface the port being set up was seen on, not by
// the default multicast route: a simulator on lo holds the same readers and
// would take a stray telegram. A WLAN setup leaves by the WLAN block's
// interface, whatever the LAN block names; a record without an interface text
// leaves the choice to the host, which sends it by the default route.
TEST_F(SetupTest, SetupLeavesByTheInterfaceTheReaderWasSeenOn) {
    ASSERT_GE(TestNetworks().size(), 1u) << "the harness must make a veth network (netns-run --veth)";
    const TestNetwork net = Network(1 < TestNetworks().size() ? 1 : 0);
    GeneratedFleet fleet;
    fleet.count = 2;
    fleet.firstId = 500;
    fleet.ports = "lan-ipv4,wlan-ipv4";
    auto args = fleet.Args();
    args.push_back("--answer-all");
    auto& far = StartSimulator(args, net.index);
    auto& local = StartSimulator(args);

    const Window w = DiscoverOnce(KALMO_PORT_LAN_IPV4, net.hostAddress);
    EXPECT_EQ(w.result, 4);
    const Walk walk = WalkList();
    ASSERT_EQ(walk.records.size(), 2u);
    for (std::uint32_t k = 0; k < 2; ++k) {
        ExpectSameRecord(walk.records[k],
                         ExpectedRecord(fleet, k, KALMO_PORT_LAN_IPV4 | KALMO_PORT_WLAN_IPV4, net.hostAddress));
    }

    struct Case {
        const char* what;
        std::uint32_t portType;
        std::size_t reader;
        std::function<void(_KALMO_READER_ITEM&)> edit;
        bool viaLo;
    };
    const std::vector<Case> cases{
        {"LAN", KALMO_PORT_LAN_IPV4, 0, [](_KALMO_READER_ITEM&) {}, false},
        {"WLAN", KALMO_PORT_WLAN_IPV4, 0, [](_KALMO_READER_ITEM&) {}, false},
        {"WLAN, its own block naming lo", KALMO_PORT_WLAN_IPV4, 1,
         [](_KALMO_READER_ITEM& r) { Put(r.wlan.ipv4.interfaceAddress, "127.0.0.1"); }, true},
        {"LAN, the WLAN block naming lo", KALMO_PORT_LAN_IPV4, 1,
         [](_KALMO_READER_ITEM& r) { Put(r.wlan.ipv4.interfaceAddress, "127.0.0.1"); }, false},
        {"LAN without an interface text", KALMO_PORT_LAN_IPV4, 1,
         [](_KALMO_READER_ITEM& r) { Put(r.lan.ipv4.interfaceAddress, ""); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _KALMO_READER_ITEM record = walk.records[c.reader];
        c.edit(record);
        const std::uint32_t id = record.deviceId;
        const bool wlanPort = c.portType == KALMO_PORT_WLAN_IPV4;
        const Bytes telegram = SetupTelegram(
            {static_cast<std::uint8_t>(wlanPort ? 0x12 : 0x11), 0x003F, 0x02, 0x01, id, Mac(wlanPort ? 0x06 : 0x02, id),
             {192, 168, static_cast<std::uint8_t>(wlanPort ? 20 : 10), static_cast<std::uint8_t>(10 + c.reader)},
             {255, 255, 255, 0}, {192, 168, static_cast<std::uint8_t>(wlanPort ? 20 : 10), 1}, 50000, ""});

        const std::size_t farMark = far.LineCount();
        const std::size_t localMark = local.LineCount();
        EXPECT_EQ(KALMO_Setup(c.portType, &record), KALMO_OK);
        const Simulator& hears = c.viaLo ? local : far;
        const Simulator& silent = c.viaLo ? far : local;
        const auto line = ExpectSetupLine(hears, c.viaLo ? localMark : farMark, telegram,
                                          c.viaLo ? "127.0.0.1" : net.hostAddress);
        if (line) {
            EXPECT_EQ(Field(*line, "applied"), std::to_string(id)) << *line;
        }
        EXPECT_EQ(HeardBefore(silent, c.viaLo ? farMark : localMark, c.viaLo ? net.hostAddress : std::string()),
                  std::vector<std::string>{});
    }
}

// A setup that cannot leave by the interface its block names is not sent by
// another and fails with -1400: an address this host does not have, a text
// that is no address, and (nftables, POSIX only) an interface whose sends are
// refused. A simulator on lo, the default multicast route, holds the same
// reader and would take a telegram that strayed there. The same record with
// its real interface then reaches its reader, so the silence is the library's.
TEST_F(SetupTest, SetupThatCannotLeaveByItsInterfaceIsNotSentAndFails) {
    ASSERT_GE(TestNetworks().size(), 1u) << "the harness must make a veth network (netns-run --veth)";
    const TestNetwork net = Network(0);
    GeneratedFleet fleet;
    fleet.count = 1;
    fleet.firstId = 700;
    fleet.ports = "lan-ipv4";
    auto& far = StartSimulator(fleet.Args(), net.index);
    auto& local = StartSimulator(fleet.Args());
    const _KALMO_READER_ITEM heard = ExpectedRecord(fleet, 0, KALMO_PORT_LAN_IPV4, net.hostAddress);

    struct Case {
        const char* what;
        const char* interfaceText;
        const char* refuseSends;  // shell commands around the call, or none
        const char* allowSends;
    };
    std::vector<Case> cases{
        {"an address this host does not have", "10.77.200.1", nullptr, nullptr},
        {"no address at all", "hall-2", nullptr, nullptr},
    };
#ifndef _WIN32
    cases.push_back({"sends refused on the interface", net.hostAddress.c_str(),
                     "nft add table inet kalmonosend && "
                     "nft add chain inet kalmonosend out '{ type filter hook output priority 0; }' && "
                     "nft add rule inet kalmonosend out ip daddr 224.0.36.50 udp dport 50000 drop",
                     "nft delete table inet kalmonosend"});
#endif
    auto shell = [](const char* command) {
        const int status = std::system(command);
#ifdef _WIN32
        return status;
#else
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        _KALMO_READER_ITEM record = heard;
        Put(record.lan.ipv4.interfaceAddress, c.interfaceText);
        const std::size_t farMark = far.LineCount();
        const std::size_t localMark = local.LineCount();
        if (c.refuseSends != nullptr) {
            ASSERT_EQ(shell(c.refuseSends), 0) << c.refuseSends;
        }
        EXPECT_EQ(KALMO_Setup(KALMO_PORT_LAN_IPV4, &record), KALMO_ERR_SOCKET);
        if (c.allowSends != nullptr) {
            ASSERT_EQ(shell(c.allowSends), 0) << c.allowSends;
        }
        EXPECT_EQ(HeardBefore(local, localMark), std::vector<std::string>{});
        EXPECT_EQ(HeardBefore(far, farMark, net.hostAddress), std::vector<std::string>{});
    }

    _KALMO_READER_ITEM record = heard;
    const std::size_t farMark = far.LineCount();
    EXPECT_EQ(KALMO_Setup(KALMO_PORT_LAN_IPV4, &record), KALMO_OK);
    ExpectSetupLine(far, farMark,
                    SetupTelegram({0x11, 0x003F, 0x02, 0x01, 700, Mac(0x02, 700), {192, 168, 10, 10},
                                   {255, 255, 255, 0}, {192, 168, 10, 1}, 50000, ""}),
                    net.hostAddress);
}

// A reader whose LAN port sits on network 0 and whose WLAN port on network 1,
// as two workers list it: one record with both blocks, each tied to its own
// interface. A WLAN setup reaches the reader on network 1 and nothing reaches
// network 0; a LAN setup the other way round.
TEST_F(SetupTest, EachPortIsSetUpThroughTheNetworkItWasHeardOn) {
    ASSERT_GE(TestNetworks().size(), 2u) << "the harness must make two veth networks (netns-run --veth 2)";
    const TestNetwork net0 = Network(0);
    const TestNetwork net1 = Network(1);
    GeneratedFleet fleet;
    fleet.count = 1;
    fleet.firstId = 600;
    fleet.ports = "lan-ipv4";
    auto& lanSide = StartSimulator(fleet.Args(), 0);
    fleet.ports = "wlan-ipv4";
    auto& wlanSide = StartSimulator(fleet.Args(), 1);

    // Two workers without callbacks fill the list; the record is copied out
    // before they stop, since stopping them removes their readers.
    _KALMO_DISCOVERY_CONTROL control{};
    control.cycleTime = 50;
    control.timeout = 600000;
    const std::vector<std::pair<std::uint32_t, std::string>> workers{{KALMO_PORT_LAN_IPV4, net0.hostAddress},
                                                                     {KALMO_PORT_WLAN_IPV4, net1.hostAddress}};
    for (const auto& [portType, address] : workers) {
        ASSERT_EQ(KALMO_Discover(KALMO_DISCOVER_START_WORKER, portType, 0, address.c_str(), &control), KALMO_OK);
    }
    _KALMO_READER_ITEM record{};
    bool bothBlocks = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         !bothBlocks && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
        bothBlocks = KALMO_GetReader(600, &record) >= 0 && record.hasLan && record.lan.hasIpv4 &&
                     record.hasWlan && record.wlan.hasIpv4;
    }
    for (const auto& [portType, address] : workers) {
        EXPECT_EQ(KALMO_Discover(KALMO_DISCOVER_STOP_WORKER, portType, 0, address.c_str(), nullptr), KALMO_OK);
    }
    ASSERT_TRUE(bothBlocks) << "the workers did not list reader 600 with both blocks";
    ExpectSameRecord(record, [&] {
        _KALMO_READER_ITEM want = ExpectedRecord(fleet, 0, KALMO_PORT_LAN_IPV4 | KALMO_PORT_WLAN_IPV4, "");
        Put(want.lan.ipv4.interfaceAddress, net0.hostAddress);
        Put(want.wlan.ipv4.interfaceAddress, net1.hostAddress);
        return want;
    }());

    struct Case {
        const char* what;
        std::uint32_t portType;
        Simulator& hears;
        const TestNetwork& heardVia;
        Simulator& silent;
        const TestNetwork& silentVia;
    };
    const Case cases[] = {
        {"WLAN", KALMO_PORT_WLAN_IPV4, wlanSide, net1, lanSide, net0},
        {"LAN", KALMO_PORT_LAN_IPV4, lanSide, net0, wlanSide, net1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool wlanPort = c.portType == KALMO_PORT_WLAN_IPV4;
        const Bytes telegram = SetupTelegram({static_cast<std::uint8_t>(wlanPort ? 0x12 : 0x11), 0x003F, 0x02, 0x01,
                                              600, Mac(wlanPort ? 0x06 : 0x02, 600),
                                              {192, 168, static_cast<std::uint8_t>(wlanPort ? 20 : 10), 10},
                                              {255, 255, 255, 0},
                                              {192, 168, static_cast<std::uint8_t>(wlanPort ? 20 : 10), 1}, 50000, ""});
        const std::size_t heardMark = c.hears.LineCount();
        const std::size_t silentMark = c.silent.LineCount();
        EXPECT_EQ(KALMO_Setup(c.portType, &record), KALMO_OK);
        const auto line = ExpectSetupLine(c.hears, heardMark, telegram, c.heardVia.hostAddress);
        if (line) {
            EXPECT_EQ(Field(*line, "applied"), "600") << *line;
        }
        EXPECT_EQ(HeardBefore(c.silent, silentMark, c.silentVia.hostAddress), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace kalmo::nettest
