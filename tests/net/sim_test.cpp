// Checks of the reader simulator itself, with the test's own UDP socket: the
// other network tests trust what it sends and how it applies setups.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>

#include "net_fixture.h"

namespace kalmo::nettest {
namespace {

using Bytes = std::vector<std::uint8_t>;

class SimTest : public NetTest {};

std::uint32_t IdOf(const Bytes& answer) {
    return answer.size() < 10 ? 0
                              : (std::uint32_t{answer[6]} << 24) | (std::uint32_t{answer[7]} << 16) |
                                    (std::uint32_t{answer[8]} << 8) | answer[9];
}

void Append(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }

void AppendText(Bytes& out, const std::string& text) {
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// The answer the readers of the first test must give, laid out field by field.
Bytes ExpectedAnswer(std::uint8_t code, std::uint8_t k) {
    const bool lan = code == 1 || code == 3;
    const std::uint8_t mac0 = lan ? 0x02 : 0x06;
    Bytes a;
    if (code <= 2) {
        Append(a, {code, 0x00, 0x01, 0xFF, 0x82, 0x23, 0x01, 0x02, 0x03, k});
        Append(a, {mac0, 0x00, 0x01, 0x02, 0x03, k});
        Append(a, {192, 168, static_cast<std::uint8_t>(lan ? 10 : 20), static_cast<std::uint8_t>(10 + k)});
        Append(a, {255, 255, 255, 0, 192, 168, static_cast<std::uint8_t>(lan ? 10 : 20), 1});
        Append(a, {0x0F, 0xA1});
        AppendText(a, "door " + std::to_string(k));
        AppendText(a, "");
        Append(a, {0x00, 0x01});  // reader-type extension: skipped byte, high byte
        return a;
    }
    Append(a, {code, 0x00, 0x00, 0x3F, 0x82, 0x23, 0x01, 0x02, 0x03, k});
    Append(a, {mac0, 0x00, 0x01, 0x02, 0x03, k});
    Append(a, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, 0x02, 0x03, k});
    Append(a, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0});
    Append(a, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});
    Append(a, {0x0F, 0xA1});
    return a;
}

TEST_F(SimTest, AnswersEachRequestCodeWithOneTelegramPerReaderInThatPortsLayout) {
    auto& sim = StartSimulator({"--count", "3", "--first-id", "0x01020300", "--ports", "all", "--reader-type",
                                "0x0123", "--state", "0x82", "--port-number", "4001", "--text1", "door {index}",
                                "--text2", ""});
    RawSocket probe;
    for (std::uint8_t code = 1; code <= 4; ++code) {
        SCOPED_TRACE("request code " + std::to_string(code));
        const std::size_t mark = sim.LineCount();
        probe.SendRequest(code);
        const auto answers = probe.ReceiveAll();
        ASSERT_EQ(answers.size(), 3u);
        for (std::uint8_t k = 0; k < 3; ++k) {
            EXPECT_EQ(answers[k].bytes, ExpectedAnswer(code, k));
            EXPECT_EQ(answers[k].from.rfind("127.0.0.1:", 0), 0u) << answers[k].from;
        }
        const auto line = sim.WaitForLine("request ", 5s, mark);
        ASSERT_TRUE(line);
        EXPECT_EQ(Field(*line, "code"), std::to_string(code));
        EXPECT_EQ(Field(*line, "ttl"), "128");
        EXPECT_EQ(Field(*line, "src")->rfind("127.0.0.1:", 0), 0u) << *line;
        EXPECT_EQ(Field(*line, "answers"), "3");
    }

    // The TTL in the log is the one the sender set, not a constant.
    RawSocket lowTtl("", 7);
    std::size_t mark = sim.LineCount();
    lowTtl.SendRequest(1);
    EXPECT_EQ(lowTtl.ReceiveAll().size(), 3u);
    auto line = sim.WaitForLine("request ", 5s, mark);
    ASSERT_TRUE(line);
    EXPECT_EQ(Field(*line, "ttl"), "7");

    // Requests with other bytes or another length get no answer.
    const std::vector<std::pair<Bytes, std::string>> malformed{
        {{0x01, 0x00, 0x00, 0x1C, 0x9C}, "bad-bytes"},
        {{0x02, 0x01, 0x00, 0x1C, 0x9B}, "bad-bytes"},
        {{0x01, 0x00, 0x00, 0x1C, 0x9B, 0x00}, "bad-length"},
        {{0x03, 0x00, 0x00, 0x1C}, "bad-length"},
    };
    for (const auto& [request, reason] : malformed) {
        mark = sim.LineCount();
        probe.SendToGroup(request);
        line = sim.WaitForLine("request ", 5s, mark);
        ASSERT_TRUE(line);
        EXPECT_EQ(Field(*line, "ignored"), reason) << *line;
        EXPECT_TRUE(probe.ReceiveAll(200ms).empty()) << *line;
    }
}

