// Merging fresh answers into the reader list: insertion, the sub-block by
// sub-block update and what counts as a change, refusals, the events 1 and 3
// with the record or text each callback sees, and running out of memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/platform.h"
#include "reader_store_support.h"

// Allocation failure on demand. The merge allocates a new stored record with
// the non-throwing operator new and the list's node with the throwing one; each
// flag makes its form fail while it is set. Everything else goes to malloc.
namespace {
std::atomic<bool> failNothrowNew{false};
std::atomic<bool> failThrowingNew{false};
}  // namespace

// The replacements pair malloc with free by design.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (failThrowingNew.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (failNothrowNew.load(std::memory_order_relaxed)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace kalmo {
namespace {

using testing::Aim;
using testing::Backdate;
using testing::Csv;
using testing::FreshReader;
using testing::Recorder;
using testing::SameButLastSeen;
using testing::SameBytes;
using testing::SetText;
using testing::Stored;
using testing::Xml;

constexpr int64_t kLongAgo = 1000;  // a lastSeen no merge can produce

class MergeTest : public ::testing::Test {
protected:
    KalmoDiscovery engine{"/nonexistent/kalmo.ini", "/nonexistent/log"};
    Recorder recorder;
    EventTarget target;

    void SetUp() override { Aim(target, recorder, KALMO_PORT_LAN_IPV4); }

    int32_t Merge(_KALMO_READER_ITEM& fresh) { return engine.MergeReader(&target, fresh); }
    void Quietly(_KALMO_READER_ITEM fresh) {
        ASSERT_EQ(engine.MergeReader(nullptr, fresh), KALMO_OK);
    }

    // Reader id with all four sub-blocks, each heard through its own interface.
    void InsertFourBlockReader(uint32_t id) {
        Quietly(FreshReader(id, KALMO_PORT_LAN_IPV4, "10.0.0.1"));
        Quietly(FreshReader(id, KALMO_PORT_LAN_IPV6, "10.0.0.2"));
        Quietly(FreshReader(id, KALMO_PORT_WLAN_IPV4, "10.0.0.3"));
        Quietly(FreshReader(id, KALMO_PORT_WLAN_IPV6, "10.0.0.4"));
    }
};

// ---- insertion and refresh ------------------------------------------------

// The same answer twice: event 1, then nothing but a fresh lastSeen.
TEST_F(MergeTest, SameAnswerTwiceGivesOneEventAndRefreshesLastSeen) {
    _KALMO_READER_ITEM fresh = FreshReader(7);
    const _KALMO_READER_ITEM asDecoded = fresh;
    const int64_t before = platform::WallClockSeconds();
    ASSERT_EQ(Merge(fresh), KALMO_OK);
    const int64_t after = platform::WallClockSeconds();

    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].event, KALMO_EVENT_NEW);
    EXPECT_GE(fresh.lastSeen, before) << "the fresh record gets the insertion time";
    EXPECT_LE(fresh.lastSeen, after);
    EXPECT_TRUE(SameButLastSeen(fresh, asDecoded));
    EXPECT_TRUE(SameBytes(Stored(engine, 7), fresh)) << "stored copy equals the fresh record";

    Backdate(engine, 7, kLongAgo);
    ASSERT_EQ(Stored(engine, 7).lastSeen, kLongAgo);
    _KALMO_READER_ITEM again = FreshReader(7);
    const int64_t beforeAgain = platform::WallClockSeconds();
    ASSERT_EQ(Merge(again), KALMO_OK);
    EXPECT_EQ(recorder.seen.size(), 1u) << "no event for an unchanged reader";
    const _KALMO_READER_ITEM stored = Stored(engine, 7);
    EXPECT_GE(stored.lastSeen, beforeAgain);
    EXPECT_TRUE(SameButLastSeen(stored, asDecoded));
    EXPECT_EQ(again.lastSeen, 0) << "a known reader's fresh record is only read";
}

// Readers stored under ids that read as negative numbers merge like any other.
TEST_F(MergeTest, IdsFromTwoToTheThirtyFirstUpAreDistinctReaders) {
    for (uint32_t id : {2147483648u, 4294967295u, 0u}) {
        _KALMO_READER_ITEM fresh = FreshReader(id);
        ASSERT_EQ(Merge(fresh), KALMO_OK);
        fresh.lan.ipv4.portNumber = 4000;
        ASSERT_EQ(Merge(fresh), KALMO_OK);
    }
    EXPECT_EQ(engine.ReaderCount(), 3u);
    ASSERT_EQ(recorder.seen.size(), 6u);
    EXPECT_EQ(Stored(engine, 4294967295u).lan.ipv4.portNumber, 4000u);
    EXPECT_EQ(Stored(engine, 2147483648u).lan.ipv4.portNumber, 4000u);
}

