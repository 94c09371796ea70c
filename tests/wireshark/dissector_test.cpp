// The Wireshark dissector over captures of hand-made telegrams: every
// telegram kind with its named fields, every kind of malformed telegram with
// its expert item, which datagrams count as answers (with and without the
// heuristic on every UDP port), and no Lua fault on any datagram at all. No
// sockets: the captures are written by the test.
#include <dirent.h>

#include <algorithm>
#include <future>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tshark_harness.h"

namespace {

using kalmo::wstest::Datagram;
using kalmo::wstest::Dissect;
using kalmo::wstest::Dissection;
using kalmo::wstest::ExpectNoLuaFault;
using kalmo::wstest::Frame;
using kalmo::wstest::Hex;
using kalmo::wstest::WriteCapture;
using Bytes = std::vector<std::uint8_t>;

// The requester asks from 10.77.0.1:61000; the reader answers from
// 10.77.0.2:61500 to that endpoint.
constexpr std::uint16_t kRequesterPort = 61000;
const char* const kRequester = "10.77.0.1";
const char* const kReader = "10.77.0.2";

Datagram ToGroup(Bytes payload, const std::string& from = kRequester, std::uint16_t port = kRequesterPort) {
    return {from, port, "224.0.36.50", 50000, std::move(payload)};
}

Datagram ToRequester(Bytes payload, const std::string& to = kRequester, std::uint16_t port = kRequesterPort) {
    return {kReader, 61500, to, port, std::move(payload)};
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Text(const std::string& text) {
    Bytes bytes(text.size() + 1);
    bytes[0] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), bytes.begin() + 1);
    return bytes;
}

// The fixed part of an IPv4 answer: device id 7, MAC 06:00:00:00:00:07,
// 192.168.20.10/255.255.255.0 via 192.168.20.1, port 1234, state 0x02,
// reader type 0x09.
Bytes Fixed(std::uint8_t type, std::uint16_t mask, std::uint8_t byte1 = 0) {
    return Bytes{type, byte1, static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)} +
           Hex("02 09 00000007 060000000007 C0A8140A FFFFFF00 C0A81401 04D2");
}

// A full LAN IPv4 answer: every field, both texts, the reader-type extension.
Bytes FullIpv4Answer() {
    return Hex("01 00 01FF 82 23 01020304 0200002B3C4D C0A80A0A FFFFFF00 C0A80A01 C350") + Text("front door") +
           Text("") + Hex("00 12");
}

// An IPv6 answer of the given type and mask; device id 8, MAC 02:00:00:2B:3C:4D.
Bytes Ipv6Answer(std::uint8_t type, std::uint16_t mask) {
    return Bytes{type, 0, static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)} +
           Hex("02 09 00000008 0200002B3C4D") + Hex("FE80 0000 0000 0000 0000 00FF FE2B 3C4D") +
           Hex("FFFF FFFF FFFF FFFF 0000 0000 0000 0000") + Hex("FE80 0000 0000 0000 0000 0000 0000 0001") +
           Hex("C350");
}

// The LAN setup telegram of a reader with device id 01 02 03 04.
Bytes LanSetup(std::uint16_t mask = 0x003F) {
    return Bytes{0x11, 0, static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)} +
           Hex("02 23 01020304 0200002B3C4D C0A80A14 FFFFFF00 C0A80A01 C350");
}

