// kalmo ui end to end against simulated readers: the page and its headers,
// the snapshot and the diffs as readers and interfaces come and go, and the
// requests the console refuses.
#include <sys/stat.h>

#include <fstream>

#include "server_harness.h"

namespace kalmo::uitest {
namespace {

bool Removed(const std::vector<std::pair<std::string, json>>& events, const std::string& key,
             const std::string& reason) {
    for (const auto& [name, data] : events) {
        if (name != "diff") continue;
        for (const json& r : data["removed"]) {
            if (r["key"] == key && r["reason"] == reason) return true;
        }
    }
    return false;
}

const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'";

using UiTest = CliTest;

TEST_F(UiTest, TheConsoleServesItsPageAndTheReadersAsTheyComeAndGo) {
    StartStandardFleets();
    Console console({"--cycle", "200", "--timeout", "3000"});
    EXPECT_EQ(console.secret.size(), 64u) << console.line;

    // The page, with its policy, and no secret needed for it.
    Reply page = console.Call("GET", "/", {{"X-Kalmo-Secret", ""}});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(page.headers["content-security-policy"], kCsp);
    EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
    EXPECT_EQ(page.headers["referrer-policy"], "no-referrer");
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    EXPECT_EQ(console.Call("GET", "/index.html").body, page.body);
    EXPECT_EQ(console.Call("GET", "/no-such-file.js").status, 404);

    // Every reader of both networks, from the snapshot and the diffs after it.
    EventStream stream(console);
    const std::vector<std::string> keys{"1001@10.77.0.1", "1002@10.77.0.1", "1003@10.77.0.1",
                                        "2001@10.77.1.1", "2002@10.77.1.1"};
    ASSERT_TRUE(stream.ReadUntil(
        [&](const auto& events) {
            auto readers = ReadersAfter(events);
            for (const std::string& key : keys) {
                if (!readers.count(key)) return false;
            }
            // Network 0's readers on all four port types (they start one after another).
            return readers["1002@10.77.0.1"].contains("wlan-ipv6");
        },
        30s))
        << console.child->err;
    ASSERT_TRUE(stream.head);
    EXPECT_EQ(stream.head->status, 200);
    EXPECT_EQ(stream.head->headers["content-type"], "text/event-stream; charset=utf-8");
    EXPECT_EQ(stream.head->headers["cache-control"], "no-store");
    EXPECT_EQ(stream.head->headers["content-security-policy"], kCsp);
    ASSERT_FALSE(stream.events.empty());
    const json& snapshot = stream.events.front().second;
    EXPECT_EQ(stream.events.front().first, "snapshot");
    EXPECT_TRUE(snapshot.contains("interfaces") && snapshot.contains("conflicts") && snapshot.contains("status"));
    // The messages are numbered in order, each with its number inside.
    for (std::size_t i = 1; i < stream.events.size(); ++i) {
        EXPECT_EQ(stream.events[i].second["seq"].get<uint64_t>(), stream.events[i - 1].second["seq"].get<uint64_t>() + 1);
        EXPECT_EQ(stream.ids[i], std::to_string(stream.events[i].second["seq"].get<uint64_t>()));
    }
    auto readers = ReadersAfter(stream.events);
    const json& door = readers["1002@10.77.0.1"];
    EXPECT_EQ(door["deviceId"], 1002);
    EXPECT_EQ(door["via"], "10.77.0.1");
    EXPECT_EQ(door["lan-ipv4"]["ipAddress"], "10.77.0.11");
    EXPECT_EQ(door["lan-ipv4"]["text1"], "door-1");
    EXPECT_TRUE(door.contains("wlan-ipv6"));
    EXPECT_FALSE(readers["2001@10.77.1.1"].contains("wlan-ipv4"));

    // Changes come as the fields that changed.
    fleets_[1]->Control("set 2002 lan-ipv4.ip=10.77.1.99");
    ASSERT_TRUE(stream.ReadUntil(
        [](const auto& events) {
            for (const auto& [name, data] : events) {
                if (name != "diff") continue;
                for (const json& c : data["changed"]) {
                    // lastSeen moves with it (the change was an answer).
                    if (c["reader"]["key"] == "2002@10.77.1.1" &&
                        c["reader"]["lan-ipv4"]["ipAddress"] == "10.77.1.99") {
                        const json& fields = c["fields"];
                        EXPECT_NE(std::find(fields.begin(), fields.end(), "lan-ipv4.ipAddress"), fields.end()) << c;
                        EXPECT_EQ(std::find(fields.begin(), fields.end(), "lan-ipv4.subnetMask"), fields.end()) << c;
                        return true;
                    }
                }
            }
            return false;
        },
        20s))
        << [&] {
               std::string all;
               for (const auto& [name, data] : stream.events) all += name + " " + data.dump() + "\n";
               return all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
           }();
    // A reader switched off goes, with the reason.
    fleets_[0]->Control("off 1002");
    ASSERT_TRUE(stream.ReadUntil([](const auto& events) { return Removed(events, "1002@10.77.0.1", "no answer"); }, 20s))
        << console.child->err;
    EXPECT_EQ(ReadersAfter(stream.events).size(), 4u);

    // A second page starts from a snapshot of what is now.
    EventStream late(console);
    ASSERT_TRUE(late.ReadUntil([](const auto& events) { return !events.empty(); }, 15s));
    EXPECT_EQ(late.events.front().first, "snapshot");
    auto now = ReadersAfter(late.events);
    EXPECT_EQ(now.size(), 4u);
    EXPECT_FALSE(now.count("1002@10.77.0.1"));
    EXPECT_EQ(now["2002@10.77.1.1"]["lan-ipv4"]["ipAddress"], "10.77.1.99");

    // The library's own texts of a reader; the key as a page encodes it.
    Reply texts = console.Call("GET", "/api/readers/1001%4010.77.0.1/texts");
    ASSERT_EQ(texts.status, 200) << texts.body;
    EXPECT_EQ(texts.headers["cache-control"], "no-store");
    json t = json::parse(texts.body);
    EXPECT_NE(t["xml"].get<std::string>().find("<device-id>1001</device-id>"), std::string::npos) << t;
    EXPECT_NE(t["csv"].get<std::string>().find("1001"), std::string::npos) << t;
    EXPECT_EQ(console.Call("GET", "/api/readers/1002@10.77.0.1/texts").status, 404);
    EXPECT_EQ(console.Call("GET", "/api/readers/nonsense/texts").status, 400);

    // The table as the tool exports it.
    Reply csv = console.Call("GET", "/api/export.csv");
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(csv.headers["content-type"], "text/csv; charset=utf-8");
    EXPECT_EQ(CountLines(csv.body, "1001,"), 4) << csv.body;  // one row per port
    json all = json::parse(console.Call("GET", "/api/export.json").body);
    EXPECT_EQ(all.size(), 4u);

    kill(console.child->Pid(), SIGINT);
    EXPECT_EQ(console.child->Wait(10s), 0) << console.child->err;
    // The secret was written once, on standard output, and nowhere else.
    EXPECT_EQ(console.child->err.find(console.secret), std::string::npos);
    EXPECT_EQ(console.child->out.find(console.secret), console.child->out.rfind(console.secret));
}

TEST_F(UiTest, TheConsoleRefusesRequestsThatAreNotItsPagesOwn) {
    StartStandardFleets();
    Console console({"--cycle", "200"});
    struct Case {
        const char* what;
        std::string method, path;
        Headers headers;
        std::string body;
        int status;
    };
    const std::string own = "http://" + console.Host();
    const std::string setup = R"({"key":"1001@10.77.0.1","portType":"lan","changes":{"ip":"10.77.0.77"},"dryRun":false})";
    const std::vector<Case> cases{
        {"a rebound name", "GET", "/api/events", {{"Host", "attacker.example:" + std::to_string(console.port)}}, "", 403},
        {"a rebound name for the page", "GET", "/", {{"Host", "attacker.example"}}, "", 403},
        {"no Host", "GET", "/api/export.json", {{"Host", ""}}, "", 403},
        {"a foreign origin", "GET", "/api/export.json", {{"Origin", "http://attacker.example"}}, "", 403},
        {"a foreign origin's setup", "POST", "/api/setup", {{"Origin", "http://attacker.example"}}, setup, 403},
        {"no secret", "GET", "/api/export.json", {{"X-Kalmo-Secret", ""}}, "", 403},
        {"no secret for the stream", "GET", "/api/events", {{"X-Kalmo-Secret", ""}}, "", 403},
        {"no secret for a setup", "POST", "/api/setup", {{"X-Kalmo-Secret", ""}}, setup, 403},
        {"a wrong secret", "GET", "/api/export.json", {{"X-Kalmo-Secret", std::string(64, '0')}}, "", 403},
        {"a form's setup", "POST", "/api/setup", {{"Content-Type", "application/x-www-form-urlencoded"}}, setup, 415},
        {"a text/plain setup", "POST", "/api/setup", {{"Content-Type", "text/plain"}}, setup, 415},
        {"its own origin", "GET", "/api/export.json", {{"Origin", own}}, "", 200},
    };
    for (const Case& c : cases) {
        Reply r = console.Call(c.method, c.path, c.headers, c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (c.status == 403) {
            EXPECT_EQ(r.headers["content-security-policy"], kCsp) << c.what;
            EXPECT_EQ(json::parse(r.body)["error"].get<std::string>().find(console.secret), std::string::npos);
        }
    }
    // Nothing of it reached a reader.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup "), 0) << fleets_[0]->Log();
}

TEST_F(UiTest, AConsoleOtherHostsCanReachNeedsAPassword) {
    // Not even started without one: exit 2, nothing listens.
    Result bare = RunKalmo({"ui", "--no-open", "--listen", "10.77.0.1:0"});
    EXPECT_EQ(bare.status, 2) << bare.err;
    EXPECT_NE(bare.err.find("--password-file"), std::string::npos) << bare.err;
    EXPECT_TRUE(bare.out.empty());
    Result every = RunKalmo({"ui", "--no-open", "--listen", "0.0.0.0:8080"});
    EXPECT_EQ(every.status, 2) << every.err;
    Result bad = RunKalmo({"ui", "--no-open", "--listen", "localhost:8080"});
    EXPECT_EQ(bad.status, 2) << bad.err;
    Result missing = RunKalmo({"ui", "--no-open", "--listen", "10.77.0.1:0", "--password-file", dir_ + "/none"});
    EXPECT_EQ(missing.status, 2) << missing.err;

    std::string file = dir_ + "/password";
    std::ofstream(file) << "correct horse\n";
    chmod(file.c_str(), 0600);
    Child ui({ToolPath(), "ui", "--no-open", "--listen", "10.77.0.1:0", "--password-file", file});
    ASSERT_TRUE(ui.ReadUntil([](const std::string& out) { return out.find('\n') != std::string::npos; }, 20s))
        << ui.err;
    unsigned port = 0;
    char secret[200] = {};
    ASSERT_EQ(std::sscanf(ui.out.c_str(), "kalmo ui: http://10.77.0.1:%u/#secret=%199s", &port, secret), 2) << ui.out;
    EXPECT_EQ(ui.out.find("correct horse"), std::string::npos);
    EXPECT_EQ(ui.err.find("correct horse"), std::string::npos);
    auto call = [&](const std::string& password) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        std::string request = "GET /api/export.json HTTP/1.1\r\nHost: 10.77.0.1:" + std::to_string(port) +
                              "\r\nX-Kalmo-Secret: " + secret + "\r\nConnection: close\r\n" +
                              (password.empty() ? "" : "X-Kalmo-Password: " + password + "\r\n") + "\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string reply;
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
        close(fd);
        int status = 0;
        std::sscanf(reply.c_str(), "HTTP/1.1 %d", &status);
        return status;
    };
    EXPECT_EQ(call(""), 403);
    EXPECT_EQ(call("correct horsf"), 403);
    EXPECT_EQ(call("correct horse"), 200);
}

TEST_F(UiTest, InterfacesThatGoAreShownAndTheirReadersRemoved) {
    StartStandardFleets();
    Console console({"-t", "lan-ipv4", "--cycle", "200", "--timeout", "60000"});
    EventStream stream(console);
    ASSERT_TRUE(stream.ReadUntil([](const auto& events) { return ReadersAfter(events).size() == 5; }, 30s));
    ASSERT_EQ(std::system("ip addr del 10.77.1.1/24 dev kalmo1a"), 0);
    ASSERT_TRUE(stream.ReadUntil(
        [](const auto& events) {
            return Removed(events, "2001@10.77.1.1", "interface down") &&
                   Removed(events, "2002@10.77.1.1", "interface down");
        },
        30s))
        << console.child->err;
    bool down = false;
    for (const auto& [name, data] : stream.events) {
        if (name != "diff") continue;
        for (const json& i : data["interfaces"]) {
            if (i["op"] == "down" && i["interface"]["name"] == "kalmo1a") {
                down = true;
                EXPECT_EQ(i["interface"]["address"], "10.77.1.1");
                EXPECT_EQ(i["reason"], "lost its address");
            }
        }
    }
    EXPECT_TRUE(down);
    EXPECT_EQ(ReadersAfter(stream.events).size(), 3u);
    // And back: its readers come again.
    ASSERT_EQ(std::system("ip addr add 10.77.1.1/24 dev kalmo1a"), 0);
    ASSERT_TRUE(stream.ReadUntil([](const auto& events) { return ReadersAfter(events).size() == 5; }, 30s))
        << console.child->err;
}

}  // namespace
}  // namespace kalmo::uitest

