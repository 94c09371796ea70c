// The reader record is shared byte for byte with host programs: every field
// keeps its offset and size on every build.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kalmo.h"

namespace {

struct FieldRow {
    const char* field;
    size_t offset;
    size_t size;
    size_t expectedOffset;
    size_t expectedSize;
};

#define KALMO_FIELD(path, at, bytes)                                                       \
    FieldRow {                                                                             \
        #path, offsetof(_KALMO_READER_ITEM, path),                                         \
            sizeof(static_cast<_KALMO_READER_ITEM*>(nullptr)->path), at, bytes             \
    }

// Offsets from the start of the record; the interface blocks and their IPv4
// and IPv6 blocks appear once for the LAN and once for the WLAN port.
const FieldRow kRecordFields[] = {
    KALMO_FIELD(hasLan, 0, 1),
    KALMO_FIELD(hasWlan, 1, 1),
    KALMO_FIELD(reserved1, 2, 2),
    KALMO_FIELD(readerType, 4, 4),
    KALMO_FIELD(deviceId, 8, 4),
    KALMO_FIELD(lan, 12, 1292),
    KALMO_FIELD(wlan, 1304, 1292),
    KALMO_FIELD(reserved2, 2596, 4),
    KALMO_FIELD(lastSeen, 2600, 8),

    KALMO_FIELD(lan.hasIpv4, 12, 1),
    KALMO_FIELD(lan.hasIpv6, 13, 1),
    KALMO_FIELD(lan.macAddress, 14, 18),
    KALMO_FIELD(lan.ipv4, 32, 588),
    KALMO_FIELD(lan.ipv6, 620, 684),
    KALMO_FIELD(wlan.hasIpv4, 1304, 1),
    KALMO_FIELD(wlan.hasIpv6, 1305, 1),
    KALMO_FIELD(wlan.macAddress, 1306, 18),
    KALMO_FIELD(wlan.ipv4, 1324, 588),
    KALMO_FIELD(wlan.ipv6, 1912, 684),

    KALMO_FIELD(lan.ipv4.fieldMask, 32, 4),
    KALMO_FIELD(lan.ipv4.state, 36, 1),
    KALMO_FIELD(lan.ipv4.ipAddress, 37, 16),
    KALMO_FIELD(lan.ipv4.subnetMask, 53, 16),
    KALMO_FIELD(lan.ipv4.gatewayAddress, 69, 16),
    KALMO_FIELD(lan.ipv4.interfaceAddress, 85, 16),
    KALMO_FIELD(lan.ipv4.text1, 101, 256),
    KALMO_FIELD(lan.ipv4.text2, 357, 256),
    KALMO_FIELD(lan.ipv4.reserved, 613, 3),
    KALMO_FIELD(lan.ipv4.portNumber, 616, 4),
    KALMO_FIELD(wlan.ipv4.fieldMask, 1324, 4),
    KALMO_FIELD(wlan.ipv4.state, 1328, 1),
    KALMO_FIELD(wlan.ipv4.ipAddress, 1329, 16),
    KALMO_FIELD(wlan.ipv4.subnetMask, 1345, 16),
    KALMO_FIELD(wlan.ipv4.gatewayAddress, 1361, 16),
    KALMO_FIELD(wlan.ipv4.interfaceAddress, 1377, 16),
    KALMO_FIELD(wlan.ipv4.text1, 1393, 256),
    KALMO_FIELD(wlan.ipv4.text2, 1649, 256),
    KALMO_FIELD(wlan.ipv4.reserved, 1905, 3),
    KALMO_FIELD(wlan.ipv4.portNumber, 1908, 4),

    KALMO_FIELD(lan.ipv6.fieldMask, 620, 4),
    KALMO_FIELD(lan.ipv6.state, 624, 1),
    KALMO_FIELD(lan.ipv6.ipAddress, 625, 40),
    KALMO_FIELD(lan.ipv6.subnetMask, 665, 40),
    KALMO_FIELD(lan.ipv6.gatewayAddress, 705, 40),
    KALMO_FIELD(lan.ipv6.interfaceAddress, 745, 40),
    KALMO_FIELD(lan.ipv6.text1, 785, 256),
    KALMO_FIELD(lan.ipv6.text2, 1041, 256),
    KALMO_FIELD(lan.ipv6.reserved, 1297, 3),
    KALMO_FIELD(lan.ipv6.portNumber, 1300, 4),
    KALMO_FIELD(wlan.ipv6.fieldMask, 1912, 4),
    KALMO_FIELD(wlan.ipv6.state, 1916, 1),
    KALMO_FIELD(wlan.ipv6.ipAddress, 1917, 40),
    KALMO_FIELD(wlan.ipv6.subnetMask, 1957, 40),
    KALMO_FIELD(wlan.ipv6.gatewayAddress, 1997, 40),
    KALMO_FIELD(wlan.ipv6.interfaceAddress, 2037, 40),
    KALMO_FIELD(wlan.ipv6.text1, 2077, 256),
    KALMO_FIELD(wlan.ipv6.text2, 2333, 256),
    KALMO_FIELD(wlan.ipv6.reserved, 2589, 3),
    KALMO_FIELD(wlan.ipv6.portNumber, 2592, 4),
};

#undef KALMO_FIELD

TEST(RecordLayout, EveryFieldAtItsOffsetWithItsSize) {
    EXPECT_EQ(sizeof(_KALMO_READER_ITEM), 2608u);
    EXPECT_EQ(sizeof(_KALMO_INTERFACE_BLOCK), 1292u);
    EXPECT_EQ(sizeof(_KALMO_IPV4_SETTINGS), 588u);
    EXPECT_EQ(sizeof(_KALMO_IPV6_SETTINGS), 684u);
    for (const FieldRow& row : kRecordFields) {
        EXPECT_EQ(row.offset, row.expectedOffset) << row.field;
        EXPECT_EQ(row.size, row.expectedSize) << row.field;
    }
}

// The widths and signedness of the integers are part of the byte format: a
// host reads lastSeen as a signed 64-bit count and the others as unsigned.
using Record = _KALMO_READER_ITEM;
static_assert(std::is_same_v<decltype(Record::readerType), uint32_t>);
static_assert(std::is_same_v<decltype(Record::deviceId), uint32_t>);
static_assert(std::is_same_v<decltype(Record::lastSeen), int64_t>);
static_assert(std::is_same_v<decltype(_KALMO_IPV4_SETTINGS::fieldMask), uint32_t>);
static_assert(std::is_same_v<decltype(_KALMO_IPV4_SETTINGS::portNumber), uint32_t>);
static_assert(std::is_same_v<decltype(_KALMO_IPV6_SETTINGS::fieldMask), uint32_t>);
static_assert(std::is_same_v<decltype(_KALMO_IPV6_SETTINGS::portNumber), uint32_t>);
static_assert(std::is_trivially_copyable_v<Record> && std::is_standard_layout_v<Record>);

}  // namespace