Bytes With(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

Bytes Cut(Bytes bytes, std::size_t length) {
    bytes.resize(length);
    return bytes;
}

using Expected = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Case {
    std::string name;
    Datagram datagram;
    bool kalmo;                        // dissected as kalmo at all
    Expected fields;                   // value, or none for an absent field
    std::vector<std::string> experts;  // exactly these expert items
};

std::vector<Case> Cases() {
    const std::nullopt_t absent = std::nullopt;
    const std::string a255(255, 'a');
    const std::string b255(255, 'b');
    Datagram snapped = ToRequester(FullIpv4Answer());
    snapped.captureLimit = 28 + 40;
    Datagram snappedSetup = ToGroup(LanSetup(0x007F) + Text("ABCDE"));
    snappedSetup.captureLimit = 28 + 2;
    const Bytes noise66 = Hex("0300 A1B2") + Bytes(62, 0x5A);
    return {
        // Requests.
        {"request LAN IPv4", ToGroup(Hex("01 00001C9B")), true,
         {{"kalmo.kind", "1"}, {"kalmo.type", "0x01"}, {"kalmo.request_data", "00001c9b"},
          {"kalmo.device_id", absent}}, {}},
        {"request WLAN IPv4", ToGroup(Hex("02 00001C9B")), true, {{"kalmo.kind", "1"}, {"kalmo.type", "0x02"}}, {}},
        {"request LAN IPv6", ToGroup(Hex("03 00001C9B")), true, {{"kalmo.kind", "1"}, {"kalmo.type", "0x03"}}, {}},
        {"request WLAN IPv6", ToGroup(Hex("04 00001C9B")), true, {{"kalmo.kind", "1"}, {"kalmo.type", "0x04"}}, {}},
        {"request of six bytes", ToGroup(Hex("01 00001C9B 00")), true, {{"kalmo.kind", "1"}},
         {"length", "trailing"}},
        {"request with other bytes", ToGroup(Hex("02 00001C9C")), true, {{"kalmo.request_data", "00001c9c"}},
         {"request_data"}},
        {"request of three bytes", ToGroup(Hex("03 0000")), true, {{"kalmo.kind", "1"}}, {"length", "missing"}},

        // IPv4 answers.
        {"full LAN IPv4 answer", ToRequester(FullIpv4Answer()), true,
         {{"kalmo.kind", "2"}, {"kalmo.type", "0x01"}, {"kalmo.byte1", "0x00"}, {"kalmo.field_mask", "0x01ff"},
          {"kalmo.field_mask.device_id", "1"}, {"kalmo.field_mask.text2", "1"},
          {"kalmo.field_mask.reader_type_ext", "1"}, {"kalmo.state", "0x82"}, {"kalmo.state.enabled", "1"},
          {"kalmo.state.dhcp", "1"}, {"kalmo.reader_type", "0x23"}, {"kalmo.device_id", "16909060"},
          {"kalmo.mac", "02:00:00:2b:3c:4d"}, {"kalmo.ip", "192.168.10.10"}, {"kalmo.mask", "255.255.255.0"},
          {"kalmo.gateway", "192.168.10.1"}, {"kalmo.port", "50000"}, {"kalmo.text1.length", "10"},
          {"kalmo.text1", "front door"}, {"kalmo.text2.length", "0"}, {"kalmo.text2", ""},
          {"kalmo.reader_type_ext", "0012"}, {"kalmo.reader_type_high", "0x12"},
          {"kalmo.reader_type_full", "0x1223"}, {"kalmo.ip6", absent}},
         {}},
        {"WLAN IPv4 answer without device id", ToRequester(Fixed(2, 0x003E)), true,
         {{"kalmo.type", "0x02"}, {"kalmo.field_mask.device_id", "0"}, {"kalmo.device_id", absent},
          {"kalmo.mac", "06:00:00:00:00:07"}, {"kalmo.ip", "192.168.20.10"}, {"kalmo.gateway", "192.168.20.1"},
          {"kalmo.port", "1234"}, {"kalmo.state.dhcp", "0"}, {"kalmo.text1", absent},
          {"kalmo.reader_type_full", absent}},
         {}},
        {"answer whose mask announces nothing", ToRequester(Fixed(1, 0x0000)), true,
         {{"kalmo.state", "0x02"}, {"kalmo.reader_type", "0x09"}, {"kalmo.device_id", absent},
          {"kalmo.mac", absent}, {"kalmo.ip", absent}, {"kalmo.mask", absent}, {"kalmo.gateway", absent},
          {"kalmo.port", absent}},
         {}},
        {"text that ends at a zero byte", ToRequester(Fixed(1, 0x00FF) + Hex("04 41 00 42 43") + Text("XY")), true,
         {{"kalmo.text1.length", "4"}, {"kalmo.text1", "A"}, {"kalmo.text2", "XY"}}, {"text_zero"}},
        {"announced text beyond the end", ToRequester(Fixed(1, 0x007F)), true,
         {{"kalmo.text1", ""}, {"kalmo.text1.length", absent}}, {"missing"}},
        {"text cut short", ToRequester(Fixed(1, 0x007F) + Hex("08 41 42 43")), true,
         {{"kalmo.text1.length", "8"}, {"kalmo.text1", "ABC"}}, {"missing"}},
        {"UTF-8 text and a byte that is not", ToRequester(Fixed(1, 0x00FF) + Text("caf\xC3\xA9") + Text("\xFF")),
         true, {{"kalmo.text1", "caf\xC3\xA9"}, {"kalmo.text2", "\\xFF"}}, {}},
        // A name that would steer a terminal, turn the text around it, forge
        // an escape or end its quote in the Info column shows as plain text.
        {"hostile name", ToRequester(Fixed(1, 0x00FF) + Text("a\x1B[2J\"b\\x41\xC2\x9B\xE2\x80\xAEz") + Text("")),
         true,
         {{"kalmo.text1", "a\\x1B[2J\"b\\\\x41\\u009B\\u202Ez"},
          {"_ws.col.Info", "Answer LAN IPv4 id=7 ip=192.168.20.10 text1=\"a\\x1B[2J\\\"b\\\\x41\\u009B\\u202Ez\""}},
         {}},
        {"longest IPv4 answer, 544 bytes", ToRequester(Fixed(1, 0x01FF) + Text(a255) + Text(b255) + Hex("00 01")),
         true, {{"kalmo.text1", a255}, {"kalmo.text2", b255}, {"kalmo.reader_type_full", "0x0109"}}, {}},
        {"IPv4 answer of 545 bytes",
         ToRequester(Fixed(1, 0x01FF) + Text(a255) + Text(b255) + Hex("00 01 00")), true,
         {{"kalmo.text2", b255}, {"kalmo.trailing", "00"}}, {"length", "trailing"}},
        {"IPv4 answer of 29 bytes", ToRequester(Cut(Fixed(1, 0x003F), 29)), true,
         {{"kalmo.gateway", "192.168.20.1"}, {"kalmo.port", absent}}, {"length", "missing"}},
        {"IPv4 answer with bytes after its items", ToRequester(Fixed(1, 0x003F) + Hex("00 00")), true,
         {{"kalmo.trailing", "0000"}}, {"trailing"}},
        {"IPv4 answer with byte 1 set", ToRequester(Fixed(1, 0x003F, 0x05)), true,
         {{"kalmo.byte1", "0x05"}, {"kalmo.device_id", "7"}}, {"byte1"}},
        {"capture that holds 40 bytes of the answer", snapped, true,
         {{"kalmo.device_id", "16909060"}, {"kalmo.text1", "front doo"}, {"kalmo.reader_type_ext", absent}},
         {"not_captured"}},

        // IPv6 answers.
        {"LAN IPv6 answer", ToRequester(Ipv6Answer(3, 0x003F)), true,
         {{"kalmo.kind", "2"}, {"kalmo.type", "0x03"}, {"kalmo.device_id", "8"}, {"kalmo.mac", "02:00:00:2b:3c:4d"},
          {"kalmo.ip6", "fe80::ff:fe2b:3c4d"}, {"kalmo.mask6", "ffff:ffff:ffff:ffff::"},
          {"kalmo.gateway6", "fe80::1"}, {"kalmo.port", "50000"}, {"kalmo.ip", absent}},
         {}},
        {"WLAN IPv6 answer with the text bits set", ToRequester(Ipv6Answer(4, 0x01FF)), true,
         {{"kalmo.type", "0x04"}, {"kalmo.field_mask", "0x01ff"}, {"kalmo.text1", absent},
          {"kalmo.reader_type_ext", absent}, {"kalmo.ip6", "fe80::ff:fe2b:3c4d"}},
         {}},
        {"IPv6 answer of 65 bytes", ToRequester(Cut(Ipv6Answer(3, 0x003F), 65)), true,
         {{"kalmo.gateway6", "fe80::1"}, {"kalmo.port", absent}}, {"length", "missing"}},
        {"IPv6 answer of 67 bytes", ToRequester(Ipv6Answer(3, 0x003F) + Hex("00")), true,
         {{"kalmo.port", "50000"}}, {"length", "trailing"}},
        {"IPv6 answer with byte 1 set", ToRequester(With(Ipv6Answer(3, 0x003F), 1, 0x01)), true, {{"kalmo.byte1", "0x01"}}, {"byte1"}},

        // Unknown types.
        {"unknown type at the requester", ToRequester(Fixed(0x77, 0x003F)), true,
         {{"kalmo.kind", "4"}, {"kalmo.type", "0x77"}, {"kalmo.device_id", absent}}, {"unknown_type"}},
        {"unknown type at port 50000", ToGroup(Hex("20 00 00 01")), true, {{"kalmo.kind", "4"}}, {"unknown_type"}},

        // Setup telegrams.
        {"LAN setup", ToGroup(LanSetup(), kRequester, 61001), true,
         {{"kalmo.kind", "3"}, {"kalmo.type", "0x11"}, {"kalmo.field_mask", "0x003f"}, {"kalmo.state", "0x02"},
          {"kalmo.reader_type", "0x23"}, {"kalmo.device_id", "16909060"}, {"kalmo.mac", "02:00:00:2b:3c:4d"},
          {"kalmo.ip", "192.168.10.20"}, {"kalmo.mask", "255.255.255.0"}, {"kalmo.gateway", "192.168.10.1"},
          {"kalmo.port", "50000"}, {"kalmo.text1", absent}},
         {}},
        {"WLAN setup with a name", ToGroup(With(LanSetup(0x007F), 0, 0x12) + Text("ABC")), true, {{"kalmo.kind", "3"}, {"kalmo.type", "0x12"}, {"kalmo.text1.length", "3"}, {"kalmo.text1", "ABC"}},
         {}},
        {"setup that announces a name it lacks", ToGroup(LanSetup(0x007F)), true, {{"kalmo.text1", ""}},
         {"length", "missing"}},
        {"setup with mask bits 7 and 8", ToGroup(LanSetup(0x01BF)), true,
         {{"kalmo.text2", absent}, {"kalmo.reader_type_ext", absent}, {"kalmo.field_mask.text2", "1"}}, {}},
        {"setup that names no reader", ToGroup(LanSetup(0x003C)), true,
         {{"kalmo.device_id", absent}, {"kalmo.mac", absent}, {"kalmo.ip", "192.168.10.20"}}, {"no_identity"}},
        {"setup with bytes after it", ToGroup(LanSetup() + Hex("00")), true, {}, {"length", "trailing"}},
        {"capture that holds 2 bytes of a 36-byte setup", snappedSetup, true,
         {{"kalmo.kind", "3"}, {"kalmo.field_mask", absent}}, {"not_captured"}},

        // The heuristic: who gets an answer that no port names.
        {"well-formed answer to an endpoint that never asked", ToRequester(Fixed(1, 0x003F), "10.77.0.9", 61234),
         true, {{"kalmo.device_id", "7"}}, {}},
        {"well-formed answer with texts to a stranger",
         ToRequester(Fixed(2, 0x00FF) + Text("n") + Text("m"), "10.77.0.9", 61234), true,
         {{"kalmo.text2", "m"}}, {}},
        {"29-byte answer to a stranger", ToRequester(Cut(Fixed(1, 0x003F), 29), "10.77.0.9", 61234), false, {}, {}},
        {"answer whose text length disagrees, to a stranger",
         ToRequester(Fixed(1, 0x007F) + Hex("05 41"), "10.77.0.9", 61234), false, {}, {}},
        {"byte 1 set, to a stranger", ToRequester(Fixed(1, 0x003F, 1), "10.77.0.9", 61234), false, {}, {}},
        {"IPv4 answer without its device id, to a stranger", ToRequester(Fixed(1, 0x003E), "10.77.0.9", 61234),
         false, {}, {}},
        {"IPv4 answer with a subnet mask that is none, to a stranger",
         ToRequester(With(Fixed(1, 0x003F), 22, 0x0F), "10.77.0.9", 61234), false, {}, {}},
        {"well-formed IPv6 answer to a stranger", ToRequester(Ipv6Answer(4, 0x003F), "10.77.0.9", 61234), true,
         {{"kalmo.type", "0x04"}, {"kalmo.ip6", "fe80::ff:fe2b:3c4d"}}, {}},
        {"66 bytes that begin 03 00, between strangers", ToRequester(noise66, "10.77.0.9", 61234), false, {}, {}},
        {"IPv6 answer whose prefix mask is none, to a stranger",
         ToRequester(With(Ipv6Answer(3, 0x003F), 41, 0xFF), "10.77.0.9", 61234), false, {}, {}},
        {"IPv6 answer that names no reader, to a stranger",
         ToRequester(Ipv6Answer(3, 0x003C), "10.77.0.9", 61234), false, {}, {}},
        {"other traffic", Datagram{"10.77.0.3", 5353, "10.77.0.1", 53, Hex("1234 0100 0001 0000 0000 0000 076578616D706C6503636F6D00 0001 0001")}, false,
         {}, {}},
        {"malformed answer before its endpoint's request", ToRequester(Fixed(0x77, 0), "10.77.0.5", 61005), false, {},
         {}},
        {"the endpoint's request", ToGroup(Hex("01 00001C9B"), "10.77.0.5", 61005), true, {{"kalmo.kind", "1"}}, {}},
        {"malformed answer after its endpoint's request", ToRequester(Fixed(0x77, 0), "10.77.0.5", 61005), true,
         {{"kalmo.kind", "4"}}, {"unknown_type"}},
    };
}

class DissectorTest : public ::testing::Test {
protected:
    std::string CapturePath(const std::string& name) { return folder_.path() + "/" + name + ".pcap"; }

private:
    kalmo::wstest::ScratchFolder folder_{"capture"};
};

void CheckCase(const Case& c, const Frame& frame) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(frame.IsKalmo(), c.kalmo) << frame.Describe();
    for (const auto& [field, expected] : c.fields) {
        EXPECT_EQ(frame.Value(field), expected) << field << "\n" << frame.Describe();
    }
    if (c.kalmo) {
        EXPECT_EQ(frame.Experts(), c.experts) << frame.Describe();
    }
}

