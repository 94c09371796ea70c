// What the kalmo tool prints, in-process: tables, JSON, change descriptions.
#include <cstring>

#include <gtest/gtest.h>

#include "reader_forms.h"
#include "values.h"

namespace kalmo::host {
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
              "bad\\xFF\\u009B         3\n");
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

// Reader names as a hostile device sends them, and what each output makes of
// them: on a terminal nothing may steer it (escapes shown as text), JSON stays
// the same value with no control left raw, CSV keeps the bytes but never
// starts a cell with a formula.
struct Hostile {
    const char* what;
    std::string name;
    std::string terminal;  // SafeText
    std::string csvPipe;   // CsvField to a pipe or file
    std::string csvTerminal;
};

std::vector<Hostile> HostileNames() {
    return {
        {"plain UTF-8", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC",
         "caf\xC3\xA9 \xE2\x82\xAC"},
        {"window title, clear screen, red", "\x1B]0;pwned\x07\x1B[2J\x1B[31m",
         "\\x1B]0;pwned\\x07\\x1B[2J\\x1B[31m", "\x1B]0;pwned\x07\x1B[2J\x1B[31m",
         "\\x1B]0;pwned\\x07\\x1B[2J\\x1B[31m"},
        {"C1 CSI as UTF-8", "a\xC2\x9B" "2J", "a\\u009B2J", "a\xC2\x9B" "2J", "a\\u009B2J"},
        {"C1 as a raw byte", "a\x9B" "2J", "a\\x9B2J", "a\x9B" "2J", "a\\x9B2J"},
        {"NEL", "a\xC2\x85", "a\\u0085", "a\xC2\x85", "a\\u0085"},
        {"DEL", "a\x7F", "a\\x7F", "a\x7F", "a\\x7F"},
        {"right-to-left override", "abc\xE2\x80\xAEgpj.exe", "abc\\u202Egpj.exe", "abc\xE2\x80\xAEgpj.exe",
         "abc\\u202Egpj.exe"},
        {"bidi isolate, mark, Arabic letter mark", "\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C",
         "\\u2066x\\u2069\\u200F\\u061C", "\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C",
         "\\u2066x\\u2069\\u200F\\u061C"},
        {"overlong slash", "\xC0\xAF", "\\xC0\\xAF", "\xC0\xAF", "\\xC0\\xAF"},
        {"overlong three-byte form", "\xE0\x80\xAF", "\\xE0\\x80\\xAF", "\xE0\x80\xAF", "\\xE0\\x80\\xAF"},
        {"overlong four-byte form", "\xF0\x80\x80\xAF", "\\xF0\\x80\\x80\\xAF", "\xF0\x80\x80\xAF",
         "\\xF0\\x80\\x80\\xAF"},
        {"UTF-16 surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\xF4\x90\x80\x80",
         "\\xF4\\x90\\x80\\x80"},
        {"cut sequence", "ab\xE2\x82", "ab\\xE2\\x82", "ab\xE2\x82", "ab\\xE2\\x82"},
        {"forged escape", "\\x1B", "\\\\x1B", "\\x1B", "\\\\x1B"},
        {"formula", "=HYPERLINK(\"http://x/\",\"open\")", "=HYPERLINK(\"http://x/\",\"open\")",
         "\"'=HYPERLINK(\"\"http://x/\"\",\"\"open\"\")\"", "\"'=HYPERLINK(\"\"http://x/\"\",\"\"open\"\")\""},
        {"plus", "+1+cmd|' /C calc'!A0", "+1+cmd|' /C calc'!A0", "'+1+cmd|' /C calc'!A0",
         "'+1+cmd|' /C calc'!A0"},
        {"minus", "-2+3", "-2+3", "'-2+3", "'-2+3"},
        {"at", "@SUM(A1)", "@SUM(A1)", "'@SUM(A1)", "'@SUM(A1)"},
        {"leading tab", "\t=1", "\\x09=1", "'\t=1", "\\x09=1"},
        {"leading CR", "\r=1", "\\x0D=1", "\"'\r=1\"", "\\x0D=1"},
        {"lone minus", "-", "-", "-", "-"},
        {"formula sign inside", "a=b", "a=b", "a=b", "a=b"},
    };
}

TEST(CliRender, HostileNamesInEveryOutput) {
    for (const Hostile& h : HostileNames()) {
        SCOPED_TRACE(h.what);
        EXPECT_EQ(SafeText(h.name), h.terminal);
        EXPECT_EQ(CsvField(h.name), h.csvPipe);
        EXPECT_EQ(CsvField(h.name, true), h.csvTerminal);
        // A terminal's text holds nothing that is not plain or well-formed and harmless.
        const std::string safe = SafeText(h.name);
        for (std::size_t i = 0; i < safe.size();) {
            Utf8Step step = DecodeUtf8(safe, i);
            ASSERT_NE(step.length, 0u) << i;
            EXPECT_FALSE(IsControlCodePoint(step.codePoint)) << i;
            i += step.length;
        }
        // JSON: valid, no raw control, the same name back where it was UTF-8
        // (other bytes become U+FFFD), the same text on a terminal as in a file.
        _KALMO_READER_ITEM r = Reader();
        SetFieldText(r.lan.ipv4.text1, h.name);
        const std::string json = DumpJson(ReaderToJson(r), -1);
        ASSERT_TRUE(nlohmann::ordered_json::accept(json)) << json;
        for (std::size_t i = 0; i < json.size();) {
            Utf8Step step = DecodeUtf8(json, i);
            ASSERT_NE(step.length, 0u) << json;
            EXPECT_FALSE(IsControlCodePoint(step.codePoint)) << json;
            i += step.length;
        }
        if (!InvalidUtf8At(h.name)) {
            EXPECT_EQ(nlohmann::ordered_json::parse(json)["lan"]["ipv4"]["text1"], h.name);
        }
    }
    EXPECT_EQ(DumpJson(nlohmann::ordered_json{{"n", "\xC2\x9B\xE2\x80\xAE\x7F\x1B"}}, -1),
              R"({"n":"\u009b\u202e\u007f\u001b"})");
    EXPECT_EQ(SafeLines("<a>\x1B</a>\n<b/>\n"), "<a>\\x1B</a>\n<b/>\n");
    EXPECT_EQ(CsvRow({"1", "-", "+lan-ipv4"}), "1,-,'+lan-ipv4\r\n");
}

}  // namespace
}  // namespace kalmo::host
