// kalmo-agent end to end: a broker of the test's own, the simulator's fleets
// as readers, mosquitto_sub and mosquitto_pub as the consumers.
#include <poll.h>

#include <atomic>
#include <cmath>
#include <iomanip>
#include <regex>
#include <sstream>
#include <tuple>

#include "agent_harness.h"

namespace kalmo::agenttest {
namespace {

const std::set<uint32_t> kStandardIds{1001, 1002, 1003, 2001, 2002};

// Waits until the broker's retained readers are exactly ids.
bool RetainedBecome(const std::set<uint32_t>& ids, std::chrono::milliseconds timeout,
                    std::map<uint32_t, json>* last = nullptr) {
    auto deadline = Clock::now() + timeout;
    std::map<uint32_t, json> readers;
    do {
        readers = RetainedReaders();
        if (HoldsExactly(readers, ids)) break;
    } while (Clock::now() < deadline);
    if (last != nullptr) *last = readers;
    return HoldsExactly(readers, ids);
}

std::string Ids(const std::map<uint32_t, json>& readers) {
    std::string out;
    for (const auto& [id, r] : readers) out += std::to_string(id) + " ";
    return out;
}

TEST_F(AgentTest, RetainedReadersFollowTheFleetWithEventsForEachChange) {
    StartStandardFleets();
    StartBroker();
    Watcher watcher;
    auto agent = StartAgent();

    // On a loaded machine a reader's port types can come in over several
    // cycles, each an update of its topic: wait for the LAN IPv4 blocks.
    ASSERT_TRUE(watcher.Until(
        [](const Watcher& w) {
            for (const char* topic : {"reader/1002", "reader/2001"}) {
                auto j = w.LatestJson(topic);
                if (!j || !j->contains("lan") || !(*j)["lan"].contains("ipv4")) return false;
            }
            return true;
        },
        10s))
        << watcher.Dump() << agent->err;
    std::map<uint32_t, json> readers;
    ASSERT_TRUE(RetainedBecome(kStandardIds, 10s, &readers)) << Ids(readers) << agent->err;
    // The same form as kalmo discover -o json, plus site, session, first seen.
    const json& r = readers[1002];
    ASSERT_TRUE(r.contains("lan") && r["lan"].contains("ipv4")) << r.dump();
    EXPECT_EQ(r["lan"]["ipv4"]["ipAddress"], "10.77.0.11");
    EXPECT_EQ(r["lan"]["ipv4"]["interfaceAddress"], "10.77.0.1");
    EXPECT_EQ(r["lan"]["ipv4"]["text1"], "door-1");
    EXPECT_EQ(r["lan"]["macAddress"], "02:00:00:00:03:EA");
    EXPECT_EQ(readers[2001]["lan"]["ipv4"]["interfaceAddress"], "10.77.1.1");
    EXPECT_FALSE(readers[2001].contains("wlan"));
    EXPECT_EQ(r["site"], "s1");
    EXPECT_EQ(r["session"], 1);
    EXPECT_TRUE(r["firstSeen"].is_string());
    EXPECT_TRUE(r["lastSeen"].is_string());

    auto state = RetainedState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["state"], "online");
    EXPECT_EQ((*state)["session"], 1);
    EXPECT_EQ((*state)["interfaces"].size(), 2u) << state->dump();

    // A changed reader: its topic holds the new address, an event says what changed.
    fleets_[1]->Control("set 2002 lan-ipv4.ip=10.77.1.99");
    ASSERT_TRUE(watcher.Until(
        [](const Watcher& w) {
            auto j = w.LatestJson("reader/2002");
            return j && (*j)["lan"]["ipv4"]["ipAddress"] == "10.77.1.99";
        },
        5s))
        << watcher.Dump();
    bool changeEvent = false;
    for (const json& e : watcher.All("events")) {
        if (e["event"] == "changed" && e["deviceId"] == 2002) {
            for (const json& c : e["changes"]) {
                changeEvent = changeEvent ||
                              (c["field"] == "lan.ipv4.ipAddress" && c["to"] == "10.77.1.99");
            }
        }
    }
    EXPECT_TRUE(changeEvent) << watcher.Dump();

    // A reader that stops answering: its retained topic is deleted.
    fleets_[0]->Control("off 1003");
    ASSERT_TRUE(RetainedBecome({1001, 1002, 2001, 2002}, 8s, &readers)) << Ids(readers);
    ASSERT_TRUE(watcher.Until(
        [](const Watcher& w) {
            for (const json& e : w.All("events")) {
                if (e["event"] == "removed" && e["deviceId"] == 1003) return true;
            }
            return false;
        },
        3s));
    for (const json& e : watcher.All("events")) {
        if (e["event"] != "removed") continue;
        EXPECT_EQ(e["reason"], "timeout") << e.dump();
        EXPECT_NE(e["portType"], "?") << e.dump();
    }
    // Sequence numbers grow by one from event to event.
    auto events = watcher.All("events");
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["seq"].get<uint64_t>(), events[i - 1]["seq"].get<uint64_t>() + 1);
    }
    StopCleanly(*agent);
    // Every payload as its schema says.
    ExpectValid("event", events, dir_);
    ExpectValid("reader", watcher.Matching(IsReaderTopic), dir_);
    ExpectValid("state", watcher.All("agent/state"), dir_);
    // The password never shows.
    EXPECT_EQ(agent->err.find("agent-secret"), std::string::npos);
}

TEST_F(AgentTest, KilledAgentGoesOfflineAndARestartClearsReadersThatVanishedMeanwhile) {
    StartStandardFleets();
    StartBroker();
    json firstSeen;
    {
        auto agent = StartAgent();
        ASSERT_TRUE(RetainedBecome(kStandardIds, 10s)) << agent->err;
        firstSeen = RetainedReaders()[1002]["firstSeen"];
        std::this_thread::sleep_for(1100ms);  // the next start is a second later at least
        kill(agent->Pid(), SIGKILL);
        agent->Wait(5s);
    }
    // The broker publishes the will.
    auto deadline = Clock::now() + 5s;
    std::optional<json> state;
    do {
        state = RetainedState();
    } while ((!state || (*state)["state"] != "offline") && Clock::now() < deadline);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["state"], "offline");
    EXPECT_EQ((*state)["session"], 1);
    // The readers stay retained while the agent is away.
    EXPECT_TRUE(HoldsExactly(RetainedReaders(), kStandardIds));

    fleets_[0]->Control("remove 1001");
    fleets_[1]->Control("off 2002");
    Watcher watcher;
    auto agent = StartAgent();
    std::map<uint32_t, json> readers;
    // Cleared once one window plus the time-out has passed without them.
    ASSERT_TRUE(RetainedBecome({1002, 1003, 2001}, 12s, &readers)) << Ids(readers) << agent->err;
    state = RetainedState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["state"], "online");
    EXPECT_EQ((*state)["session"], 2);
    // Each reader keeps its first sighting of the earlier session, from its
    // first message on: the broker's retained readers are read before.
    EXPECT_EQ(readers[1002]["session"], 2);
    EXPECT_EQ(readers[1002]["firstSeen"], firstSeen);
    for (const json& r : watcher.All("reader/1002")) {
        if (r["session"] == 2) {
            EXPECT_EQ(r["firstSeen"], firstSeen) << r.dump();
        }
    }

    // SIGTERM: a clean end that says offline itself.
    StopCleanly(*agent);
    state = RetainedState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["state"], "offline");
    EXPECT_EQ((*state)["session"], 2);
}