// Every case in one capture, the first frame the requester's request, so that
// the answers to it are answers to someone who asked; with the heuristic on,
// so that a well-formed answer counts on any port.
TEST_F(DissectorTest, EveryTelegramKindWithItsFieldsAndExperts) {
    const std::vector<Case> cases = Cases();
    std::vector<Datagram> datagrams = {ToGroup(Hex("01 00001C9B"))};
    for (const Case& c : cases) datagrams.push_back(c.datagram);
    const std::string capture = CapturePath("cases");
    WriteCapture(capture, datagrams);

    // One pass, as tshark reads by default, and two passes, as Wireshark's
    // window re-dissects: the heuristic must decide alike.
    for (const bool twoPass : {false, true}) {
        SCOPED_TRACE(twoPass ? "two passes" : "one pass");
        std::vector<std::string> options = {"-o", "kalmo.heuristic:TRUE"};
        if (twoPass) options.push_back("-2");
        const Dissection d = Dissect(capture, options);
        ExpectNoLuaFault(d);
        ASSERT_EQ(d.frames.size(), datagrams.size());
        EXPECT_TRUE(d.frames[0].IsKalmo());
        for (std::size_t i = 0; i < cases.size(); ++i) {
            CheckCase(cases[i], d.frames[i + 1]);
        }
    }
}

