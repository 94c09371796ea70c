// Fuzz entry point for everything that reads untrusted bytes: answers from the
// network (acceptance tests, decoding, both text forms) and records handed in
// by callers (setup telegram, interface choice, text forms of raw records).
// Built with libFuzzer in the fuzz preset and replayed over the committed
// corpus in every test run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/address_text.h"
#include "protocol/telegram_codec.h"
#include "render/text_forms.h"

namespace {

using namespace kalmo::protocol;

void Require(bool condition) {
    if (!condition) std::abort();
}

template <size_t N>
bool EndsInside(const char (&field)[N]) {
    return std::memchr(field, '\0', N) != nullptr;
}

// A record from the decoder always ends its texts inside their fields.
bool TextsEndInside(const _KALMO_INTERFACE_BLOCK& b) {
    return EndsInside(b.macAddress) && EndsInside(b.ipv4.ipAddress) && EndsInside(b.ipv4.subnetMask) &&
           EndsInside(b.ipv4.gatewayAddress) && EndsInside(b.ipv4.interfaceAddress) &&
           EndsInside(b.ipv4.text1) && EndsInside(b.ipv4.text2) && EndsInside(b.ipv6.ipAddress) &&
           EndsInside(b.ipv6.subnetMask) && EndsInside(b.ipv6.gatewayAddress) &&
           EndsInside(b.ipv6.interfaceAddress) && EndsInside(b.ipv6.text1) && EndsInside(b.ipv6.text2);
}

bool AllZero(const void* data, size_t size) {
    // One memcmp instead of a byte loop keeps the fuzzer's comparison tracing cheap.
    static const uint8_t kZeros[sizeof(_KALMO_INTERFACE_BLOCK)] = {};
    return size <= sizeof kZeros && std::memcmp(data, kZeros, size) == 0;
}

void CheckDecoded(const uint8_t (&buffer)[kReceiveBufferSize], const _KALMO_READER_ITEM& r) {
    Require(TextsEndInside(r.lan) && TextsEndInside(r.wlan));
    Require(r.lastSeen == 0 && r.readerType <= 0xFFFF);
    const PortTypeInfo* info = FindAnswerType(buffer[0]);
    if (info == nullptr) {
        Require(r.hasLan == 0 && r.hasWlan == 0);
        Require(AllZero(&r.lan, sizeof r.lan) && AllZero(&r.wlan, sizeof r.wlan));
        return;
    }
    // One port flag and one of its IP-version flags; the other block untouched.
    Require((r.hasLan != 0) != (r.hasWlan != 0));
    const _KALMO_INTERFACE_BLOCK& block = BlockOf(r, *info);
    const _KALMO_INTERFACE_BLOCK& other = info->wlan ? r.lan : r.wlan;
    Require(AllZero(&other, sizeof other));
    Require(info->ipv6 ? (block.hasIpv6 == 1 && block.hasIpv4 == 0 && AllZero(&block.ipv4, sizeof block.ipv4))
                       : (block.hasIpv4 == 1 && block.hasIpv6 == 0 && AllZero(&block.ipv6, sizeof block.ipv6)));
    if (info->ipv6) Require(AllZero(block.ipv6.text1, sizeof block.ipv6.text1 + sizeof block.ipv6.text2));
}

// A setup telegram built from a decoded IPv4 answer carries the answer's own
// bytes for every field the mask selects: formatting and scanning agree.
void CheckRoundTrip(const uint8_t (&answer)[kReceiveBufferSize], const _KALMO_READER_ITEM& r) {
    const PortTypeInfo* info = FindAnswerType(answer[0]);
    if (info == nullptr || info->ipv6) return;
    uint8_t telegram[kSetupBufferSize];
    const int32_t length = BuildSetupTelegram(info->portType, r, telegram);
    const uint32_t mask = BlockOf(r, *info).ipv4.fieldMask;
    const size_t text1 = BoundedLength(BlockOf(r, *info).ipv4.text1);
    Require(length == static_cast<int32_t>((mask & KALMO_FIELD_TEXT1) != 0 ? 31 + text1 : 30));
    Require(telegram[0] == info->setupCode && telegram[1] == 0 && std::memcmp(telegram + 2, answer + 2, 4) == 0);
    const struct {
        uint32_t bit;
        size_t at;
        size_t size;
    } fields[] = {{KALMO_FIELD_DEVICE_ID, 6, 4},   {KALMO_FIELD_MAC_ADDRESS, 10, 6},
                  {KALMO_FIELD_IP_ADDRESS, 16, 4}, {KALMO_FIELD_SUBNET_MASK, 20, 4},
                  {KALMO_FIELD_GATEWAY, 24, 4},    {KALMO_FIELD_PORT_NUMBER, 28, 2}};
    for (const auto& f : fields) {
        const bool same = std::memcmp(telegram + f.at, answer + f.at, f.size) == 0;
        Require((mask & f.bit) != 0 ? same : AllZero(telegram + f.at, f.size));
    }
    if ((mask & KALMO_FIELD_TEXT1) != 0) {
        Require(telegram[30] == text1 && std::memcmp(telegram + 31, answer + 31, text1) == 0);
    }
}

#if defined(__GLIBC__)
// The library's scanner must give the bytes glibc's sscanf gives.
template <size_t N>
void CompareWithSscanf(const char (&field)[N]) {
    char text[N + 1] = {};
    std::memcpy(text, field, BoundedLength(field));
    uint8_t ours[6] = {};
    unsigned char theirs[6] = {};
    ScanBytes(text, std::strlen(text), 16, ':', ours, 6);
    std::sscanf(text, "%hhX:%hhX:%hhX:%hhX:%hhX:%hhX", &theirs[0], &theirs[1], &theirs[2], &theirs[3],
                &theirs[4], &theirs[5]);
    Require(std::memcmp(ours, theirs, 6) == 0);
    uint8_t oursDotted[4] = {};
    unsigned char theirsDotted[4] = {};
    ScanBytes(text, std::strlen(text), 10, '.', oursDotted, 4);
    std::sscanf(text, "%hhu.%hhu.%hhu.%hhu", &theirsDotted[0], &theirsDotted[1], &theirsDotted[2],
                &theirsDotted[3]);
    Require(std::memcmp(oursDotted, theirsDotted, 4) == 0);
}
#endif

void RenderBoth(const _KALMO_READER_ITEM& record, std::string& xml, std::string& csv) {
    kalmo::render::RenderReader(record, kalmo::render::TextForm::kXml, xml);
    kalmo::render::RenderReader(record, kalmo::render::TextForm::kCsv, csv);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A receive reports at most the buffer's size; the rest of a longer
    // datagram is cut off, as the socket does.
    uint8_t buffer[kReceiveBufferSize] = {};
    const size_t received = std::min(size, sizeof buffer);
    if (received != 0) std::memcpy(buffer, data, received);
    const int length = static_cast<int>(received);

    const Verdict oneShot = CheckAnswer(buffer, length, kOneShotLengths);
    const Verdict worker = CheckAnswer(buffer, length, kWorkerLengths);
    Require(oneShot == worker);  // both loops take every answer a reader can send
    Require(CheckAnswer(buffer, -1, kWorkerLengths) != Verdict::kAccept);

    static const std::string kLong15(15, '1'), kLong16(16, '2'), kLong39(39, '3'), kLong40(40, '4');
    const char* interfaceTexts[] = {"192.168.10.1", "", nullptr, kLong15.c_str(), kLong16.c_str(),
                                    kLong39.c_str(), kLong40.c_str()};
    _KALMO_READER_ITEM record;
    std::string xml, csv;
    for (const char* text : interfaceTexts) {
        DecodeAnswer(buffer, text, record);
        CheckDecoded(buffer, record);
    }
    CheckRoundTrip(buffer, record);
    RenderBoth(record, xml, csv);
    Require(xml.size() <= 1534 && csv.size() <= 996);

    // A caller's record made of the input bytes: texts without NULs, flags of
    // any value, any lastSeen.
    if (size != 0) {
        _KALMO_READER_ITEM raw;
        auto* bytes = reinterpret_cast<uint8_t*>(&raw);
        for (size_t at = 0; at < sizeof raw; at += size) {
            std::memcpy(bytes + at, data, std::min(size, sizeof raw - at));
        }
        uint8_t telegram[kSetupBufferSize];
        for (uint32_t portType : {1u, 2u, 4u, 8u}) {
            const int32_t result = BuildSetupTelegram(portType, raw, telegram);
            Require(result == 0 || result == KALMO_ERR_PORT_UNSUPPORTED || (result >= 30 && result <= 286));
        }
        char interfaceText[64];
        for (uint32_t portType : {0u, 1u, 2u, 4u, 8u}) {
            SetupInterfaceText(portType, raw, interfaceText);
            Require(std::strlen(interfaceText) < 41);
        }
        RenderBoth(raw, xml, csv);
#if defined(__GLIBC__)
        CompareWithSscanf(raw.lan.macAddress);
        CompareWithSscanf(raw.wlan.ipv4.ipAddress);
        CompareWithSscanf(raw.lan.ipv6.gatewayAddress);
#endif
    }
    return 0;
}
