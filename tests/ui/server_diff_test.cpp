// What the console tells its pages, in-process: a reader's JSON, the diffs
// coalesced between two messages, the conflicts, and the event stream's
// snapshot and order.
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "event_hub.h"
#include "live_table.h"
#include "values.h"

namespace kalmo::cli::ui {
namespace {

using host::ReaderView;
using host::SetFieldText;
using host::SightingOf;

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

Json Reader(const char* key, const char* ip, const char* name = "") {
    return {{"key", key}, {"lan-ipv4", {{"ipAddress", ip}, {"text1", name}}}};
}

TEST(UiDiff, AReaderIsItsKeyAndTheToolsJsonWithPortsByPortType) {
    ReaderView view;
    auto r = Answer(1001, "10.77.0.10", "10.77.0.1", "02:00:00:00:03:E9", "door");
    r.hasWlan = 1;
    r.wlan.hasIpv6 = 1;
    SetFieldText(r.wlan.macAddress, "06:00:00:00:03:E9");
    SetFieldText(r.wlan.ipv6.ipAddress, "FE80:0000:0000:0000:0000:0000:0000:0001");
    SetFieldText(r.wlan.ipv6.interfaceAddress, "10.77.0.1");
    view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, r));
    const auto* entry = view.Find({1001, "10.77.0.1"});
    ASSERT_NE(entry, nullptr);
    Json j = ReaderJson(*entry);
    EXPECT_EQ(j["key"], "1001@10.77.0.1");
    EXPECT_EQ(j["deviceId"], 1001);
    EXPECT_EQ(j["via"], "10.77.0.1");
    EXPECT_EQ(j["lanMac"], "02:00:00:00:03:E9");
    EXPECT_EQ(j["wlanMac"], "06:00:00:00:03:E9");
    EXPECT_EQ(j["lan-ipv4"]["ipAddress"], "10.77.0.10");
    EXPECT_EQ(j["lan-ipv4"]["text1"], "door");
    EXPECT_EQ(j["wlan-ipv6"]["ipAddress"], "fe80::1");
    EXPECT_FALSE(j.contains("wlan-ipv4"));
    EXPECT_FALSE(j.contains("lan")) << "the nested form is not the page's";
    EXPECT_EQ(ParseKeyText("1001@10.77.0.1"), (host::ReaderKey{1001, "10.77.0.1"}));
    EXPECT_EQ(ParseKeyText("4294967295@x"), (host::ReaderKey{4294967295u, "x"}));
    EXPECT_FALSE(ParseKeyText("1001"));
    EXPECT_FALSE(ParseKeyText("-1@10.77.0.1"));
    EXPECT_FALSE(ParseKeyText("4294967296@10.77.0.1"));
}

TEST(UiDiff, ChangesBetweenTwoMessagesAreOneDiffAgainstWhatThePageWasTold) {
    DiffCoalescer d;
    const Json none = Json::array();
    const Json status = {{"readers", 0}};
    // Nothing happened: no message at all.
    auto first = d.Flush(1, &none, Json::object());
    EXPECT_FALSE(first);

    d.Put("1@a", Reader("1@a", "10.0.0.1"));
    d.Put("1@a", Reader("1@a", "10.0.0.2"));  // changed again before it was told
    d.Put("2@a", Reader("2@a", "10.0.0.3"));
    d.Put("3@a", Reader("3@a", "10.0.0.4"));
    d.Remove("3@a", "no answer");  // came and went between two messages
    auto diff = d.Flush(2, &none, status);
    ASSERT_TRUE(diff);
    ASSERT_EQ((*diff)["added"].size(), 2u) << *diff;
    EXPECT_EQ((*diff)["added"][0]["lan-ipv4"]["ipAddress"], "10.0.0.2") << "the latest form only";
    EXPECT_TRUE((*diff)["changed"].empty());
    EXPECT_TRUE((*diff)["removed"].empty()) << "a reader the page never saw is not removed";
    EXPECT_EQ((*diff)["status"], status);
    EXPECT_FALSE(diff->contains("conflicts")) << "unchanged conflicts are not repeated";

    // Changed twice, the second time back to what the page has, except the name.
    d.Put("1@a", Reader("1@a", "10.0.0.9", "x"));
    d.Put("1@a", Reader("1@a", "10.0.0.2", "gate"));
    // Changed and changed back: nothing.
    d.Put("2@a", Reader("2@a", "10.0.0.7"));
    d.Put("2@a", Reader("2@a", "10.0.0.3"));
    diff = d.Flush(3, &none, status);
    ASSERT_TRUE(diff);
    ASSERT_EQ((*diff)["changed"].size(), 1u) << *diff;
    EXPECT_EQ((*diff)["changed"][0]["reader"]["key"], "1@a");
    EXPECT_EQ((*diff)["changed"][0]["fields"], Json::array({"lan-ipv4.text1"}));
    EXPECT_FALSE(diff->contains("status"));

    // Removed and back before the page heard of it: a change, if anything.
    d.Remove("2@a", "no answer");
    d.Put("2@a", Reader("2@a", "10.0.0.3"));
    EXPECT_FALSE(d.Flush(4, &none, status)) << "it is as the page has it";
    d.Remove("1@a", "interface down");
    diff = d.Flush(5, &none, status);
    ASSERT_TRUE(diff);
    EXPECT_EQ((*diff)["removed"], Json::parse(R"([{"key":"1@a","reason":"interface down"}])"));
    // Removed twice: told once.
    d.Remove("1@a", "no answer");
    EXPECT_FALSE(d.Flush(6, &none, status));
    EXPECT_EQ(d.Readers().size(), 1u);
    EXPECT_EQ(d.Readers()[0]["key"], "2@a");
    EXPECT_EQ(Json::parse(d.ReadersText()), d.Readers()) << "the snapshot's text form";

    // Interfaces and conflicts are news of their own.
    d.Interface({{"op", "down"}, {"interface", {{"name", "eth0"}}}, {"reason", "is down"}});
    diff = d.Flush(7, &none, status);
    ASSERT_TRUE(diff);
    EXPECT_EQ((*diff)["interfaces"].size(), 1u);
    Json conflicts = Json::array({{{"kind", "shared-id"}}});
    diff = d.Flush(8, &conflicts, status);
    ASSERT_TRUE(diff);
    EXPECT_EQ((*diff)["conflicts"], conflicts);
    EXPECT_FALSE(d.Flush(9, &conflicts, status));
    EXPECT_FALSE(d.Flush(9, nullptr, status)) << "conflicts not looked for again are as they were";
    diff = d.Flush(10, &none, status);
    ASSERT_TRUE(diff) << "conflicts gone are news too";
    EXPECT_EQ((*diff)["conflicts"], none);
}