// A fresh record without any interface block: a new reader is inserted as it
// is; a known one only has its lastSeen refreshed.
TEST_F(MergeTest, RecordWithoutBlocks) {
    _KALMO_READER_ITEM bare = FreshReader(7, 0);
    ASSERT_EQ(Merge(bare), KALMO_OK);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].event, KALMO_EVENT_NEW);

    engine.ClearReaderList();
    Quietly(FreshReader(7));
    Backdate(engine, 7, kLongAgo);
    const _KALMO_READER_ITEM before = Stored(engine, 7);
    _KALMO_READER_ITEM bareAgain = FreshReader(7, 0);
    ASSERT_EQ(Merge(bareAgain), KALMO_OK);
    EXPECT_EQ(recorder.seen.size(), 1u);
    const _KALMO_READER_ITEM after = Stored(engine, 7);
    EXPECT_GT(after.lastSeen, kLongAgo);
    EXPECT_TRUE(SameButLastSeen(after, before));
}

// ---- what counts as a change ---------------------------------------------

enum class Field { kIp, kMask, kGateway, kInterface, kPort, kFieldMask, kState, kText1, kText2 };

const char* FieldName(Field field) {
    switch (field) {
        case Field::kIp: return "ipAddress";
        case Field::kMask: return "subnetMask";
        case Field::kGateway: return "gatewayAddress";
        case Field::kInterface: return "interfaceAddress";
        case Field::kPort: return "portNumber";
        case Field::kFieldMask: return "fieldMask";
        case Field::kState: return "state";
        case Field::kText1: return "text1";
        case Field::kText2: return "text2";
    }
    return "?";
}

template <class Settings>
void Change(Settings& settings, Field field) {
    switch (field) {
        case Field::kIp: settings.ipAddress[0] = settings.ipAddress[0] == '9' ? '8' : '9'; break;
        case Field::kMask: SetText(settings.subnetMask, "255.255.0.0"); break;
        case Field::kGateway: SetText(settings.gatewayAddress, "10.0.0.254"); break;
        case Field::kInterface: SetText(settings.interfaceAddress, "10.0.0.99"); break;
        case Field::kPort: settings.portNumber += 1; break;
        case Field::kFieldMask: settings.fieldMask ^= 0x0040u; break;
        case Field::kState: settings.state ^= KALMO_STATE_DHCP; break;
        case Field::kText1: SetText(settings.text1, "Renamed reader"); break;
        case Field::kText2: SetText(settings.text2, "Hall 3"); break;
    }
}

// The sub-block of record that a port type names.
template <class F>
void WithSubBlock(_KALMO_READER_ITEM& record, uint32_t portType, F&& f) {
    const protocol::PortTypeInfo* info = protocol::FindPortType(portType);
    _KALMO_INTERFACE_BLOCK& block = protocol::BlockOf(record, *info);
    if (info->ipv6) {
        f(block.ipv6);
    } else {
        f(block.ipv4);
    }
}

const char* InterfaceOf(uint32_t portType) {
    switch (portType) {
        case KALMO_PORT_LAN_IPV4: return "10.0.0.1";
        case KALMO_PORT_LAN_IPV6: return "10.0.0.2";
        case KALMO_PORT_WLAN_IPV4: return "10.0.0.3";
        default: return "10.0.0.4";
    }
}

class ChangedFieldTest : public MergeTest,
                         public ::testing::WithParamInterface<std::tuple<uint32_t, Field>> {};

// Every field that the answer reports counts: addresses and port, and also
// fieldMask, state and the texts, so that a reader that turns DHCP on or is
// renamed shows it. The sub-block is copied whole, only that one, and event 3
// carries the stored record as updated.
TEST_P(ChangedFieldTest, CopiesTheSubBlockAndRaisesEventThree) {
    const auto [portType, field] = GetParam();
    InsertFourBlockReader(7);
    Backdate(engine, 7, kLongAgo);
    const _KALMO_READER_ITEM before = Stored(engine, 7);

    _KALMO_READER_ITEM fresh = FreshReader(7, portType, InterfaceOf(portType));
    WithSubBlock(fresh, portType, [&](auto& settings) { Change(settings, field); });
    ASSERT_EQ(Merge(fresh), KALMO_OK);

    const _KALMO_READER_ITEM after = Stored(engine, 7);
    _KALMO_READER_ITEM expected = before;
    WithSubBlock(expected, portType, [&](auto& settings) {
        WithSubBlock(fresh, portType, [&](const auto& freshSettings) {
            if constexpr (std::is_same_v<std::decay_t<decltype(settings)>,
                                         std::decay_t<decltype(freshSettings)>>) {
                settings = freshSettings;
            }
        });
    });
    EXPECT_TRUE(SameButLastSeen(after, expected)) << "only the changed sub-block is copied";
    EXPECT_GT(after.lastSeen, kLongAgo);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].event, KALMO_EVENT_CHANGED);
    EXPECT_TRUE(SameBytes(recorder.seen[0].record, after)) << "event 3 sees the updated record";
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ChangedFieldTest,
    ::testing::Combine(::testing::Values(KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV4,
                                         KALMO_PORT_LAN_IPV6, KALMO_PORT_WLAN_IPV6),
                       ::testing::Values(Field::kIp, Field::kMask, Field::kGateway,
                                         Field::kInterface, Field::kPort, Field::kFieldMask,
                                         Field::kState, Field::kText1, Field::kText2)),
    [](const ::testing::TestParamInfo<std::tuple<uint32_t, Field>>& p) {
        return "Port" + std::to_string(std::get<0>(p.param)) + "_" +
               FieldName(std::get<1>(p.param));
    });