// A display filter, a colouring rule or a tap has Wireshark build a tree that
// nobody sees, and the dissector adds to it only the fields that they name
// (none when they name no kalmo field, but the expert items): each field and
// expert item still picks out exactly the frames that show it in the full
// tree, and a value filter the frames that show that value.
TEST_F(DissectorTest, FiltersFindTheFramesOfEveryFieldInATreeThatNobodySees) {
    const std::vector<Case> cases = Cases();
    std::vector<Datagram> datagrams = {ToGroup(Hex("01 00001C9B"))};
    for (const Case& c : cases) datagrams.push_back(c.datagram);
    const std::string capture = CapturePath("filters");
    WriteCapture(capture, datagrams);
    const std::vector<std::string> heuristic = {"-o", "kalmo.heuristic:TRUE"};
    const Dissection shown = Dissect(capture, heuristic);
    ExpectNoLuaFault(shown);

    // filter -> the frames that show it in the full tree
    std::vector<std::pair<std::string, std::vector<std::string>>> expected;
    auto framesWhere = [&](auto&& keep) {
        std::vector<std::string> numbers;
        for (const Frame& frame : shown.frames) {
            if (keep(frame)) numbers.push_back(frame.Value("frame.number").value_or("?"));
        }
        return numbers;
    };
    for (const std::string& field : kalmo::wstest::AllFields()) {
        if (field.rfind("kalmo.", 0) != 0) continue;
        expected.emplace_back(field, framesWhere([&](const Frame& frame) { return frame.Has(field); }));
    }
    expected.emplace_back("kalmo", framesWhere([](const Frame& frame) { return frame.IsKalmo(); }));
    expected.emplace_back("_ws.expert", framesWhere([](const Frame& frame) { return frame.Has("_ws.expert.message"); }));
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> values = {
        {"kalmo.text1 == \"front door\"", {"kalmo.text1", "front door"}},
        {"kalmo.field_mask.device_id == 0", {"kalmo.field_mask.device_id", "0"}},
        {"kalmo.reader_type_full == 0x1223", {"kalmo.reader_type_full", "0x1223"}},
        {"kalmo.ip6 == fe80::ff:fe2b:3c4d", {"kalmo.ip6", "fe80::ff:fe2b:3c4d"}},
        {"kalmo.kind == 3", {"kalmo.kind", "3"}},
    };
    for (const auto& [filter, fieldValue] : values) {
        expected.emplace_back(filter, framesWhere([&](const Frame& frame) {
            return frame.Value(fieldValue.first) == fieldValue.second;
        }));
    }

    // One tshark per filter, a few at a time.
    std::vector<std::future<std::vector<std::string>>> runs;
    for (const auto& entry : expected) {
        runs.push_back(std::async(std::launch::async, [&capture, &heuristic, filter = entry.first] {
            return kalmo::wstest::Matching(capture, filter, heuristic);
        }));
        if (runs.size() % 8 == 0) runs[runs.size() - 8].wait();
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(runs[i].get(), expected[i].second) << "-Y " << expected[i].first;
    }
    // None comes out empty but the dissector's fault item: the cases hold every field.
    for (const auto& [filter, frames] : expected) {
        if (filter != "kalmo.expert.internal") {
            EXPECT_FALSE(frames.empty()) << filter;
        }
    }
}

