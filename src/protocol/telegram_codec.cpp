// Discovery and setup telegrams. Every answer comes from the network and is
// untrusted: the decoder reads only inside the fixed, zero-filled receive
// buffer, and every position it reads is bounded by construction.
#include "protocol/telegram_codec.h"

#include <algorithm>
#include <cstring>

#include "protocol/address_text.h"
#include "protocol/byte_order.h"

namespace kalmo::protocol {

namespace {

// Everything that follows from a port type lives here and nowhere else.
constexpr PortTypeInfo kPortTypes[] = {
    {KALMO_PORT_LAN_IPV4, 1, false, false, 0x11},
    {KALMO_PORT_WLAN_IPV4, 2, true, false, 0x12},
    {KALMO_PORT_LAN_IPV6, 3, false, true, 0},
    {KALMO_PORT_WLAN_IPV6, 4, true, true, 0},
};

constexpr uint8_t kRequestTail[kRequestLength - 1] = {0x00, 0x00, 0x1C, 0x9B};

// Positions in the fixed part of an answer, shared by the setup telegram.
constexpr size_t kAtType = 0;
constexpr size_t kAtZero = 1;
constexpr size_t kAtMask = 2;
constexpr size_t kAtState = 4;
constexpr size_t kAtReaderType = 5;
constexpr size_t kAtDeviceId = 6;
constexpr size_t kAtMac = 10;
constexpr size_t kAtIpv4Address = 16;
constexpr size_t kAtIpv4Subnet = 20;
constexpr size_t kAtIpv4Gateway = 24;
constexpr size_t kAtIpv4Port = 28;
constexpr size_t kAtIpv4Variable = 30;
constexpr size_t kAtIpv6Address = 16;
constexpr size_t kAtIpv6Subnet = 32;
constexpr size_t kAtIpv6Gateway = 48;
constexpr size_t kAtIpv6Port = 64;

constexpr size_t kMaxTextLength = 255;
// The variable part ends at most two texts and the reader-type extension past
// its start; the receive buffer must hold all of that.
constexpr size_t kFarthestRead = kAtIpv4Variable + 2 * (1 + kMaxTextLength) + 1;
static_assert(kFarthestRead == 543 && kFarthestRead < kReceiveBufferSize,
              "the parse of an answer stays inside the receive buffer");
static_assert(kFarthestRead + 1 == static_cast<size_t>(kIpv4AnswerMaxLength),
              "the longest accepted answer is the one that reaches the farthest byte");
static_assert(kSetupFixedLength == kAtIpv4Variable, "the setup telegram reuses the IPv4 layout");
static_assert(kSetupFixedLength + 1 + kMaxTextLength <= kSetupBufferSize,
              "the longest setup telegram fits its buffer");

constexpr bool MaskHas(uint32_t mask, uint32_t bit) noexcept { return (mask & bit) != 0; }

// Copies text into field when it is shorter than the field, else leaves the
// field empty: a cut address would name some other interface.
template <size_t N>
void StoreInterfaceText(const char* text, char (&field)[N]) noexcept {
    if (text == nullptr) return;
    size_t length = 0;
    while (length < N && text[length] != '\0') ++length;
    if (length < N) std::memcpy(field, text, length + 1);
}

// Reads one length-prefixed text at pos into field (zero-filled), stopping at
// a zero byte, and returns the position of the next item.
size_t ReadAnswerText(const uint8_t (&buffer)[kReceiveBufferSize], size_t pos,
                      char (&field)[256]) noexcept {
    std::memset(field, 0, sizeof field);
    const size_t length = buffer[pos];
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = buffer[pos + 1 + i];
        if (byte == 0) break;
        field[i] = static_cast<char>(byte);
    }
    return pos + 1 + length;
}

void DecodeIpv4(const uint8_t (&buffer)[kReceiveBufferSize], const char* interfaceText,
                _KALMO_INTERFACE_BLOCK& block, _KALMO_READER_ITEM& record) noexcept {
    _KALMO_IPV4_SETTINGS& v4 = block.ipv4;
    block.hasIpv4 = 1;
    StoreInterfaceText(interfaceText, v4.interfaceAddress);
    const uint32_t mask = GetU16Be(buffer + kAtMask);
    v4.fieldMask = mask;
    v4.state = buffer[kAtState];
    if (MaskHas(mask, KALMO_FIELD_MAC_ADDRESS)) FormatMac(buffer + kAtMac, block.macAddress);
    if (MaskHas(mask, KALMO_FIELD_IP_ADDRESS)) FormatIpv4(buffer + kAtIpv4Address, v4.ipAddress);
    if (MaskHas(mask, KALMO_FIELD_SUBNET_MASK)) FormatIpv4(buffer + kAtIpv4Subnet, v4.subnetMask);
    if (MaskHas(mask, KALMO_FIELD_GATEWAY)) FormatIpv4(buffer + kAtIpv4Gateway, v4.gatewayAddress);
    if (MaskHas(mask, KALMO_FIELD_PORT_NUMBER)) v4.portNumber = GetU16Be(buffer + kAtIpv4Port);

    // The variable part holds only the items the mask announces, in order. An
    // item past the received bytes reads the buffer's zeros.
    size_t pos = kAtIpv4Variable;
    if (MaskHas(mask, KALMO_FIELD_TEXT1)) pos = ReadAnswerText(buffer, pos, v4.text1);
    if (MaskHas(mask, KALMO_FIELD_TEXT2)) pos = ReadAnswerText(buffer, pos, v4.text2);
    if (MaskHas(mask, KALMO_FIELD_READER_TYPE_EXT)) {
        record.readerType |= static_cast<uint32_t>(buffer[pos + 1]) << 8;
    }
}

void DecodeIpv6(const uint8_t (&buffer)[kReceiveBufferSize], const char* interfaceText,
                _KALMO_INTERFACE_BLOCK& block) noexcept {
    _KALMO_IPV6_SETTINGS& v6 = block.ipv6;
    block.hasIpv6 = 1;
    StoreInterfaceText(interfaceText, v6.interfaceAddress);
    const uint32_t mask = GetU16Be(buffer + kAtMask);
    v6.fieldMask = mask;
    v6.state = buffer[kAtState];
    if (MaskHas(mask, KALMO_FIELD_MAC_ADDRESS)) FormatMac(buffer + kAtMac, block.macAddress);
    if (MaskHas(mask, KALMO_FIELD_IP_ADDRESS)) FormatIpv6(buffer + kAtIpv6Address, v6.ipAddress);
    if (MaskHas(mask, KALMO_FIELD_SUBNET_MASK)) FormatIpv6(buffer + kAtIpv6Subnet, v6.subnetMask);
    if (MaskHas(mask, KALMO_FIELD_GATEWAY)) FormatIpv6(buffer + kAtIpv6Gateway, v6.gatewayAddress);
    if (MaskHas(mask, KALMO_FIELD_PORT_NUMBER)) v6.portNumber = GetU16Be(buffer + kAtIpv6Port);
}

// Converts an address text of the caller's record into count bytes at out;
// what does not convert stays zero.
template <size_t N>
void ScanField(const char (&field)[N], int base, char separator, uint8_t* out,
               size_t count) noexcept {
    ScanBytes(field, BoundedLength(field), base, separator, out, count);
}

// Copies a sub-block's interfaceAddress into out, cut at the field's end.
template <size_t N>
void CopyInterfaceText(const char (&field)[N], char (&out)[64]) noexcept {
    static_assert(N < 64, "every interface field fits the interface text");
    const size_t length = BoundedLength(field);
    std::memcpy(out, field, length);
    out[length] = '\0';
}

}  // namespace