// Differences that the answer does not report are no change: bytes after a
// text's terminator, reserved bytes, a sub-block whose flag is clear.
TEST_F(MergeTest, UnreportedDifferencesAreNoChange) {
    struct Case {
        const char* name;
        void (*alter)(_KALMO_READER_ITEM&);
    };
    const Case cases[] = {
        {"bytes after a text's end",
         [](_KALMO_READER_ITEM& r) {
             r.lan.ipv4.text1[200] = 'Z';
             r.lan.ipv4.ipAddress[15] = '7';
         }},
        {"reserved bytes", [](_KALMO_READER_ITEM& r) {
             r.reserved1[0] = 1;
             r.reserved2[3] = 1;
             r.lan.ipv4.reserved[1] = 1;
         }},
        {"a sub-block without its flag", [](_KALMO_READER_ITEM& r) {
             r.lan.hasIpv4 = 0;
             r.lan.ipv4.portNumber = 1;
         }},
        {"an interface block without its flag", [](_KALMO_READER_ITEM& r) {
             r.hasLan = 0;
             r.lan.ipv4.portNumber = 1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.ClearReaderList();
        recorder.seen.clear();
        Quietly(FreshReader(7, KALMO_PORT_LAN_IPV4, "10.0.0.1"));
        Backdate(engine, 7, kLongAgo);
        const _KALMO_READER_ITEM before = Stored(engine, 7);
        _KALMO_READER_ITEM fresh = FreshReader(7, KALMO_PORT_LAN_IPV4, "10.0.0.1");
        c.alter(fresh);
        ASSERT_EQ(Merge(fresh), KALMO_OK);
        const _KALMO_READER_ITEM after = Stored(engine, 7);
        EXPECT_TRUE(SameButLastSeen(after, before));
        EXPECT_GT(after.lastSeen, kLongAgo);
        EXPECT_TRUE(recorder.seen.empty());
    }
}

// A known reader answering on the other sub-block of the same port, with the
// same MAC text: that sub-block is added, the other stays; one event 3, and the
// next unchanged answer raises none.
TEST_F(MergeTest, NewSubBlockOnAKnownInterface) {
    Quietly(FreshReader(7, KALMO_PORT_LAN_IPV4, "10.0.0.1"));
    const _KALMO_READER_ITEM before = Stored(engine, 7);
    _KALMO_READER_ITEM fresh = FreshReader(7, KALMO_PORT_LAN_IPV6, "10.0.0.1");
    ASSERT_EQ(Merge(fresh), KALMO_OK);

    const _KALMO_READER_ITEM after = Stored(engine, 7);
    EXPECT_EQ(after.lan.hasIpv4, 1);
    EXPECT_EQ(after.lan.hasIpv6, 1);
    EXPECT_EQ(std::memcmp(&after.lan.ipv4, &before.lan.ipv4, sizeof after.lan.ipv4), 0);
    EXPECT_EQ(std::memcmp(&after.lan.ipv6, &fresh.lan.ipv6, sizeof after.lan.ipv6), 0);
    EXPECT_EQ(after.hasWlan, 0);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].event, KALMO_EVENT_CHANGED);
    EXPECT_TRUE(SameBytes(recorder.seen[0].record, after));

    _KALMO_READER_ITEM same = FreshReader(7, KALMO_PORT_LAN_IPV4, "10.0.0.1");
    ASSERT_EQ(Merge(same), KALMO_OK);
    EXPECT_EQ(recorder.seen.size(), 1u);
}

