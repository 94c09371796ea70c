// Discovery telegrams: the port-type table, requests, the acceptance tests and
// the decoding of answers into reader records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "protocol/telegram_codec.h"

namespace kalmo::protocol {
namespace {

// A received datagram as a receiving loop holds it: the zero-filled buffer and
// the count the receive call returned.
struct Datagram {
    uint8_t bytes[kReceiveBufferSize] = {};
    int length = 0;

    Datagram& Put(size_t at, std::initializer_list<uint8_t> values) {
        for (uint8_t value : values) bytes[at++] = value;
        if (static_cast<int>(at) > length) length = static_cast<int>(at);
        return *this;
    }
    Datagram& Length(int count) {
        length = count;
        return *this;
    }
};

// The fixed part of an answer with every field filled, so that a clear mask
// bit shows by the field staying empty. IPv4 for types 1 and 2, else IPv6.
Datagram Answer(uint8_t type, uint16_t mask) {
    Datagram d;
    d.Put(0, {type, 0x00, static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask), 0x82, 0x09});
    d.Put(6, {0x01, 0xCB, 0xB5, 0xBA});              // device id 30127546
    d.Put(10, {0x02, 0x00, 0x00, 0x2B, 0x3C, 0x4D});  // MAC
    if (type == 1 || type == 2) {
        d.Put(16, {0xC0, 0xA8, 0x0A, 0x0A});  // 192.168.10.10
        d.Put(20, {0xFF, 0xFF, 0xFF, 0x00});
        d.Put(24, {0xC0, 0xA8, 0x0A, 0x01});
        d.Put(28, {0xC3, 0x50});  // 50000
    } else {
        d.Put(16, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, 0x2B, 0x3C, 0x4D});
        d.Put(32, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0});
        d.Put(48, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});
        d.Put(64, {0x13, 0x88});  // 5000
    }
    return d;
}

_KALMO_READER_ITEM Decode(const Datagram& d, const char* interfaceText = "192.168.10.1") {
    _KALMO_READER_ITEM record;
    std::memset(&record, 0xA5, sizeof record);  // the decoder must clear what it does not write
    DecodeAnswer(d.bytes, interfaceText, record);
    return record;
}

template <size_t N>
void SetText(char (&field)[N], const char* text) {
    std::memset(field, 0, N);
    std::memcpy(field, text, std::strlen(text));
}

// ---- port types and requests ------------------------------------------------

TEST(PortTypeTable, EveryPortTypeMapsToItsCodesAndBlock) {
    struct Row {
        uint32_t portType;
        uint8_t answerType;
        bool wlan;
        bool ipv6;
        uint8_t setupCode;
    };
    const Row rows[] = {{1, 1, false, false, 0x11},
                        {2, 2, true, false, 0x12},
                        {4, 3, false, true, 0},
                        {8, 4, true, true, 0}};
    _KALMO_READER_ITEM record{};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.portType);
        const PortTypeInfo* info = FindPortType(row.portType);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->answerType, row.answerType);
        EXPECT_EQ(info->wlan, row.wlan);
        EXPECT_EQ(info->ipv6, row.ipv6);
        EXPECT_EQ(info->setupCode, row.setupCode);
        EXPECT_EQ(FindAnswerType(row.answerType), info);

        _KALMO_INTERFACE_BLOCK& block = row.wlan ? record.wlan : record.lan;
        EXPECT_EQ(&BlockOf(record, *info), &block);
        EXPECT_EQ(&BlockOf(static_cast<const _KALMO_READER_ITEM&>(record), *info), &block);
        EXPECT_EQ(InterfaceAddressOf(record, *info),
                  row.ipv6 ? block.ipv6.interfaceAddress : block.ipv4.interfaceAddress);
    }
}