// Builds a setup telegram: 30 bytes, plus the text when mask bit 6 is set.
Bytes SetupTelegram(std::uint8_t code, std::uint16_t mask, std::uint32_t id, Bytes mac, Bytes ip = {0, 0, 0, 0},
                    Bytes netmask = {0, 0, 0, 0}, Bytes gateway = {0, 0, 0, 0}, std::uint16_t port = 0,
                    const std::string& text = "", std::uint8_t state = 0x02) {
    Bytes t{code,
            0x00,
            static_cast<std::uint8_t>(mask >> 8),
            static_cast<std::uint8_t>(mask),
            state,
            0x01,
            static_cast<std::uint8_t>(id >> 24),
            static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id)};
    t.insert(t.end(), mac.begin(), mac.end());
    t.insert(t.end(), ip.begin(), ip.end());
    t.insert(t.end(), netmask.begin(), netmask.end());
    t.insert(t.end(), gateway.begin(), gateway.end());
    Append(t, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)});
    if (mask & 0x0040) AppendText(t, text);
    return t;
}

TEST_F(SimTest, SetupTelegramChangesOnlyTheReaderItNames) {
    auto& sim = StartSimulator({"--count", "2", "--ports", "lan-ipv4,wlan-ipv4"});
    RawSocket probe;
    const Bytes lanMac1{0x02, 0, 0, 0, 0, 1};
    const Bytes lanMac2{0x02, 0, 0, 0, 0, 2};
    const Bytes wlanMac1{0x06, 0, 0, 0, 0, 1};
    const Bytes newIp{10, 1, 2, 3};

    Bytes longWithoutText = SetupTelegram(0x11, 0x003F, 2, lanMac2, newIp);
    longWithoutText.push_back(0);
    Bytes badByte1 = SetupTelegram(0x11, 0x003F, 2, lanMac2, newIp);
    badByte1[1] = 0x01;
    Bytes shortText = SetupTelegram(0x11, 0x007F, 2, lanMac2, newIp, {}, {}, 0, "hall");
    shortText.pop_back();
    const std::vector<std::pair<Bytes, std::string>> ignored{
        {SetupTelegram(0x11, 0x003F, 3, lanMac2, newIp), "no-match"},
        {SetupTelegram(0x11, 0x003F, 2, lanMac1, newIp), "no-match"},
        {SetupTelegram(0x11, 0x0002, 0, wlanMac1, newIp), "no-match"},  // a WLAN MAC on the LAN port
        {SetupTelegram(0x11, 0x003C, 2, lanMac2, newIp), "no-identity"},
        {longWithoutText, "bad-length"},
        {shortText, "bad-length"},
        {badByte1, "bad-byte1"},
    };
    for (const auto& [telegram, reason] : ignored) {
        const std::size_t mark = sim.LineCount();
        probe.SendToGroup(telegram);
        const auto line = sim.WaitForLine("setup ", 5s, mark);
        ASSERT_TRUE(line);
        EXPECT_EQ(Field(*line, "ignored"), reason) << *line;
    }

    std::size_t mark = sim.LineCount();
    probe.SendToGroup(SetupTelegram(0x11, 0x007F, 2, lanMac2, newIp, {255, 255, 0, 0}, {10, 1, 0, 1}, 4242,
                                    "hall", 0x82));
    auto line = sim.WaitForLine("setup ", 5s, mark);
    ASSERT_TRUE(line);
    EXPECT_EQ(Field(*line, "applied"), "2") << *line;
    EXPECT_EQ(Field(*line, "len"), "35");
    EXPECT_EQ(Field(*line, "id"), "2");
    EXPECT_EQ(Field(*line, "mac"), "02:00:00:00:00:02");

    // By MAC alone, on the WLAN port: only the address bit of the mask applies.
    mark = sim.LineCount();
    probe.SendToGroup(SetupTelegram(0x12, 0x0006, 0, wlanMac1, {172, 16, 0, 9}, {1, 1, 1, 1}));
    line = sim.WaitForLine("setup ", 5s, mark);
    ASSERT_TRUE(line);
    EXPECT_EQ(Field(*line, "applied"), "1") << *line;

    probe.SendRequest(1);
    auto lan = probe.ReceiveAll();
    ASSERT_EQ(lan.size(), 2u);
    EXPECT_EQ(lan[0].bytes.size(), 30u);
    EXPECT_EQ(Bytes(lan[0].bytes.begin() + 16, lan[0].bytes.begin() + 20), (Bytes{192, 168, 10, 10}));
    Bytes changed = SetupTelegram(0x01, 0x007F, 2, lanMac2, newIp, {255, 255, 0, 0}, {10, 1, 0, 1}, 4242, "hall",
                                  0x82);
    EXPECT_EQ(lan[1].bytes, changed) << "reader 2 reports the new settings in the answer layout";

    probe.SendRequest(2);
    auto wlan = probe.ReceiveAll();
    ASSERT_EQ(wlan.size(), 2u);
    EXPECT_EQ(Bytes(wlan[0].bytes.begin() + 16, wlan[0].bytes.begin() + 24),
              (Bytes{172, 16, 0, 9, 255, 255, 255, 0}));
    EXPECT_EQ(wlan[0].bytes[4], 0x02);
    EXPECT_EQ(Bytes(wlan[1].bytes.begin() + 16, wlan[1].bytes.begin() + 20), (Bytes{192, 168, 20, 11}));
}

