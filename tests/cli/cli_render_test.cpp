// What the kalmo tool prints, in-process: tables, JSON, change descriptions.
#include <cstring>

#include <gtest/gtest.h>

#include "render.h"
#include "values.h"

namespace kalmo::cli {
namespace {

_KALMO_READER_ITEM Reader() {
    _KALMO_READER_ITEM r;
    std::memset(&r, 0, sizeof r);
    r.readerType = 0x09;
    r.deviceId = 30127546;
    r.lastSeen = 1565082303;
    r.hasLan = 1;
    r.lan.hasIpv4 = 1;
    SetFieldText(r.lan.macAddress, "02:00:00:12:34:56");
    r.lan.ipv4.state = 0x02;
    r.lan.ipv4.fieldMask = 0x7F;
    SetFieldText(r.lan.ipv4.interfaceAddress, "192.168.1.20");
    SetFieldText(r.lan.ipv4.ipAddress, "192.168.1.50");
    SetFieldText(r.lan.ipv4.subnetMask, "255.255.255.0");
    SetFieldText(r.lan.ipv4.gatewayAddress, "192.168.1.1");
    SetFieldText(r.lan.ipv4.text1, "door");
    r.lan.ipv4.portNumber = 10001;
    return r;
}

TEST(CliRender, TableAlignsColumnsWithoutTrailingBlanks) {
    Table table({"A", "LONGER", "C"});
    table.AddRow({"wide cell", "x", ""});
    table.AddRow({"y"});
    EXPECT_EQ(table.Render(),
              "A          LONGER  C\n"
              "wide cell  x\n"
              "y\n");
}

TEST(CliRender, TableCellsCannotControlTheTerminal) {
    // A reader's name comes off the network: an escape sequence in it must
    // reach the terminal as text.
    Table table({"NAME", "X"});
    table.AddRow({"evil\x1b]0;title\x07", "1"});
    table.AddRow({"caf\xc3\xa9", "2"});    // UTF-8 passes and counts one column
    table.AddRow({"bad\xff\xc2\x9b", "3"});  // stray byte and a C1 control
    EXPECT_EQ(table.Render(),
              "NAME                  X\n"
              "evil\\x1B]0;title\\x07  1\n"
              "caf\xc3\xa9                  2\n"
              "bad\\xFF\\xC2\\x9B       3\n");
    EXPECT_EQ(SafeText("a\\b"), "a\\\\b");
}

TEST(CliRender, ReaderRowsOnePerBlock) {
    _KALMO_READER_ITEM r = Reader();
    r.lan.hasIpv6 = 1;
    SetFieldText(r.lan.ipv6.ipAddress, "FE80:0000:0000:0000:0000:00FF:FE2B:3C4D");
    SetFieldText(r.lan.ipv6.subnetMask, "FFFF:FFFF:FFFF:FFFF:0000:0000:0000:0000");
    SetFieldText(r.lan.ipv6.gatewayAddress, "FE80:0000:0000:0000:0000:0000:0000:0001");
    r.lan.ipv6.state = 0x82;
    auto rows = ReaderRows(r);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"30127546", "9", "lan-ipv4", "02:00:00:12:34:56",
                                                 "192.168.1.50", "255.255.255.0", "192.168.1.1",
                                                 "10001", "off", "on", "192.168.1.20", "door"}));
    EXPECT_EQ(rows[1][4], "fe80::ff:fe2b:3c4d");
    EXPECT_EQ(rows[1][5], "/64");
    EXPECT_EQ(rows[1][6], "fe80::1");
    EXPECT_EQ(rows[1][8], "on");
    EXPECT_EQ(ReaderRows(r)[0].size(), ReaderTableHeadings().size());

    _KALMO_READER_ITEM bare;
    std::memset(&bare, 0, sizeof bare);
    bare.deviceId = 7;
    bare.readerType = 0x14B;
    ASSERT_EQ(ReaderRows(bare).size(), 1u);
    EXPECT_EQ(ReaderRows(bare)[0][1], "331");  // decimal, as in JSON

    EXPECT_EQ(Ipv6Prefix("FFFF:FF00:0000:0000:0000:0000:0000:0000"), "/24");
    EXPECT_EQ(Ipv6Prefix("FFFF:0000:FFFF:0000:0000:0000:0000:0000"), "ffff:0:ffff::");
    // RFC 5952: the longest run of zero groups, the first of equal runs, none for one group.
    EXPECT_EQ(ShortIpv6("2001:0DB8:0000:0000:0001:0000:0000:0001"), "2001:db8::1:0:0:1");
    EXPECT_EQ(ShortIpv6("2001:0DB8:0000:0001:0001:0001:0001:0001"), "2001:db8:0:1:1:1:1:1");
    EXPECT_EQ(ShortIpv6("0000:0000:0000:0000:0000:0000:0000:0000"), "::");
    EXPECT_EQ(ShortIpv6("::ffff:10.0.0.1"), "::ffff:a00:1");
    EXPECT_EQ(ShortIpv6("1::2::3"), "1::2::3");
    EXPECT_EQ(ShortIpv6("not an address"), "not an address");
}