namespace kalmo::uitest {
namespace {

// The setup events of job j so far, their states in order.
std::vector<std::string> JobStates(const std::vector<std::pair<std::string, json>>& events, uint64_t j) {
    std::vector<std::string> states;
    for (const auto& [name, data] : events) {
        if (name == "setup" && data["job"] == j) states.push_back(data["state"]);
    }
    return states;
}

TEST_F(UiTest, ASetupThroughTheConsoleIsCheckedSentAndVerified) {
    StartStandardFleets();
    Console console({"--cycle", "200", "--timeout", "3000"});
    EventStream stream(console);
    ASSERT_TRUE(stream.ReadUntil([](const auto& events) { return ReadersAfter(events).size() == 5; }, 30s));
    auto post = [&](const json& body) { return console.Call("POST", "/api/setup", {}, body.dump()); };

    // Refused, needing force, or only previewed: nothing is sent.
    struct Case {
        const char* what;
        json body;
        const char* refusedHas;     // in refused, or nullptr
        const char* needsForceHas;  // in needsForce, or nullptr
    };
    const Case held[] = {
        {"a broadcast address", {{"key", "1001@10.77.0.1"}, {"portType", "lan"}, {"changes", {{"ip", "10.77.0.255"}}}},
         "10.77.0.255", nullptr},
        {"no address at all", {{"key", "1001@10.77.0.1"}, {"changes", {{"ip", "10.77.0.999"}}}}, "ip", nullptr},
        {"the host's own address", {{"key", "1001@10.77.0.1"}, {"changes", {{"ip", "10.77.0.1"}}}}, "10.77.0.1", nullptr},
        {"another reader's address", {{"key", "1001@10.77.0.1"}, {"changes", {{"ip", "10.77.0.11"}}}}, nullptr, "10.77.0.11"},
        {"a preview", {{"key", "1001@10.77.0.1"}, {"changes", {{"ip", "10.77.0.60"}}}, {"dryRun", true}}, nullptr, nullptr},
    };
    for (const Case& c : held) {
        Reply r = post(c.body);
        ASSERT_EQ(r.status, 200) << c.what << ": " << r.body;
        json answer = json::parse(r.body);
        EXPECT_TRUE(answer["job"].is_null()) << c.what << ": " << answer;
        if (c.refusedHas) {
            ASSERT_FALSE(answer["refused"].empty()) << c.what << ": " << answer;
            EXPECT_NE(answer["refused"][0].get<std::string>().find(c.refusedHas), std::string::npos) << answer;
        }
        if (c.needsForceHas) {
            ASSERT_FALSE(answer["needsForce"].empty()) << c.what << ": " << answer;
            EXPECT_NE(answer["needsForce"][0].get<std::string>().find(c.needsForceHas), std::string::npos) << answer;
        }
        if (std::string(c.what) == "a preview") {
            EXPECT_EQ(answer["diff"], json::parse(R"([{"field":"ip","from":"10.77.0.10","to":"10.77.0.60"}])"));
        }
    }
    EXPECT_EQ(post({{"key", "1009@10.77.0.1"}, {"changes", {{"ip", "10.77.0.61"}}}}).status, 404);
    EXPECT_EQ(post({{"key", "1001@10.77.0.1"}, {"changes", {{"colour", "red"}}}}).status, 400);
    EXPECT_EQ(console.Call("POST", "/api/setup", {}, "{not json").status, 400);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup "), 0) << "nothing may have been sent";

    // A setup that passes is sent, verified, and the page hears each step.
    Reply sent = post({{"key", "1001@10.77.0.1"}, {"portType", "lan"}, {"changes", {{"ip", "10.77.0.50"}, {"name", ""}}}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    json answer = json::parse(sent.body);
    ASSERT_TRUE(answer["job"].is_number()) << answer;
    const uint64_t job = answer["job"];
    EXPECT_EQ(answer["diff"].size(), 1u) << "an empty name leaves it as it is: " << answer;
    ASSERT_TRUE(stream.ReadUntil(
        [&](const auto& events) {
            auto states = JobStates(events, job);
            return !states.empty() && (states.back() == "applied" || states.back() == "not-applied" ||
                                       states.back() == "failed");
        },
        30s))
        << console.child->err;
    EXPECT_EQ(JobStates(stream.events, job), (std::vector<std::string>{"sending", "verifying", "applied"}));
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup "), 1) << fleets_[0]->Log();
    ASSERT_TRUE(stream.ReadUntil(
        [](const auto& events) {
            auto readers = ReadersAfter(events);
            return readers["1001@10.77.0.1"]["lan-ipv4"]["ipAddress"] == "10.77.0.50";
        },
        15s));
}

TEST_F(UiTest, APlanIsReviewedThenAppliedRowByRowWithItsResult) {
    StartStandardFleets();
    Console console({"--cycle", "200", "--timeout", "3000"});
    EventStream stream(console);
    ASSERT_TRUE(stream.ReadUntil([](const auto& events) { return ReadersAfter(events).size() == 5; }, 30s));
    const std::string csv =
        "device-id,ip,name\r\n"
        "1002,10.77.0.52,\r\n"
        "2001,10.77.1.51,\r\n"
        "9999,10.77.0.99,\r\n"
        "1003,10.77.0.255,\r\n";
    Reply reviewed = console.Call("POST", "/api/plan", {}, json({{"csv", csv}, {"name", "site.csv"}}).dump());
    ASSERT_EQ(reviewed.status, 200) << reviewed.body;
    json review = json::parse(reviewed.body);
    EXPECT_TRUE(review["errors"].empty()) << review;
    ASSERT_EQ(review["rows"].size(), 4u) << review;
    EXPECT_EQ(review["rows"][0]["key"], "1002@10.77.0.1");
    EXPECT_EQ(review["rows"][1]["key"], "2001@10.77.1.1");
    EXPECT_FALSE(review["rows"][2]["present"]);
    EXPECT_FALSE(review["rows"][3]["refused"].empty());
    const uint64_t plan = review["plan"];
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(CountLines(fleets_[0]->Log() + fleets_[1]->Log(), "setup "), 0) << "a review sends nothing";
    EXPECT_EQ(console.Call("GET", "/api/plan/" + std::to_string(plan) + "/result.csv").status, 409);

    // A plan with errors in the file is never applied.
    json bad = json::parse(console.Call("POST", "/api/plan", {}, json({{"csv", "device-id,colour\n1002,red\n"}}).dump()).body);
    EXPECT_FALSE(bad["errors"].empty()) << bad;
    EXPECT_EQ(console.Call("POST", "/api/plan/" + bad["plan"].dump() + "/apply", {}, "{}").status, 400);

    Reply applied = console.Call("POST", "/api/plan/" + std::to_string(plan) + "/apply", {}, R"({"force":false})");
    ASSERT_EQ(applied.status, 202) << applied.body;
    ASSERT_TRUE(stream.ReadUntil(
        [&](const auto& events) {
            for (const auto& [name, data] : events) {
                if (name == "plan" && data["plan"] == plan && data.value("done", false)) return true;
            }
            return false;
        },
        20s))
        << console.child->err;
    std::map<std::size_t, std::string> last;
    json counts;
    for (const auto& [name, data] : stream.events) {
        if (name != "plan") continue;
        if (data.value("done", false)) {
            counts = data["counts"];
        } else {
            last[data["row"].get<std::size_t>()] = data["state"];
        }
    }
    EXPECT_EQ(last[0], "applied");
    EXPECT_EQ(last[1], "applied");
    EXPECT_EQ(last[2], "missing");
    EXPECT_EQ(last[3], "refused");
    EXPECT_EQ(counts["applied"], 2) << counts;
    Reply result = console.Call("GET", "/api/plan/" + std::to_string(plan) + "/result.csv");
    ASSERT_EQ(result.status, 200) << result.body;
    EXPECT_EQ(result.headers["content-type"], "text/csv; charset=utf-8");
    EXPECT_NE(result.body.find("1002,10.77.0.52,,applied"), std::string::npos) << result.body;
    EXPECT_NE(result.body.find("9999,10.77.0.99,,missing"), std::string::npos) << result.body;
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup "), 1) << fleets_[0]->Log();
    EXPECT_EQ(CountLines(fleets_[1]->Log(), "setup "), 1) << fleets_[1]->Log();
}

}  // namespace
}  // namespace kalmo::uitest

namespace kalmo::uitest {
namespace {

// A setup whose change only a fresh answer shows has the library's list
// emptied while it is verified, which forgets readers without an event:
// one that went silent meanwhile still goes from the page.
TEST_F(UiTest, AReaderThatGoesSilentWhileASetupIsVerifiedStillGoes) {
    StartStandardFleets();
    Console console({"--cycle", "200", "--timeout", "2000"});
    EventStream stream(console);
    ASSERT_TRUE(stream.ReadUntil([](const auto& events) { return ReadersAfter(events).size() == 5; }, 30s));
    fleets_[0]->Control("off 1003");
    Reply sent = console.Call("POST", "/api/setup", {},
                              json({{"key", "1001@10.77.0.1"}, {"changes", {{"name", "gate-1"}}}}).dump());
    ASSERT_EQ(sent.status, 200) << sent.body;
    const uint64_t job = json::parse(sent.body)["job"];
    ASSERT_TRUE(stream.ReadUntil(
        [&](const auto& events) {
            auto states = JobStates(events, job);
            return !states.empty() && states.back() != "sending" && states.back() != "verifying";
        },
        20s));
    EXPECT_EQ(JobStates(stream.events, job).back(), "applied");
    ASSERT_TRUE(stream.ReadUntil([](const auto& events) { return Removed(events, "1003@10.77.0.1", "no answer"); }, 20s))
        << console.child->err;
    auto readers = ReadersAfter(stream.events);
    EXPECT_EQ(readers.size(), 4u);
    EXPECT_EQ(readers["1001@10.77.0.1"]["lan-ipv4"]["text1"], "gate-1");
}

}  // namespace
}  // namespace kalmo::uitest