const PortTypeInfo* FindPortType(uint32_t portType) noexcept {
    for (const PortTypeInfo& row : kPortTypes) {
        if (row.portType == portType) return &row;
    }
    return nullptr;
}

const PortTypeInfo* FindAnswerType(uint8_t answerType) noexcept {
    for (const PortTypeInfo& row : kPortTypes) {
        if (row.answerType == answerType) return &row;
    }
    return nullptr;
}

_KALMO_INTERFACE_BLOCK& BlockOf(_KALMO_READER_ITEM& record, const PortTypeInfo& info) noexcept {
    return info.wlan ? record.wlan : record.lan;
}

const _KALMO_INTERFACE_BLOCK& BlockOf(const _KALMO_READER_ITEM& record,
                                      const PortTypeInfo& info) noexcept {
    return info.wlan ? record.wlan : record.lan;
}

const char* InterfaceAddressOf(const _KALMO_READER_ITEM& record,
                               const PortTypeInfo& info) noexcept {
    const _KALMO_INTERFACE_BLOCK& block = BlockOf(record, info);
    return info.ipv6 ? block.ipv6.interfaceAddress : block.ipv4.interfaceAddress;
}

int32_t BuildRequest(uint32_t portType, uint8_t (&buffer)[kRequestBufferSize]) noexcept {
    std::memset(buffer, 0, sizeof buffer);
    const PortTypeInfo* info = FindPortType(portType);
    if (info == nullptr) return KALMO_ERR_OUT_OF_RANGE;
    buffer[0] = info->answerType;
    std::memcpy(buffer + 1, kRequestTail, sizeof kRequestTail);
    return static_cast<int32_t>(kRequestLength);
}

Verdict CheckAnswer(const uint8_t (&buffer)[kReceiveBufferSize], int length,
                    const LengthRule& rule) noexcept {
    const PortTypeInfo* info = FindAnswerType(buffer[kAtType]);
    if (info == nullptr) return Verdict::kUnknownType;
    const bool lengthFits = info->ipv6 ? length == rule.ipv6Length
                                       : length >= rule.ipv4Min && length <= rule.ipv4Max;
    if (!lengthFits) return Verdict::kBadLength;
    if (buffer[kAtZero] != 0) return Verdict::kNotZeroByteOne;
    return Verdict::kAccept;
}