TEST(CliRender, JsonMirrorsTheRecord) {
    _KALMO_READER_ITEM r = Reader();
    r.deviceId = 4294967295u;  // the walking protocol's -1: still a plain number here
    auto j = ReaderToJson(r);
    EXPECT_EQ(j["deviceId"], 4294967295u);
    EXPECT_EQ(j["readerType"], 9);
    EXPECT_EQ(j["lastSeen"], "2019-08-06T09:05:03Z");
    EXPECT_EQ(j["lan"]["macAddress"], "02:00:00:12:34:56");
    EXPECT_EQ(j["lan"]["ipv4"]["enabled"], true);
    EXPECT_EQ(j["lan"]["ipv4"]["dhcp"], false);
    EXPECT_EQ(j["lan"]["ipv4"]["portNumber"], 10001);
    EXPECT_EQ(j["lan"]["ipv4"]["text1"], "door");
    EXPECT_FALSE(j["lan"].contains("ipv6"));
    EXPECT_FALSE(j.contains("wlan"));
    EXPECT_EQ(DumpJson(j, -1).rfind(R"({"deviceId":4294967295,"readerType":9,)", 0), 0u);
}

TEST(CliRender, JsonSurvivesANameThatIsNotUtf8) {
    // Serialising would throw on such bytes and end the tool.
    _KALMO_READER_ITEM r = Reader();
    SetFieldText(r.lan.ipv4.text1, "door\xff\xfe");
    std::string text;
    ASSERT_NO_THROW(text = DumpJson(ReaderToJson(r), 2));
    EXPECT_NE(text.find("door\xef\xbf\xbd\xef\xbf\xbd"), std::string::npos) << text;
    EXPECT_TRUE(nlohmann::ordered_json::accept(text));
}

TEST(CliRender, ChangeDescriptions) {
    _KALMO_READER_ITEM before = Reader();
    _KALMO_READER_ITEM after = before;
    SetFieldText(after.lan.ipv4.ipAddress, "192.168.1.77");
    after.lan.ipv4.state = 0x82;
    after.hasWlan = 1;
    after.wlan.hasIpv4 = 1;
    EXPECT_EQ(DescribeChange(before, after),
              (std::vector<std::string>{"lan-ipv4 address 192.168.1.50 -> 192.168.1.77",
                                        "lan-ipv4 dhcp off -> on", "+wlan-ipv4"}));
    EXPECT_TRUE(DescribeChange(before, before).empty());
    SetFieldText(after.lan.ipv4.interfaceAddress, "10.0.0.1");
    EXPECT_EQ(DescribeChange(before, after)[1], "lan-ipv4 via 192.168.1.20 -> 10.0.0.1");
}

TEST(CliRender, TimesAreUtcInIso8601) {
    // 2019-08-06 09:05:03 UTC, and dates around leap days and before 1970.
    auto when = std::chrono::system_clock::from_time_t(1565082303) + std::chrono::milliseconds(7);
    EXPECT_EQ(FormatEventTime(when, false), "2019-08-06 09:05:03.007");
    EXPECT_EQ(FormatEventTime(when, true), "2019-08-06T09:05:03.007Z");
    EXPECT_EQ(FormatUtcTime(1565082303), "2019-08-06T09:05:03Z");
    EXPECT_EQ(FormatUtcTime(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(FormatUtcTime(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(FormatUtcTime(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(EventName(KALMO_EVENT_REMOVED), "removed");
    EXPECT_EQ(EventName(9), "9");
}

TEST(CliRender, CsvFieldsFollowRfc4180) {
    EXPECT_EQ(CsvRow({"plain", "a,b", "say \"hi\"", "two\nlines", " edge", ""}),
              "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\" edge\",\r\n");
}

}  // namespace
}  // namespace kalmo::cli