TEST(UiDiff, ChangedFieldsNameTheLeavesThatDiffer) {
    Json a = {{"lastSeen", "t1"}, {"lan-ipv4", {{"ipAddress", "1"}, {"dhcp", false}}}, {"lanMac", "m"}};
    Json b = {{"lastSeen", "t1"}, {"lan-ipv4", {{"ipAddress", "2"}, {"dhcp", false}}}, {"wlan-ipv4", {{"ipAddress", "3"}}}};
    EXPECT_EQ(ChangedFields(a, b), (std::vector<std::string>{"lan-ipv4.ipAddress", "lanMac", "wlan-ipv4"}));
    EXPECT_TRUE(ChangedFields(a, a).empty());
}

TEST(UiDiff, ConflictsAreFlaggedWhereTheyAre) {
    ReaderView view;
    std::vector<InterfaceInfo> interfaces{{"kalmo0a", "10.77.0.1", "255.255.255.0"},
                                          {"kalmo1a", "10.77.1.1", "255.255.255.0"}};
    auto apply = [&](const _KALMO_READER_ITEM& r) { view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, r)); };
    // One reader heard through both interfaces is no conflict of any kind
    // on the network it is on.
    apply(Answer(1, "10.77.0.10", "10.77.0.1", "02:00:00:00:00:01"));
    apply(Answer(2, "10.77.0.11", "10.77.0.1", "02:00:00:00:00:02"));
    EXPECT_TRUE(FindConflicts(view, interfaces).empty()) << FindConflicts(view, interfaces);

    // Device id 7 on two networks with different settings.
    apply(Answer(7, "10.77.0.20", "10.77.0.1", "02:00:00:00:00:07"));
    apply(Answer(7, "10.77.1.20", "10.77.1.1", "02:00:00:00:00:17"));
    // Readers 3 and 4 with one address on network 0; the same address on
    // network 1 is another network's business.
    apply(Answer(3, "10.77.0.30", "10.77.0.1", "02:00:00:00:00:03"));
    apply(Answer(4, "10.77.0.30", "10.77.0.1", "02:00:00:00:00:04"));
    apply(Answer(5, "10.77.0.30", "10.77.1.1", "02:00:00:00:00:05"));
    // Reader 6 answers on network 1 with an address of another subnet.
    apply(Answer(6, "192.168.5.6", "10.77.1.1", "02:00:00:00:00:06"));
    // Reader 8 has no address yet.
    apply(Answer(8, "0.0.0.0", "10.77.1.1", "02:00:00:00:00:08"));
    Json found = FindConflicts(view, interfaces);
    std::map<std::string, std::vector<Json>> byKind;
    for (const Json& c : found) byKind[c["kind"].get<std::string>()].push_back(c);
    ASSERT_EQ(byKind["shared-id"].size(), 1u) << found;
    EXPECT_EQ(byKind["shared-id"][0]["deviceId"], 7);
    EXPECT_EQ(byKind["shared-id"][0]["keys"], Json::array({"7@10.77.0.1", "7@10.77.1.1"}));
    ASSERT_EQ(byKind["shared-address"].size(), 1u) << found;
    EXPECT_EQ(byKind["shared-address"][0]["address"], "10.77.0.30");
    EXPECT_EQ(byKind["shared-address"][0]["keys"], Json::array({"3@10.77.0.1", "4@10.77.0.1"}));
    // Reader 5 (10.77.0.30 on network 1) and reader 6 are outside theirs.
    ASSERT_EQ(byKind["outside-subnet"].size(), 2u) << found;
    EXPECT_EQ(byKind["outside-subnet"][0]["keys"], Json::array({"5@10.77.1.1"}));
    EXPECT_EQ(byKind["outside-subnet"][1]["keys"], Json::array({"6@10.77.1.1"}));
    EXPECT_NE(byKind["outside-subnet"][1]["detail"].get<std::string>().find("10.77.1.1/24"), std::string::npos);

    // A reader whose WLAN port is on another subnet but whose LAN port is
    // on the network it answers on is where it belongs.
    ReaderView dual;
    auto r = Answer(9, "10.77.0.90", "10.77.0.1", "02:00:00:00:00:09");
    r.hasWlan = 1;
    r.wlan.hasIpv4 = 1;
    SetFieldText(r.wlan.ipv4.ipAddress, "192.168.20.9");
    SetFieldText(r.wlan.ipv4.subnetMask, "255.255.255.0");
    SetFieldText(r.wlan.ipv4.interfaceAddress, "10.77.0.1");
    dual.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, r));
    EXPECT_TRUE(FindConflicts(dual, interfaces).empty()) << FindConflicts(dual, interfaces);
}

