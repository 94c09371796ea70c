// The XML and CSV forms of a reader record, byte for byte as callers parse them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "render/text_forms.h"

namespace kalmo::render {
namespace {

template <size_t N>
void SetText(char (&field)[N], const char* text) {
    std::memset(field, 0, N);
    std::memcpy(field, text, std::strlen(text));
}

// Renders in a fixed time zone; the previous zone is restored afterwards.
class RenderTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* tz = std::getenv("TZ");
        hadTz_ = tz != nullptr;
        if (hadTz_) savedTz_ = tz;
        UseZone("UTC");
    }
    static void TearDownTestSuite() {
        if (hadTz_) {
            setenv("TZ", savedTz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    static void UseZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }
    void TearDown() override { UseZone("UTC"); }

    static std::string Xml(const _KALMO_READER_ITEM& r) {
        std::string text;
        RenderReaderXml(r, text);
        return text;
    }
    static std::string Csv(const _KALMO_READER_ITEM& r) {
        std::string text;
        RenderReaderCsv(r, text);
        return text;
    }

    static inline bool hadTz_ = false;
    static inline std::string savedTz_;
};

_KALMO_READER_ITEM WorkedExample() {
    _KALMO_READER_ITEM r{};
    r.readerType = 0x09;
    r.deviceId = 30127546;
    r.lastSeen = 1565082303;
    r.hasLan = 1;
    SetText(r.lan.macAddress, "02:00:00:12:34:56");
    r.lan.hasIpv4 = 1;
    r.lan.ipv4.fieldMask = 0x01FF;  // not rendered
    r.lan.ipv4.state = 0x02;
    SetText(r.lan.ipv4.interfaceAddress, "192.168.1.20");
    SetText(r.lan.ipv4.ipAddress, "192.168.1.50");
    SetText(r.lan.ipv4.subnetMask, "255.255.255.0");
    SetText(r.lan.ipv4.gatewayAddress, "192.168.1.1");
    SetText(r.lan.ipv4.text1, "first text");  // not rendered
    SetText(r.lan.ipv4.text2, "second text");
    r.lan.ipv4.portNumber = 10001;
    // IPv6 data behind a clear flag is not rendered either.
    SetText(r.lan.ipv6.ipAddress, "FE80:0000:0000:0000:0000:00FF:FE2B:3C4D");
    return r;
}

const char kWorkedXml[] =
    "<ZOTE>\n"
    "<reader-type>09</reader-type>\n"
    "<device-id>30127546</device-id>\n"
    "<time>2019-08-06 09:05:03</time>\n"
    "<lan>\n"
    "<mac-address>02:00:00:12:34:56</mac-address>\n"
    "<ipv4>\n"
    "<enabled>yes</enabled>\n"
    "<dhcp>no</dhcp>\n"
    "<interface-address>192.168.1.20</interface-address>\n"
    "<ip-address>192.168.1.50</ip-address>\n"
    "<subnet-mask>255.255.255.0</subnet-mask>\n"
    "<gateway-address>192.168.1.1</gateway-address>\n"
    "<port-number>10001</port-number>\n"
    "</ipv4>\n"
    "</lan>\n"
    "</ZOTE>";

const char kWorkedCsv[] =
    "reader-type=09;device-id=30127546;time=2019-08-06 09:05:03;lan={mac-address=02:00:00:12:34:56;"
    "ipv4={enabled=yes;dhcp=no;interface-address=192.168.1.20;ip-address=192.168.1.50;"
    "subnet-mask=255.255.255.0;gateway-address=192.168.1.1;port-number=10001;}}";

TEST_F(RenderTest, WorkedExampleByteForByte) {
    const _KALMO_READER_ITEM r = WorkedExample();
    EXPECT_EQ(Xml(r), kWorkedXml);
    EXPECT_EQ(Xml(r).size(), 432u);
    EXPECT_EQ(Csv(r), kWorkedCsv);
    EXPECT_EQ(Csv(r).size(), 249u);
}

template <typename Settings, size_t N>
void FillLongest(Settings& s, const char (&address)[N]) {
    s.state = 0xFF;
    SetText(s.interfaceAddress, address);
    SetText(s.ipAddress, address);
    SetText(s.subnetMask, address);
    SetText(s.gatewayAddress, address);
    s.portNumber = 65535;
}

TEST_F(RenderTest, LongestRecordHasTheDocumentedLengths) {
    _KALMO_READER_ITEM r{};
    r.readerType = 0xFFFF;
    r.deviceId = 4294967295u;
    r.lastSeen = 1565082303;
    r.hasLan = r.hasWlan = 1;
    for (_KALMO_INTERFACE_BLOCK* block : {&r.lan, &r.wlan}) {
        block->hasIpv4 = block->hasIpv6 = 1;
        SetText(block->macAddress, "AA:BB:CC:DD:EE:FF");
        FillLongest(block->ipv4, "255.255.255.255");
        FillLongest(block->ipv6, "FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF");
    }
    EXPECT_EQ(Xml(r).size(), 1534u);
    EXPECT_EQ(Csv(r).size(), 996u);
}

TEST_F(RenderTest, RecordWithoutBlocks) {
    _KALMO_READER_ITEM r = WorkedExample();
    r.hasLan = 0;
    EXPECT_EQ(Xml(r),
              "<ZOTE>\n<reader-type>09</reader-type>\n<device-id>30127546</device-id>\n"
              "<time>2019-08-06 09:05:03</time>\n</ZOTE>");
    EXPECT_EQ(Csv(r), "reader-type=09;device-id=30127546;time=2019-08-06 09:05:03;");
}

TEST_F(RenderTest, WlanOnlyKeepsItsMacOnTheOpeningLine) {
    _KALMO_READER_ITEM r = WorkedExample();
    r.wlan = r.lan;
    r.hasLan = 0;
    r.hasWlan = 1;
    r.wlan.ipv4.state = 0x80;
    const std::string xml = Xml(r);
    EXPECT_NE(xml.find("</time>\n<wlan><mac-address>02:00:00:12:34:56</mac-address>\n<ipv4>\n"
                       "<enabled>no</enabled>\n<dhcp>yes</dhcp>\n"),
              std::string::npos)
        << xml;
    EXPECT_EQ(xml.substr(xml.size() - 23), "</ipv4>\n</wlan>\n</ZOTE>");
    EXPECT_EQ(xml.find("<lan>"), std::string::npos);
    EXPECT_EQ(Csv(r),
              "reader-type=09;device-id=30127546;time=2019-08-06 09:05:03;wlan={mac-address=02:00:00:12:34:56;"
              "ipv4={enabled=no;dhcp=yes;interface-address=192.168.1.20;ip-address=192.168.1.50;"
              "subnet-mask=255.255.255.0;gateway-address=192.168.1.1;port-number=10001;}}");
}

TEST_F(RenderTest, BothBlocksWithAndWithoutSubBlocks) {
    const char* head = "reader-type=09;device-id=30127546;time=2019-08-06 09:05:03;";
    const char* ipv4Group =
        "ipv4={enabled=yes;dhcp=no;interface-address=192.168.1.20;ip-address=192.168.1.50;"
        "subnet-mask=255.255.255.0;gateway-address=192.168.1.1;port-number=10001;}";

    _KALMO_READER_ITEM r = WorkedExample();
    r.hasWlan = 1;
    SetText(r.wlan.macAddress, "02:00:00:AB:CD:EF");
    // WLAN block without sub-blocks; the LAN block with its IPv4 group.
    EXPECT_EQ(Csv(r), std::string(head) + "lan={mac-address=02:00:00:12:34:56;" + ipv4Group +
                          "}wlan={mac-address=02:00:00:AB:CD:EF;}");
    EXPECT_EQ(Xml(r).substr(Xml(r).find("</lan>\n")),
              "</lan>\n<wlan><mac-address>02:00:00:AB:CD:EF</mac-address>\n</wlan>\n</ZOTE>");

    // LAN block without sub-blocks: its MAC pair, one brace, then wlan={.
    r.lan.hasIpv4 = 0;
    r.wlan.hasIpv4 = 1;
    r.wlan.ipv4 = r.lan.ipv4;
    EXPECT_EQ(Csv(r), std::string(head) + "lan={mac-address=02:00:00:12:34:56;}wlan={mac-address=02:00:00:AB:CD:EF;" +
                          ipv4Group + "}");
    const std::string xml = Xml(r);
    EXPECT_NE(xml.find("<lan>\n<mac-address>02:00:00:12:34:56</mac-address>\n</lan>\n<wlan><mac-address>"),
              std::string::npos)
        << xml;
}

TEST_F(RenderTest, BothSubBlocksInOrder) {
    _KALMO_READER_ITEM r = WorkedExample();
    r.lan.hasIpv6 = 1;
    r.lan.ipv6.state = 0x82;
    SetText(r.lan.ipv6.interfaceAddress, "fe80::1");
    SetText(r.lan.ipv6.gatewayAddress, "FE80:0000:0000:0000:0000:0000:0000:0001");
    r.lan.ipv6.portNumber = 5;
    EXPECT_NE(Xml(r).find("</ipv4>\n<ipv6>\n<enabled>yes</enabled>\n<dhcp>yes</dhcp>\n"
                          "<interface-address>fe80::1</interface-address>\n"
                          "<ip-address>FE80:0000:0000:0000:0000:00FF:FE2B:3C4D</ip-address>\n"
                          "<subnet-mask></subnet-mask>\n"
                          "<gateway-address>FE80:0000:0000:0000:0000:0000:0000:0001</gateway-address>\n"
                          "<port-number>5</port-number>\n</ipv6>\n</lan>\n</ZOTE>"),
              std::string::npos);
    EXPECT_NE(Csv(r).find("port-number=10001;}ipv6={enabled=yes;dhcp=yes;interface-address=fe80::1;"
                          "ip-address=FE80:0000:0000:0000:0000:00FF:FE2B:3C4D;subnet-mask=;"
                          "gateway-address=FE80:0000:0000:0000:0000:0000:0000:0001;port-number=5;}}"),
              std::string::npos);
}

TEST_F(RenderTest, StateBitsShowAsEnabledAndDhcp) {
    const struct {
        uint8_t state;
        const char* xml;
        const char* csv;
    } cases[] = {
        {0x82, "<enabled>yes</enabled>\n<dhcp>yes</dhcp>", "enabled=yes;dhcp=yes;"},
        {0x02, "<enabled>yes</enabled>\n<dhcp>no</dhcp>", "enabled=yes;dhcp=no;"},
        {0x80, "<enabled>no</enabled>\n<dhcp>yes</dhcp>", "enabled=no;dhcp=yes;"},
        {0x00, "<enabled>no</enabled>\n<dhcp>no</dhcp>", "enabled=no;dhcp=no;"},
        {0x01, "<enabled>no</enabled>\n<dhcp>no</dhcp>", "enabled=no;dhcp=no;"},
        {0x7D, "<enabled>no</enabled>\n<dhcp>no</dhcp>", "enabled=no;dhcp=no;"},
        {0xFF, "<enabled>yes</enabled>\n<dhcp>yes</dhcp>", "enabled=yes;dhcp=yes;"},
    };
    for (const auto& c : cases) {
        _KALMO_READER_ITEM r = WorkedExample();
        r.lan.ipv4.state = c.state;
        EXPECT_NE(Xml(r).find(c.xml), std::string::npos) << int{c.state};
        EXPECT_NE(Csv(r).find(c.csv), std::string::npos) << int{c.state};
    }
}

TEST_F(RenderTest, NumbersAreUnsignedAndReaderTypeIsWholeHex) {
    const struct {
        uint32_t readerType;
        uint32_t deviceId;
        const char* typeText;
        const char* idText;
    } cases[] = {
        {0x14B, 4294967295u, "14B", "4294967295"},
        {0x09, 2147483648u, "09", "2147483648"},
        {0x00, 0, "00", "0"},
        {0xFFFFFFFF, 1, "FFFFFFFF", "1"},
    };
    for (const auto& c : cases) {
        _KALMO_READER_ITEM r = WorkedExample();
        r.readerType = c.readerType;
        r.deviceId = c.deviceId;
        EXPECT_NE(Xml(r).find(std::string("<reader-type>") + c.typeText + "</reader-type>\n<device-id>" +
                              c.idText + "</device-id>\n"),
                  std::string::npos);
        EXPECT_EQ(Csv(r).rfind(std::string("reader-type=") + c.typeText + ";device-id=" + c.idText + ";time=", 0),
                  0u);
    }
}

TEST_F(RenderTest, SubBlockWithoutFieldsRendersEmptyValues) {
    _KALMO_READER_ITEM r{};
    r.lastSeen = 1565082303;
    r.hasWlan = 1;
    r.wlan.hasIpv6 = 1;
    EXPECT_EQ(Csv(r),
              "reader-type=00;device-id=0;time=2019-08-06 09:05:03;wlan={mac-address=;ipv6={enabled=no;dhcp=no;"
              "interface-address=;ip-address=;subnet-mask=;gateway-address=;port-number=0;}}");
    EXPECT_NE(Xml(r).find("<wlan><mac-address></mac-address>\n<ipv6>\n<enabled>no</enabled>\n<dhcp>no</dhcp>\n"
                          "<interface-address></interface-address>\n<ip-address></ip-address>\n"
                          "<subnet-mask></subnet-mask>\n<gateway-address></gateway-address>\n"
                          "<port-number>0</port-number>\n</ipv6>\n</wlan>\n</ZOTE>"),
              std::string::npos);
}

TEST_F(RenderTest, ReplacesWhatTheTextHeld) {
    const _KALMO_READER_ITEM r = WorkedExample();
    std::string text(5000, '#');
    RenderReaderXml(r, text);
    EXPECT_EQ(text, kWorkedXml);
    text = "previous";
    RenderReaderCsv(r, text);
    EXPECT_EQ(text, kWorkedCsv);
    text = "previous";
    RenderReader(r, TextForm::kXml, text);
    EXPECT_EQ(text, kWorkedXml);
    RenderReader(r, TextForm::kCsv, text);
    EXPECT_EQ(text, kWorkedCsv);
    RenderReader(r, TextForm::kNone, text);
    EXPECT_EQ(text, "");
}

// Texts are printed as they stand, and a field without its NUL ends at the
// field's end, not in the next field.
TEST_F(RenderTest, TextsAreCopiedUnchangedWithinTheirFields) {
    _KALMO_READER_ITEM r = WorkedExample();
    SetText(r.lan.ipv4.ipAddress, "<a&b>;\"x\"=");
    std::memset(r.lan.macAddress, 'M', sizeof r.lan.macAddress);
    std::memset(r.lan.ipv4.gatewayAddress, 'G', sizeof r.lan.ipv4.gatewayAddress);
    std::memset(r.lan.ipv4.interfaceAddress, 'I', sizeof r.lan.ipv4.interfaceAddress);
    const std::string mac(18, 'M');
    const std::string gateway(16, 'G');
    const std::string interfaceText(16, 'I');
    const std::string xml = Xml(r);
    EXPECT_NE(xml.find("<mac-address>" + mac + "</mac-address>\n"), std::string::npos);
    EXPECT_NE(xml.find("<ip-address><a&b>;\"x\"=</ip-address>\n"), std::string::npos);
    EXPECT_NE(xml.find("<gateway-address>" + gateway + "</gateway-address>\n"), std::string::npos);
    EXPECT_NE(xml.find("<interface-address>" + interfaceText + "</interface-address>\n"), std::string::npos);
    const std::string csv = Csv(r);
    EXPECT_NE(csv.find("mac-address=" + mac + ";ipv4={"), std::string::npos);
    EXPECT_NE(csv.find("gateway-address=" + gateway + ";port-number"), std::string::npos);
}

TEST_F(RenderTest, TimeFollowsTheLocalZoneOnly) {
    const _KALMO_READER_ITEM r = WorkedExample();
    const std::string utcXml = Xml(r);
    const std::string utcCsv = Csv(r);
    UseZone("EST5");  // a POSIX zone rule, no zone database needed
    std::string xml = Xml(r);
    std::string csv = Csv(r);
    EXPECT_NE(xml.find("<time>2019-08-06 04:05:03</time>"), std::string::npos) << xml;
    EXPECT_NE(csv.find("time=2019-08-06 04:05:03;"), std::string::npos) << csv;
    const auto replaceTime = [](std::string text, const char* from, const char* to) {
        text.replace(text.find(from), std::strlen(from), to);
        return text;
    };
    EXPECT_EQ(replaceTime(xml, "04:05:03", "09:05:03"), utcXml);
    EXPECT_EQ(replaceTime(csv, "04:05:03", "09:05:03"), utcCsv);
}

// A host that changes its zone while running does not call tzset(); the next
// rendering shows the new zone all the same, and so does a change back.
TEST_F(RenderTest, TimeFollowsAZoneChangeOfTheRunningProcess) {
    const _KALMO_READER_ITEM r = WorkedExample();
    ASSERT_NE(Xml(r).find("<time>2019-08-06 09:05:03</time>"), std::string::npos);
    const struct {
        const char* zone;
        const char* time;
    } steps[] = {{"EST5", "2019-08-06 04:05:03"}, {"JST-9", "2019-08-06 18:05:03"}, {"UTC0", "2019-08-06 09:05:03"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.zone);
        setenv("TZ", step.zone, 1);  // no tzset(), as a host would do it
        EXPECT_NE(Xml(r).find(std::string("<time>") + step.time + "</time>"), std::string::npos) << Xml(r);
        EXPECT_NE(Csv(r).find(std::string("time=") + step.time + ";"), std::string::npos) << Csv(r);
    }
}

TEST_F(RenderTest, EdgeTimes) {
    const struct {
        int64_t lastSeen;
        const char* text;
    } cases[] = {
        {0, "1970-01-01 00:00:00"},
        {-1, "1969-12-31 23:59:59"},
        {253402300799, "9999-12-31 23:59:59"},
        {253402300800, "10000-01-01 00:00:00"},
        // Beyond what a calendar year can hold: printed as no time at all.
        {INT64_MAX, "0000-00-00 00:00:00"},
        {INT64_MIN, "0000-00-00 00:00:00"},
    };
    for (const auto& c : cases) {
        _KALMO_READER_ITEM r = WorkedExample();
        r.lastSeen = c.lastSeen;
        EXPECT_NE(Xml(r).find(std::string("<time>") + c.text + "</time>\n"), std::string::npos) << c.lastSeen;
        EXPECT_NE(Csv(r).find(std::string(";time=") + c.text + ";lan={"), std::string::npos) << c.lastSeen;
    }
}

TEST(SelectTextForm, FirstThreeCharactersComparedExactly) {
    const struct {
        const char* format;
        TextForm form;
    } cases[] = {
        {"XML", TextForm::kXml}, {"XMLish", TextForm::kXml}, {"CSV", TextForm::kCsv},
        {"CSV;", TextForm::kCsv}, {"xml", TextForm::kNone},  {"csv", TextForm::kNone},
        {"XM", TextForm::kNone},  {"X", TextForm::kNone},    {"", TextForm::kNone},
        {" XML", TextForm::kNone}, {"JSON", TextForm::kNone}, {nullptr, TextForm::kNone},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SelectTextForm(c.format), c.form) << (c.format != nullptr ? c.format : "(null)");
    }
}

}  // namespace
}  // namespace kalmo::render