TEST_F(AgentTest, BrokerRestartBringsEverythingBackIncludingChangesWhileItWasDown) {
    StartStandardFleets();
    Broker& broker = StartBroker();
    auto agent = StartAgent();
    ASSERT_TRUE(RetainedBecome(kStandardIds, 10s)) << agent->err;
    auto firstSeen = RetainedReaders()[1001]["firstSeen"];

    broker.Stop();
    // While the broker is away: one reader changes, one goes, one comes.
    fleets_[0]->Control("set 1001 lan-ipv4.ip=10.77.0.77");
    fleets_[0]->Control("off 1002");
    fleets_[1]->Control("add id=2003 ports=lan-ipv4 lan-ipv4.ip=10.77.1.30");
    std::this_thread::sleep_for(4s);  // longer than the time-out
    // Empty the broker's memory as well, so that everything must come from the agent.
    std::remove(broker.Path("mosquitto.db").c_str());
    broker.Start();

    std::map<uint32_t, json> readers;
    ASSERT_TRUE(RetainedBecome({1001, 1003, 2001, 2002, 2003}, 40s, &readers))
        << Ids(readers) << agent->err;
    EXPECT_EQ(readers[1001]["lan"]["ipv4"]["ipAddress"], "10.77.0.77");
    EXPECT_EQ(readers[1001]["firstSeen"], firstSeen);
    auto state = RetainedState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["state"], "online");
    EXPECT_TRUE(ErrorsShow(*agent, "lost", 1s)) << agent->err;
    StopCleanly(*agent);
}

TEST_F(AgentTest, BrokerThatKeptItsRetainedReadersIsToldOfThoseThatWentWhileItWasDown) {
    StartStandardFleets();
    Broker& broker = StartBroker();
    auto agent = StartAgent();
    ASSERT_TRUE(RetainedBecome(kStandardIds, 10s)) << agent->err;
    broker.Stop();  // saves the retained readers
    fleets_[0]->Control("off 1003");
    std::this_thread::sleep_for(4s);
    broker.Start();
    std::map<uint32_t, json> readers;
    ASSERT_TRUE(RetainedBecome({1001, 1002, 2001, 2002}, 40s, &readers))
        << Ids(readers) << agent->err;
}

