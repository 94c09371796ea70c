// Fuzz entry point: the setup telegram built from an arbitrary caller's record
// and an arbitrary port type, against a reference built here from the same
// record with the C library's own scanner.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "protocol/address_text.h"
#include "protocol/telegram_codec.h"

namespace {

using namespace kalmo::protocol;
using kalmo::fuzz::Require;

template <size_t N>
void Terminated(const char (&field)[N], char (&out)[N + 1]) {
    std::memset(out, 0, sizeof out);
    std::memcpy(out, field, BoundedLength(field));
}

// The telegram as the setup table describes it, fields converted with sscanf.
int32_t Reference(uint32_t portType, const _KALMO_READER_ITEM& r, uint8_t (&t)[kSetupBufferSize]) {
    std::memset(t, 0, sizeof t);
    if (portType != 1 && portType != 2) return 0;
    const _KALMO_INTERFACE_BLOCK& b = portType == 1 ? r.lan : r.wlan;
    if ((portType == 1 ? r.hasLan : r.hasWlan) == 0 || b.hasIpv4 == 0) return KALMO_ERR_PORT_UNSUPPORTED;
    const _KALMO_IPV4_SETTINGS& v = b.ipv4;
    const uint32_t mask = v.fieldMask;
    t[0] = portType == 1 ? 0x11 : 0x12;
    t[2] = static_cast<uint8_t>(mask >> 8);
    t[3] = static_cast<uint8_t>(mask);
    t[4] = v.state;
    t[5] = static_cast<uint8_t>(r.readerType);
    if (mask & KALMO_FIELD_DEVICE_ID) {
        for (int i = 0; i < 4; ++i) t[6 + i] = static_cast<uint8_t>(r.deviceId >> (24 - 8 * i));
    }
#if defined(__GLIBC__)
    if (mask & KALMO_FIELD_MAC_ADDRESS) {
        char mac[19];
        Terminated(b.macAddress, mac);
        unsigned char m[6] = {};
        std::sscanf(mac, "%hhX:%hhX:%hhX:%hhX:%hhX:%hhX", &m[0], &m[1], &m[2], &m[3], &m[4], &m[5]);
        std::memcpy(t + 10, m, 6);
    }
    const struct {
        uint32_t bit;
        const char (*field)[16];
        size_t at;
    } addresses[] = {{KALMO_FIELD_IP_ADDRESS, &v.ipAddress, 16},
                     {KALMO_FIELD_SUBNET_MASK, &v.subnetMask, 20},
                     {KALMO_FIELD_GATEWAY, &v.gatewayAddress, 24}};
    for (const auto& a : addresses) {
        if ((mask & a.bit) == 0) continue;
        char text[17];
        Terminated(*a.field, text);
        unsigned char q[4] = {};
        std::sscanf(text, "%hhu.%hhu.%hhu.%hhu", &q[0], &q[1], &q[2], &q[3]);
        std::memcpy(t + a.at, q, 4);
    }
#endif
    if (mask & KALMO_FIELD_PORT_NUMBER) {
        t[28] = static_cast<uint8_t>(v.portNumber >> 8);
        t[29] = static_cast<uint8_t>(v.portNumber);
    }
    if (mask & KALMO_FIELD_TEXT1) {
        size_t length = BoundedLength(v.text1);
        if (length > 255) length = 255;
        t[30] = static_cast<uint8_t>(length);
        std::memcpy(t + 31, v.text1, length);
        return static_cast<int32_t>(31 + length);
    }
    return 30;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kalmo::fuzz::Input in(data, size);
    // Mostly the four port types and their neighbours, sometimes any value.
    static const uint32_t kPortTypes[] = {1, 2, 4, 8, 0, 3, 16, 0xFFFFFFFFu};
    const uint8_t selector = in.Byte();
    const uint32_t portType = selector < 0xF0 ? kPortTypes[selector % 8] : static_cast<uint32_t>(in.Number(4));
    if (in.left() == 0) return 0;
    // The record: the rest of the input, repeated over all 2608 bytes.
    _KALMO_READER_ITEM record;
    auto* bytes = reinterpret_cast<uint8_t*>(&record);
    const uint8_t* rest = in.here();
    const size_t n = in.left();
    for (size_t at = 0; at < sizeof record; at += n) {
        std::memcpy(bytes + at, rest, n < sizeof record - at ? n : sizeof record - at);
    }
    uint8_t telegram[kSetupBufferSize];
    uint8_t expected[kSetupBufferSize];
    const int32_t length = BuildSetupTelegram(portType, record, telegram);
    const int32_t expectedLength = Reference(portType, record, expected);
    Require(length == expectedLength, "setup telegram length");
    if (length > 0) {
        Require(length <= 286, "setup telegram at most 286 bytes");
#if defined(__GLIBC__)
        Require(std::memcmp(telegram, expected, sizeof telegram) == 0, "setup telegram bytes");
#else
        Require(std::memcmp(telegram, expected, 10) == 0, "setup telegram head");
#endif
    }
    // The telegram leaves by the interface the port being set up was heard on.
    char interfaceText[64];
    SetupInterfaceText(portType, record, interfaceText);
    const PortTypeInfo* info = FindPortType(portType);
    if (info == nullptr || (info->wlan ? record.hasWlan : record.hasLan) == 0 ||
        (info->ipv6 ? BlockOf(record, *info).hasIpv6 : BlockOf(record, *info).hasIpv4) == 0) {
        Require(interfaceText[0] == '\0', "no interface text without the port's sub-block");
    } else {
        const char* field = InterfaceAddressOf(record, *info);
        const size_t fieldSize = info->ipv6 ? 40 : 16;
        Require(std::strlen(interfaceText) == BoundedLength(field, fieldSize) &&
                    std::memcmp(interfaceText, field, std::strlen(interfaceText)) == 0,
                "interface text of the port's own sub-block");
    }
    return 0;
}
