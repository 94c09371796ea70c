// The tool's view of the readers, its filters and its address texts,
// in-process: no sockets, no library.
#include <cstring>

#include <gtest/gtest.h>

#include "addresses.h"
#include "selection.h"
#include "setup_plan.h"
#include "values.h"
#include "view.h"

namespace kalmo::host {
namespace {

// The record an event of a worker hands over: one LAN IPv4 block.
_KALMO_READER_ITEM Answer(uint32_t id, const char* ip, const char* via, const char* mac,
                          const char* name = "") {
    _KALMO_READER_ITEM r;
    std::memset(&r, 0, sizeof r);
    r.deviceId = id;
    r.readerType = 1;
    r.hasLan = 1;
    r.lan.hasIpv4 = 1;
    SetFieldText(r.lan.macAddress, mac);
    SetFieldText(r.lan.ipv4.ipAddress, ip);
    SetFieldText(r.lan.ipv4.subnetMask, "255.255.255.0");
    SetFieldText(r.lan.ipv4.interfaceAddress, via);
    SetFieldText(r.lan.ipv4.text1, name);
    return r;
}

TEST(CliView, ReadersAreKeptApartByDeviceIdAndInterface) {
    ReaderView view;
    auto a = Answer(7, "10.0.0.10", "10.0.0.1", "02:00:00:00:00:07");
    auto b = Answer(7, "10.0.1.10", "10.0.1.1", "02:00:00:00:00:07");
    EXPECT_EQ(view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, a)), ViewChange::Added);
    // The library's merged record alternates between the two: a change event each time.
    EXPECT_EQ(view.Apply(SightingOf(KALMO_EVENT_CHANGED, KALMO_PORT_LAN_IPV4, b)), ViewChange::Added);
    EXPECT_EQ(view.Apply(SightingOf(KALMO_EVENT_CHANGED, KALMO_PORT_LAN_IPV4, a)), ViewChange::None);
    EXPECT_EQ(view.Size(), 2u);
    EXPECT_EQ(view.Conflicts(), std::vector<uint32_t>{7});

    // One reader heard through two interfaces shows the same address on both: no conflict.
    ReaderView twice;
    twice.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, a));
    twice.Apply(SightingOf(KALMO_EVENT_CHANGED, KALMO_PORT_LAN_IPV4,
                           Answer(7, "10.0.0.10", "10.0.9.1", "02:00:00:00:00:07")));
    EXPECT_EQ(twice.Size(), 2u);
    EXPECT_TRUE(twice.Conflicts().empty());

    // A removal is of the whole device id, as the library ages whole readers out.
    std::vector<ReaderEntry> removed;
    EXPECT_EQ(view.Apply(SightingOf(KALMO_EVENT_REMOVED, KALMO_PORT_LAN_IPV4, a), nullptr, &removed),
              ViewChange::Removed);
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_EQ(view.Size(), 0u);
}

TEST(CliView, AChangeIsWhatTheViewShowsNotWhatTheLibraryCompares) {
    ReaderView view;
    auto r = Answer(9, "10.0.0.10", "10.0.0.1", "02:00:00:00:00:09");
    view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, r));
    // After the list was emptied the same answer comes as new again: nothing to report.
    EXPECT_EQ(view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, r)), ViewChange::None);
    // A new DHCP bit or name is a change here (the library's merge ignores both).
    r.lan.ipv4.state = KALMO_STATE_DHCP;
    ReaderEntry before;
    EXPECT_EQ(view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, r), &before),
              ViewChange::Changed);
    EXPECT_EQ(before.blocks[0]->state, 0);
    // The entry rebuilds a record that the renderings read like the library's.
    _KALMO_READER_ITEM back = view.Find({9, "10.0.0.1"})->Record();
    EXPECT_EQ(back.lan.ipv4.state, KALMO_STATE_DHCP);
    EXPECT_STREQ(back.lan.macAddress, "02:00:00:00:00:09");
    EXPECT_EQ(back.hasWlan, 0);
}

