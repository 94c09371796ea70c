// The kalmo tool's checking of typed values and its planning of a setup, in-process.
#include <cstring>

#include <gtest/gtest.h>

#include "setup_plan.h"
#include "values.h"

namespace kalmo::host {
namespace {

TEST(CliValues, DottedDecimalIsStrict) {
    struct Case {
        const char* text;
        bool valid;
    };
    for (const Case& c : std::vector<Case>{
             {"192.168.1.20", true},     {"0.0.0.0", true},        {"255.255.255.255", true},
             {"192.168.1.256", false},   {"192.168.1", false},     {"192.168.1.2.3", false},
             {"192.168.01.2", false},    {"0x7f.0.0.1", false},    {"127.1", false},
             {" 10.0.0.1", false},       {"10.0.0.1 ", false},     {"10.0.0.1\n", false},
             {"", false},                {"1.2.3.4/24", false},    {"-1.2.3.4", false},
             {"010.0.0.1", false},       {"1..2.3", false},        {"999999999999999.1.1.1", false},
         }) {
        EXPECT_EQ(ParseDottedDecimal(c.text).has_value(), c.valid) << c.text;
    }
    // An embedded NUL must not let "10.0.0.1\0junk" through as 10.0.0.1.
    EXPECT_FALSE(ParseDottedDecimal(std::string_view("10.0.0.1\0x", 10)).has_value());
    EXPECT_EQ(FormatDottedDecimal(*ParseDottedDecimal("10.77.0.5")), "10.77.0.5");
}

TEST(CliValues, MasksPortsIdsAndSwitches) {
    for (const char* mask : {"255.255.255.0", "255.255.255.255", "0.0.0.0", "255.128.0.0",
                             "255.255.255.252"}) {
        EXPECT_TRUE(IsContiguousMask(*ParseDottedDecimal(mask))) << mask;
    }
    for (const char* mask : {"255.0.255.0", "0.255.255.255", "255.255.255.253", "128.0.0.1"}) {
        EXPECT_FALSE(IsContiguousMask(*ParseDottedDecimal(mask))) << mask;
    }

    EXPECT_EQ(ParsePortNumber("1"), 1);
    EXPECT_EQ(ParsePortNumber("65535"), 65535);
    // Leading zeros pad without changing the value, however many there are.
    EXPECT_EQ(ParsePortNumber("04000"), 4000);
    EXPECT_EQ(ParsePortNumber("004000"), 4000);
    EXPECT_EQ(ParseDeviceId("000000000004294967295"), 4294967295u);
    EXPECT_FALSE(ParsePortNumber("000").has_value());
    for (const char* bad : {"0", "65536", "100000", "-1", "+80", "80a", "", " 80", "0x50"}) {
        EXPECT_FALSE(ParsePortNumber(bad).has_value()) << bad;
    }

    EXPECT_EQ(ParseDeviceId("0"), 0u);
    EXPECT_EQ(ParseDeviceId("4294967295"), 4294967295u);
    for (const char* bad : {"4294967296", "99999999999", "-1", "1e3", "", "0x10"}) {
        EXPECT_FALSE(ParseDeviceId(bad).has_value()) << bad;
    }

    EXPECT_EQ(ParseOnOff("on"), true);
    EXPECT_EQ(ParseOnOff("OFF"), false);
    EXPECT_EQ(ParseOnOff("yes"), true);
    EXPECT_EQ(ParseOnOff("0"), false);
    EXPECT_FALSE(ParseOnOff("2").has_value());
    EXPECT_FALSE(ParseOnOff("onn").has_value());
}

TEST(CliValues, PortTypeNames) {
    std::string error;
    auto all = ParsePortTypes({"all"}, error);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, (std::vector<uint32_t>{1, 2, 4, 8}));
    auto some = ParsePortTypes({"wlan-ipv6,LAN-IPV4", "lan-ipv4"}, error);
    ASSERT_TRUE(some.has_value());
    EXPECT_EQ(*some, (std::vector<uint32_t>{1, 8}));
    EXPECT_FALSE(ParsePortTypes({"lan-ipv4,"}, error).has_value());
    EXPECT_FALSE(ParsePortTypes({"ipv4"}, error).has_value());
    EXPECT_NE(error.find("'ipv4'"), std::string::npos);
    EXPECT_FALSE(ParsePortTypes({}, error).has_value());
    EXPECT_EQ(PortTypeName(4), "lan-ipv6");
    EXPECT_EQ(PortTypeName(3), "?");
}

_KALMO_READER_ITEM DiscoveredReader() {
    _KALMO_READER_ITEM r;
    std::memset(&r, 0, sizeof r);
    r.readerType = 0x0123;
    r.deviceId = 30127546;
    r.hasLan = 1;
    r.lan.hasIpv4 = 1;
    r.lan.hasIpv6 = 1;
    SetFieldText(r.lan.macAddress, "02:00:00:2B:3C:4D");
    r.lan.ipv4.fieldMask = 0x007F;
    r.lan.ipv4.state = 0x02 | 0x01;  // enabled, and a bit the tool knows nothing about
    SetFieldText(r.lan.ipv4.ipAddress, "192.168.10.20");
    SetFieldText(r.lan.ipv4.subnetMask, "255.255.255.0");
    SetFieldText(r.lan.ipv4.gatewayAddress, "192.168.10.1");
    SetFieldText(r.lan.ipv4.interfaceAddress, "192.168.10.2");
    SetFieldText(r.lan.ipv4.text1, "door");
    SetFieldText(r.lan.ipv4.text2, "second");
    r.lan.ipv4.portNumber = 50000;
    SetFieldText(r.lan.ipv6.interfaceAddress, "192.168.10.2");
    r.hasWlan = 1;
    r.wlan.hasIpv4 = 1;
    SetFieldText(r.wlan.macAddress, "06:00:00:2B:3C:4D");
    SetFieldText(r.wlan.ipv4.ipAddress, "192.168.20.20");
    SetFieldText(r.wlan.ipv4.interfaceAddress, "192.168.20.2");
    r.lastSeen = 1565082303;
    return r;
}

SetupChanges Changes(const SetupRequest& request) {
    std::vector<std::string> errors;
    auto changes = CheckSetupRequest(request, errors);
    EXPECT_TRUE(changes.has_value());
    for (const auto& e : errors) ADD_FAILURE() << e;
    return changes.value_or(SetupChanges{});
}

TEST(CliSetup, RecordCarriesIdentityAndOnlyTheChangedFields) {
    _KALMO_READER_ITEM reader = DiscoveredReader();
    SetupRequest request;
    request.ip = "192.168.10.50";
    request.port = "4001";
    SetupChanges changes = Changes(request);
    _KALMO_READER_ITEM record = BuildSetupRecord(reader, SetupPort::Lan, changes);

    EXPECT_EQ(record.lan.ipv4.fieldMask, KALMO_FIELD_DEVICE_ID | KALMO_FIELD_MAC_ADDRESS |
                                             KALMO_FIELD_IP_ADDRESS | KALMO_FIELD_PORT_NUMBER);
    EXPECT_STREQ(record.lan.ipv4.ipAddress, "192.168.10.50");
    EXPECT_EQ(record.lan.ipv4.portNumber, 4001u);
    // Unchanged fields keep the reader's values (they travel only if masked).
    EXPECT_STREQ(record.lan.ipv4.subnetMask, "255.255.255.0");
    EXPECT_EQ(record.lan.ipv4.state, 0x03) << "state bits not asked about go back as reported";
    EXPECT_EQ(record.deviceId, reader.deviceId);
    EXPECT_EQ(record.readerType, reader.readerType);
    EXPECT_STREQ(record.lan.macAddress, "02:00:00:2B:3C:4D");
    // The telegram leaves by the interface the LAN port was seen on, and
    // carries nothing of the other port.
    EXPECT_STREQ(record.lan.ipv4.interfaceAddress, "192.168.10.2");
    EXPECT_EQ(record.hasLan, 1);
    EXPECT_EQ(record.lan.hasIpv4, 1);
    EXPECT_EQ(record.lan.hasIpv6, 0);
    EXPECT_EQ(record.hasWlan, 0);
    EXPECT_EQ(record.lastSeen, 0);
}

TEST(CliSetup, WlanRecordLeavesByTheWlanInterface) {
    // The library picks the outgoing interface from the LAN block whenever
    // the record has one, so a WLAN setup must not carry it.
    _KALMO_READER_ITEM reader = DiscoveredReader();
    SetupRequest request;
    request.dhcp = "on";
    request.enable = "off";
    request.name = "lobby";
    _KALMO_READER_ITEM record = BuildSetupRecord(reader, SetupPort::Wlan, Changes(request));
    EXPECT_EQ(record.hasLan, 0);
    EXPECT_EQ(record.hasWlan, 1);
    EXPECT_STREQ(record.wlan.ipv4.interfaceAddress, "192.168.20.2");
    EXPECT_STREQ(record.wlan.macAddress, "06:00:00:2B:3C:4D");
    EXPECT_EQ(record.wlan.ipv4.state, KALMO_STATE_DHCP);
    EXPECT_EQ(record.wlan.ipv4.fieldMask,
              KALMO_FIELD_DEVICE_ID | KALMO_FIELD_MAC_ADDRESS | KALMO_FIELD_TEXT1);
    EXPECT_STREQ(record.wlan.ipv4.text1, "lobby");
}

TEST(CliSetup, UnknownMacIsNotSentAsZeros) {
    // A reader whose answers carry no MAC is matched by its device id alone;
    // an all-zero MAC in the telegram would match no reader at all.
    _KALMO_READER_ITEM reader = DiscoveredReader();
    std::memset(reader.lan.macAddress, 0, sizeof reader.lan.macAddress);
    SetupRequest request;
    request.ip = "192.168.10.50";
    _KALMO_READER_ITEM record = BuildSetupRecord(reader, SetupPort::Lan, Changes(request));
    EXPECT_EQ(record.lan.ipv4.fieldMask, KALMO_FIELD_DEVICE_ID | KALMO_FIELD_IP_ADDRESS);
}

TEST(CliSetup, RequestChecksReportEveryBadValue) {
    SetupRequest request;
    request.ip = "300.1.1.1";
    request.mask = "255.0.255.0";
    request.port = "70000";
    request.dhcp = "perhaps";
    request.name = std::string(256, 'n');
    std::vector<std::string> errors;
    EXPECT_FALSE(CheckSetupRequest(request, errors).has_value());
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors[0].rfind("--ip:", 0), 0u);
    EXPECT_EQ(errors[1].rfind("--mask:", 0), 0u);
    EXPECT_EQ(errors[2].rfind("--port:", 0), 0u);
    EXPECT_EQ(errors[3].rfind("--dhcp:", 0), 0u);
    EXPECT_EQ(errors[4].rfind("--name:", 0), 0u);