// Without the heuristic (Wireshark's default), an answer is a datagram to an
// endpoint that sent a request in an earlier frame, whatever it holds; nothing
// else on that port, and nothing on any other port, is the dissector's.
TEST_F(DissectorTest, WithoutTheHeuristicOnlyAnswersToRequesters) {
    const Bytes noise66 = Hex("0300 A1B2") + Bytes(62, 0x5A);
    const std::vector<std::pair<Datagram, bool>> frames = {
        {ToGroup(Hex("01 00001C9B")), true},
        {ToRequester(FullIpv4Answer()), true},
        {ToRequester(Fixed(0x77, 0)), true},
        {ToRequester(Ipv6Answer(3, 0x003F)), true},
        {ToRequester(Fixed(1, 0x003F), "10.77.0.9", 61234), false},
        {ToRequester(Fixed(1, 0x003F), "10.77.0.8", kRequesterPort), false},
        {Datagram{kRequester, kRequesterPort, "10.77.0.3", 61500, Hex("1234 0100 0001 0000")}, false},
        {ToRequester(noise66, "10.77.0.9", 61234), false},
        {ToRequester(Fixed(1, 0x003F), "10.77.0.5", 61005), false},
        {ToGroup(Hex("03 00001C9B"), "10.77.0.5", 61005), true},
        {ToRequester(Fixed(1, 0x003F), "10.77.0.5", 61005), true},
    };
    std::vector<Datagram> datagrams;
    for (const auto& frame : frames) datagrams.push_back(frame.first);
    const std::string capture = CapturePath("requesters");
    WriteCapture(capture, datagrams);
    for (const bool twoPass : {false, true}) {
        SCOPED_TRACE(twoPass ? "two passes" : "one pass");
        const Dissection d = Dissect(capture, twoPass ? std::vector<std::string>{"-2"} : std::vector<std::string>{});
        ExpectNoLuaFault(d);
        ASSERT_EQ(d.frames.size(), frames.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(d.frames[i].IsKalmo(), frames[i].second) << "frame " << i + 1 << "\n" << d.frames[i].Describe();
        }
    }
}

