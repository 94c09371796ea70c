// The setup telegram built from a caller's record, the conversions of its
// address texts, and the interface a setup leaves by.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol/address_text.h"
#include "protocol/telegram_codec.h"

namespace kalmo::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

template <size_t N>
void SetText(char (&field)[N], const char* text) {
    std::memset(field, 0, N);
    std::memcpy(field, text, std::strlen(text));
}

// Fills block and its IPv4 sub-block with the settings of the worked example.
void FillPort(_KALMO_INTERFACE_BLOCK& block) {
    block.hasIpv4 = 1;
    SetText(block.macAddress, "02:00:00:2B:3C:4D");
    block.ipv4.fieldMask = 0x003F;
    block.ipv4.state = 0x02;
    SetText(block.ipv4.ipAddress, "192.168.10.20");
    SetText(block.ipv4.subnetMask, "255.255.255.0");
    SetText(block.ipv4.gatewayAddress, "192.168.10.1");
    SetText(block.ipv4.interfaceAddress, "192.168.10.2");
    block.ipv4.portNumber = 50000;
}

_KALMO_READER_ITEM ExampleRecord() {
    _KALMO_READER_ITEM r{};
    r.hasLan = 1;
    r.readerType = 0x0123;
    r.deviceId = 0x01020304;
    FillPort(r.lan);
    return r;
}

const Bytes kExample = {0x11, 0x00, 0x00, 0x3F, 0x02, 0x23, 0x01, 0x02, 0x03, 0x04,
                        0x02, 0x00, 0x00, 0x2B, 0x3C, 0x4D, 0xC0, 0xA8, 0x0A, 0x14,
                        0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x0A, 0x01, 0xC3, 0x50};

// The telegram as sent, after checking that nothing behind it was written.
Bytes Build(uint32_t portType, const _KALMO_READER_ITEM& record, int32_t* result = nullptr) {
    uint8_t buffer[kSetupBufferSize];
    std::memset(buffer, 0xEE, sizeof buffer);
    const int32_t length = BuildSetupTelegram(portType, record, buffer);
    if (result != nullptr) *result = length;
    const size_t sent = length > 0 ? static_cast<size_t>(length) : 0;
    for (size_t i = sent; i < sizeof buffer; ++i) {
        EXPECT_EQ(buffer[i], 0) << "byte " << i << " behind the telegram";
        if (buffer[i] != 0) break;
    }
    return Bytes(buffer, buffer + sent);
}

Bytes With(Bytes bytes, size_t at, std::initializer_list<uint8_t> values) {
    for (uint8_t value : values) bytes.at(at++) = value;
    return bytes;
}

TEST(SetupTelegram, WorkedExampleIsExactlyThirtyBytes) {
    EXPECT_EQ(Build(1, ExampleRecord()), kExample);
}

