// The agent's bookkeeping without a broker: which reader topics are due and
// with what, and how setup requests read.
#include <gtest/gtest.h>

#include <cstring>

#include "broker_address.h"
#include "inventory.h"
#include "remote_setup.h"
#include "values.h"

namespace kalmo::agent {
namespace {

using std::chrono::system_clock;

_KALMO_READER_ITEM Reader(uint32_t id, const char* ip, const char* via = "10.0.0.1") {
    _KALMO_READER_ITEM r{};
    r.deviceId = id;
    r.hasLan = 1;
    r.lan.hasIpv4 = 1;
    host::SetFieldText(r.lan.macAddress, "02:00:00:00:00:01");
    host::SetFieldText(r.lan.ipv4.ipAddress, ip);
    host::SetFieldText(r.lan.ipv4.interfaceAddress, via);
    return r;
}

// Everything due, as id -> payload.
std::map<uint32_t, std::string> Drain(Inventory& inventory) {
    std::map<uint32_t, std::string> out;
    while (auto next = inventory.NextDirty()) out[next->first] = next->second;
    return out;
}

TEST(AgentInventory, OnlyTheLatestStateOfEachReaderIsDue) {
    Inventory inventory("s1", 7);
    auto now = system_clock::now();
    auto e1 = inventory.Apply(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Reader(5, "10.0.0.5"), now);
    auto e2 = inventory.Apply(KALMO_EVENT_CHANGED, KALMO_PORT_LAN_IPV4, Reader(5, "10.0.0.9"), now);
    inventory.Apply(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Reader(6, "10.0.0.6"), now);
    inventory.Apply(KALMO_EVENT_REMOVED, KALMO_PORT_LAN_IPV4, Reader(6, "10.0.0.6"), now);
    EXPECT_EQ(e1["seq"], 1);
    EXPECT_EQ(e2["seq"], 2);
    EXPECT_EQ(e2["changes"].dump(),
              R"([{"field":"lan.ipv4.ipAddress","from":"10.0.0.5","to":"10.0.0.9"}])");
    _KALMO_READER_ITEM wider = Reader(5, "10.0.0.9");
    wider.lan.hasIpv6 = 1;
    host::SetFieldText(wider.lan.macAddress, "02:00:00:00:00:02");
    auto e3 = inventory.Apply(KALMO_EVENT_CHANGED, KALMO_PORT_LAN_IPV6, wider, now);
    ASSERT_EQ(e3["changes"].size(), 2u) << e3.dump();
    EXPECT_EQ(e3["changes"][0]["field"], "lan.macAddress");
    EXPECT_EQ(e3["changes"][0]["to"], "02:00:00:00:00:02");
    EXPECT_EQ(e3["changes"][1]["field"], "lan.ipv6");
    EXPECT_TRUE(e3["changes"][1]["from"].is_null());
    EXPECT_TRUE(e3["changes"][1]["to"].is_object());
    inventory.Apply(KALMO_EVENT_CHANGED, KALMO_PORT_LAN_IPV4, Reader(5, "10.0.0.9"), now);

    auto due = Drain(inventory);
    ASSERT_EQ(due.size(), 2u);
    auto five = nlohmann::json::parse(due[5]);
    EXPECT_EQ(five["lan"]["ipv4"]["ipAddress"], "10.0.0.9");
    EXPECT_EQ(five["site"], "s1");
    EXPECT_EQ(five["session"], 7);
    EXPECT_EQ(due[6], "");  // cleared

    // After a reconnect: every reader again, and the clear until it is known to have arrived.
    inventory.MarkAllDirty();
    EXPECT_EQ(Drain(inventory).size(), 2u);
    inventory.ForgetClears();
    inventory.MarkAllDirty();
    EXPECT_EQ(Drain(inventory).size(), 1u);
}

TEST(AgentInventory, RetainedReadersNotFoundAreClearedAndFoundOnesKeepTheirFirstSighting) {
    Inventory inventory("s1", 2);
    inventory.NoteRetained(5, R"({"deviceId":5,"firstSeen":"2024-05-01T10:00:00Z"})");
    inventory.NoteRetained(6, R"({"deviceId":6,"firstSeen":"2024-05-01T10:00:01Z"})");
    inventory.NoteRetained(7, "");  // already cleared at the broker
    inventory.Apply(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Reader(5, "10.0.0.5"),
                    system_clock::now());
    EXPECT_EQ(inventory.ClearUnconfirmed(), 1u);
    auto due = Drain(inventory);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(due[5])["firstSeen"], "2024-05-01T10:00:00Z");
    EXPECT_EQ(due[6], "");
}

TEST(AgentInventory, ReaderTopicIds) {
    const std::string prefix = "kalmo/s1/reader/";
    EXPECT_EQ(ReaderTopicId(prefix + "4294967295", prefix), 4294967295u);
    EXPECT_FALSE(ReaderTopicId(prefix + "12/set", prefix));
    EXPECT_FALSE(ReaderTopicId(prefix, prefix));
    EXPECT_FALSE(ReaderTopicId("kalmo/s2/reader/12", prefix));
}

TEST(AgentRemoteSetup, NumbersStayAsWrittenAndForceIsAField) {
    std::string error;
    nlohmann::json transaction;
    auto request = ParseRemoteSetup(
        R"({"transaction":18446744073709551615,"time":"2024-05-01T10:00:00.250Z","mac":"x","port":18446744073709551615,"gateway":-1,"force":true})",
        error, transaction);
    ASSERT_TRUE(request.has_value()) << error;
    EXPECT_EQ(request->request.port, "18446744073709551615");
    EXPECT_EQ(request->request.gateway, "-1");
    EXPECT_TRUE(request->force);
    EXPECT_EQ(transaction.dump(), "18446744073709551615");
    EXPECT_EQ(request->time, 1714557600);
    std::vector<std::string> errors;
    EXPECT_FALSE(host::CheckSetupRequest(request->request, errors));
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(InRequestTerms(errors[0]),
              "'gateway': '-1' is not an IPv4 address in dotted decimal (like 192.168.1.20)");
    EXPECT_EQ(InRequestTerms(errors[1]),
              "'port': '18446744073709551615' is not a port number from 1 to 65535");
}

TEST(AgentRemoteSetup, RefusalsInTheRequestsOwnTerms) {
    EXPECT_EQ(InRequestTerms("--mask: 255.255.255.255 leaves the reader no neighbour on its "
                             "subnet; give --force if you mean it"),
              "'mask': 255.255.255.255 leaves the reader no neighbour on its subnet; set "
              "\"force\": true if you mean it");
    EXPECT_EQ(InRequestTerms("nothing to change: give at least one of --ip, --mask, --gateway, "
                             "--port, --dhcp, --enable, --name"),
              "nothing to change: give at least one of 'ip', 'mask', 'gateway', 'port', 'dhcp', "
              "'enable', 'name'");
    EXPECT_EQ(InRequestTerms("--port-type stays"), "--port-type stays");
}

TEST(AgentRemoteSetup, RequestTimesAndRepeats) {
    EXPECT_EQ(ParseUtcTime("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(ParseUtcTime("2024-02-29T23:59:59Z"), 1709251199);
    for (const char* bad : {"2024-13-01T00:00:00Z", "2024-05-01T10:00:00", "2024-05-01T10:00:00+02:00",
                            "2024-05-01T10:00:00.Z", "x"}) {
        EXPECT_FALSE(ParseUtcTime(bad)) << bad;
    }
    EXPECT_EQ(StaleReason(1000, 1000 + kRequestLifetime.count()), "");
    EXPECT_NE(StaleReason(1000, 1001 + kRequestLifetime.count()).find("s ago"), std::string::npos);
    EXPECT_NE(StaleReason(1001 + kRequestLifetime.count(), 1000).find("ahead"), std::string::npos);

    TransactionLog log(2);
    EXPECT_TRUE(log.Note(5, "a"));
    EXPECT_FALSE(log.Note(5, "a"));
    EXPECT_TRUE(log.Note(6, "a"));  // another reader's
    EXPECT_TRUE(log.Note(5, 1));    // the number 1 is not the text "1"
    EXPECT_TRUE(log.Note(5, "1"));
    EXPECT_TRUE(log.Note(5, "a"));  // forgotten past the limit
}

TEST(AgentRemoteSetup, Requests) {
    struct Case {
        const char* payload;
        const char* errorPart;  // nullptr: accepted
    };
    const Case cases[] = {
        {R"({"transaction":"a","time":"2024-05-01T10:00:00Z","mac":"02:00:00:00:00:01","ip":"10.0.0.9","port":50001,"dhcp":false})",
         nullptr},
        {R"({"mac":"02:00:00:00:00:01","ip":"10.0.0.9"})", "no 'transaction'"},
        {R"({"transaction":"","mac":"02:00:00:00:00:01","ip":"10.0.0.9"})", "no 'transaction'"},
        {R"({"transaction":"a","mac":"02:00:00:00:00:01","ip":"10.0.0.9"})", "no 'time'"},
        {R"({"transaction":"a","time":"2024-05-01 10:00","mac":"x","ip":"10.0.0.9"})", "'time' is not"},
        {R"({"transaction":"a","time":"2024-05-01T10:00:00Z","mac":"x","force":"yes"})", "'force'"},
        {R"({"transaction":"a","mac":"x","port":50001.5})", "'port' must be"},
        {R"({"transaction":"a","ip":"10.0.0.9"})", "MAC"},
        {R"({"transaction":"a","mac":"x","ipp":"10.0.0.9"})", "unknown field 'ipp'"},
        {R"({"transaction":"a","mac":"x","ip":["10.0.0.9"]})", "'ip'"},
        {R"({"transaction":"a","mac":"x","portType":"lan-ipv6"})", "portType"},
        {R"([1,2])", "not a JSON object"},
        {R"(not json)", "not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        std::string error;
        nlohmann::json transaction;
        auto request = ParseRemoteSetup(c.payload, error, transaction);
        if (c.errorPart == nullptr) {
            ASSERT_TRUE(request.has_value()) << error;
            EXPECT_EQ(request->request.ip, "10.0.0.9");
            EXPECT_EQ(request->request.port, "50001");
            EXPECT_EQ(request->request.dhcp, "off");
            EXPECT_EQ(request->transaction, "a");
        } else {
            EXPECT_FALSE(request.has_value());
            EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
        }
    }
    // A refusal still names the transaction it answers.
    std::string error;
    nlohmann::json transaction;
    ParseRemoteSetup(R"({"transaction":42})", error, transaction);
    EXPECT_EQ(transaction, 42);
    EXPECT_EQ(SetupResult(transaction, 5, "refused", error),
              R"({"transaction":42,"deviceId":5,"status":"refused","error":")" + error + "\"}");
    // What a request echoes back carries no raw control character.
    EXPECT_EQ(SetupResult("\xC2\x9B\xE2\x80\xAE", 5, "refused", "x"),
              R"({"transaction":"\u009b\u202e","deviceId":5,"status":"refused","error":"x"})");
}

}  // namespace
}  // namespace kalmo::agent

namespace kalmo::agent {
namespace {

TEST(AgentInventory, HoldOffsFoldChangesAndLetReconnectsThrough) {
    using namespace std::chrono_literals;
    Inventory inventory("s1", 1, 500ms, 20s);
    auto t0 = Inventory::Clock::now();
    auto now = system_clock::now();
    inventory.Apply(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Reader(5, "10.0.0.5"), now);
    inventory.Apply(KALMO_EVENT_CHANGED, KALMO_PORT_WLAN_IPV4, Reader(5, "10.0.0.5"), now);
    inventory.Apply(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Reader(6, "10.0.0.6"), now);
    // New readers: nothing while the workers still report, then one message each.
    EXPECT_FALSE(inventory.NextDirty(t0 + 100ms));
    EXPECT_EQ(inventory.DirtyCount(), 2u);
    ASSERT_TRUE(inventory.NextDue());
    EXPECT_LT(*inventory.NextDue(), t0 + 1s);
    ASSERT_TRUE(inventory.NextDirty(t0 + 1s));
    ASSERT_TRUE(inventory.NextDirty(t0 + 1s));
    EXPECT_FALSE(inventory.NextDirty(t0 + 10s));
    // Changed: after the short hold-off; a reconnect makes it due at once.
    inventory.Apply(KALMO_EVENT_CHANGED, KALMO_PORT_LAN_IPV4, Reader(5, "10.0.0.6"), now);
    EXPECT_FALSE(inventory.NextDirty(t0));
    inventory.MarkAllDirty();
    auto next = inventory.NextDirty(Inventory::Clock::now());
    ASSERT_TRUE(next);
    EXPECT_NE(next->second.find("10.0.0.6"), std::string::npos);
    ASSERT_TRUE(inventory.NextDirty(Inventory::Clock::now()));  // reader 6
    EXPECT_EQ(inventory.DirtyCount(), 0u);
}

}  // namespace
}  // namespace kalmo::agent

namespace kalmo::agent {
namespace {

TEST(AgentInventory, AFloodOfFreshIdsCostsNoMoreThanTheLimit) {
    Inventory inventory("s1", 1, {}, {}, 3);
    auto now = system_clock::now();
    for (uint32_t id = 1; id <= 10; ++id) {
        auto event = inventory.Apply(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Reader(id, "10.0.0.5"), now);
        EXPECT_EQ(event.is_null(), id > 3) << id;  // left out: no event to publish
    }
    EXPECT_EQ(inventory.Size(), 3u);
    EXPECT_EQ(inventory.Refused(), 7u);
    // Known readers keep changing; a place that is free is taken again.
    EXPECT_EQ(inventory.Apply(KALMO_EVENT_CHANGED, KALMO_PORT_LAN_IPV4, Reader(2, "10.0.0.9"), now)["event"],
              "changed");
    inventory.Apply(KALMO_EVENT_REMOVED, KALMO_PORT_LAN_IPV4, Reader(1, "10.0.0.5"), now);
    EXPECT_FALSE(inventory.Apply(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Reader(11, "10.0.0.5"), now).is_null());
    EXPECT_EQ(Drain(inventory).size(), 4u);  // 2, 3, 11 and the clear of 1
    inventory.ForgetClears();                  // the broker has them all

    // Broker away: clears wait for it, as many as the limit; the rest are left
    // to the read-back of the next connection.
    for (uint32_t id : {2u, 3u, 11u}) {
        inventory.Apply(KALMO_EVENT_REMOVED, KALMO_PORT_LAN_IPV4, Reader(id, "10.0.0.5"), now);
    }
    for (uint32_t id = 20; id < 30; ++id) {
        inventory.Apply(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Reader(id, "10.0.0.5"), now);
        inventory.Apply(KALMO_EVENT_REMOVED, KALMO_PORT_LAN_IPV4, Reader(id, "10.0.0.5"), now);
    }
    EXPECT_EQ(inventory.Size(), 0u);
    EXPECT_EQ(inventory.ClearsDropped(), 10u);
    Drain(inventory);
    inventory.MarkAllDirty();
    EXPECT_EQ(Drain(inventory).size(), 3u);  // the clears kept for a reconnect: 2, 3 and 11
}

}  // namespace
}  // namespace kalmo::agent

namespace kalmo::agent {
namespace {

TEST(AgentBrokerAddress, UsualFormsAndTheirFaults) {
    struct Case {
        const char* text;
        const char* host;  // nullptr: refused
        int port;          // 0: none given
        bool tls;
    };
    const Case cases[] = {
        {"localhost", "localhost", 0, false},
        {"mqtt.example.com:1884", "mqtt.example.com", 1884, false},
        {"mqtt://10.0.0.1", "10.0.0.1", 0, false},
        {"mqtts://broker:8884/", "broker", 8884, true},
        {"[::1]:1883", "::1", 1883, false},
        {"mqtts://[fe80::1%eth0]", "fe80::1%eth0", 0, true},
        {"::1", nullptr, 0, false},
        {"[::1", nullptr, 0, false},
        {"[host]:1", nullptr, 0, false},
        {"ws://x", nullptr, 0, false},
        {"host:0", nullptr, 0, false},
        {"host:", nullptr, 0, false},
        {"user@host", nullptr, 0, false},
        {"mqtt://", nullptr, 0, false},
        {"ho st", nullptr, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto address = ParseBrokerAddress(c.text, error);
        if (c.host == nullptr) {
            EXPECT_FALSE(address);
            EXPECT_FALSE(error.empty());
            continue;
        }
        ASSERT_TRUE(address) << error;
        EXPECT_EQ(address->host, c.host);
        EXPECT_EQ(address->port.value_or(0), c.port);
        EXPECT_EQ(address->tls, c.tls);
    }
    EXPECT_EQ(SiteProblem("plant-7"), "");
    EXPECT_NE(SiteProblem("a\tb"), "");
    EXPECT_NE(SiteProblem("a\xff"), "");
    EXPECT_NE(SiteProblem("a/b"), "");
}

}  // namespace
}  // namespace kalmo::agent

namespace kalmo::agent {
namespace {

// A connect while a new reader's port types still come in does not publish
// it early: it goes out once, with all of them.
TEST(AgentInventory, AConnectDoesNotCutANewReadersWaitShort) {
    using namespace std::chrono_literals;
    Inventory inventory("s1", 1, 500ms, 20s);
    auto now = system_clock::now();
    inventory.Apply(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Reader(5, "10.0.0.5"), now);
    inventory.MarkAllDirty();
    auto t0 = Inventory::Clock::now();
    EXPECT_FALSE(inventory.NextDirty(t0 + 100ms));
    _KALMO_READER_ITEM both = Reader(5, "10.0.0.5");
    both.hasWlan = 1;
    both.wlan.hasIpv4 = 1;
    host::SetFieldText(both.wlan.ipv4.ipAddress, "10.0.1.5");
    inventory.Apply(KALMO_EVENT_CHANGED, KALMO_PORT_WLAN_IPV4, both, now);
    auto later = Inventory::Clock::now() + 1s;
    auto next = inventory.NextDirty(later);
    ASSERT_TRUE(next);
    EXPECT_TRUE(nlohmann::json::parse(next->second).contains("wlan")) << next->second;
    EXPECT_FALSE(inventory.NextDirty(later));
}

}  // namespace
}  // namespace kalmo::agent

namespace kalmo::agent {
namespace {

// Before the first connection events are not numbered; it is told of each
// reader once, numbered from 1, whatever came before.
TEST(AgentInventory, TheFirstConnectionHearsOfEachReaderOnce) {
    Inventory inventory("s1", 1);
    inventory.SetNumbering(false);
    auto now = system_clock::now();
    EXPECT_EQ(inventory.Apply(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Reader(5, "10.0.0.5"), now)["seq"], 0);
    inventory.Apply(KALMO_EVENT_CHANGED, KALMO_PORT_LAN_IPV4, Reader(5, "10.0.0.6"), now);
    inventory.Apply(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Reader(7, "10.0.0.7"), now);
    inventory.Apply(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Reader(6, "10.0.0.8"), now);
    inventory.Apply(KALMO_EVENT_REMOVED, KALMO_PORT_LAN_IPV4, Reader(6, "10.0.0.8"), now, "timeout");
    inventory.SetNumbering(true);
    ASSERT_EQ(inventory.Ids(), (std::vector<uint32_t>{5, 7}));
    auto first = inventory.Announce(5, now);
    EXPECT_EQ(first["seq"], 1);
    EXPECT_EQ(first["event"], "new");
    EXPECT_EQ(first["portType"], "lan-ipv4");
    EXPECT_EQ(first["reader"]["lan"]["ipv4"]["ipAddress"], "10.0.0.6");
    EXPECT_EQ(inventory.Announce(7, now)["seq"], 2);
    EXPECT_TRUE(inventory.Announce(6, now).is_null());
    EXPECT_EQ(inventory.Apply(KALMO_EVENT_CHANGED, KALMO_PORT_LAN_IPV4, Reader(7, "10.0.0.9"), now)["seq"], 3);
}

}  // namespace
}  // namespace kalmo::agent

namespace kalmo::agent {
namespace {

TEST(AgentInventory, TheStartsReadersWaitForTheFirstCycles) {
    using namespace std::chrono_literals;
    Inventory inventory("s1", 1, 500ms, 20s);
    auto t0 = Inventory::Clock::now();
    inventory.HoldNewUntil(t0 + 3s);
    inventory.Apply(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Reader(5, "10.0.0.5"), system_clock::now());
    EXPECT_FALSE(inventory.NextDirty(t0 + 2s));
    ASSERT_TRUE(inventory.NextDue());
    EXPECT_GE(*inventory.NextDue(), t0 + 3s);
    EXPECT_TRUE(inventory.NextDirty(t0 + 4s));
}

}  // namespace
}  // namespace kalmo::agent

namespace kalmo::agent {
namespace {

// The workers' sightings as the agent hands them over: a reader heard on two
// interfaces is shown by its first entry (by interface address), a repeated
// answer moves nothing its topic shows, and an interface that goes takes its
// entries along.
TEST(AgentInventory, SightingsOfOneReaderOnTwoInterfaces) {
    Inventory inventory("s1", 1);
    auto sighting = [](int32_t event, const _KALMO_READER_ITEM& r, int64_t lastSeen) {
        _KALMO_READER_ITEM copy = r;
        copy.lastSeen = lastSeen;
        return host::SightingOf(event, KALMO_PORT_LAN_IPV4, copy);
    };
    const auto onB = Reader(5, "10.0.2.5", "10.0.2.1");
    const auto onA = Reader(5, "10.0.1.5", "10.0.1.1");
    auto first = inventory.Apply(sighting(KALMO_EVENT_NEW, onB, 100));
    EXPECT_EQ(first["event"], "new");
    // The same answer again: no event, and the topic keeps the lastSeen of its last change.
    EXPECT_TRUE(inventory.Apply(sighting(KALMO_EVENT_CHANGED, onB, 200)).is_null());
    auto payload = nlohmann::json::parse(inventory.ReaderPayload(5));
    EXPECT_EQ(payload["lastSeen"], "1970-01-01T00:01:40Z");
    EXPECT_EQ(payload["lan"]["ipv4"]["interfaceAddress"], "10.0.2.1");

    // Heard through an interface that sorts first: that entry is shown now.
    auto moved = inventory.Apply(sighting(KALMO_EVENT_CHANGED, onA, 300));
    EXPECT_EQ(moved["event"], "changed");
    EXPECT_EQ(moved["reader"]["lan"]["ipv4"]["interfaceAddress"], "10.0.1.1");
    EXPECT_EQ(moved["changes"].dump(),
              R"([{"field":"lan.ipv4.interfaceAddress","from":"10.0.2.1","to":"10.0.1.1"},)"
              R"({"field":"lan.ipv4.ipAddress","from":"10.0.2.5","to":"10.0.1.5"}])");
    // A change of the entry that is not shown: an event, nothing changed in the topic.
    auto hidden = inventory.Apply(sighting(KALMO_EVENT_CHANGED, Reader(5, "10.0.2.9", "10.0.2.1"), 400));
    EXPECT_EQ(hidden["event"], "changed");
    EXPECT_TRUE(hidden["changes"].empty()) << hidden.dump();
    ASSERT_NE(inventory.Find(5), nullptr);
    EXPECT_EQ(inventory.Find(5)->via, "10.0.1.1");

    // The shown entry's interface goes: the other one is shown.
    auto events = inventory.DropInterface("10.0.1.1", system_clock::now());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "changed");
    EXPECT_EQ(events[0]["reader"]["lan"]["ipv4"]["ipAddress"], "10.0.2.9");
    // The last one goes: removed, with the port type it was shown with.
    events = inventory.DropInterface("10.0.2.1", system_clock::now());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "removed");
    EXPECT_EQ(events[0]["reason"], "interface gone");
    EXPECT_EQ(events[0]["portType"], "lan-ipv4");
    EXPECT_EQ(inventory.Size(), 0u);
    EXPECT_EQ(inventory.ReaderPayload(5), "");

    // Aged out by the library: removed, as it was.
    inventory.Apply(sighting(KALMO_EVENT_NEW, onA, 500));
    auto gone = inventory.Apply(sighting(KALMO_EVENT_REMOVED, onA, 500));
    EXPECT_EQ(gone["event"], "removed");
    EXPECT_EQ(gone["reason"], "timeout");
    EXPECT_EQ(gone["reader"]["lan"]["ipv4"]["ipAddress"], "10.0.1.5");
    EXPECT_TRUE(inventory.Apply(sighting(KALMO_EVENT_REMOVED, onA, 500)).is_null());
}

}  // namespace
}  // namespace kalmo::agent