// A reader that so far answered only on WLAN, now on LAN: the LAN block is
// copied whole, whatever its MAC text, and the WLAN block stays.
TEST_F(MergeTest, LanAddedToAWlanOnlyReader) {
    Quietly(FreshReader(7, KALMO_PORT_WLAN_IPV4, "10.0.0.3"));
    const _KALMO_READER_ITEM before = Stored(engine, 7);
    _KALMO_READER_ITEM fresh = FreshReader(7, KALMO_PORT_LAN_IPV6, "10.0.0.1");
    ASSERT_EQ(Merge(fresh), KALMO_OK);

    const _KALMO_READER_ITEM after = Stored(engine, 7);
    EXPECT_EQ(after.hasLan, 1);
    EXPECT_EQ(std::memcmp(&after.lan, &fresh.lan, sizeof after.lan), 0);
    EXPECT_EQ(after.hasWlan, 1);
    EXPECT_EQ(std::memcmp(&after.wlan, &before.wlan, sizeof after.wlan), 0);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].event, KALMO_EVENT_CHANGED);
    EXPECT_TRUE(SameBytes(recorder.seen[0].record, after));
}

// ---- refusals ---------------------------------------------------------------

// A MAC text that differs, or another reader type: -1406, nothing changes,
// lastSeen stays old (so the reader ages out), no event.
TEST_F(MergeTest, ConflictingAnswersAreRefusedAndChangeNothing) {
    struct Case {
        const char* name;
        uint32_t portType;
        void (*alter)(_KALMO_READER_ITEM&);
    };
    const Case cases[] = {
        {"empty LAN MAC", KALMO_PORT_LAN_IPV4,
         [](_KALMO_READER_ITEM& r) { SetText(r.lan.macAddress, ""); }},
        {"other LAN MAC", KALMO_PORT_LAN_IPV4,
         [](_KALMO_READER_ITEM& r) {
             r.lan.macAddress[16] = r.lan.macAddress[16] == '0' ? '1' : '0';
             r.lan.ipv4.portNumber = 1;
         }},
        {"other LAN MAC on a new sub-block", KALMO_PORT_LAN_IPV6,
         [](_KALMO_READER_ITEM& r) { SetText(r.lan.macAddress, "02:00:00:00:00:01"); }},
        {"other WLAN MAC", KALMO_PORT_WLAN_IPV4,
         [](_KALMO_READER_ITEM& r) { SetText(r.wlan.macAddress, "02:00:00:00:00:01"); }},
        {"reader type extension changed", KALMO_PORT_LAN_IPV4,
         [](_KALMO_READER_ITEM& r) {
             r.readerType ^= 0x0100u;
             r.lan.ipv4.portNumber = 1;
         }},
        {"reader type high bits", KALMO_PORT_WLAN_IPV4,
         [](_KALMO_READER_ITEM& r) { r.readerType |= 0x80000000u; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.ClearReaderList();
        recorder.seen.clear();
        Quietly(FreshReader(7, KALMO_PORT_LAN_IPV4, "10.0.0.1"));
        Quietly(FreshReader(7, KALMO_PORT_WLAN_IPV4, "10.0.0.3"));
        Backdate(engine, 7, kLongAgo);
        const _KALMO_READER_ITEM before = Stored(engine, 7);
        _KALMO_READER_ITEM fresh = FreshReader(7, c.portType, InterfaceOf(c.portType));
        c.alter(fresh);
        const _KALMO_READER_ITEM freshBefore = fresh;
        EXPECT_EQ(Merge(fresh), KALMO_ERR_READER_NOT_FOUND);
        EXPECT_TRUE(SameBytes(Stored(engine, 7), before)) << "lastSeen included";
        EXPECT_TRUE(SameBytes(fresh, freshBefore));
        EXPECT_TRUE(recorder.seen.empty());
    }
}

// A reader whose type changed is refused on every answer, so its lastSeen goes
// stale, the worker's aging pass removes it (event 2), and its next answer
// inserts it anew (event 1) with the new type.
TEST_F(MergeTest, ReaderWithANewTypeAgesOutAndReturnsAsNew) {
    testing::SteppedClock clock;
    WorkerRecord worker;
    Aim(worker, recorder, KALMO_PORT_LAN_IPV4);
    worker.interfaceAddress = "192.168.10.1";
    worker.control.timeout = 3000;
    Quietly(FreshReader(7));
    const int64_t firstSeen = Stored(engine, 7).lastSeen;
    clock.Pass(10000);

    _KALMO_READER_ITEM retyped = FreshReader(7);
    retyped.readerType = 0x0230;
    EXPECT_EQ(engine.MergeReader(&worker, retyped), KALMO_ERR_READER_NOT_FOUND);
    EXPECT_EQ(Stored(engine, 7).lastSeen, firstSeen);
    engine.AgeReaders(worker, clock.MonotonicSeconds());
    ASSERT_EQ(engine.MergeReader(&worker, retyped), KALMO_OK);

    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[0].event, KALMO_EVENT_REMOVED);
    EXPECT_EQ(recorder.seen[0].record.readerType, 0x012Au);
    EXPECT_EQ(recorder.seen[1].event, KALMO_EVENT_NEW);
    EXPECT_EQ(Stored(engine, 7).readerType, 0x0230u);
}

// IPv6 answers carry bits 0-7 of the reader type only. A reader of type 0x0123
// holds its IPv4 and its IPv6 blocks whichever kind answers first, and keeps
// the whole type of its IPv4 answers; the low bits still have to agree, and
// once an IPv4 answer has given the whole type, other IPv4 answers are held to it.
TEST_F(MergeTest, ReaderTypeAbove255HoldsItsIpv4AndIpv6Blocks) {
    struct Answer {
        uint32_t portType;
        uint32_t readerType;
        int32_t result;
    };
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        uint32_t storedType;
        uint8_t lanIpv4, lanIpv6, wlanIpv6;
    };
    const Case cases[] = {
        {"IPv4 first",
         {{KALMO_PORT_LAN_IPV4, 0x0123, KALMO_OK}, {KALMO_PORT_LAN_IPV6, 0x23, KALMO_OK}},
         0x0123, 1, 1, 0},
        {"IPv6 first",
         {{KALMO_PORT_LAN_IPV6, 0x23, KALMO_OK}, {KALMO_PORT_LAN_IPV4, 0x0123, KALMO_OK}},
         0x0123, 1, 1, 0},
        {"both IPv6 blocks, then IPv4 on the LAN",
         {{KALMO_PORT_WLAN_IPV6, 0x23, KALMO_OK},
          {KALMO_PORT_LAN_IPV6, 0x23, KALMO_OK},
          {KALMO_PORT_LAN_IPV4, 0x0123, KALMO_OK},
          {KALMO_PORT_WLAN_IPV6, 0x23, KALMO_OK}},
         0x0123, 1, 1, 1},
        {"IPv6 with other low bits after IPv4",
         {{KALMO_PORT_LAN_IPV4, 0x0123, KALMO_OK}, {KALMO_PORT_LAN_IPV6, 0x24, KALMO_ERR_READER_NOT_FOUND}},
         0x0123, 1, 0, 0},
        {"IPv4 with other low bits after IPv6",
         {{KALMO_PORT_LAN_IPV6, 0x23, KALMO_OK}, {KALMO_PORT_LAN_IPV4, 0x0124, KALMO_ERR_READER_NOT_FOUND}},
         0x23, 0, 1, 0},
        {"IPv4 with another high byte once the type is whole",
         {{KALMO_PORT_LAN_IPV6, 0x23, KALMO_OK},
          {KALMO_PORT_LAN_IPV4, 0x0123, KALMO_OK},
          {KALMO_PORT_WLAN_IPV4, 0x0223, KALMO_ERR_READER_NOT_FOUND}},
         0x0123, 1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.ClearReaderList();
        recorder.seen.clear();
        for (size_t i = 0; i < c.answers.size(); ++i) {
            const Answer& a = c.answers[i];
            SCOPED_TRACE("answer " + std::to_string(i));
            _KALMO_READER_ITEM fresh = FreshReader(7, a.portType, InterfaceOf(a.portType));
            fresh.readerType = a.readerType;
            const size_t eventsBefore = recorder.seen.size();
            EXPECT_EQ(Merge(fresh), a.result);
            if (a.result != KALMO_OK) {
                EXPECT_EQ(recorder.seen.size(), eventsBefore) << "a refused answer raised an event";
            }
        }
        const _KALMO_READER_ITEM stored = Stored(engine, 7);
        EXPECT_EQ(stored.readerType, c.storedType);
        EXPECT_EQ(stored.lan.hasIpv4, c.lanIpv4);
        EXPECT_EQ(stored.lan.hasIpv6, c.lanIpv6);
        EXPECT_EQ(stored.wlan.hasIpv6, c.wlanIpv6);
        // The host hears the type as the list holds it.
        ASSERT_FALSE(recorder.seen.empty());
        EXPECT_EQ(recorder.seen.back().record.readerType, c.storedType);
    }
}

// A fresh record with both blocks whose WLAN MAC conflicts: the merge stops
// there. The LAN update already made stays, but lastSeen is not refreshed and
// no event tells of it.
TEST_F(MergeTest, WlanConflictAfterALanUpdateKeepsTheLanCopy) {
    Quietly(FreshReader(7, KALMO_PORT_LAN_IPV4, "10.0.0.1"));
    Quietly(FreshReader(7, KALMO_PORT_WLAN_IPV4, "10.0.0.3"));
    Backdate(engine, 7, kLongAgo);
    const _KALMO_READER_ITEM before = Stored(engine, 7);

    _KALMO_READER_ITEM fresh = before;
    fresh.lastSeen = 0;
    fresh.lan.ipv4.portNumber = 4000;
    SetText(fresh.wlan.macAddress, "02:00:00:00:00:01");
    EXPECT_EQ(Merge(fresh), KALMO_ERR_READER_NOT_FOUND);

    const _KALMO_READER_ITEM after = Stored(engine, 7);
    EXPECT_EQ(after.lan.ipv4.portNumber, 4000u);
    EXPECT_EQ(std::memcmp(&after.wlan, &before.wlan, sizeof after.wlan), 0);
    EXPECT_EQ(after.lastSeen, kLongAgo);
    EXPECT_TRUE(recorder.seen.empty());
}

// ---- who hears of it ---------------------------------------------------------

// Without a running worker with a callback in a known mode, the list is still
// updated but nobody is called.
TEST_F(MergeTest, SilentTargetsUpdateTheListWithoutEvents) {
    struct Case {
        const char* name;
        void (*silence)(EventTarget&);
        bool withTarget;
    };
    const Case cases[] = {
        {"no target", [](EventTarget&) {}, false},
        {"running clear", [](EventTarget& t) { t.running = 0; }, true},
        {"no callback", [](EventTarget& t) { t.control.callback = nullptr; }, true},
        {"callback mode 0", [](EventTarget& t) { t.control.callbackMode = 0; }, true},
        {"callback mode 3", [](EventTarget& t) { t.control.callbackMode = 3; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine.ClearReaderList();
        recorder.seen.clear();
        Aim(target, recorder, KALMO_PORT_LAN_IPV4);
        c.silence(target);
        const EventTarget* aimed = c.withTarget ? &target : nullptr;

        _KALMO_READER_ITEM fresh = FreshReader(7);
        ASSERT_EQ(engine.MergeReader(aimed, fresh), KALMO_OK);
        EXPECT_TRUE(SameBytes(Stored(engine, 7), fresh));
        fresh.lan.ipv4.state ^= KALMO_STATE_DHCP;
        ASSERT_EQ(engine.MergeReader(aimed, fresh), KALMO_OK);
        EXPECT_EQ(Stored(engine, 7).lan.ipv4.state, fresh.lan.ipv4.state);
        EXPECT_TRUE(recorder.seen.empty());
    }
}

// Record mode: event 1 hands out the caller's fresh record, not the stored
// copy, so writing through it leaves the list alone; event 3 hands out the
// stored record itself. The worker's port type is the third argument, whatever
// the answer's type. A callback may query the list: the lock is recursive.
TEST_F(MergeTest, RecordModeSubjectsAndQueriesFromInsideTheCallback) {
    Aim(target, recorder, KALMO_PORT_WLAN_IPV6);
    Quietly(FreshReader(3));
    _KALMO_READER_ITEM fresh = FreshReader(7);

    struct Inside {
        int32_t first = 0, walk = 0, asString = 0;
        _KALMO_READER_ITEM copy{};
        std::string text;
    } inside;
    recorder.onEvent = [&](int32_t, void* data) {
        inside.first = engine.GetReader(0, nullptr);
        inside.walk = engine.GetReader(7, &inside.copy);
        char buffer[4096];
        inside.asString = engine.GetReaderAsString(7, "XML", buffer, sizeof buffer);
        inside.text = buffer;
        static_cast<_KALMO_READER_ITEM*>(data)->lan.ipv4.text2[0] = '#';
    };

    ASSERT_EQ(Merge(fresh), KALMO_OK);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].event, KALMO_EVENT_NEW);
    EXPECT_EQ(recorder.seen[0].portType, KALMO_PORT_WLAN_IPV6);
    EXPECT_EQ(recorder.seen[0].data, &fresh);
    EXPECT_EQ(inside.first, 3);
    EXPECT_EQ(inside.walk, 0) << "the new reader is listed when event 1 arrives";
    EXPECT_TRUE(SameBytes(inside.copy, recorder.seen[0].record));
    EXPECT_EQ(inside.asString, 0);
    EXPECT_EQ(inside.text, Xml(recorder.seen[0].record));
    EXPECT_EQ(fresh.lan.ipv4.text2[0], '#');
    EXPECT_EQ(Stored(engine, 7).lan.ipv4.text2[0], 'H') << "the list kept its own copy";

    recorder.onEvent = [&](int32_t, void*) { inside.walk = engine.GetReader(7, &inside.copy); };
    _KALMO_READER_ITEM changed = FreshReader(7);
    changed.lan.ipv4.portNumber = 4000;
    ASSERT_EQ(Merge(changed), KALMO_OK);
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[1].event, KALMO_EVENT_CHANGED);
    EXPECT_NE(recorder.seen[1].data, &changed);
    EXPECT_TRUE(SameBytes(inside.copy, recorder.seen[1].record))
        << "event 3 points at the stored record, already updated";
    EXPECT_EQ(recorder.seen[1].record.lan.ipv4.portNumber, 4000u);
    EXPECT_TRUE(SameBytes(recorder.seen[1].record, Stored(engine, 7)));
}