// The answer corpus of the fuzz target, in files of raw datagrams.
std::vector<Bytes> CorpusAnswers() {
    std::vector<Bytes> answers;
    DIR* dir = opendir(KALMO_ANSWER_CORPUS);
    if (dir == nullptr) return answers;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string bytes = kalmo::wstest::ReadWhole(std::string(KALMO_ANSWER_CORPUS) + "/" + entry->d_name);
        answers.emplace_back(bytes.begin(), bytes.end());
    }
    closedir(dir);
    return answers;
}

// Whatever arrives, the dissector marks it and never fails: every prefix of
// every good telegram, in full and with short captures, the fuzz corpus, and
// thousands of random datagrams that begin like telegrams.
TEST_F(DissectorTest, NoLuaFaultOnAnyDatagram) {
    const std::string a255(255, 'a');
    const std::vector<Bytes> telegrams = {
        Hex("01 00001C9B"), FullIpv4Answer(), Fixed(2, 0x01FF) + Text(a255) + Text(a255) + Hex("00 01"),
        Ipv6Answer(3, 0xFFFF), LanSetup(0x007F) + Text("ABC"), LanSetup(0xFFFF),
    };
    std::vector<Datagram> datagrams = {ToGroup(Hex("01 00001C9B"))};
    for (const Bytes& telegram : telegrams) {
        for (std::size_t length = 1; length <= telegram.size(); ++length) {
            datagrams.push_back(ToRequester(Cut(telegram, length)));
            datagrams.push_back(ToGroup(Cut(telegram, length)));
            Datagram snapped = ToRequester(telegram);
            snapped.captureLimit = 28 + length;
            datagrams.push_back(snapped);
        }
    }
    const std::vector<Bytes> corpus = CorpusAnswers();
    ASSERT_FALSE(corpus.empty()) << "no corpus in " << KALMO_ANSWER_CORPUS;
    for (const Bytes& answer : corpus) {
        if (!answer.empty()) datagrams.push_back(ToRequester(answer));
    }
    std::mt19937 random(20261223);
    const std::uint8_t starts[] = {1, 2, 3, 4, 0x11, 0x12};
    for (int i = 0; i < 4000; ++i) {
        Bytes bytes(1 + random() % 600);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        if (i % 8 != 0) bytes[0] = starts[random() % 6];
        if (bytes.size() > 1 && i % 3 != 0) bytes[1] = 0;
        datagrams.push_back(i % 2 == 0 ? ToRequester(std::move(bytes)) : ToGroup(std::move(bytes)));
    }

    const std::string capture = CapturePath("robustness");
    WriteCapture(capture, datagrams);
    const Dissection d = Dissect(capture);
    ExpectNoLuaFault(d);
    ASSERT_EQ(d.frames.size(), datagrams.size());
    for (const Frame& frame : d.frames) {
        ASSERT_TRUE(frame.IsKalmo()) << frame.Describe();
    }
}

}  // namespace