// Remote setup: one table of requests against one agent that allows it.
TEST_F(AgentTest, RemoteSetupIsCheckedSentVerifiedAndAnswered) {
    StartStandardFleets();
    StartBroker();
    Watcher watcher;
    auto agent = StartAgent({"--allow-setup", "--setup-verify", "5000"});
    ASSERT_TRUE(RetainedBecome(kStandardIds, 10s)) << agent->err;

    enum class Retain { No, WhileAway, WhileListening };
    struct Case {
        const char* name;
        uint32_t id;
        json request;  // stamped with the time it is sent, unless it has one
        Retain retain;
        const char* status;
        const char* errorPart;
    };
    const std::string big = "18446744073709551615";
    const std::vector<Case> cases{
        {"wrong MAC", 1001, {{"transaction", "t-mac"}, {"mac", "02:00:00:00:03:EA"}, {"ip", "10.77.0.60"}},
         Retain::No, "refused", "MAC address"},
        {"retained", 1001, {{"transaction", "t-ret"}, {"mac", "02:00:00:00:03:E9"}, {"ip", "10.77.0.61"}},
         Retain::WhileAway, "refused", "retained"},
        // A retained publish reaches a live subscription too; it is told apart all the same.
        {"retained, agent listening", 1001,
         {{"transaction", "t-ret-live"}, {"mac", "02:00:00:00:03:E9"}, {"ip", "10.77.0.64"}},
         Retain::WhileListening, "refused", "retained"},
        {"bad value", 1001, {{"transaction", 7}, {"mac", "02:00:00:00:03:E9"}, {"ip", "10.77.0.300"}},
         Retain::No, "refused", "10.77.0.300"},
        {"unknown reader", 4242, {{"transaction", "t-none"}, {"mac", "02:00:00:00:10:92"}, {"ip", "10.77.0.62"}},
         Retain::No, "refused", "not found"},
        {"no transaction", 1001, {{"mac", "02:00:00:00:03:E9"}, {"ip", "10.77.0.63"}}, Retain::No,
         "refused", "'transaction'"},
        {"no time", 1001,
         {{"transaction", "t-untimed"}, {"time", nullptr}, {"mac", "02:00:00:00:03:E9"}, {"ip", "10.77.0.63"}},
         Retain::No, "refused", "'time'"},
        {"stale", 1001,
         {{"transaction", "t-stale"}, {"time", RequestTime(-600)}, {"mac", "02:00:00:00:03:E9"}, {"ip", "10.77.0.63"}},
         Retain::No, "refused", "ago"},
        // Numbers as the request wrote them, in its own field names.
        {"huge port", 1001,
         {{"transaction", "t-big"}, {"mac", "02:00:00:00:03:E9"}, {"port", json::parse(big)}},
         Retain::No, "refused", "'port': '18446744073709551615'"},
        {"lonely mask", 1001,
         {{"transaction", "t-mask"}, {"mac", "02:00:00:00:03:E9"}, {"mask", "255.255.255.255"}},
         Retain::No, "refused", "set \"force\": true"},
        // The tool's own rule: another reader's address only when forced.
        {"another reader's address", 1001,
         {{"transaction", "t-clash"}, {"mac", "02:00:00:00:03:E9"}, {"ip", "10.77.0.11"}},
         Retain::No, "refused", "is the address of reader 1002"},
        // Settings the reader shows already: nothing to send, and nothing is.
        {"already shown", 1002,
         {{"transaction", "t-shown"}, {"mac", "02:00:00:00:03:EA"}, {"ip", "10.77.0.11"}},
         Retain::No, "applied", ""},
        {"accepted", 1002,
         {{"transaction", "t-ok"}, {"mac", "02:00:00:00:03:ea"}, {"ip", "10.77.0.50"}, {"name", "gate"}},
         Retain::No, "applied", ""},
        {"repeated", 1002,
         {{"transaction", "t-ok"}, {"mac", "02:00:00:00:03:ea"}, {"ip", "10.77.0.51"}},
         Retain::No, "refused", "came before"},
        {"forced onto another reader's address", 1003,
         {{"transaction", "t-force"}, {"mac", "02:00:00:00:03:EB"}, {"ip", "10.77.0.50"}, {"force", true}},
         Retain::No, "applied", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string topic = "kalmo/s1/reader/" + std::to_string(c.id) + "/set";
        json request = c.request;
        if (request.contains("time") && request["time"].is_null()) {
            request.erase("time");
        } else {
            request = json::parse(Stamped(request));
        }
        const std::string results = "reader/" + std::to_string(c.id) + "/set/result";
        const std::size_t before = watcher.All(results).size();
        if (c.retain == Retain::WhileAway) {
            // Retained while no agent listens: it shows when the agent subscribes.
            StopCleanly(*agent);
            Publish(topic, request.dump(), true);
            agent = StartAgent({"--allow-setup", "--setup-verify", "5000"});
            // The cases after this one need the new agent to know the readers.
            ASSERT_TRUE(watcher.Until(
                [](const Watcher& w) {
                    auto j = w.LatestJson("reader/1002");
                    return j && (*j)["session"] == 2;
                },
                10s))
                << agent->err;
        } else {
            Publish(topic, request.dump(), c.retain == Retain::WhileListening);
        }
        ASSERT_TRUE(watcher.Until([&](const Watcher& w) { return w.All(results).size() > before; },
                                  15s))
            << watcher.Dump() << agent->err;
        const json r = watcher.All(results).back();
        EXPECT_EQ(r["transaction"], request.contains("transaction") ? request["transaction"] : json())
            << r.dump();
        EXPECT_EQ(r["status"], c.status) << r.dump();
        EXPECT_EQ(r["deviceId"], c.id);
        const std::string error = r["error"].get<std::string>();
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << r.dump();
        // In the request's terms: no command-line option, no number wrapped.
        EXPECT_EQ(error.find("--"), std::string::npos) << r.dump();
        EXPECT_EQ(error.find("-1"), std::string::npos) << r.dump();
        if (c.retain != Retain::No) {
            // The agent cleared it: no later connection meets it again.
            auto deadline = Clock::now() + 5s;
            while (!RetainedOn(topic).empty() && Clock::now() < deadline) {
            }
            EXPECT_EQ(RetainedOn(topic), "");
        }
    }
    ExpectValid("setup-result", watcher.Matching([](const std::string& t) {
                    return t.size() > 11 && t.compare(t.size() - 11, 11, "/set/result") == 0;
                }),
                dir_);
    ExpectValid("setup-request", {json::parse(Stamped({{"transaction", "t"}, {"mac", "02:00:00:00:03:E9"},
                                                        {"ip", "10.77.0.9"}, {"force", false}}))},
                dir_);
    // Only the accepted requests reached a reader.
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup "), 2) << fleets_[0]->Log();
    auto reader = watcher.LatestJson("reader/1002");
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ((*reader)["lan"]["ipv4"]["ipAddress"], "10.77.0.50");
    EXPECT_EQ((*reader)["lan"]["ipv4"]["text1"], "gate");
    // The restarted agent's readers can take their port types over several
    // cycles: wait for reader 1001's LAN IPv4 block before reading it back.
    ASSERT_TRUE(watcher.Until(
        [](const Watcher& w) {
            auto j = w.LatestJson("reader/1001");
            return j && (*j)["session"] == 2 && j->contains("lan") && (*j)["lan"].contains("ipv4");
        },
        10s))
        << watcher.Dump() << agent->err;
    auto retained = RetainedReaders();
    ASSERT_EQ(retained.count(1001), 1u) << Ids(retained) << agent->err;
    ASSERT_TRUE(retained[1001].contains("lan")) << retained[1001].dump();
    EXPECT_EQ(retained[1001]["lan"]["ipv4"]["ipAddress"], "10.77.0.10") << retained[1001].dump();
    StopCleanly(*agent);
}

// A setup whose reader has not shown the new settings when the agent stops
// is answered before the agent goes, also on the request's MQTT 5 response
// topic.
TEST_F(AgentTest, ASetupStillBeingVerifiedIsAnsweredWhenTheAgentStops) {
    StartStandardFleets();
    StartBroker();
    Watcher watcher;
    auto agent = StartAgent({"--allow-setup", "--setup-verify", "60000"});
    ASSERT_TRUE(RetainedBecome(kStandardIds, 10s)) << agent->err;
    fleets_[0]->Control("off 1001");  // still known for the time-out, and deaf
    Publish("kalmo/s1/reader/1001/set",
            Stamped({{"transaction", "t-stop"}, {"mac", "02:00:00:00:03:E9"}, {"ip", "10.77.0.70"}}),
            false, "-V 5 -D publish response-topic kalmo/s1/replies/console-1");
    ASSERT_TRUE(ErrorsShow(*agent, "setup of reader 1001 sent by", 10s)) << agent->err;
    StopCleanly(*agent);
    for (const char* topic : {"reader/1001/set/result", "replies/console-1"}) {
        SCOPED_TRACE(topic);
        ASSERT_TRUE(watcher.Until([&](const Watcher& w) { return !w.All(topic).empty(); }, 5s))
            << watcher.Dump() << agent->err;
        json r = watcher.All(topic).back();
        EXPECT_EQ(r["transaction"], "t-stop");
        EXPECT_EQ(r["status"], "failed");
        EXPECT_NE(r["error"].get<std::string>().find("the agent stopped"), std::string::npos) << r.dump();
    }
}

// A setup of only the name, DHCP or enable changes nothing that the
// library compares for a reader it knows: the agent gets fresh answers while
// it verifies one, and still removes a reader that went silent meanwhile.
TEST_F(AgentTest, SetupsOfStateBitsOrNameAreSeenAndSilentReadersStillGo) {
    StartStandardFleets();
    StartBroker();
    Watcher watcher;
    auto agent = StartAgent({"--allow-setup", "--setup-verify", "5000"});
    ASSERT_TRUE(RetainedBecome(kStandardIds, 10s)) << agent->err;
    // Deaf from now on, but still known to the agent: its setup is verified
    // in vain for the whole window, the list emptied near its end.
    fleets_[0]->Control("off 1003");
    struct Case {
        uint32_t id;
        json request;
        const char* status;
        const char* field;  // of the reader's LAN IPv4 block
        json shown;
    };
    const std::vector<Case> cases{
        {1001, {{"transaction", "t-name"}, {"mac", "02:00:00:00:03:E9"}, {"name", "lobby"}}, "applied",
         "text1", "lobby"},
        {1002, {{"transaction", "t-dhcp"}, {"mac", "02:00:00:00:03:EA"}, {"dhcp", true}}, "applied",
         "dhcp", true},
        {2001, {{"transaction", "t-enable"}, {"mac", "02:00:00:00:07:D1"}, {"enable", false}}, "applied",
         "enabled", false},
        {1003, {{"transaction", "t-deaf"}, {"mac", "02:00:00:00:03:EB"}, {"name", "vault"}}, "not-applied",
         "text1", nullptr},
    };
    for (const Case& c : cases) {
        Publish("kalmo/s1/reader/" + std::to_string(c.id) + "/set", Stamped(c.request));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string results = "reader/" + std::to_string(c.id) + "/set/result";
        ASSERT_TRUE(watcher.Until([&](const Watcher& w) { return !w.All(results).empty(); }, 15s))
            << watcher.Dump() << agent->err;
        const json r = watcher.All(results).back();
        EXPECT_EQ(r["transaction"], c.request["transaction"]);
        EXPECT_EQ(r["status"], c.status) << r.dump() << agent->err;
        if (c.shown.is_null()) continue;
        // The topic shows the new setting, and an event said what changed.
        auto reader = watcher.LatestJson("reader/" + std::to_string(c.id));
        ASSERT_TRUE(reader.has_value());
        EXPECT_EQ((*reader)["lan"]["ipv4"][c.field], c.shown) << reader->dump();
        bool said = false;
        for (const json& e : watcher.All("events")) {
            if (e["event"] != "changed" || e["deviceId"] != c.id) continue;
            for (const json& change : e["changes"]) {
                said = said || (change["field"] == std::string("lan.ipv4.") + c.field &&
                                change["to"] == c.shown);
            }
        }
        EXPECT_TRUE(said) << watcher.Dump();
    }
    // The deaf reader goes once the list has not been emptied for the time-out,
    // or by the workers' aging if that comes first.
    ASSERT_TRUE(watcher.Until(
        [](const Watcher& w) {
            for (const json& e : w.All("events")) {
                if (e["event"] == "removed" && e["deviceId"] == 1003) return true;
            }
            return false;
        },
        8s))
        << watcher.Dump() << agent->err;
    std::map<uint32_t, json> readers;
    ASSERT_TRUE(RetainedBecome({1001, 1002, 2001, 2002}, 5s, &readers)) << Ids(readers);
    // A few cycles more: nothing else goes, nothing comes back as new.
    watcher.Until([](const Watcher&) { return false; }, 1500ms);
    const auto events = watcher.All("events");
    std::map<uint32_t, int> news;
    for (const json& e : events) {
        const uint32_t id = e["deviceId"].get<uint32_t>();
        if (e["event"] == "new") ++news[id];
        if (e["event"] == "removed") {
            EXPECT_EQ(id, 1003u) << e.dump();
            EXPECT_EQ(e["reason"], "timeout") << e.dump();
            // The port type of the worker that aged it out, or of its first
            // block when the emptying's bookkeeping removed it.
            const std::string port = e["portType"].get<std::string>();
            EXPECT_TRUE(port == "lan-ipv4" || port == "lan-ipv6" || port == "wlan-ipv4" ||
                        port == "wlan-ipv6")
                << e.dump();
        }
    }
    for (uint32_t id : kStandardIds) {
        EXPECT_EQ(news[id], 1) << id << " " << watcher.Dump();
    }
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["seq"].get<uint64_t>(), events[i - 1]["seq"].get<uint64_t>() + 1);
    }
    StopCleanly(*agent);
    ExpectValid("event", events, dir_);
    ExpectValid("reader", watcher.Matching(IsReaderTopic), dir_);
}