std::vector<std::uint32_t> AnsweringIds(RawSocket& probe, std::uint8_t code) {
    probe.SendRequest(code);
    std::vector<std::uint32_t> ids;
    for (const auto& answer : probe.ReceiveAll()) ids.push_back(IdOf(answer.bytes));
    return ids;
}

TEST_F(SimTest, ControlCommandsChangeWhatTheNextRequestSees) {
    auto& sim = StartSimulator({"--count", "3", "--ports", "lan-ipv4"});
    RawSocket probe;
    ASSERT_TRUE(sim.Command("off 2"));
    EXPECT_EQ(AnsweringIds(probe, 1), (std::vector<std::uint32_t>{1, 3}));
    ASSERT_TRUE(sim.Command("on 2"));
    ASSERT_TRUE(sim.Command("set 2 type=0x0107 lan-ipv4.ip=10.9.9.9 lan-ipv4.text1=\"a b\""));
    ASSERT_TRUE(sim.Command("add id=99 ports=wlan-ipv6"));
    EXPECT_EQ(AnsweringIds(probe, 1), (std::vector<std::uint32_t>{1, 2, 3}));
    probe.SendRequest(1);
    const auto answers = probe.ReceiveAll();
    ASSERT_EQ(answers.size(), 3u);
    const Bytes& two = answers[1].bytes;
    ASSERT_EQ(two.size(), 30u + 4u + 2u);
    EXPECT_EQ(two[2], 0x01);
    EXPECT_EQ(two[3], 0x7F);
    EXPECT_EQ(two[5], 0x07);
    EXPECT_EQ(Bytes(two.begin() + 16, two.begin() + 20), (Bytes{10, 9, 9, 9}));
    EXPECT_EQ(Bytes(two.begin() + 30, two.end()), (Bytes{3, 'a', ' ', 'b', 0x00, 0x01}));
    EXPECT_EQ(AnsweringIds(probe, 4), (std::vector<std::uint32_t>{99}));

    std::string error;
    EXPECT_FALSE(sim.Command("set 2 lan-ipv4.ip=10.9.9", &error));
    EXPECT_NE(error.find("lan-ipv4.ip"), std::string::npos) << error;
    EXPECT_FALSE(sim.Command("off 12345", &error));
    EXPECT_EQ(error, "no-such-reader");
    EXPECT_FALSE(sim.Command("jump", &error));
    EXPECT_EQ(error, "unknown-command");
    ASSERT_TRUE(sim.Command("remove 99"));
    EXPECT_TRUE(AnsweringIds(probe, 4).empty());

    // SIGTERM ends it cleanly too.
    ASSERT_EQ(::kill(sim.pid(), SIGTERM), 0);
    EXPECT_TRUE(sim.WaitForLine("exit reason=signal"));
}