TEST(CliView, AnEntryGivesBackEveryTextOfItsRecordExactly) {
    // Addresses in the library's own forms are kept as their bytes; anything
    // else, as it stands. Each must come back byte for byte.
    const char* texts[] = {"10.0.0.10", "0.0.0.0", "255.255.255.255", "010.0.0.1", "10.0.0",
                           "10.0.0.1.", "1.2.3.256", "FE80:0000:0000:0000:0000:00FF:FE00:0001",
                           "fe80:0000:0000:0000:0000:00ff:fe00:0001", "fe80::1", "",
                           "FE80:0000:0000:0000:0000:00FF:FE00:000G"};
    for (const char* text : texts) {
        _KALMO_READER_ITEM r = Answer(5, text, text, "02:00:00:00:00:05", text);
        r.hasWlan = 1;
        r.wlan.hasIpv6 = 1;
        SetFieldText(r.wlan.macAddress, "02:00:00:00:01:05");
        SetFieldText(r.wlan.ipv6.ipAddress, text);
        SetFieldText(r.wlan.ipv6.gatewayAddress, text);
        SetFieldText(r.wlan.ipv6.interfaceAddress, "10.0.0.1");
        std::memset(r.lan.ipv4.text2, 'x', sizeof r.lan.ipv4.text2 - 1);
        r.lan.ipv4.portNumber = 10001;
        r.lan.ipv4.fieldMask = 0x1FF;
        r.wlan.ipv6.state = KALMO_STATE_ENABLED;
        ReaderView view;
        ASSERT_EQ(view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_WLAN_IPV6, r)), ViewChange::Added);
        const ReaderEntry* e = view.Find({5, "10.0.0.1"});
        ASSERT_NE(e, nullptr) << text;
        _KALMO_READER_ITEM back = e->Record();
        back.lastSeen = r.lastSeen;
        EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0) << text;
        EXPECT_EQ(e->blocks[3]->Ip(), text);
        EXPECT_EQ(e->blocks[0]->Text2(), std::string(255, 'x'));
    }
}

TEST(CliView, AnIpv6ReportKeepsTheWholeReaderTypeThatAnIpv4OneGave) {
    // Type 300: an IPv4 answer carries 0x2C and the extension byte 0x01, an
    // IPv6 answer only 0x2C. A one-shot window empties the library's list
    // often, so either kind may come as the record of a new reader.
    auto v4 = Answer(9, "10.0.0.10", "10.0.0.1", "02:00:00:00:00:09");
    v4.readerType = 300;
    _KALMO_READER_ITEM v6;
    std::memset(&v6, 0, sizeof v6);
    v6.deviceId = 9;
    v6.readerType = 300 & 0xFF;
    v6.hasLan = 1;
    v6.lan.hasIpv6 = 1;
    SetFieldText(v6.lan.macAddress, "02:00:00:00:00:09");
    SetFieldText(v6.lan.ipv6.ipAddress, "FE80:0000:0000:0000:0000:00FF:FE00:0009");
    SetFieldText(v6.lan.ipv6.interfaceAddress, "10.0.0.1");
    const ReaderKey key{9, "10.0.0.1"};

    for (bool ipv6First : {true, false}) {
        SCOPED_TRACE(ipv6First ? "IPv6 first" : "IPv4 first");
        ReaderView view;
        if (ipv6First) {
            view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV6, v6));
            EXPECT_EQ(view.Find(key)->readerType, 44u);  // all that is known yet
        }
        view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, v4));
        EXPECT_EQ(view.Find(key)->readerType, 300u);
        view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV6, v6));
        EXPECT_EQ(view.Find(key)->readerType, 300u);
        EXPECT_EQ(view.Find(key)->Record().readerType, 300u);
    }
    // Low bits that disagree are a different type: the report wins.
    ReaderView view;
    view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, v4));
    v6.readerType = 45;
    view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV6, v6));
    EXPECT_EQ(view.Find(key)->readerType, 45u);
}

TEST(CliSelection, FiltersGlobsAndSorting) {
    EXPECT_TRUE(GlobMatch("door-*", "door-12"));
    EXPECT_TRUE(GlobMatch("d?or-[0-9]", "door-3"));
    EXPECT_FALSE(GlobMatch("door-[!0-9]", "door-3"));
    EXPECT_TRUE(GlobMatch("*", ""));
    EXPECT_FALSE(GlobMatch("Door*", "door"));

    std::string error;
    auto f = ParseFilter({"7,8"}, {"02-00-00-00-00-09"}, {"front*"}, {"10.0.0.0/24"}, error);
    ASSERT_TRUE(f) << error;
    EXPECT_EQ(f->ids, (std::vector<uint32_t>{7, 8}));
    EXPECT_EQ(f->macs, std::vector<std::string>{"02:00:00:00:00:09"});
    for (auto bad : {std::vector<std::string>{"x"}}) {
        EXPECT_FALSE(ParseFilter(bad, {}, {}, {}, error));
        EXPECT_FALSE(ParseFilter({}, bad, {}, {}, error));
        EXPECT_FALSE(ParseFilter({}, {}, {}, bad, error));
    }
    EXPECT_FALSE(ParseFilter({}, {}, {}, {"10.0.0.0/33"}, error));

    ReaderView view;
    view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4,
                          Answer(7, "10.0.0.10", "10.0.0.1", "02:00:00:00:00:09", "front door")));
    const ReaderEntry& e = view.Entries().begin()->second;
    EXPECT_TRUE(f->Matches(e));
    auto other = ParseFilter({}, {}, {}, {"10.0.1.0/24"}, error);
    EXPECT_FALSE(other->Matches(e));

    std::vector<std::vector<std::string>> rows{{"10"}, {"9"}, {"100"}};
    SortRows(rows, 0);
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"9"}, {"10"}, {"100"}}));
    rows = {{"1", "", "", "", "10.0.0.20"}, {"2", "", "", "", "fe80::1"}, {"3", "", "", "", "10.0.0.3"}};
    SortRows(rows, *ParseSortKey("ADDRESS", error));
    EXPECT_EQ(rows[0][0], "3");
    EXPECT_EQ(rows[2][0], "2");
    EXPECT_FALSE(ParseColumns({"address,colour"}, error));
}