// A reader that missed its setup and answers as before reports nothing new
// to the workers: the fresh answers at the end of the verification tell it
// from one that does not answer at all.
TEST_F(AgentTest, AReaderThatMissedItsSetupIsToldFromASilentOne) {
    StartStandardFleets();
    StartBroker();
    Watcher watcher;
    auto agent = StartAgent({"--allow-setup", "--setup-verify", "3000"});
    ASSERT_TRUE(RetainedBecome(kStandardIds, 10s)) << agent->err;
    fleets_[1]->Control("off 2002");  // deaf to the setup, not yet aged out
    Publish("kalmo/s1/reader/2002/set",
            Stamped({{"transaction", "t-missed"}, {"mac", "02:00:00:00:07:D2"}, {"ip", "10.77.1.60"}}));
    ASSERT_TRUE(ErrorsShow(*agent, "setup of reader 2002 sent by", 10s)) << agent->err;
    fleets_[1]->Control("on 2002");
    ASSERT_TRUE(watcher.Until([](const Watcher& w) { return !w.All("reader/2002/set/result").empty(); },
                              10s))
        << watcher.Dump() << agent->err;
    const json r = watcher.All("reader/2002/set/result").back();
    EXPECT_EQ(r["status"], "not-applied") << r.dump();
    const std::string error = r["error"].get<std::string>();
    EXPECT_NE(error.find("does not show the new settings"), std::string::npos) << r.dump();
    EXPECT_NE(error.find("10.77.1.60"), std::string::npos) << r.dump();
    // The emptying made nobody new, and nobody went.
    watcher.Until([](const Watcher&) { return false; }, 2500ms);
    std::map<uint32_t, int> news;
    for (const json& e : watcher.All("events")) {
        EXPECT_NE(e["event"], "removed") << e.dump();
        if (e["event"] == "new") ++news[e["deviceId"].get<uint32_t>()];
    }
    for (uint32_t id : kStandardIds) EXPECT_EQ(news[id], 1) << id << " " << watcher.Dump();
    EXPECT_TRUE(HoldsExactly(RetainedReaders(), kStandardIds));
    StopCleanly(*agent);
}

TEST_F(AgentTest, RemoteSetupIsRefusedWhenNotAllowed) {
    StartStandardFleets();
    StartBroker();
    Watcher watcher;
    auto agent = StartAgent();
    ASSERT_TRUE(RetainedBecome(kStandardIds, 10s)) << agent->err;
    Publish("kalmo/s1/reader/1001/set",
            R"({"transaction":"t1","mac":"02:00:00:00:03:E9","ip":"10.77.0.60"})");
    ASSERT_TRUE(watcher.Until([](const Watcher& w) { return !w.All("reader/1001/set/result").empty(); },
                              5s))
        << watcher.Dump();
    json result = watcher.All("reader/1001/set/result").front();
    EXPECT_EQ(result["status"], "refused");
    EXPECT_EQ(result["transaction"], "t1");
    EXPECT_NE(result["error"].get<std::string>().find("--allow-setup"), std::string::npos);
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup "), 0);
}

TEST_F(AgentTest, TlsWithClientCertificate) {
    StartStandardFleets();
    Broker& broker = StartBroker(true);
    auto agent = StartAgent({"--broker", "localhost:" + std::to_string(kTlsPort), "--tls-ca",
                             broker.Path("ca.crt"), "--tls-cert", broker.Path("client.crt"),
                             "--tls-key", broker.Path("client.key")});
    std::map<uint32_t, json> readers;
    ASSERT_TRUE(RetainedBecome(kStandardIds, 10s, &readers)) << Ids(readers) << agent->err;
    EXPECT_TRUE(ErrorsShow(*agent, "(TLS)", 1s)) << agent->err;
    EXPECT_NE(broker.Log().find("on port 8883"), std::string::npos) << broker.Log();

    // Without the client certificate the broker refuses the handshake; the
    // agent keeps trying and says why.
    auto refused = StartAgent({"--broker", "localhost:" + std::to_string(kTlsPort), "--tls-ca",
                               broker.Path("ca.crt")},
                              "s2");
    EXPECT_TRUE(ErrorsShow(*refused, "cannot connect to localhost:8883", 5s)) << refused->err;
}

