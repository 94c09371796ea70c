// Discovery and setup telegrams: the port-type table, the request, the
// acceptance tests and decoding of answers, and the setup telegram. Pure code
// over fixed byte buffers; every answer is untrusted input from the network.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kalmo.h"

namespace kalmo::protocol {

// Where requests and setup telegrams go: 224.0.36.50, UDP port 50000.
inline constexpr uint8_t kGroupOctets[4] = {224, 0, 36, 50};
inline constexpr uint16_t kDiscoveryPort = 50000;
inline constexpr uint8_t kMulticastTtl = 128;

inline constexpr size_t kRequestBufferSize = 128;  // of which kRequestLength are sent
inline constexpr size_t kRequestLength = 5;
inline constexpr size_t kReceiveBufferSize = 640;  // an answer is read into this, zero-filled
inline constexpr size_t kSetupBufferSize = 384;    // the longest setup telegram is 286 bytes
inline constexpr size_t kSetupFixedLength = 30;

// One row of the port-type table: everything that follows from a port type.
struct PortTypeInfo {
    uint32_t portType;    // 1, 2, 4 or 8
    uint8_t answerType;   // also the request code: 1 to 4
    bool wlan;            // the record block its answers fill: lan or wlan
    bool ipv6;            // and its sub-block: ipv4 or ipv6
    uint8_t setupCode;    // 0x11, 0x12, or 0 where no setup telegram exists
};

// The row of a port type, or nullptr for a value that is not one.
const PortTypeInfo* FindPortType(uint32_t portType) noexcept;

// The row whose answer type is answerType, or nullptr outside 1 to 4.
const PortTypeInfo* FindAnswerType(uint8_t answerType) noexcept;

// The interface block of the record that the row names.
_KALMO_INTERFACE_BLOCK& BlockOf(_KALMO_READER_ITEM& record, const PortTypeInfo& info) noexcept;
const _KALMO_INTERFACE_BLOCK& BlockOf(const _KALMO_READER_ITEM& record,
                                      const PortTypeInfo& info) noexcept;

// The interfaceAddress field of the sub-block that the row names.
const char* InterfaceAddressOf(const _KALMO_READER_ITEM& record,
                               const PortTypeInfo& info) noexcept;

// Writes the request telegram of portType into buffer (zero-filled first) and
// returns kRequestLength, or KALMO_ERR_OUT_OF_RANGE for a value that is no port type.
int32_t BuildRequest(uint32_t portType, uint8_t (&buffer)[kRequestBufferSize]) noexcept;

// The answer lengths that a receiving loop accepts, both ends included.
struct LengthRule {
    int ipv4Min;
    int ipv4Max;
    int ipv6Length;
};

// An IPv4 answer is its 30-byte fixed part and at most both texts at 255
// characters and the reader-type extension: 30 + 2 * 256 + 2 bytes. An IPv6
// answer is exactly 66 bytes.
inline constexpr int kIpv4AnswerMinLength = 30;
inline constexpr int kIpv4AnswerMaxLength = 544;
inline constexpr int kIpv6AnswerLength = 66;

// A longer datagram is cut to the buffer by the receive and must still show as
// too long, so the buffer holds more than the longest answer.
static_assert(kIpv4AnswerMaxLength < static_cast<int>(kReceiveBufferSize),
              "a datagram longer than the longest answer cannot pass as one");

// Both loops take every answer that a reader can send.
inline constexpr LengthRule kOneShotLengths{kIpv4AnswerMinLength, kIpv4AnswerMaxLength,
                                            kIpv6AnswerLength};
inline constexpr LengthRule kWorkerLengths{kIpv4AnswerMinLength, kIpv4AnswerMaxLength,
                                           kIpv6AnswerLength};

// Outcome of the acceptance tests, in the order in which they are applied.
enum class Verdict {
    kAccept,
    kUnknownType,     // byte 0 is not 1 to 4
    kBadLength,       // the length lies outside the loop's range for that type
    kNotZeroByteOne,  // byte 1 is not 0
};

// Applies the three acceptance tests to a datagram of length bytes (negative
// for a failed receive) in the zero-filled receive buffer.
Verdict CheckAnswer(const uint8_t (&buffer)[kReceiveBufferSize], int length,
                    const LengthRule& rule) noexcept;

// Fills record from an accepted answer: zero-fills all of it, then device id,
// reader type, one interface block and one sub-block, with interfaceText stored
// as the sub-block's interfaceAddress when it fits. Reads only buffer.
void DecodeAnswer(const uint8_t (&buffer)[kReceiveBufferSize], const char* interfaceText,
                  _KALMO_READER_ITEM& record) noexcept;

// Builds the setup telegram of portType (1 or 2) from a caller's record into
// buffer (zero-filled first). Returns its length (30, or 31 + length of text1),
// KALMO_ERR_PORT_UNSUPPORTED when the record lacks the port's IPv4 block, or 0
// for a port type that has no setup telegram. Texts of the record are read only
// within their fields.
int32_t BuildSetupTelegram(uint32_t portType, const _KALMO_READER_ITEM& record,
                           uint8_t (&buffer)[kSetupBufferSize]) noexcept;

// The local interface text that a setup of record for portType leaves by: the
// interfaceAddress of the sub-block that portType names, through which that
// port was heard; empty when the record lacks that sub-block or portType is
// none. Bounded by the field.
void SetupInterfaceText(uint32_t portType, const _KALMO_READER_ITEM& record,
                        char (&out)[64]) noexcept;

}  // namespace kalmo::protocol
