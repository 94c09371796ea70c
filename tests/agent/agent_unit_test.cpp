// The agent's bookkeeping without a broker: which reader topics are due and
// with what, and how setup requests read.
#include <gtest/gtest.h>

#include <cstring>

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
    EXPECT_EQ(e2["changes"][0], "lan-ipv4 address 10.0.0.5 -> 10.0.0.9");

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

TEST(AgentRemoteSetup, Requests) {
    struct Case {
        const char* payload;
        const char* errorPart;  // nullptr: accepted
    };
    const Case cases[] = {
        {R"({"transaction":"a","mac":"02:00:00:00:00:01","ip":"10.0.0.9","port":50001,"dhcp":false})",
         nullptr},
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