// The usual broker forms, and the TLS port when TLS is on and no port given.
TEST_F(AgentTest, BrokerAddressFormsAndTheTlsDefaultPort) {
    StartStandardFleets();
    Broker& broker = StartBroker(true);
    const std::vector<std::string> tls{"--tls-ca", broker.Path("ca.crt"), "--tls-cert",
                                       broker.Path("client.crt"), "--tls-key",
                                       broker.Path("client.key")};
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    std::vector<Case> cases{
        {tls, "broker localhost:8883 (TLS)"},  // no --broker at all
        {{"--broker", "mqtts://localhost"}, "broker localhost:8883 (TLS)"},
        {{"--broker", "mqtt://127.0.0.1"}, "broker 127.0.0.1:1883\n"},
        {{"--broker", "[::1]:" + std::to_string(kIpv6Port)}, "broker [::1]:1884\n"},
    };
    cases[1].args.insert(cases[1].args.end(), tls.begin(), tls.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        auto agent = StartAgent(c.args);
        ASSERT_TRUE(ErrorsShow(*agent, c.says, 5s)) << agent->err;
        ASSERT_TRUE(ErrorsShow(*agent, "connected to", 10s)) << agent->err;
        std::map<uint32_t, json> readers;
        ASSERT_TRUE(RetainedBecome(kStandardIds, 10s, &readers)) << Ids(readers) << agent->err;
        StopCleanly(*agent);
    }
}

// Two agents for one site: each its own client id (no takeovers), the first
// holds the site's claim, the second says so and publishes nothing until the
// first goes; then it takes the site over.
TEST_F(AgentTest, ASecondAgentForASiteWaitsForTheClaimAndSaysSo) {
    StartStandardFleets();
    Broker& broker = StartBroker();
    Watcher watcher;
    auto first = StartAgent();
    ASSERT_TRUE(RetainedBecome(kStandardIds, 10s)) << first->err;
    auto state = RetainedState();
    ASSERT_TRUE(state && state->contains("instance")) << (state ? state->dump() : "no state");
    const json holder = (*state)["instance"];

    std::ofstream(dir_ + "/agent-password") << "agent-secret\n";
    Child second({KALMO_AGENT_PATH, "--site", kSite, "--username", kSite, "--password-file",
                  dir_ + "/agent-password", "--state-file", dir_ + "/session-second", "--cycle",
                  "200", "--timeout", "2000"});
    ASSERT_TRUE(ErrorsShow(second, "warning: site s1 is claimed by the agent on ", 10s)) << second.err;
    std::this_thread::sleep_for(3s);
    // Only the first agent's state went out, and neither took the other's connection.
    for (const json& s : watcher.All("agent/state")) {
        EXPECT_EQ(s["instance"], holder) << s.dump();
    }
    EXPECT_EQ(broker.Log().find("already connected"), std::string::npos) << broker.Log();
    for (const auto& [id, reader] : RetainedReaders()) EXPECT_EQ(reader["session"], 1) << id;

    StopCleanly(*first);
    ASSERT_TRUE(ErrorsShow(second, "site s1 is free again; claiming it", 10s)) << second.err;
    ASSERT_TRUE(watcher.Until(
        [&](const Watcher& w) {
            auto s = w.LatestJson("agent/state");
            auto r = w.LatestJson("reader/1001");
            return s && (*s)["state"] == "online" && (*s)["instance"] != holder && r &&
                   (*r)["session"] == 1 && (*s)["session"] == 1;
        },
        10s))
        << watcher.Dump() << second.err;
    StopCleanly(second);
}

// Two agents that claim one site at the same moment settle on one: the
// other yields and says so; the state stops changing hands.
TEST_F(AgentTest, TwoAgentsStartedTogetherSettleOnOneHolder) {
    StartStandardFleets();
    StartBroker();
    Watcher watcher;
    std::ofstream(dir_ + "/agent-password") << "agent-secret\n";
    std::vector<std::unique_ptr<Child>> agents;
    for (const char* name : {"a", "b"}) {
        agents.push_back(std::make_unique<Child>(std::vector<std::string>{
            KALMO_AGENT_PATH, "--site", kSite, "--username", kSite, "--password-file",
            dir_ + "/agent-password", "--state-file", dir_ + "/session-" + name, "--cycle", "200",
            "--timeout", "2000"}));
    }
    ASSERT_TRUE(RetainedBecome(kStandardIds, 15s)) << agents[0]->err << agents[1]->err;
    std::this_thread::sleep_for(3s);
    for (auto& a : agents) a->Pump(0ms);
    const int yielded = (agents[0]->err.find("is claimed by") != std::string::npos ? 1 : 0) +
                        (agents[1]->err.find("is claimed by") != std::string::npos ? 1 : 0);
    EXPECT_EQ(yielded, 1) << agents[0]->err << agents[1]->err;
    watcher.Until([](const Watcher&) { return false; }, 100ms);
    auto before = watcher.All("agent/state");
    ASSERT_FALSE(before.empty());
    std::this_thread::sleep_for(3s);
    watcher.Until([](const Watcher&) { return false; }, 100ms);
    auto after = watcher.All("agent/state");
    EXPECT_EQ(after.size(), before.size()) << watcher.Dump();  // no more changes of hands
    EXPECT_EQ(after.back()["state"], "online");
    for (auto& a : agents) StopCleanly(*a);
}

// The ACL lets only the site's own agent account write its tree: another
// account's messages there are dropped, and the agent says so (MQTT 5
// reason codes) instead of seeming connected; at start it says that the
// names disagree.
TEST_F(AgentTest, MessagesTheBrokerDropsAreReported) {
    StartStandardFleets();
    StartBroker();
    Watcher watcher;
    auto agent = StartAgent({}, "s3");  // user s1, site s3
    EXPECT_TRUE(ErrorsShow(*agent, "warning: user name 's1' is not the site name 's3'", 5s))
        << agent->err;
    ASSERT_TRUE(ErrorsShow(*agent, "warning: the broker dropped a message to kalmo/s3/", 10s))
        << agent->err;
    EXPECT_TRUE(ErrorsShow(*agent, "Not authorized", 1s)) << agent->err;
    StopCleanly(*agent);

    // The console, which may send setup requests, cannot pose as an agent.
    Shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(kPlainPort) +
          " -u console -P console-secret -q 1 -t kalmo/s1/reader/77 -m '{\"deviceId\":77}' -r");
    Shell("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(kPlainPort) +
          " -u console -P console-secret -q 1 -t kalmo/console/agent/state -m x -r");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(RetainedReaders().count(77), 0u);
    EXPECT_EQ(RetainedOn("kalmo/console/agent/state"), "");
}