TEST_F(SimTest, OddDatagramsGoWhereAskedAmongDuplicatedAnswers) {
    struct Case {
        std::string at;
        std::size_t firstOdd;  // index of the first odd datagram in what arrives
    };
    for (const Case& c : {Case{"first", 0}, Case{"1", 2}, Case{"last", 4}}) {
        SCOPED_TRACE("--odd-at " + c.at);
        auto& sim = StartSimulator({"--count", "2", "--ports", "lan-ipv4", "--duplicate", "2", "--bad-length", "-1",
                                    "--bad-length", "31", "--bad-byte1", "7", "--unknown-type", "0", "--garbage",
                                    "2", "--odd-at", c.at});
        RawSocket probe;
        probe.SendRequest(1);
        const auto got = probe.ReceiveAll();
        ASSERT_EQ(got.size(), 10u);
        std::vector<std::uint32_t> goodIds;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (i >= c.firstOdd && i < c.firstOdd + 6) continue;
            EXPECT_EQ(got[i].bytes.size(), 30u);
            goodIds.push_back(IdOf(got[i].bytes));
        }
        EXPECT_EQ(goodIds, (std::vector<std::uint32_t>{1, 1, 2, 2}));
        const Bytes* odd[6];
        for (std::size_t i = 0; i < 6; ++i) odd[i] = &got[c.firstOdd + i].bytes;
        EXPECT_EQ(odd[0]->size(), 29u);
        EXPECT_EQ(odd[1]->size(), 31u);
        EXPECT_EQ(odd[1]->back(), 0x00);
        EXPECT_EQ(odd[2]->size(), 30u);
        EXPECT_EQ((*odd[2])[1], 7);
        EXPECT_EQ(odd[3]->size(), 30u);
        EXPECT_EQ((*odd[3])[0], 0);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(IdOf(*odd[i]), 0x0BADBAD0u) << i;
        const auto line = sim.WaitForLine("request ");
        ASSERT_TRUE(line);
        EXPECT_EQ(Field(*line, "answers"), "2");
        EXPECT_EQ(Field(*line, "odd"), "6");
        EXPECT_EQ(Field(*line, "sent"), "10");
        EXPECT_EQ(sim.Stop(), 0);
    }
}

TEST_F(SimTest, FleetFileDescribesEachReader) {
    char path[] = "/tmp/kalmo-fleet-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        std::ofstream file(path);
        file << "# two readers, one of them offline\n"
                "id=0x01020304 type=0x0123 ports=lan-ipv4 lan-ipv4.text1=\"front \\\"door\\\"\" "
                "lan-ipv4.ip=192.168.10.20 lan.mac=02-00-00-2b-3c-4d\n"
                "\n"
                "id=7 ports=none wlan-ipv4.port=9 online=0   # comes online later\n";
    }
    auto& sim = StartSimulator({"--fleet", path});
    RawSocket probe;
    probe.SendRequest(1);
    auto answers = probe.ReceiveAll();
    ASSERT_EQ(answers.size(), 1u);
    // Same layout as a setup telegram behind answer type 1: every field, the
    // text and the reader-type extension.
    Bytes expected = SetupTelegram(0x01, 0x017F, 0x01020304, {0x02, 0x00, 0x00, 0x2B, 0x3C, 0x4D},
                                   {192, 168, 10, 20}, {255, 255, 255, 0}, {192, 168, 10, 1}, 50000,
                                   "front \"door\"");
    expected[5] = 0x23;
    Append(expected, {0x00, 0x01});
    EXPECT_EQ(answers[0].bytes, expected);

    ASSERT_TRUE(sim.Command("on 7"));
    probe.SendRequest(2);
    answers = probe.ReceiveAll();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(IdOf(answers[0].bytes), 7u);
    EXPECT_EQ(answers[0].bytes[28], 0);
    EXPECT_EQ(answers[0].bytes[29], 9);
    EXPECT_TRUE(AnsweringIds(probe, 3).empty());
    ::unlink(path);
}