TEST(PortTypeTable, ValuesThatAreNoPortTypeHaveNoRow) {
    for (uint32_t value : {0u, 3u, 5u, 6u, 7u, 9u, 12u, 16u, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(FindPortType(value), nullptr) << value;
    }
    for (unsigned value : {0u, 5u, 0x11u, 0xFFu}) {
        EXPECT_EQ(FindAnswerType(static_cast<uint8_t>(value)), nullptr) << value;
    }
}

TEST(BuildRequest, FiveBytesInAZeroFilledBuffer) {
    const struct {
        uint32_t portType;
        uint8_t code;
    } cases[] = {{1, 0x01}, {2, 0x02}, {4, 0x03}, {8, 0x04}};
    for (const auto& c : cases) {
        uint8_t buffer[kRequestBufferSize];
        std::memset(buffer, 0xEE, sizeof buffer);
        ASSERT_EQ(BuildRequest(c.portType, buffer), 5);
        const uint8_t expected[5] = {c.code, 0x00, 0x00, 0x1C, 0x9B};
        EXPECT_EQ(std::memcmp(buffer, expected, 5), 0) << c.portType;
        for (size_t i = 5; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0) << i;
    }
}

TEST(BuildRequest, RefusesValuesThatAreNoPortType) {
    for (uint32_t value : {0u, 3u, 16u, 0xFFFFFFFFu}) {
        uint8_t buffer[kRequestBufferSize];
        std::memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ(BuildRequest(value, buffer), KALMO_ERR_OUT_OF_RANGE) << value;
        EXPECT_EQ(buffer[0], 0);
    }
}

// ---- acceptance tests -------------------------------------------------------

// Both receiving loops take every answer a reader can send: IPv4 from its
// 30-byte fixed part to both texts at 255 characters and the reader-type
// extension (544 bytes), IPv6 at exactly 66.
TEST(CheckAnswer, AppliesTypeThenLengthThenByteOne) {
    struct Case {
        const char* name;
        uint8_t byte0;
        uint8_t byte1;
        int length;
        Verdict verdict;
    };
    const Case cases[] = {
        {"untouched buffer", 0, 0, -1, Verdict::kUnknownType},
        {"type 0 with a length", 0, 0, 30, Verdict::kUnknownType},
        {"type 5", 5, 0, 30, Verdict::kUnknownType},
        {"setup code heard back", 0x11, 0, 30, Verdict::kUnknownType},
        {"unknown type beats byte 1", 7, 1, 30, Verdict::kUnknownType},
        {"failed receive", 1, 0, -1, Verdict::kBadLength},
        {"empty datagram", 1, 0, 0, Verdict::kBadLength},
        {"IPv4 29", 1, 0, 29, Verdict::kBadLength},
        {"IPv4 30", 1, 0, 30, Verdict::kAccept},
        {"IPv4 31", 2, 0, 31, Verdict::kAccept},
        {"IPv4 286", 2, 0, 286, Verdict::kAccept},
        {"IPv4 287", 1, 0, 287, Verdict::kAccept},
        {"IPv4 544, both texts and the extension", 2, 0, 544, Verdict::kAccept},
        {"IPv4 545", 1, 0, 545, Verdict::kBadLength},
        {"IPv4 full buffer", 1, 0, 640, Verdict::kBadLength},
        {"IPv4 66", 1, 0, 66, Verdict::kAccept},
        {"IPv6 66", 3, 0, 66, Verdict::kAccept},
        {"IPv6 65", 4, 0, 65, Verdict::kBadLength},
        {"IPv6 67", 3, 0, 67, Verdict::kBadLength},
        {"IPv6 30", 4, 0, 30, Verdict::kBadLength},
        {"IPv6 544", 3, 0, 544, Verdict::kBadLength},
        {"byte 1 set", 1, 1, 30, Verdict::kNotZeroByteOne},
        {"byte 1 set, longest IPv4", 1, 1, 544, Verdict::kNotZeroByteOne},
        {"byte 1 set, IPv6", 4, 0x80, 66, Verdict::kNotZeroByteOne},
        {"length beats byte 1", 1, 1, 29, Verdict::kBadLength},
        {"length beats byte 1, too long", 2, 1, 545, Verdict::kBadLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Datagram d;
        d.Put(0, {c.byte0, c.byte1});
        EXPECT_EQ(CheckAnswer(d.bytes, c.length, kOneShotLengths), c.verdict) << "one-shot";
        EXPECT_EQ(CheckAnswer(d.bytes, c.length, kWorkerLengths), c.verdict) << "worker";
    }
}

// ---- decoding ---------------------------------------------------------------

// The record that the 30-byte LAN IPv4 answer with mask 0x003F must give, whole.
_KALMO_READER_ITEM ExpectedLanIpv4() {
    _KALMO_READER_ITEM r{};
    r.hasLan = 1;
    r.readerType = 0x09;
    r.deviceId = 30127546;
    r.lan.hasIpv4 = 1;
    SetText(r.lan.macAddress, "02:00:00:2B:3C:4D");
    r.lan.ipv4.fieldMask = 0x003F;
    r.lan.ipv4.state = 0x82;
    SetText(r.lan.ipv4.ipAddress, "192.168.10.10");
    SetText(r.lan.ipv4.subnetMask, "255.255.255.0");
    SetText(r.lan.ipv4.gatewayAddress, "192.168.10.1");
    SetText(r.lan.ipv4.interfaceAddress, "192.168.10.1");
    r.lan.ipv4.portNumber = 50000;
    return r;
}

TEST(DecodeAnswer, LanIpv4AnswerGivesExactlyTheRecord) {
    const Datagram d = Answer(1, 0x003F).Length(30);
    ASSERT_EQ(CheckAnswer(d.bytes, d.length, kOneShotLengths), Verdict::kAccept);
    const _KALMO_READER_ITEM got = Decode(d);
    const _KALMO_READER_ITEM want = ExpectedLanIpv4();
    EXPECT_STREQ(got.lan.macAddress, "02:00:00:2B:3C:4D");
    EXPECT_STREQ(got.lan.ipv4.ipAddress, "192.168.10.10");
    EXPECT_EQ(got.lan.ipv4.portNumber, 50000u);
    EXPECT_STREQ(got.lan.ipv4.text1, "");
    // Every byte no rule writes is zero.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
}

TEST(DecodeAnswer, WlanIpv4AnswerFillsTheWlanBlock) {
    const _KALMO_READER_ITEM got = Decode(Answer(2, 0x003F).Length(30));
    _KALMO_READER_ITEM want = ExpectedLanIpv4();
    want.wlan = want.lan;
    std::memset(&want.lan, 0, sizeof want.lan);
    want.hasLan = 0;
    want.hasWlan = 1;
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
    EXPECT_STREQ(got.wlan.macAddress, "02:00:00:2B:3C:4D");
}

// One decoded case of the table below: a datagram and what its record must hold.
struct DecodeCase {
    const char* name;
    Datagram datagram;
    const char* interfaceText;
    std::function<void(const _KALMO_READER_ITEM&)> check;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

std::vector<DecodeCase> DecodeCases() {
    std::vector<DecodeCase> cases;
    const char* lanIf = "192.168.10.1";

    cases.push_back({"texts_and_extension", Answer(1, 0x01FF).Put(30, {5, 'H', 'e', 'l', 'l', 'o', 0, 0x00, 0x12}),
                     lanIf, [](const _KALMO_READER_ITEM& r) {
                         EXPECT_STREQ(r.lan.ipv4.text1, "Hello");
                         EXPECT_STREQ(r.lan.ipv4.text2, "");
                         EXPECT_EQ(r.readerType, 0x1209u);
                         EXPECT_EQ(r.lan.ipv4.fieldMask, 0x01FFu);
                     }});
    // The skipped byte of the extension never reaches the reader type.
    cases.push_back({"extension_only", Answer(1, 0x013F).Put(30, {0xFF, 0x34}), lanIf,
                     [](const _KALMO_READER_ITEM& r) { EXPECT_EQ(r.readerType, 0x3409u); }});
    // A zero inside the announced length ends the text; the next item still
    // starts behind the full announced length.
    cases.push_back({"inner_zero", Answer(2, 0x00FF).Put(30, {4, 'A', 0, 'C', 'D', 2, 'X', 'Y'}), lanIf,
                     [](const _KALMO_READER_ITEM& r) {
                         EXPECT_STREQ(r.wlan.ipv4.text1, "A");
                         for (size_t i = 1; i < sizeof r.wlan.ipv4.text1; ++i) ASSERT_EQ(r.wlan.ipv4.text1[i], 0);
                         EXPECT_STREQ(r.wlan.ipv4.text2, "XY");
                     }});
    cases.push_back({"text2_without_text1", Answer(1, 0x00BF).Put(30, {3, 'a', 'b', 'c'}), lanIf,
                     [](const _KALMO_READER_ITEM& r) {
                         EXPECT_STREQ(r.lan.ipv4.text1, "");
                         EXPECT_STREQ(r.lan.ipv4.text2, "abc");
                     }});
    // Items the mask announces but the datagram does not hold read as zeros.
    cases.push_back({"announced_text_missing", Answer(1, 0x007F).Length(30), lanIf,
                     [](const _KALMO_READER_ITEM& r) { EXPECT_STREQ(r.lan.ipv4.text1, ""); }});
    cases.push_back({"text_cut_short", Answer(1, 0x017F).Put(30, {200, 'a', 'b'}), lanIf,
                     [](const _KALMO_READER_ITEM& r) {
                         EXPECT_STREQ(r.lan.ipv4.text1, "ab");
                         EXPECT_EQ(r.readerType, 0x09u);
                     }});
    {
        // Both texts at 255 characters and the extension: the farthest byte
        // the parse reaches, 543.
        Datagram d = Answer(1, 0x01FF);
        d.bytes[30] = 255;
        std::memset(d.bytes + 31, 'x', 255);
        d.bytes[286] = 255;
        std::memset(d.bytes + 287, 'y', 255);
        d.Put(542, {0x00, 0x7E});
        cases.push_back({"longest_variable_part", d, lanIf, [](const _KALMO_READER_ITEM& r) {
                             EXPECT_EQ(std::string(r.lan.ipv4.text1), Repeat('x', 255));
                             EXPECT_EQ(r.lan.ipv4.text1[255], '\0');
                             EXPECT_EQ(std::string(r.lan.ipv4.text2), Repeat('y', 255));
                             EXPECT_EQ(r.readerType, 0x7E09u);
                         }});
    }
    cases.push_back({"device_id_bit_clear", Answer(1, 0x013E).Put(30, {0, 0x01}), lanIf,
                     [](const _KALMO_READER_ITEM& r) {
                         // Bit 0 of byte 2 (the extension) is no device-id bit.
                         EXPECT_EQ(r.deviceId, 0u);
                         EXPECT_EQ(r.readerType, 0x0109u);
                     }});
    cases.push_back({"only_device_id", Answer(1, 0x0001).Length(30), lanIf, [](const _KALMO_READER_ITEM& r) {
                         EXPECT_EQ(r.deviceId, 30127546u);
                         EXPECT_STREQ(r.lan.macAddress, "");
                         EXPECT_STREQ(r.lan.ipv4.ipAddress, "");
                         EXPECT_STREQ(r.lan.ipv4.gatewayAddress, "");
                         EXPECT_EQ(r.lan.ipv4.portNumber, 0u);
                         EXPECT_EQ(r.lan.ipv4.state, 0x82);
                     }});
    cases.push_back({"no_fields", Answer(2, 0x0000).Length(30), lanIf, [](const _KALMO_READER_ITEM& r) {
                         EXPECT_EQ(r.hasWlan, 1);
                         EXPECT_EQ(r.wlan.hasIpv4, 1);
                         EXPECT_EQ(r.deviceId, 0u);
                         EXPECT_STREQ(r.wlan.ipv4.interfaceAddress, "192.168.10.1");
                         EXPECT_STREQ(r.wlan.ipv4.subnetMask, "");
                     }});
    {
        Datagram d;
        d.Put(0, {1, 0, 0x00, 0x3E, 0, 0});
        d.Put(10, {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45});
        d.Put(16, {0, 0, 0, 0, 1, 2, 3, 4, 255, 255, 255, 255, 0xFF, 0xFF});
        cases.push_back({"extreme_octets", d, lanIf, [](const _KALMO_READER_ITEM& r) {
                             EXPECT_STREQ(r.lan.macAddress, "AB:CD:EF:01:23:45");
                             EXPECT_STREQ(r.lan.ipv4.ipAddress, "0.0.0.0");
                             EXPECT_STREQ(r.lan.ipv4.subnetMask, "1.2.3.4");
                             EXPECT_STREQ(r.lan.ipv4.gatewayAddress, "255.255.255.255");
                             EXPECT_EQ(r.lan.ipv4.portNumber, 65535u);
                         }});
    }
    cases.push_back({"ipv6_lan", Answer(3, 0x003F).Length(66), "fe80::1", [](const _KALMO_READER_ITEM& r) {
                         EXPECT_EQ(r.hasLan, 1);
                         EXPECT_EQ(r.hasWlan, 0);
                         EXPECT_EQ(r.lan.hasIpv6, 1);
                         EXPECT_EQ(r.lan.hasIpv4, 0);
                         EXPECT_STREQ(r.lan.macAddress, "02:00:00:2B:3C:4D");
                         EXPECT_STREQ(r.lan.ipv6.ipAddress, "FE80:0000:0000:0000:0000:00FF:FE2B:3C4D");
                         EXPECT_STREQ(r.lan.ipv6.subnetMask, "FFFF:FFFF:FFFF:FFFF:0000:0000:0000:0000");
                         EXPECT_STREQ(r.lan.ipv6.gatewayAddress, "FE80:0000:0000:0000:0000:0000:0000:0001");
                         EXPECT_STREQ(r.lan.ipv6.interfaceAddress, "fe80::1");
                         EXPECT_EQ(r.lan.ipv6.portNumber, 5000u);
                         EXPECT_EQ(r.deviceId, 30127546u);
                     }});
    {
        // Mask bits 6 to 8 announce nothing in an IPv6 answer: no texts, no
        // extension, though the bytes behind the fixed part are not zero.
        Datagram d = Answer(4, 0x01FF).Length(66);
        d.bytes[30] = 3;  // inside the IPv6 address: would be a text length
        cases.push_back({"ipv6_wlan_ignores_text_bits", d, lanIf, [](const _KALMO_READER_ITEM& r) {
                             EXPECT_EQ(r.hasWlan, 1);
                             EXPECT_EQ(r.wlan.hasIpv6, 1);
                             EXPECT_EQ(r.wlan.ipv6.fieldMask, 0x01FFu);
                             EXPECT_EQ(r.readerType, 0x09u);
                             const _KALMO_IPV6_SETTINGS zero{};
                             EXPECT_EQ(std::memcmp(r.wlan.ipv6.text1, zero.text1, sizeof zero.text1), 0);
                             EXPECT_EQ(std::memcmp(r.wlan.ipv6.text2, zero.text2, sizeof zero.text2), 0);
                             EXPECT_EQ(std::memcmp(r.wlan.ipv6.reserved, zero.reserved, sizeof zero.reserved), 0);
                             const _KALMO_IPV4_SETTINGS zero4{};
                             EXPECT_EQ(std::memcmp(&r.wlan.ipv4, &zero4, sizeof zero4), 0);
                         }});
    }
    return cases;
}

TEST(DecodeAnswer, TableOfAnswers) {
    for (const DecodeCase& c : DecodeCases()) {
        SCOPED_TRACE(c.name);
        c.check(Decode(c.datagram, c.interfaceText));
    }
}

TEST(DecodeAnswer, InterfaceTextIsCopiedOnlyWhenItFits) {
    struct Case {
        uint8_t type;
        size_t length;
        bool copied;
    };
    const Case cases[] = {{1, 0, true},  {1, 15, true}, {1, 16, false}, {2, 200, false},
                          {3, 39, true}, {4, 40, false}, {3, 15, true}, {4, 16, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int{c.type} << " length " << c.length);
        const std::string text = Repeat('7', c.length);
        const _KALMO_READER_ITEM r = Decode(Answer(c.type, 0x003F).Length(c.type <= 2 ? 30 : 66), text.c_str());
        const PortTypeInfo* info = FindAnswerType(c.type);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(std::string(InterfaceAddressOf(r, *info)), c.copied ? text : "");
        // The answer is decoded either way.
        EXPECT_STREQ(BlockOf(r, *info).macAddress, "02:00:00:2B:3C:4D");
    }
    const _KALMO_READER_ITEM r = Decode(Answer(1, 0x003F).Length(30), nullptr);
    EXPECT_STREQ(r.lan.ipv4.interfaceAddress, "");
    EXPECT_STREQ(r.lan.ipv4.ipAddress, "192.168.10.10");
}

TEST(DecodeAnswer, UnknownTypeFillsOnlyTheCommonFields) {
    Datagram d = Answer(1, 0x003F).Length(30);
    d.bytes[0] = 9;
    const _KALMO_READER_ITEM got = Decode(d);
    _KALMO_READER_ITEM want{};
    want.deviceId = 30127546;
    want.readerType = 0x09;
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
}

// The answers of these tests are the seed corpus of the answer fuzzer:
// KALMO_ANSWER_CORPUS_DIR=fuzz/corpus/answer kalmo_unit_tests --gtest_filter=AnswerCorpus.*
TEST(AnswerCorpus, ExportWhenAsked) {
    const char* dir = std::getenv("KALMO_ANSWER_CORPUS_DIR");
    if (dir == nullptr) GTEST_SKIP() << "KALMO_ANSWER_CORPUS_DIR not set";
    std::vector<std::pair<std::string, Datagram>> samples;
    samples.emplace_back("lan_ipv4_30", Answer(1, 0x003F).Length(30));
    samples.emplace_back("wlan_ipv4_30", Answer(2, 0x003F).Length(30));
    samples.emplace_back("lan_ipv6_66", Answer(3, 0x003F).Length(66));
    samples.emplace_back("worker_286", Answer(2, 0x00FF).Put(30, {200}).Put(231, {54}).Length(286));
    samples.emplace_back("worker_287", Answer(1, 0x01FF).Put(30, {255}).Length(287));
    samples.emplace_back("ipv4_545", Answer(2, 0x01FF).Put(30, {255}).Put(286, {255}).Length(545));
    samples.emplace_back("setup_code_heard", Answer(1, 0x007F).Put(0, {0x11}).Put(30, {3, 'A', 'B', 'C'}));
    for (const DecodeCase& c : DecodeCases()) samples.emplace_back(c.name, c.datagram);
    for (const auto& [name, d] : samples) {
        std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
        ASSERT_TRUE(out) << name;
        out.write(reinterpret_cast<const char*>(d.bytes), d.length);
    }
}

}  // namespace
}  // namespace kalmo::protocol