TEST(CliAddresses, Ipv4AndIpv6Texts) {
    EXPECT_EQ(ParseIpv4("192.168.1.20"), 0xC0A80114u);
    for (const char* bad : {"192.168.1", "192.168.1.256", "01.2.3.4", "1.2.3.4.", "1..2.3", ""}) {
        EXPECT_FALSE(ParseIpv4(bad)) << bad;
    }
    EXPECT_EQ(FormatIpv4(0x0A000001u), "10.0.0.1");
    auto v6 = ParseIpv6("FE80:0000:0000:0000:0000:00FF:FE00:03E9");
    ASSERT_TRUE(v6);
    EXPECT_EQ(FormatIpv6(*v6), "fe80::ff:fe00:3e9");
    for (const char* bad : {"1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", ":1::2", "1:::2", "12345::", "g::"}) {
        EXPECT_FALSE(ParseIpv6(bad)) << bad;
    }
}

TEST(CliValues, SetupNamesAreUtf8AndRiskyMasksNeedForce) {
    EXPECT_FALSE(InvalidUtf8At("caf\xC3\xA9 \xE2\x82\xAC"));
    EXPECT_EQ(InvalidUtf8At("caf\xE9"), 3u);
    EXPECT_EQ(InvalidUtf8At("\xC0\xAF"), 0u);          // overlong
    EXPECT_EQ(InvalidUtf8At("a\xED\xA0\x80"), 1u);     // a UTF-16 surrogate
    EXPECT_EQ(InvalidUtf8At("\xF4\x90\x80\x80"), 0u);  // past U+10FFFF
    // A name that would steer a terminal, or turn the text around it, is refused.
    for (const char* bad : {"a\x1B[2J", "a\xC2\x85", "a\xE2\x80\xAE", "a\xE2\x81\xA7", "a\xE2\x80\x8E", "a\xD8\x9C"}) {
        SetupRequest named;
        named.name = bad;
        std::vector<std::string> why;
        EXPECT_FALSE(CheckSetupRequest(named, why)) << bad;
        ASSERT_EQ(why.size(), 1u) << bad;
        EXPECT_NE(why[0].find("control characters are not allowed"), std::string::npos) << why[0];
        EXPECT_EQ(ControlCharacterAt(bad), 1u) << bad;
    }
    EXPECT_FALSE(ControlCharacterAt("caf\xC3\xA9 \xE2\x80\x8B"));  // a zero-width space is no control
    // A reader that shows another name than the one sent: its name reaches
    // the message only made safe.
    _KALMO_READER_ITEM shown;
    std::memset(&shown, 0, sizeof shown);
    shown.hasLan = 1;
    shown.lan.hasIpv4 = 1;
    shown.lan.ipv4.fieldMask = KALMO_FIELD_TEXT1;
    SetFieldText(shown.lan.ipv4.text1, "\x1B]0;pwned\x07\xE2\x80\xAE");
    SetupChanges renamed;
    renamed.name = "door";
    EXPECT_EQ(UnmetChanges(shown, SetupPort::Lan, renamed),
              std::vector<std::string>{"name is \\x1B]0;pwned\\x07\\u202E, not door"});
    SetupRequest request;
    request.mask = "255.255.255.255";
    std::vector<std::string> errors;
    EXPECT_FALSE(CheckSetupRequest(request, errors));
    errors.clear();
    EXPECT_TRUE(CheckSetupRequest(request, errors, true)) << errors.front();
    request.mask = "0.0.0.0";
    EXPECT_FALSE(CheckSetupRequest(request, errors, true));
    request = {};
    request.gateway = "0.0.0.0";  // no gateway
    errors.clear();
    EXPECT_TRUE(CheckSetupRequest(request, errors));
}

}  // namespace
}  // namespace kalmo::host