void DecodeAnswer(const uint8_t (&buffer)[kReceiveBufferSize], const char* interfaceText,
                  _KALMO_READER_ITEM& record) noexcept {
    std::memset(&record, 0, sizeof record);
    if (MaskHas(buffer[kAtMask + 1], KALMO_FIELD_DEVICE_ID)) {
        record.deviceId = GetU32Be(buffer + kAtDeviceId);
    }
    record.readerType = buffer[kAtReaderType];

    const PortTypeInfo* info = FindAnswerType(buffer[kAtType]);
    if (info == nullptr) return;
    _KALMO_INTERFACE_BLOCK& block = BlockOf(record, *info);
    if (info->wlan) {
        record.hasWlan = 1;
    } else {
        record.hasLan = 1;
    }
    if (info->ipv6) {
        DecodeIpv6(buffer, interfaceText, block);
    } else {
        DecodeIpv4(buffer, interfaceText, block, record);
    }
}

int32_t BuildSetupTelegram(uint32_t portType, const _KALMO_READER_ITEM& record,
                           uint8_t (&buffer)[kSetupBufferSize]) noexcept {
    std::memset(buffer, 0, sizeof buffer);
    const PortTypeInfo* info = FindPortType(portType);
    if (info == nullptr || info->setupCode == 0) return 0;
    const uint8_t portFlag = info->wlan ? record.hasWlan : record.hasLan;
    const _KALMO_INTERFACE_BLOCK& block = BlockOf(record, *info);
    if (portFlag == 0 || block.hasIpv4 == 0) return KALMO_ERR_PORT_UNSUPPORTED;

    const _KALMO_IPV4_SETTINGS& v4 = block.ipv4;
    const uint32_t mask = v4.fieldMask;
    buffer[kAtType] = info->setupCode;
    PutU16Be(buffer + kAtMask, static_cast<uint16_t>(mask & 0xFFFFu));
    buffer[kAtState] = v4.state;
    buffer[kAtReaderType] = static_cast<uint8_t>(record.readerType & 0xFFu);
    if (MaskHas(mask, KALMO_FIELD_DEVICE_ID)) PutU32Be(buffer + kAtDeviceId, record.deviceId);
    if (MaskHas(mask, KALMO_FIELD_MAC_ADDRESS)) ScanField(block.macAddress, 16, ':', buffer + kAtMac, 6);
    if (MaskHas(mask, KALMO_FIELD_IP_ADDRESS)) ScanField(v4.ipAddress, 10, '.', buffer + kAtIpv4Address, 4);
    if (MaskHas(mask, KALMO_FIELD_SUBNET_MASK)) ScanField(v4.subnetMask, 10, '.', buffer + kAtIpv4Subnet, 4);
    if (MaskHas(mask, KALMO_FIELD_GATEWAY)) ScanField(v4.gatewayAddress, 10, '.', buffer + kAtIpv4Gateway, 4);
    if (MaskHas(mask, KALMO_FIELD_PORT_NUMBER)) {
        PutU16Be(buffer + kAtIpv4Port, static_cast<uint16_t>(v4.portNumber & 0xFFFFu));
    }
    if (!MaskHas(mask, KALMO_FIELD_TEXT1)) return static_cast<int32_t>(kSetupFixedLength);

    // A text1 that fills its whole field without a NUL is cut to the 255
    // characters that one length byte can announce.
    const size_t length = std::min(BoundedLength(v4.text1), kMaxTextLength);
    buffer[kSetupFixedLength] = static_cast<uint8_t>(length);
    std::memcpy(buffer + kSetupFixedLength + 1, v4.text1, length);
    return static_cast<int32_t>(kSetupFixedLength + 1 + length);
}

void SetupInterfaceText(uint32_t portType, const _KALMO_READER_ITEM& record,
                        char (&out)[64]) noexcept {
    std::memset(out, 0, sizeof out);
    const PortTypeInfo* info = FindPortType(portType);
    if (info == nullptr) return;
    // The port being set up may sit on another network than the reader's other
    // port: only its own block knows the interface it was heard through.
    const uint8_t portFlag = info->wlan ? record.hasWlan : record.hasLan;
    const _KALMO_INTERFACE_BLOCK& block = BlockOf(record, *info);
    if (portFlag == 0) return;
    if (info->ipv6) {
        if (block.hasIpv6 != 0) CopyInterfaceText(block.ipv6.interfaceAddress, out);
    } else if (block.hasIpv4 != 0) {
        CopyInterfaceText(block.ipv4.interfaceAddress, out);
    }
}

}  // namespace kalmo::protocol