// A broker that checks subscriptions against its ACL refuses one in the
// SUBACK (MQTT 5 reason code 0x87): the agent says so, loudly and in the
// state topic's count, as it does for dropped messages. (Mosquitto's
// acl_file grants every subscription and only drops what may not be read,
// which no client can tell.)
TEST_F(AgentTest, SubscriptionsTheBrokerRefusesAreReported) {
    StartStandardFleets();
    StartBroker(false, Broker::Access::DynamicSecurity);
    auto agent = StartAgent({"--allow-setup"});
    ASSERT_TRUE(ErrorsShow(*agent,
                           "warning: the broker refused the subscription to kalmo/s1/reader/+/set: "
                           "Not authorized; the broker's ACL must let user 's1' subscribe to "
                           "kalmo/s1/reader/+/set",
                           10s))
        << agent->err << broker_->Log();
    std::optional<json> state;
    auto deadline = Clock::now() + 10s;
    do {
        state = RetainedState();
    } while ((!state || (*state)["state"] != "online" || (*state)["denied"] < 1) &&
             Clock::now() < deadline);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["state"], "online") << state->dump();
    EXPECT_EQ((*state)["denied"], 1) << state->dump();
    // What it may subscribe to works: its readers reach the broker and stay.
    EXPECT_TRUE(RetainedBecome(kStandardIds, 10s)) << agent->err;
    EXPECT_EQ(agent->err.find("refused the subscription to kalmo/s1/agent/state"), std::string::npos);
    EXPECT_EQ(agent->err.find("refused the subscription to kalmo/s1/reader/+:"), std::string::npos);
    StopCleanly(*agent);
}

// The events of a start made while the broker is away are kept until the
// agent first connects: every reader's "new" arrives, in order.
TEST_F(AgentTest, EventsOfTheStartWaitForTheFirstConnection) {
    StartStandardFleets();
    Broker& broker = StartBroker();
    broker.Stop();
    auto agent = StartAgent();
    ASSERT_TRUE(ErrorsShow(*agent, "cannot connect", 10s)) << agent->err;
    std::this_thread::sleep_for(3s);  // every reader found meanwhile
    broker.Start();
    Watcher watcher;
    ASSERT_TRUE(watcher.Until(
        [](const Watcher& w) {
            std::set<uint32_t> fresh;
            for (const json& e : w.All("events")) {
                if (e["event"] == "new") fresh.insert(e["deviceId"].get<uint32_t>());
            }
            return fresh == kStandardIds;
        },
        40s))
        << watcher.Dump() << agent->err;
    auto events = watcher.All("events");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["seq"], 1) << events.front().dump();
    for (std::size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["seq"].get<uint64_t>(), events[i - 1]["seq"].get<uint64_t>() + 1);
    }
    StopCleanly(*agent);
}

// The service manager's notify protocol: ready, watchdog pings, stopping.
TEST_F(AgentTest, TellsTheServiceManagerReadyWatchdogAndStopping) {
    StartStandardFleets();
    StartBroker();
    const std::string path = dir_ + "/notify";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval wait{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::ofstream(dir_ + "/agent-password") << "agent-secret\n";
    Child agent({"/usr/bin/env", "NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=400000", KALMO_AGENT_PATH,
                 "--site", kSite, "--username", kSite, "--password-file", dir_ + "/agent-password",
                 "--state-file", dir_ + "/session", "--cycle", "200", "--timeout", "2000"});
    std::vector<std::string> said;
    auto take = [&](std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            char buffer[512];
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) said.emplace_back(buffer, static_cast<std::size_t>(n));
            agent.Pump(0ms);
        }
    };
    auto count = [&](const std::string& start) {
        return std::count_if(said.begin(), said.end(),
                             [&](const std::string& m) { return m.rfind(start, 0) == 0; });
    };
    take(3s);
    EXPECT_EQ(count("READY=1\nSTATUS=site s1, broker localhost:1883"), 1) << agent.err;
    EXPECT_GE(count("WATCHDOG=1"), 5) << agent.err;  // every 200 ms
    kill(agent.Pid(), SIGTERM);
    take(1s);
    EXPECT_EQ(agent.Wait(10s), 0) << agent.err;
    EXPECT_EQ(count("STOPPING=1"), 1);
    close(fd);
}

// Home Assistant's MQTT discovery: each reader a device, gone with the reader.
TEST_F(AgentTest, HomeAssistantDiscoveryAnnouncesEachReader) {
    StartStandardFleets();
    StartBroker();
    auto agent = StartAgent({"--home-assistant"});
    ASSERT_TRUE(RetainedBecome(kStandardIds, 10s)) << agent->err;
    const std::string topic = "homeassistant/sensor/kalmo-s1/";
    std::string text;
    auto deadline = Clock::now() + 5s;
    while ((text = RetainedOn(topic + "1001/config")).empty() && Clock::now() < deadline) {
    }
    ASSERT_FALSE(text.empty());
    json config = json::parse(text);
    EXPECT_EQ(config["state_topic"], "kalmo/s1/reader/1001");
    EXPECT_EQ(config["unique_id"], "kalmo-s1-1001-ip");
    EXPECT_EQ(config["device"]["identifiers"][0], "kalmo-s1-1001");
    EXPECT_EQ(config["availability_topic"], "kalmo/s1/agent/state");
    EXPECT_FALSE(RetainedOn(topic + "2002/config").empty());
    fleets_[0]->Control("off 1003");
    ASSERT_TRUE(RetainedBecome({1001, 1002, 2001, 2002}, 8s)) << agent->err;
    deadline = Clock::now() + 5s;
    while (!RetainedOn(topic + "1003/config").empty() && Clock::now() < deadline) {
    }
    EXPECT_EQ(RetainedOn(topic + "1003/config"), "");
    StopCleanly(*agent);
}

TEST_F(AgentTest, WorkersFollowInterfacesThatComeAndGo) {
    StartStandardFleets();
    // Network 1 has no address on the agent's side yet.
    ASSERT_EQ(Shell("ip addr del 10.77.1.1/24 dev kalmo1a"), 0);
    StartBroker();
    Watcher watcher;
    auto agent = StartAgent();
    std::map<uint32_t, json> readers;
    ASSERT_TRUE(RetainedBecome({1001, 1002, 1003}, 10s, &readers)) << Ids(readers) << agent->err;

    ASSERT_EQ(Shell("ip addr add 10.77.1.1/24 dev kalmo1a"), 0);
    ASSERT_TRUE(RetainedBecome(kStandardIds, 10s, &readers)) << Ids(readers) << agent->err;
    auto state = RetainedState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["interfaces"].size(), 2u);

    ASSERT_EQ(Shell("ip addr del 10.77.1.1/24 dev kalmo1a"), 0);
    ASSERT_TRUE(RetainedBecome({1001, 1002, 1003}, 10s, &readers)) << Ids(readers) << agent->err;
    state = RetainedState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["interfaces"].size(), 1u);
    EXPECT_EQ((*state)["reconnects"], 0);
    EXPECT_EQ((*state)["readers"], 3);
    // The readers of the interface that went: removed with their port type and why.
    ASSERT_TRUE(watcher.Until(
        [](const Watcher& w) {
            int n = 0;
            for (const json& e : w.All("events")) {
                if (e["event"] == "removed" && e["reason"] == "interface gone" &&
                    e["portType"] == "lan-ipv4") {
                    ++n;
                }
            }
            return n == 2;
        },
        5s))
        << watcher.Dump();
    ExpectValid("event", watcher.All("events"), dir_);
    StopCleanly(*agent);
}

}  // namespace
}  // namespace kalmo::agenttest