struct TextCase {
    const char* name;
    const char* format;  // copied into the 16-byte field, terminated only if shorter
    char form;           // 'X', 'C' or 'E' for an empty text
};

class TextModeTest : public MergeTest, public ::testing::WithParamInterface<TextCase> {};

// Text mode: event 1 carries the text of the fresh record as inserted, event 3
// that of the stored record as updated; three characters pick the form.
TEST_P(TextModeTest, EventsCarryTheTextThatTheFormatSelects) {
    const TextCase& c = GetParam();
    recorder.callbackMode = KALMO_CALLBACK_TEXT;
    Aim(target, recorder, KALMO_PORT_LAN_IPV4, c.format);
    auto render = [&](const _KALMO_READER_ITEM& r) {
        return c.form == 'X' ? Xml(r) : c.form == 'C' ? Csv(r) : std::string();
    };

    _KALMO_READER_ITEM fresh = FreshReader(7);
    ASSERT_EQ(Merge(fresh), KALMO_OK);
    _KALMO_READER_ITEM changed = FreshReader(7);
    changed.lan.ipv4.portNumber = 4321;
    ASSERT_EQ(Merge(changed), KALMO_OK);

    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[0].event, KALMO_EVENT_NEW);
    EXPECT_EQ(recorder.seen[0].text, render(fresh));
    EXPECT_EQ(recorder.seen[1].event, KALMO_EVENT_CHANGED);
    EXPECT_EQ(recorder.seen[1].text, render(Stored(engine, 7)));
    if (c.form != 'E') {
        EXPECT_NE(recorder.seen[1].text.find("4321"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, TextModeTest,
                         ::testing::Values(TextCase{"Xml", "XML", 'X'},
                                           TextCase{"XmlAndMore", "XMLv2", 'X'},
                                           TextCase{"Csv", "CSV", 'C'},
                                           TextCase{"CsvAndMore", "CSV;sep=,", 'C'},
                                           TextCase{"CsvFillingTheField", "CSVCSVCSVCSVCSVC", 'C'},
                                           TextCase{"LowerCaseXml", "xml", 'E'},
                                           TextCase{"Empty", "", 'E'},
                                           TextCase{"TwoLetters", "CS", 'E'},
                                           TextCase{"Other", "JSON", 'E'}),
                         [](const ::testing::TestParamInfo<TextCase>& p) {
                             return std::string(p.param.name);
                         });

// ---- no memory -----------------------------------------------------------

// No memory for a new reader, for its record or for the list's entry: -1403,
// the list stays whole, the fresh record untouched, no event; the same answer
// later is inserted as usual.
TEST_F(MergeTest, NoMemoryForANewReaderLeavesEverythingAsItWas) {
    for (std::atomic<bool>* flag : {&failNothrowNew, &failThrowingNew}) {
        SCOPED_TRACE(flag == &failNothrowNew ? "record" : "list entry");
        engine.ClearReaderList();
        recorder.seen.clear();
        Quietly(FreshReader(3));
        Quietly(FreshReader(9));
        const _KALMO_READER_ITEM three = Stored(engine, 3);
        const _KALMO_READER_ITEM nine = Stored(engine, 9);
        _KALMO_READER_ITEM fresh = FreshReader(5);
        const _KALMO_READER_ITEM asDecoded = fresh;

        flag->store(true);
        const int32_t result = Merge(fresh);
        flag->store(false);

        EXPECT_EQ(result, KALMO_ERR_NO_MEMORY);
        EXPECT_TRUE(SameBytes(fresh, asDecoded)) << "lastSeen not set either";
        EXPECT_TRUE(recorder.seen.empty());
        EXPECT_EQ(engine.ReaderCount(), 2u);
        EXPECT_EQ(engine.GetReader(0, nullptr), 3);
        _KALMO_READER_ITEM copy;
        EXPECT_EQ(engine.GetReader(3, &copy), 9);
        EXPECT_TRUE(SameBytes(copy, three));
        EXPECT_EQ(engine.GetReader(9, &copy), 0);
        EXPECT_TRUE(SameBytes(copy, nine));

        ASSERT_EQ(Merge(fresh), KALMO_OK);
        ASSERT_EQ(recorder.seen.size(), 1u);
        EXPECT_EQ(recorder.seen[0].event, KALMO_EVENT_NEW);
        EXPECT_EQ(engine.ReaderCount(), 3u);
    }
}

std::atomic<int> textCallbacks{0};
void CountText(uintptr_t, int32_t, uint32_t, void*) { textCallbacks.fetch_add(1); }

// No memory for an event's text: that event is lost, but the merge itself
// stands and nothing escapes from it.
TEST_F(MergeTest, NoMemoryForTheTextDropsOnlyTheEvent) {
    target.control.callbackMode = KALMO_CALLBACK_TEXT;
    target.control.callback = &CountText;
    Quietly(FreshReader(7));
    _KALMO_READER_ITEM changed = FreshReader(7);
    changed.lan.ipv4.portNumber = 4000;
    textCallbacks = 0;

    failThrowingNew = true;
    const int32_t result = Merge(changed);
    failThrowingNew = false;

    EXPECT_EQ(result, KALMO_OK);
    EXPECT_EQ(textCallbacks.load(), 0);
    EXPECT_EQ(Stored(engine, 7).lan.ipv4.portNumber, 4000u);
}


// ---- the limit of the list ------------------------------------------------

// A full list refuses newcomers with -1403 and counts them; the readers it
// holds are still merged, changed and aged, and room made by aging takes the
// next newcomer.
TEST_F(MergeTest, FullListRefusesNewReadersAndKeepsMergingAndAgingKnownOnes) {
    testing::SteppedClock clock;
    EXPECT_EQ(engine.MaxReaders(), kDefaultMaxReaders);
    engine.SetMaxReaders(3);
    WorkerRecord worker;
    Aim(worker, recorder, KALMO_PORT_LAN_IPV4);
    worker.interfaceAddress = "192.168.10.1";
    worker.control.timeout = 3000;
    for (uint32_t id : {1u, 2u, 3u}) {
        _KALMO_READER_ITEM fresh = FreshReader(id);
        ASSERT_EQ(engine.MergeReader(&worker, fresh), KALMO_OK);
    }
    for (uint32_t id = 100; id < 110; ++id) {
        _KALMO_READER_ITEM newcomer = FreshReader(id);
        const _KALMO_READER_ITEM asDecoded = newcomer;
        EXPECT_EQ(engine.MergeReader(&worker, newcomer), KALMO_ERR_NO_MEMORY);
        EXPECT_TRUE(SameBytes(newcomer, asDecoded)) << "the fresh record stays as it was";
    }
    EXPECT_EQ(engine.ReaderCount(), 3u);
    EXPECT_EQ(engine.RefusedReaderCount(), 10u);
    EXPECT_EQ(recorder.seen.size(), 3u) << "no event for a refused reader";

    // Readers 1 and 2 answer again after a while, reader 3 stays silent.
    clock.Pass(10000);
    _KALMO_READER_ITEM renamed = FreshReader(2);
    SetText(renamed.lan.ipv4.text1, "renamed");
    ASSERT_EQ(engine.MergeReader(&worker, renamed), KALMO_OK);
    ASSERT_EQ(recorder.seen.size(), 4u);
    EXPECT_EQ(recorder.seen[3].event, KALMO_EVENT_CHANGED);
    EXPECT_EQ(Stored(engine, 2).lastSeen, clock.WallClockSeconds());
    _KALMO_READER_ITEM unchanged = FreshReader(1);
    ASSERT_EQ(engine.MergeReader(&worker, unchanged), KALMO_OK);

    engine.AgeReaders(worker, clock.MonotonicSeconds());
    ASSERT_EQ(recorder.seen.size(), 5u);
    EXPECT_EQ(recorder.seen[4].event, KALMO_EVENT_REMOVED);
    EXPECT_EQ(recorder.seen[4].record.deviceId, 3u);
    _KALMO_READER_ITEM next = FreshReader(100);
    EXPECT_EQ(engine.MergeReader(&worker, next), KALMO_OK) << "room again after aging";
    EXPECT_EQ(engine.ReaderCount(), 3u);

    // A lower limit leaves the listed readers in place and refuses newcomers.
    engine.SetMaxReaders(1);
    _KALMO_READER_ITEM more = FreshReader(200);
    EXPECT_EQ(engine.MergeReader(&worker, more), KALMO_ERR_NO_MEMORY);
    EXPECT_EQ(engine.ReaderCount(), 3u);
    _KALMO_READER_ITEM known = FreshReader(1);
    EXPECT_EQ(engine.MergeReader(&worker, known), KALMO_OK);
}

}  // namespace
}  // namespace kalmo