TEST(UiDiff, OnlyChangesOfAddressesOrOfSharedIdsAskForTheConflictsAgain) {
    ReaderView view;
    auto apply = [&](const _KALMO_READER_ITEM& r) { view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, r)); };
    apply(Answer(1, "10.77.0.10", "10.77.0.1", "02:00:00:00:00:01", "door"));
    apply(Answer(7, "10.77.0.70", "10.77.0.1", "02:00:00:00:00:07", "gate"));
    apply(Answer(7, "10.77.1.70", "10.77.1.1", "02:00:00:00:00:17", "gate"));
    struct Case {
        const char* what;
        _KALMO_READER_ITEM answer;
        bool mayChange;
    };
    const Case cases[] = {
        {"a new name", Answer(1, "10.77.0.10", "10.77.0.1", "02:00:00:00:00:01", "hall"), false},
        {"a new address", Answer(1, "10.77.0.11", "10.77.0.1", "02:00:00:00:00:01", "hall"), true},
        {"no address any more (DHCP)", Answer(1, "0.0.0.0", "10.77.0.1", "02:00:00:00:00:01", "hall"), true},
        {"a new name of an id two readers share", Answer(7, "10.77.0.70", "10.77.0.1", "02:00:00:00:00:07", "yard"), true},
    };
    for (const Case& c : cases) {
        host::ReaderEntry before;
        ASSERT_EQ(view.Apply(SightingOf(KALMO_EVENT_CHANGED, KALMO_PORT_LAN_IPV4, c.answer), &before),
                  host::ViewChange::Changed) << c.what;
        const host::ReaderEntry* now = view.Find({c.answer.deviceId, "10.77.0.1"});
        ASSERT_NE(now, nullptr) << c.what;
        EXPECT_EQ(ConflictsMayChange(view, before, *now), c.mayChange) << c.what;
    }
}

TEST(UiDiff, ANewPageGetsTheSnapshotThenEveryLaterMessageInOrder) {
    EventHub hub;
    hub.Publish("diff", {{"n", 1}});
    auto s = hub.Subscribe([](uint64_t seq) { return EventText(seq, "snapshot", "{\"at\":" + std::to_string(seq) + "}"); });
    hub.Publish("diff", {{"n", 2}});
    hub.Publish("setup", {{"n", 3}});
    auto text = s->Next(std::chrono::milliseconds(0));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "id: 1\nevent: snapshot\ndata: {\"at\":1}\n\n"
              "id: 2\nevent: diff\ndata: {\"n\":2,\"seq\":2}\n\n"
              "id: 3\nevent: setup\ndata: {\"n\":3,\"seq\":3}\n\n");
    // Nothing new: an empty text once the wait is over (a keep-alive is due).
    EXPECT_EQ(s->Next(std::chrono::milliseconds(1)), std::string());
    // A reader's text cannot end the data line early.
    hub.Publish("diff", {{"name", "a\nb\r\nevent: fake"}});
    text = s->Next(std::chrono::milliseconds(0));
    ASSERT_TRUE(text);
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 4) << *text;

    // A page that reads nothing is cut off once its backlog passes the limit.
    EventHub small(100);
    auto slow = small.Subscribe([](uint64_t) { return std::string(); });
    auto other = small.Subscribe([](uint64_t) { return std::string(); });
    for (int i = 0; i < 3; ++i) {
        small.Publish("diff", {{"pad", std::string(40, 'x')}});
        if (i == 0) {
            EXPECT_TRUE(other->Next(std::chrono::milliseconds(0)));
        }
    }
    EXPECT_FALSE(slow->Next(std::chrono::milliseconds(0)));
    EXPECT_EQ(small.Readers(), 2u);
    slow.reset();
    EXPECT_EQ(small.Readers(), 1u);

    // Closing wakes a waiting page at once.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        hub.Close();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s->Next(std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    closer.join();
}

}  // namespace
}  // namespace kalmo::cli::ui