    // A name of exactly 255 bytes fits the telegram's length byte.
    SetupRequest longest;
    longest.name = std::string(255, 'n');
    errors.clear();
    auto changes = CheckSetupRequest(longest, errors);
    ASSERT_TRUE(changes.has_value());
    _KALMO_READER_ITEM record = BuildSetupRecord(DiscoveredReader(), SetupPort::Lan, *changes);
    EXPECT_EQ(std::strlen(record.lan.ipv4.text1), 255u);

    // Canonical text goes into the record, whatever case or form was typed.
    SetupRequest onOff;
    onOff.enable = "ON";
    errors.clear();
    EXPECT_EQ(CheckSetupRequest(onOff, errors)->enable, true);
}

TEST(CliSetup, ResultingSettingsMustFitTogether) {
    _KALMO_READER_ITEM reader = DiscoveredReader();
    struct Case {
        SetupRequest request;
        std::string problem;  // empty: no problem
    };
    auto make = [](std::optional<std::string> ip, std::optional<std::string> mask,
                   std::optional<std::string> gateway, std::optional<std::string> dhcp = {}) {
        SetupRequest r;
        r.ip = ip;
        r.mask = mask;
        r.gateway = gateway;
        r.dhcp = dhcp;
        return r;
    };
    for (const Case& c : std::vector<Case>{
             {make("192.168.10.50", {}, {}), ""},
             {make("192.168.11.50", {}, {}), "gateway 192.168.10.1 lies outside"},
             {make("192.168.11.50", {}, "192.168.11.1"), ""},
             {make("192.168.11.50", "255.255.0.0", {}), ""},
             {make("192.168.10.0", {}, {}), "network or broadcast address"},
             {make("192.168.10.255", {}, {}), "network or broadcast address"},
             {make({}, "255.255.255.240", {}), "gateway 192.168.10.1 lies outside"},
             {make({}, "255.255.255.252", "192.168.10.21"), "network or broadcast address"},
             {make({}, {}, "192.168.10.20"), "the reader's own address"},
             {make({}, {}, "0.0.0.0"), ""},
             {make("192.168.11.50", {}, {}, "on"), ""},  // DHCP decides the addresses
         }) {
        auto problems = CheckResultingSettings(reader, SetupPort::Lan, Changes(c.request));
        if (c.problem.empty()) {
            EXPECT_TRUE(problems.empty()) << problems.front();
        } else {
            ASSERT_EQ(problems.size(), 1u) << c.problem;
            EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
        }
    }
}