namespace kalmo::agenttest {
namespace {

TEST_F(AgentTest, CommandLineFaultsEndBeforeAnythingStarts) {
    std::ofstream(dir_ + "/bad.conf") << "cycle = \"soon\"\n";
    // A misspelt key must not leave TLS off without a word.
    std::ofstream(dir_ + "/typo.conf") << "tls_ca = \"/etc/ca.pem\"\n";
    std::ofstream(dir_ + "/section.conf") << "[mqtt]\nbroker = \"x\"\n";
    std::ofstream(dir_ + "/ca.pem") << "not checked before the connection\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const std::vector<Case> cases{
        {{"--site", "a/b"}, 2, "--site 'a/b'"},
        {{"--site", "a+"}, 2, "must not be empty or hold"},
        {{"--broker", "host:99999"}, 2, "--broker 'host:99999'"},
        {{"--timeout", "999"}, 2, "at least 1000 ms"},
        {{"--cycle", "1s"}, 2, "--cycle"},
        {{"--tls-cert", "c.pem"}, 2, "go together"},
        {{"--password-file", "pw"}, 2, "needs --username"},
        {{"--username", "u", "--password-file", "/nonexistent/pw"}, 1, "cannot read the password file"},
        {{"-i", "192.0.2.1"}, 2, "'192.0.2.1' is neither"},
        {{"--config", dir_ + "/bad.conf"}, 2, "--cycle"},
        {{"--no-such-option"}, 2, "no-such-option"},
        {{"--config", dir_ + "/typo.conf"}, 2, "unknown key 'tls_ca'"},
        {{"--config", dir_ + "/section.conf"}, 2, "unknown section '[mqtt]'"},
        {{"--broker", "ws://host"}, 2, "only mqtt:// and mqtts://"},
        {{"--broker", "::1"}, 2, "in brackets, like [::1]:1883"},
        {{"--broker", "mqtt://host/path"}, 2, "without a path"},
        {{"--broker", "mqtt://127.0.0.1", "--tls-ca", dir_ + "/ca.pem"}, 2, "use mqtts://"},
        {{"--site", "a\tb"}, 2, "no control characters"},
        {{"--site", "a\xff"}, 2, "is UTF-8"},
        {{"--tls-ca", "/nonexistent/ca.pem"}, 1, "--tls-ca '/nonexistent/ca.pem': cannot read"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{KALMO_AGENT_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"--state-file", dir_ + "/session"});
        Child agent(argv);
        int status = agent.Wait(10s);
        std::string all = agent.err;
        SCOPED_TRACE(all);
        EXPECT_EQ(status, c.status);
        EXPECT_NE(all.find(c.message), std::string::npos);
        EXPECT_EQ(all.rfind("kalmo-agent: ", 0), 0u);
    }
}

TEST_F(AgentTest, OptionsFromAConfigurationFile) {
    StartStandardFleets();
    StartBroker();
    std::ofstream(dir_ + "/agent-password") << "agent-secret\n";
    std::ofstream(dir_ + "/agent.conf") << "# as tools/agent/kalmo-agent.conf.example\n"
                                           "broker = \"127.0.0.1:1883\"\n"
                                           "site = \"s1\"\n"
                                           "interface = [\"kalmo0a\"]\n"
                                           "cycle = 200\n"
                                           "timeout = 2000\n"
                                           "username = \"s1\"\n"
                                           "allow-setup = false\n";
    Child agent({KALMO_AGENT_PATH, "--config", dir_ + "/agent.conf", "--password-file",
                 dir_ + "/agent-password", "--state-file", dir_ + "/session"});
    std::map<uint32_t, json> readers;
    ASSERT_TRUE(RetainedBecome({1001, 1002, 1003}, 10s, &readers)) << Ids(readers) << agent.err;
    auto state = RetainedState();
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["interfaces"].size(), 1u);
    EXPECT_EQ((*state)["setup"], false);
    StopCleanly(agent);
}

TEST_F(AgentTest, AFloodOfFreshDeviceIdsKeepsToMaxReadersAndTheStateSaysSo) {
    StartBroker();
    Flood flood("2000", "fresh-ids", "100000");
    auto agent = StartAgent({"-i", "10.77.0.1", "--max-readers", "50"});
    ASSERT_TRUE(ErrorsShow(*agent, "warning: the agent keeps at most 50 readers (--max-readers): ", 20s))
        << agent->err;
    std::optional<json> state;
    auto deadline = Clock::now() + 15s;
    do {
        state = RetainedState();
    } while ((!state || !state->contains("readersLeftOut") || (*state)["readersLeftOut"] == 0) &&
             Clock::now() < deadline);
    ASSERT_TRUE(state && state->contains("readersLeftOut")) << (state ? state->dump() : "no state");
    EXPECT_GT((*state)["readersLeftOut"], 0) << state->dump();
    EXPECT_EQ((*state)["maxReaders"], 50);
    EXPECT_LE(RetainedReaders().size(), 50u);
    StopCleanly(*agent);
}

}  // namespace
}  // namespace kalmo::agenttest