TEST_F(SimTest, BadOptionsExitWithStatus2AndSayWhy) {
    const std::string longText(256, 'x');
    const std::vector<std::vector<std::string>> cases{
        {"--count", "abc"},
        {"--count", "-3"},
        {"--ports", "lan"},
        {"--unknown-type", "2"},
        {"--bad-byte1", "0"},
        {"--bad-length", "x"},
        {"--duplicate", "0"},
        {"--odd-at", "middle"},
        {"--first-id", "4294967295", "--count", "2"},
        {"--text1", longText},
        {"--interface", "1.2.3"},
        {"--fleet", "/nonexistent/fleet"},
        {"--fleet", "/dev/null", "--count", "2"},
        {"--no-such-option"},
        {"--pin", "soon"},
        {"--flood", "-5"},
        {"--flip-id", "0x1FFFFFFFF"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a.substr(0, 20) + " ";
        SCOPED_TRACE(joined);
        const SimRun run = RunSimToEnd(args);
        EXPECT_EQ(run.exitStatus, 2) << run.err;
        EXPECT_EQ(run.err.rfind("kalmo-sim: ", 0), 0u) << run.err;
        EXPECT_EQ(run.out.find("ready"), std::string::npos);
    }

    // A well-formed option that cannot be honoured is a run-time failure.
    const SimRun foreign = RunSimToEnd({"--interface", "10.99.99.99"});
    EXPECT_EQ(foreign.exitStatus, 1);
    EXPECT_NE(foreign.err.find("no local interface"), std::string::npos) << foreign.err;
}

// The text1 of an IPv4 answer with a text1 and no reader-type extension.
std::string Text1Of(const Bytes& answer) {
    if (answer.size() < 31 || answer.size() < 31u + answer[30]) return "<none>";
    return std::string(answer.begin() + 31, answer.begin() + 31 + answer[30]);
}

TEST_F(SimTest, AttackersPinFloodAndFlipTowardsTheLastAskerWithAnyBytesInTheirTexts) {
    char path[] = "/tmp/kalmo-fleet-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        std::ofstream file(path);
        file << "id=5 ports=lan-ipv4 lan-ipv4.text1=\"\\x1b]0;t\\x07\\xC2\\x9B\\xE2\\x80\\xAE=1&|%\\q\\x4\"\n"
                "id=6 ports=lan-ipv4,wlan-ipv4\n";
    }
    auto& sim = StartSimulator({"--fleet", path, "--pin", "50", "--flood", "400", "--flood-first-id",
                                "0x70000000", "--flip", "200", "--flip-id", "6", "--flip-text", "n{n}"});
    ::unlink(path);
    RawSocket probe;
    EXPECT_TRUE(probe.ReceiveAll(300ms).empty()) << "nothing before the first request";

    probe.SendRequest(1);
    const auto answers = probe.ReceiveAll(300ms, 1500ms);
    std::vector<Bytes> pinned;
    std::vector<std::string> flipNames;
    std::multiset<std::uint32_t> flooded;
    for (const auto& answer : answers) {
        ASSERT_EQ(answer.bytes.at(0), 1) << "only the asked port type";
        const std::uint32_t id = IdOf(answer.bytes);
        if (id == 5) pinned.push_back(answer.bytes);
        else if (id == 6) flipNames.push_back(Text1Of(answer.bytes));
        else flooded.insert(id);
    }
    // Pinned: the request's answer, then the same bytes every 50 ms.
    ASSERT_GE(pinned.size(), 10u);
    EXPECT_EQ(Text1Of(pinned[0]), "\x1B]0;t\x07\xC2\x9B\xE2\x80\xAE=1&|%qx4");
    for (const Bytes& again : pinned) EXPECT_EQ(again, pinned[0]);
    // Flooded: each id once, counting up from the first.
    ASSERT_GE(flooded.size(), 200u);
    EXPECT_EQ(*flooded.begin(), 0x70000000u);
    EXPECT_EQ(std::set<std::uint32_t>(flooded.begin(), flooded.end()).size(), flooded.size());
    // Flipped: a new name in every answer of the renamed reader (its pinned
    // answers carry the latest name too).
    ASSERT_GE(flipNames.size(), 100u);
    EXPECT_TRUE(std::find(flipNames.begin(), flipNames.end(), "n1") != flipNames.end());
    EXPECT_TRUE(std::find(flipNames.begin(), flipNames.end(), "n100") != flipNames.end());

    const auto report = sim.WaitForLine("attack ", 3s);
    ASSERT_TRUE(report) << "a summary line every second";
    EXPECT_TRUE(Field(*report, "flood-next-id").has_value()) << *report;
}