TEST(SetupTelegram, TableOfRecordEdits) {
    struct Case {
        const char* name;
        uint32_t portType;
        std::function<void(_KALMO_READER_ITEM&)> edit;
        Bytes expected;
    };
    Bytes withText = With(kExample, 3, {0x7F});
    withText.insert(withText.end(), {0x03, 'A', 'B', 'C'});
    Bytes fullText = With(kExample, 3, {0x7F});
    fullText.push_back(255);
    fullText.insert(fullText.end(), 255, 'z');

    const Case cases[] = {
        {"text1", 1, [](auto& r) { r.lan.ipv4.fieldMask = 0x007F; SetText(r.lan.ipv4.text1, "ABC"); },
         withText},
        {"empty text1", 1, [](auto& r) { r.lan.ipv4.fieldMask = 0x007F; },
         [] { Bytes b = With(kExample, 3, {0x7F}); b.push_back(0); return b; }()},
        {"device id bit clear", 1, [](auto& r) { r.lan.ipv4.fieldMask = 0x003E; },
         With(kExample, 3, {0x3E, 0x02, 0x23, 0, 0, 0, 0})},
        {"port bit clear", 1, [](auto& r) { r.lan.ipv4.fieldMask = 0x001F; },
         With(With(kExample, 3, {0x1F}), 28, {0, 0})},
        {"address bits clear", 1, [](auto& r) { r.lan.ipv4.fieldMask = 0x0021; },
         With(With(kExample, 3, {0x21}), 10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"text2 bit without text1 bit", 1,
         [](auto& r) { r.lan.ipv4.fieldMask = 0x00BF; SetText(r.lan.ipv4.text1, "ABC"); SetText(r.lan.ipv4.text2, "Q"); },
         With(kExample, 2, {0x00, 0xBF})},
        {"extension bit travels in byte 2", 1,
         [](auto& r) { r.lan.ipv4.fieldMask = 0x01FF; SetText(r.lan.ipv4.text1, "ABC"); },
         [&] { Bytes b = withText; b[2] = 0x01; b[3] = 0xFF; return b; }()},
        {"mask bits above 16 dropped", 1, [](auto& r) { r.lan.ipv4.fieldMask = 0xABCD003F; }, kExample},
        {"port number bits above 16 dropped", 1, [](auto& r) { r.lan.ipv4.portNumber = 0x1C350; }, kExample},
        {"reader type high bits not sent", 1, [](auto& r) { r.readerType = 0xFFFF0023; }, kExample},
        {"state byte", 1, [](auto& r) { r.lan.ipv4.state = 0x82; }, With(kExample, 4, {0x82})},
        {"dashed MAC converts its first group", 1, [](auto& r) { SetText(r.lan.macAddress, "AC-00-00-2B-3C-4D"); },
         With(kExample, 10, {0xAC, 0, 0, 0, 0, 0})},
        {"lower-case MAC", 1, [](auto& r) { SetText(r.lan.macAddress, "0a:b:c:d:e:ff"); },
         With(kExample, 10, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xFF})},
        {"short address fills from the left", 1, [](auto& r) { SetText(r.lan.ipv4.ipAddress, "10.1"); },
         With(kExample, 16, {10, 1, 0, 0})},
        {"octet above 255 wraps", 1, [](auto& r) { SetText(r.lan.ipv4.gatewayAddress, "300.1.2.3"); },
         With(kExample, 24, {44, 1, 2, 3})},
        {"empty texts send zeros", 1,
         [](auto& r) {
             SetText(r.lan.macAddress, "");
             SetText(r.lan.ipv4.ipAddress, "");
             SetText(r.lan.ipv4.subnetMask, "");
             SetText(r.lan.ipv4.gatewayAddress, "");
         },
         With(kExample, 10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"text1 of 255", 1,
         [](auto& r) { r.lan.ipv4.fieldMask = 0x007F; std::memset(r.lan.ipv4.text1, 'z', 255); }, fullText},
        // A text1 without a NUL in its field is cut to what one length byte announces.
        {"text1 filling its field", 1,
         [](auto& r) { r.lan.ipv4.fieldMask = 0x007F; std::memset(r.lan.ipv4.text1, 'z', 256); }, fullText},
        {"WLAN", 2,
         [](auto& r) {
             r.wlan = r.lan;
             std::memset(&r.lan, 0, sizeof r.lan);
             r.hasLan = 0;
             r.hasWlan = 1;
         },
         With(kExample, 0, {0x12})},
        {"WLAN takes the WLAN block", 2,
         [](auto& r) {
             r.hasWlan = 1;
             FillPort(r.wlan);
             SetText(r.wlan.macAddress, "02:00:00:00:00:01");
             SetText(r.wlan.ipv4.ipAddress, "10.0.0.9");
             r.wlan.ipv4.portNumber = 1;
         },
         With(With(With(kExample, 0, {0x12}), 10, {2, 0, 0, 0, 0, 1, 10, 0, 0, 9}), 28, {0, 1})},
        {"any non-zero flag counts", 1, [](auto& r) { r.hasLan = 0x40; r.lan.hasIpv4 = 0xFF; }, kExample},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _KALMO_READER_ITEM record = ExampleRecord();
        c.edit(record);
        int32_t result = 0;
        const Bytes got = Build(c.portType, record, &result);
        EXPECT_EQ(result, static_cast<int32_t>(c.expected.size()));
        EXPECT_EQ(got, c.expected);
    }
}

TEST(SetupTelegram, PortWithoutIpv4DataIsRefused) {
    struct Case {
        const char* name;
        uint32_t portType;
        std::function<void(_KALMO_READER_ITEM&)> edit;
    };
    const Case cases[] = {
        {"WLAN flag clear", 2, [](auto&) {}},
        {"WLAN without IPv4", 2, [](auto& r) { r.hasWlan = 1; r.wlan.hasIpv6 = 1; }},
        {"WLAN IPv4 without WLAN flag", 2, [](auto& r) { r.wlan = r.lan; }},
        {"LAN without IPv4", 1, [](auto& r) { r.lan.hasIpv4 = 0; r.lan.hasIpv6 = 1; }},
        {"LAN flag clear", 1, [](auto& r) { r.hasLan = 0; r.hasWlan = 1; r.wlan = r.lan; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _KALMO_READER_ITEM record = ExampleRecord();
        c.edit(record);
        int32_t result = 0;
        EXPECT_TRUE(Build(c.portType, record, &result).empty());
        EXPECT_EQ(result, KALMO_ERR_PORT_UNSUPPORTED);
    }
}

TEST(SetupTelegram, PortTypesWithoutSetupTelegramBuildNothing) {
    for (uint32_t portType : {4u, 8u, 0u, 3u, 16u}) {
        int32_t result = -1;
        EXPECT_TRUE(Build(portType, ExampleRecord(), &result).empty()) << portType;
        EXPECT_EQ(result, 0) << portType;
    }
}

// A caller's record need not end its texts inside their fields. The bytes
// after each unterminated field are chosen so that reading on would change the
// bytes sent: a hex digit behind the MAC, digits behind the addresses.
TEST(SetupTelegram, TextsWithoutNulAreReadWithinTheirFields) {
    _KALMO_READER_ITEM record = ExampleRecord();
    _KALMO_INTERFACE_BLOCK& lan = record.lan;
    std::memcpy(lan.macAddress, "02:00:00:2B:3C:4DE", 18);  // fieldMask follows
    std::memcpy(lan.ipv4.ipAddress, "10.20.30.0000000", 16);
    std::memcpy(lan.ipv4.subnetMask, "99.1.2.300000000", 16);
    std::memcpy(lan.ipv4.gatewayAddress, "1.1.1.1111111111", 16);
    std::memcpy(lan.ipv4.interfaceAddress, "5555555555555555", 16);
    std::memset(lan.ipv4.text1, 'q', sizeof lan.ipv4.text1);

    // MAC, IP address, port, text1: 0x66 is an 'f' behind the MAC field on
    // little-endian hosts.
    lan.ipv4.fieldMask = 0x0066;
    int32_t result = 0;
    Bytes got = Build(1, record, &result);
    ASSERT_EQ(result, 31 + 255);
    EXPECT_EQ(Bytes(got.begin() + 10, got.begin() + 16), (Bytes{0x02, 0x00, 0x00, 0x2B, 0x3C, 0xDE}));
    EXPECT_EQ(Bytes(got.begin() + 16, got.begin() + 20), (Bytes{10, 20, 30, 0}));
    EXPECT_EQ(got[30], 255);
    EXPECT_EQ(got.back(), 'q');

    lan.ipv4.fieldMask = 0x0018;  // subnet mask and gateway
    got = Build(1, record, &result);
    ASSERT_EQ(result, 30);
    // 300000000 is 0x11E1A300 and 1111111111 is 0x423A35C7: their low bytes are sent.
    EXPECT_EQ(Bytes(got.begin() + 20, got.begin() + 24), (Bytes{99, 1, 2, 0x00}));
    EXPECT_EQ(Bytes(got.begin() + 24, got.begin() + 28), (Bytes{1, 1, 1, 0xC7}));
}

TEST(SetupTelegram, DecodedAnswerGoesBackInTheSameLayout) {
    uint8_t answer[kReceiveBufferSize] = {};
    std::memcpy(answer, kExample.data(), kExample.size());
    answer[0] = 0x02;  // a WLAN answer
    _KALMO_READER_ITEM record;
    DecodeAnswer(answer, "192.168.10.2", record);
    EXPECT_EQ(Build(2, record), With(kExample, 0, {0x12}));
}

// ---- conversions of address texts -------------------------------------------

struct ScanCase {
    const char* text;
    Bytes expected;  // the bytes filled; the rest stays zero
};

Bytes ScanMac(const char* text) {
    uint8_t out[6] = {};
    ScanBytes(text, std::strlen(text), 16, ':', out, 6);
    return Bytes(out, out + 6);
}

Bytes ScanDotted(const char* text) {
    uint8_t out[4] = {};
    ScanBytes(text, std::strlen(text), 10, '.', out, 4);
    return Bytes(out, out + 4);
}

const ScanCase kMacCases[] = {
    {"02:00:00:2B:3C:4D", {0x02, 0x00, 0x00, 0x2B, 0x3C, 0x4D}},
    {"AC-00-00-2B-3C-4D", {0xAC, 0, 0, 0, 0, 0}},
    {"", {0, 0, 0, 0, 0, 0}},
    {"zz:11", {0, 0, 0, 0, 0, 0}},
    {"1:2:3", {1, 2, 3, 0, 0, 0}},
    {" 1: 2:\t3:+4:-1:0x1F", {1, 2, 3, 4, 0xFF, 0x1F}},
    {"123:4567:89ABCDEF:0:0:1", {0x23, 0x67, 0xEF, 0, 0, 1}},
    {"0x:12:0X:ab", {0, 0x12, 0, 0xAB, 0, 0}},
    {"0xg:1", {0, 0, 0, 0, 0, 0}},
    {"00x1:2", {0, 0, 0, 0, 0, 0}},
    {"1 :2", {1, 0, 0, 0, 0, 0}},
    {"-:1", {0, 0, 0, 0, 0, 0}},
    {"ffffffffffffffffffff:1", {0xFF, 1, 0, 0, 0, 0}},
    {"-FFFFFFFFFFFFFFFF:-0", {1, 0, 0, 0, 0, 0}},
    {"1:2:3:4:5:6:7", {1, 2, 3, 4, 5, 6}},
};

const ScanCase kDottedCases[] = {
    {"192.168.10.20", {192, 168, 10, 20}},
    {"255.255.255.0", {255, 255, 255, 0}},
    {"300.256.-1.+7", {44, 0, 255, 7}},
    {" 10. 0.\n0.1", {10, 0, 0, 1}},
    {"10.1", {10, 1, 0, 0}},
    {"10..1", {10, 0, 0, 0}},
    {"0x10.1", {0, 0, 0, 0}},
    {"010.001.0.9", {10, 1, 0, 9}},
    {"1.2.3.4.5", {1, 2, 3, 4}},
    {"1.2.3.4garbage", {1, 2, 3, 4}},
    {"a.1", {0, 0, 0, 0}},
    {"99999999999999999999999.2", {0xFF, 2, 0, 0}},
    {"18446744073709551615.18446744073709551616", {0xFF, 0xFF, 0, 0}},
    {"-18446744073709551615.1", {1, 1, 0, 0}},
    {"1,2.3", {1, 0, 0, 0}},
};

TEST(AddressTextScan, FillsBytesFromTheLeftAsFarAsTheTextMatches) {
    for (const ScanCase& c : kMacCases) EXPECT_EQ(ScanMac(c.text), c.expected) << '"' << c.text << '"';
    for (const ScanCase& c : kDottedCases) EXPECT_EQ(ScanDotted(c.text), c.expected) << '"' << c.text << '"';
}

TEST(AddressTextScan, StopsAtTheGivenLength) {
    uint8_t out[4] = {};
    const char text[] = "1.2.34.56";
    EXPECT_EQ(ScanBytes(text, 5, 10, '.', out, 4), 3u);  // "1.2.3"
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 0}));
    EXPECT_EQ(ScanBytes(text, 0, 10, '.', out, 4), 0u);
}