TEST(CliSetup, UnmetChangesNameWhatTheReaderDoesNotShow) {
    _KALMO_READER_ITEM reader = DiscoveredReader();
    SetupRequest request;
    request.ip = "192.168.10.50";
    request.dhcp = "on";
    request.name = "lobby";
    SetupChanges changes = Changes(request);
    auto unmet = UnmetChanges(reader, SetupPort::Lan, changes);
    ASSERT_EQ(unmet.size(), 3u);
    EXPECT_EQ(unmet[0], "address is 192.168.10.20, not 192.168.10.50");
    EXPECT_EQ(unmet[1], "name is door, not lobby");
    EXPECT_EQ(unmet[2], "dhcp is off, not on");

    _KALMO_READER_ITEM after = BuildSetupRecord(reader, SetupPort::Lan, changes);
    after.lan.ipv4.fieldMask = 0x007F;
    EXPECT_TRUE(UnmetChanges(after, SetupPort::Lan, changes).empty());
    // A reader whose answers carry no name cannot be held to one.
    after.lan.ipv4.fieldMask = 0x003F;
    std::memset(after.lan.ipv4.text1, 0, sizeof after.lan.ipv4.text1);
    EXPECT_TRUE(UnmetChanges(after, SetupPort::Lan, changes).empty());
    // Nor can a reader that no longer reports the port.
    after.hasLan = 0;
    EXPECT_EQ(UnmetChanges(after, SetupPort::Lan, changes).size(), 1u);
}

TEST(CliSetup, FieldTextStopsAtTheFieldEnd) {
    char field[4] = {'a', 'b', 'c', 'd'};  // no NUL inside the field
    EXPECT_EQ(FieldText(field), "abcd");
    SetFieldText(field, "toolong");
    EXPECT_STREQ(field, "too");
}

}  // namespace
}  // namespace kalmo::host