TEST_F(SimTest, RequestReachesOnlyTheSimulatorsOfItsNetwork) {
    ASSERT_GE(TestNetworks().size(), 2u) << "the harness must make two veth networks (netns-run --veth 2)";
    // One simulator in the far namespace of each network, and two in this
    // namespace side by side: on lo and on the host end of network 0.
    auto& far0 = StartSimulator({"--count", "2", "--first-id", "100", "--ports", "lan-ipv4"}, 0);
    auto& far1 = StartSimulator({"--count", "2", "--first-id", "200", "--ports", "lan-ipv4"}, 1);
    auto& local = StartSimulator({"--count", "1", "--first-id", "300", "--ports", "lan-ipv4"});
    auto& host0 = StartSimulator(
        {"--count", "1", "--first-id", "400", "--ports", "lan-ipv4", "--interface", Network(0).hostAddress});

    struct Case {
        std::string via;
        std::set<std::uint32_t> ids;
        std::vector<Simulator*> hear;
    };
    const std::vector<Case> cases{
        {Network(0).hostAddress, {100, 101, 400}, {&far0, &host0}},
        {Network(1).hostAddress, {200, 201}, {&far1}},
        {"127.0.0.1", {300}, {&local}},
        {"", {300}, {&local}},  // the default multicast route: lo
    };
    const std::vector<Simulator*> all{&far0, &far1, &local, &host0};
    for (const Case& c : cases) {
        SCOPED_TRACE("request via " + (c.via.empty() ? std::string("the default route") : c.via));
        std::vector<std::size_t> marks;
        for (auto* sim : all) marks.push_back(sim->LineCount());
        RawSocket probe(c.via);
        probe.SendRequest(1);
        std::set<std::uint32_t> ids;
        for (const auto& answer : probe.ReceiveAll(500ms)) {
            EXPECT_TRUE(ids.insert(IdOf(answer.bytes)).second) << "answered twice: " << IdOf(answer.bytes);
        }
        EXPECT_EQ(ids, c.ids);
        for (std::size_t i = 0; i < all.size(); ++i) {
            const bool hears = std::find(c.hear.begin(), c.hear.end(), all[i]) != c.hear.end();
            const auto line = all[i]->WaitForLine("request ", hears ? 5s : 300ms, marks[i]);
            EXPECT_EQ(line.has_value(), hears) << "simulator on " << all[i]->interfaceAddress() << ": "
                                               << line.value_or("no request seen");
        }
    }

    // The default multicast route can be moved to a test network.
    RouteMulticastVia(1);
    RawSocket probe;
    probe.SendRequest(1);
    std::set<std::uint32_t> ids;
    for (const auto& answer : probe.ReceiveAll(500ms)) ids.insert(IdOf(answer.bytes));
    EXPECT_EQ(ids, (std::set<std::uint32_t>{200, 201}));
    RouteMulticastVia(-1);
}

}  // namespace
}  // namespace kalmo::nettest