#if defined(__GLIBC__)
// The conversion is this library's own, so that every platform sends the
// same bytes; on glibc it must agree with the sscanf forms readers were
// always sent.
TEST(AddressTextScan, AgreesWithSscanf) {
    for (const ScanCase& c : kMacCases) {
        unsigned char b[6] = {};
        std::sscanf(c.text, "%hhX:%hhX:%hhX:%hhX:%hhX:%hhX", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
        EXPECT_EQ(ScanMac(c.text), Bytes(b, b + 6)) << '"' << c.text << '"';
    }
    for (const ScanCase& c : kDottedCases) {
        unsigned char b[4] = {};
        std::sscanf(c.text, "%hhu.%hhu.%hhu.%hhu", &b[0], &b[1], &b[2], &b[3]);
        EXPECT_EQ(ScanDotted(c.text), Bytes(b, b + 4)) << '"' << c.text << '"';
    }
}
#endif

// ---- the interface a setup leaves by ----------------------------------------

// A setup leaves by the interface that the port being set up was heard on:
// with the reader's LAN and WLAN ports on different networks, a WLAN setup
// must not follow the LAN block.
TEST(SetupInterfaceText, TheBlockOfThePortTypeBeingSetUp) {
    struct Case {
        const char* name;
        uint32_t portType;
        std::function<void(_KALMO_READER_ITEM&)> edit;
        const char* expected;
    };
    // ExampleRecord's LAN block was heard through 192.168.10.2; a WLAN block
    // through 10.0.0.1.
    const auto addWlan = [](_KALMO_READER_ITEM& r) {
        r.hasWlan = 1;
        FillPort(r.wlan);
        SetText(r.wlan.ipv4.interfaceAddress, "10.0.0.1");
    };
    const Case cases[] = {
        {"LAN", 1, [](auto&) {}, "192.168.10.2"},
        {"LAN beside WLAN", 1, addWlan, "192.168.10.2"},
        {"WLAN beside LAN", 2, addWlan, "10.0.0.1"},
        {"WLAN alone", 2, [&](auto& r) { addWlan(r); r.hasLan = 0; }, "10.0.0.1"},
        {"WLAN without a text of its own", 2,
         [&](auto& r) { addWlan(r); SetText(r.wlan.ipv4.interfaceAddress, ""); }, ""},
        {"WLAN flag without its IPv4 sub-block", 2,
         [&](auto& r) { addWlan(r); r.wlan.hasIpv4 = 0; }, ""},
        {"WLAN sub-block without the port flag", 2,
         [&](auto& r) { addWlan(r); r.hasWlan = 0; }, ""},
        {"no WLAN block", 2, [](auto&) {}, ""},
        {"LAN sub-block without the port flag", 1, [](auto& r) { r.hasLan = 0; }, ""},
        {"LAN IPv6", 4,
         [](auto& r) { r.lan.hasIpv6 = 1; SetText(r.lan.ipv6.interfaceAddress, "fe80::2"); }, "fe80::2"},
        {"WLAN IPv6", 8,
         [&](auto& r) { addWlan(r); r.wlan.hasIpv6 = 1; SetText(r.wlan.ipv6.interfaceAddress, "fe80::3"); },
         "fe80::3"},
        {"no port type", 0, addWlan, ""},
        {"port type 3", 3, addWlan, ""},
        {"IPv4 field without NUL", 1, [](auto& r) { std::memset(r.lan.ipv4.interfaceAddress, '1', 16); },
         "1111111111111111"},
        {"IPv6 field without NUL", 4,
         [](auto& r) { r.lan.hasIpv6 = 1; std::memset(r.lan.ipv6.interfaceAddress, 'f', 40); },
         "ffffffffffffffffffffffffffffffffffffffff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _KALMO_READER_ITEM record = ExampleRecord();
        std::memset(record.lan.ipv4.text1, 'X', sizeof record.lan.ipv4.text1);  // what follows the IPv4 field
        std::memset(record.lan.ipv6.text1, 'X', sizeof record.lan.ipv6.text1);
        c.edit(record);
        char out[64];
        std::memset(out, 'Z', sizeof out);
        SetupInterfaceText(c.portType, record, out);
        EXPECT_STREQ(out, c.expected);
    }
}

}  // namespace
}  // namespace kalmo::protocol