namespace kalmo::agenttest {
namespace {

constexpr int kRelayPort = 1885;

// A TCP relay on 127.0.0.1 between the agent and the broker, whose
// connections the test cuts: what a blip of the network does to the agent's
// connection, while the broker and its other clients carry on.
class Relay {
public:
    Relay(int port, int target) : port_(port), target_(target) {
        thread_ = std::thread([this] { Run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
    }
    // Ends every relayed connection; new ones are taken at once.
    void Cut() { cut_ = true; }
    // Ends them and refuses new ones until Open.
    void Close() {
        open_ = false;
        cut_ = true;
    }
    void Open() { open_ = true; }

private:
    static int Listen(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(fd, 8) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    static int Connect(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    void Run() {
        int listener = -1;
        std::vector<std::pair<int, int>> pairs;  // agent side, broker side
        auto closeAll = [&] {
            for (auto [a, b] : pairs) {
                close(a);
                close(b);
            }
            pairs.clear();
        };
        while (!stop_) {
            if (cut_.exchange(false)) closeAll();
            if (open_ && listener < 0) listener = Listen(port_);
            if (!open_ && listener >= 0) {
                close(listener);
                listener = -1;
            }
            std::vector<pollfd> fds;
            if (listener >= 0) fds.push_back({listener, POLLIN, 0});
            for (auto [a, b] : pairs) {
                fds.push_back({a, POLLIN, 0});
                fds.push_back({b, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            std::size_t at = listener >= 0 ? 1 : 0;
            std::vector<std::pair<int, int>> kept;
            for (auto [a, b] : pairs) {
                const short fromAgent = fds[at++].revents;
                const short fromBroker = fds[at++].revents;
                bool alive = true;
                for (const auto& [from, to, events] : {std::tuple{a, b, fromAgent},
                                                      std::tuple{b, a, fromBroker}}) {
                    if (!alive || events == 0) continue;
                    char buffer[16384];
                    ssize_t n = read(from, buffer, sizeof buffer);
                    alive = n > 0 && send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
                }
                if (alive) {
                    kept.emplace_back(a, b);
                } else {
                    close(a);
                    close(b);
                }
            }
            if (listener >= 0 && (fds[0].revents & POLLIN) != 0) {
                int a = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                int b = a >= 0 ? Connect(target_) : -1;
                if (b >= 0) {
                    kept.emplace_back(a, b);
                } else if (a >= 0) {
                    close(a);
                }
            }
            pairs = std::move(kept);
        }
        closeAll();
        if (listener >= 0) close(listener);
    }

    int port_;
    int target_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::atomic<bool> open_{true};
    std::thread thread_;
};

// How often text shows in a child's standard error, read for a moment first.
std::size_t CountInErrors(Child& child, const std::string& text) {
    child.Pump(50ms);
    std::size_t n = 0;
    for (std::size_t at = child.err.find(text); at != std::string::npos;
         at = child.err.find(text, at + 1)) {
        ++n;
    }
    return n;
}

// The will waits (MQTT 5 will delay, 2 s by default): a blip of the agent's
// connection, which it comes back from at once, leaves the site's state
// online, and a connection that stays lost turns it offline once the delay
// has passed. Without the delay the same blip shows offline.
TEST_F(AgentTest, ABlipOfTheConnectionLeavesTheSiteOnlineALongerLossTurnsItOffline) {
    StartBroker();
    Relay relay(kRelayPort, kPlainPort);
    const std::string broker = "127.0.0.1:" + std::to_string(kRelayPort);
    auto stateIs = [](const char* want) {
        return [want](const Watcher& w) {
            auto s = w.LatestJson("agent/state");
            return s && (*s)["state"] == want;
        };
    };
    const auto never = [](const Watcher&) { return false; };
    struct Case {
        std::vector<std::string> options;
        bool blipShowsOffline;
    };
    for (const Case& c : {Case{{}, false}, Case{{"--will-delay", "0"}, true}}) {
        SCOPED_TRACE(c.options.empty() ? "default delay" : "no delay");
        Watcher watcher;
        std::vector<std::string> options{"--broker", broker};
        options.insert(options.end(), c.options.begin(), c.options.end());
        auto agent = StartAgent(options);
        ASSERT_TRUE(watcher.Until(stateIs("online"), 10s)) << watcher.Dump() << agent->err;

        relay.Cut();
        auto deadline = Clock::now() + 10s;
        while (CountInErrors(*agent, "kalmo-agent: connected to") < 2 && Clock::now() < deadline) {
        }
        ASSERT_EQ(CountInErrors(*agent, "kalmo-agent: connected to"), 2u) << agent->err;
        watcher.Until(never, 4s);  // past the delay, and the broker's second that checks it
        bool offline = false;
        for (const json& s : watcher.All("agent/state")) offline = offline || s["state"] == "offline";
        EXPECT_EQ(offline, c.blipShowsOffline) << watcher.Dump();
        EXPECT_EQ(watcher.LatestJson("agent/state").value_or(json())["state"], "online")
            << watcher.Dump();

        if (c.options.empty()) {
            relay.Close();
            const auto lost = Clock::now();
            ASSERT_TRUE(watcher.Until(stateIs("offline"), 15s)) << watcher.Dump() << agent->err;
            EXPECT_GE(Clock::now() - lost, 1500ms);  // not before the delay
            relay.Open();
            ASSERT_TRUE(watcher.Until(stateIs("online"), 20s)) << watcher.Dump() << agent->err;
        }
        StopCleanly(*agent);
    }
}

}  // namespace
}  // namespace kalmo::agenttest

namespace kalmo::agenttest {
namespace {

// The log as a service's: every line of a running agent begins with its time
// in UTC (ISO 8601). Under systemd's journal (JOURNAL_STREAM naming standard
// error) every line begins with its priority instead, as sd-daemon(3) has it,
// and the journal adds time and program; a fault of the configuration too.
// A JOURNAL_STREAM that names another stream (standard error redirected
// since) leaves the times on.
TEST_F(AgentTest, LogLinesCarryTheirTimeOrUnderTheJournalTheirPriority) {
    StartBroker();
    std::ofstream(dir_ + "/console-password") << "console-secret\n";
    // A user name other than the site's: a warning at the start.
    const std::string agent = std::string(KALMO_AGENT_PATH) +
                              " --site s1 --username console --password-file '" + dir_ +
                              "/console-password' --state-file '" + dir_ +
                              "/session' --cycle 200 --timeout 2000";
    const std::string journal = "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) ";
    const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z kalmo-agent: .*)");
    const std::regex prioritised(R"(<[0-7]>[^<].*)");
    struct Case {
        const char* what;
        std::string command;
        const std::regex& line;
        std::vector<std::string> shown;  // whole lines, or their ends after the time
        int status;
    };
    const std::vector<Case> cases{
        {"plain", "exec " + agent, stamped,
         {" kalmo-agent: connected to localhost:1883",
          " kalmo-agent: warning: user name 'console' is not the site name 's1': with the ACL of "
          "kalmo-agent(8) the broker drops every message of this agent",
          " kalmo-agent: stopped"},
         0},
        {"journal", journal + "exec " + agent, prioritised,
         {"<6>connected to localhost:1883",
          "<4>user name 'console' is not the site name 's1': with the ACL of kalmo-agent(8) the "
          "broker drops every message of this agent",
          "<6>stopped"},
         0},
        {"journal, a bad site", journal + "exec " + std::string(KALMO_AGENT_PATH) + " --site a/b",
         prioritised, {"<3>--site 'a/b': a site name must not be empty or hold / + #"}, 2},
        {"another stream", "JOURNAL_STREAM=1:1 exec " + agent, stamped,
         {" kalmo-agent: connected to localhost:1883"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Child child({"/bin/sh", "-c", c.command});
        if (c.status == 0) {
            ASSERT_TRUE(ErrorsShow(child, "connected to", 10s)) << child.err;
            ErrorsShow(child, "drops every message", 5s);
            kill(child.Pid(), SIGTERM);
        }
        EXPECT_EQ(child.Wait(10s), c.status) << child.err;
        const std::vector<std::string> lines = Lines(child.err);
        ASSERT_FALSE(lines.empty());
        for (const std::string& line : lines) {
            EXPECT_TRUE(std::regex_match(line, c.line)) << line;
        }
        for (const std::string& want : c.shown) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&](const std::string& line) {
                                        return line.size() >= want.size() &&
                                               line.compare(line.size() - want.size(), want.size(),
                                                            want) == 0 &&
                                               (want[0] == '<' ? line == want : true);
                                    }))
                << want << "\n" << child.err;
        }
        if (&c.line == &stamped) {
            // The time is now's, in UTC.
            std::tm tm{};
            std::istringstream(lines.front().substr(0, 19)) >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
            const std::time_t then = timegm(&tm);
            EXPECT_LT(std::abs(std::difftime(std::time(nullptr), then)), 60.0) << lines.front();
        }
    }
}

}  // namespace
}  // namespace kalmo::agenttest
