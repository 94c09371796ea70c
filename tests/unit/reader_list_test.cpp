// The reader list through the engine: the walking protocol of both queries,
// the string query's buffer and format rules, purging, clearing, and a
// worker's aging pass with its event 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "reader_store_support.h"

namespace kalmo {
namespace {

using testing::Aim;
using testing::Csv;
using testing::FreshReader;
using testing::Recorder;
using testing::SameBytes;
using testing::Stored;
using testing::Xml;

constexpr unsigned char kPattern = 0xA5;

// A host's buffer before a query: every byte a pattern that no query writes.
_KALMO_READER_ITEM PatternRecord() {
    _KALMO_READER_ITEM record;
    std::memset(&record, kPattern, sizeof record);
    return record;
}

bool IsPattern(const void* bytes, size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    return std::all_of(p, p + size, [](unsigned char b) { return b == kPattern; });
}

// The signed result that stands for a device id.
int32_t AsResult(uint32_t deviceId) { return static_cast<int32_t>(deviceId); }

class ReaderListTest : public ::testing::Test {
protected:
    KalmoDiscovery engine{"/nonexistent/kalmo.ini", "/nonexistent/log"};

    // Merges a fresh LAN IPv4 record of each id, without events.
    void Insert(std::initializer_list<uint32_t> ids) {
        for (uint32_t id : ids) {
            _KALMO_READER_ITEM fresh = FreshReader(id);
            ASSERT_EQ(engine.MergeReader(nullptr, fresh), KALMO_OK) << "id " << id;
        }
    }

    // The ids a host's walk reaches (reader 0 never is).
    std::set<uint32_t> ListedIds() {
        std::set<uint32_t> ids;
        int32_t next = engine.GetReader(0, nullptr);
        while (next != 0 && next != KALMO_NOT_IN_LIST) {
            const auto id = static_cast<uint32_t>(next);
            _KALMO_READER_ITEM copy;
            next = engine.GetReader(id, &copy);
            ids.insert(id);
        }
        return ids;
    }
};

// ---- walking protocol ---------------------------------------------------

struct WalkCase {
    const char* name;
    std::vector<uint32_t> inserted;  // in this order
    std::vector<uint32_t> walk;      // the order a host sees
};

class WalkTest : public ReaderListTest, public ::testing::WithParamInterface<WalkCase> {};

// The host's walk, with each result passed back unchanged: GetReader copies
// each reader in ascending order and names the next one, 0 after the last.
TEST_P(WalkTest, GetReaderVisitsEveryReaderInAscendingOrder) {
    for (uint32_t id : GetParam().inserted) {
        _KALMO_READER_ITEM fresh = FreshReader(id);
        ASSERT_EQ(engine.MergeReader(nullptr, fresh), KALMO_OK);
    }
    const std::vector<uint32_t>& walk = GetParam().walk;
    int32_t result = engine.GetReader(0, nullptr);
    for (size_t k = 0; k < walk.size(); ++k) {
        ASSERT_EQ(result, AsResult(walk[k])) << "before step " << k;
        _KALMO_READER_ITEM copy = PatternRecord();
        result = engine.GetReader(static_cast<uint32_t>(result), &copy);
        EXPECT_EQ(copy.deviceId, walk[k]);
        _KALMO_READER_ITEM expected = FreshReader(walk[k]);
        expected.lastSeen = copy.lastSeen;
        EXPECT_TRUE(SameBytes(copy, expected)) << "reader " << walk[k] << " copied whole";
        EXPECT_GT(copy.lastSeen, 0);
    }
    EXPECT_EQ(result, 0);
}

// The string query walks the same way and renders what GetReader copies.
TEST_P(WalkTest, GetReaderAsStringVisitsEveryReaderInAscendingOrder) {
    for (uint32_t id : GetParam().inserted) {
        _KALMO_READER_ITEM fresh = FreshReader(id);
        ASSERT_EQ(engine.MergeReader(nullptr, fresh), KALMO_OK);
    }
    const std::vector<uint32_t>& walk = GetParam().walk;
    int32_t result = engine.GetReaderAsString(0, nullptr, nullptr, 0);
    for (size_t k = 0; k < walk.size(); ++k) {
        ASSERT_EQ(result, AsResult(walk[k])) << "before step " << k;
        char buffer[4096];
        result = engine.GetReaderAsString(static_cast<uint32_t>(result), "CSV", buffer,
                                          sizeof buffer);
        EXPECT_EQ(std::string(buffer), Csv(Stored(engine, walk[k])));
    }
    EXPECT_EQ(result, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, WalkTest,
    ::testing::Values(
        WalkCase{"ThreeReaders", {12, 3, 9}, {3, 9, 12}},
        WalkCase{"SingleReader", {7}, {7}},
        WalkCase{"NineReaders", {90, 10, 80, 20, 70, 30, 60, 40, 50},
                 {10, 20, 30, 40, 50, 60, 70, 80, 90}},
        // 2147483648 comes back as -2147483648 and 4294967295 as -1; passed
        // back unchanged, both find their reader.
        WalkCase{"IdsFromTwoToTheThirtyFirstUp", {4294967295u, 1, 2147483648u},
                 {1, 2147483648u, 4294967295u}},
        WalkCase{"HighestIdAlone", {4294967295u}, {4294967295u}}),
    [](const ::testing::TestParamInfo<WalkCase>& p) { return std::string(p.param.name); });

TEST_F(ReaderListTest, EmptyListAnswersMinusOneAndChecksThePointerFirst) {
    _KALMO_READER_ITEM copy = PatternRecord();
    EXPECT_EQ(engine.GetReader(0, &copy), KALMO_NOT_IN_LIST);
    EXPECT_EQ(engine.GetReader(5, &copy), KALMO_NOT_IN_LIST);
    EXPECT_EQ(engine.GetReader(5, nullptr), KALMO_ERR_NULL_POINTER);
    EXPECT_EQ(engine.GetReaderAsString(0, nullptr, nullptr, 0), KALMO_NOT_IN_LIST);
    char buffer[16];
    EXPECT_EQ(engine.GetReaderAsString(5, "XML", buffer, sizeof buffer), KALMO_NOT_IN_LIST);
    EXPECT_EQ(engine.GetReaderAsString(5, nullptr, buffer, sizeof buffer), KALMO_ERR_NULL_POINTER);
    EXPECT_EQ(engine.GetReaderAsString(5, "XML", nullptr, 0), KALMO_ERR_NULL_POINTER);
    EXPECT_TRUE(IsPattern(&copy, sizeof copy));
}

// Reader 0 is listed first, so the first id a host gets is 0, the end of the
// list; it can never be copied out, and the readers after it are reached only
// by an id the host already knows.
TEST_F(ReaderListTest, ReaderZeroComesFirstAndEndsTheWalk) {
    Insert({5, 0});
    ASSERT_EQ(engine.ReaderCount(), 2u);
    _KALMO_READER_ITEM copy = PatternRecord();
    EXPECT_EQ(engine.GetReader(0, &copy), 0);
    EXPECT_TRUE(IsPattern(&copy, sizeof copy)) << "id 0 never copies";
    char buffer[4096];
    std::memset(buffer, kPattern, sizeof buffer);
    EXPECT_EQ(engine.GetReaderAsString(0, "XML", buffer, sizeof buffer), 0);
    EXPECT_TRUE(IsPattern(buffer, sizeof buffer));
    EXPECT_EQ(engine.GetReader(5, &copy), 0);
    EXPECT_EQ(copy.deviceId, 5u);
}

// A missing id writes nothing, in a list with readers on either side of it.
TEST_F(ReaderListTest, MissingIdWritesNothing) {
    Insert({3, 9, 12});
    for (uint32_t id : {4u, 1u, 13u, 2147483648u, 4294967295u}) {
        _KALMO_READER_ITEM copy = PatternRecord();
        EXPECT_EQ(engine.GetReader(id, &copy), KALMO_NOT_IN_LIST) << id;
        EXPECT_TRUE(IsPattern(&copy, sizeof copy)) << id;
        char buffer[4096];
        std::memset(buffer, kPattern, sizeof buffer);
        EXPECT_EQ(engine.GetReaderAsString(id, "XML", buffer, sizeof buffer), KALMO_NOT_IN_LIST);
        EXPECT_TRUE(IsPattern(buffer, sizeof buffer)) << id;
    }
}

// ---- string query: buffer length and format ------------------------------

// The text and its zero must fit: a length equal to the text's length refuses
// and writes nothing, one more fits exactly and nothing past it is touched.
TEST_F(ReaderListTest, StringQueryNeedsRoomForTheTerminatingZero) {
    Insert({3, 9});
    for (const char* format : {"XML", "CSV"}) {
        SCOPED_TRACE(format);
        const std::string text =
            format[0] == 'X' ? Xml(Stored(engine, 3)) : Csv(Stored(engine, 3));
        ASSERT_GT(text.size(), 0u);
        std::vector<char> buffer(text.size() + 64);
        const auto textLength = static_cast<uint32_t>(text.size());
        for (uint32_t length : {0u, 1u, textLength - 1, textLength}) {
            std::fill(buffer.begin(), buffer.end(), static_cast<char>(kPattern));
            EXPECT_EQ(engine.GetReaderAsString(3, format, buffer.data(), length),
                      KALMO_ERR_BUFFER_TOO_SMALL)
                << "length " << length;
            EXPECT_TRUE(IsPattern(buffer.data(), buffer.size())) << "length " << length;
        }
        std::fill(buffer.begin(), buffer.end(), static_cast<char>(kPattern));
        EXPECT_EQ(engine.GetReaderAsString(3, format, buffer.data(), textLength + 1), 9);
        EXPECT_EQ(std::string(buffer.data()), text);
        EXPECT_TRUE(IsPattern(buffer.data() + text.size() + 1, buffer.size() - text.size() - 1));
        // The length is an unsigned number: the largest value is no refusal.
        EXPECT_EQ(engine.GetReaderAsString(3, format, buffer.data(), 0xFFFFFFFFu), 9);
    }
}

struct FormatCase {
    const char* name;
    const char* format;
    uint32_t deviceId;
    int32_t result;
    char form;  // 'X' XML text, 'C' CSV text, 0 nothing written
};

class FormatTest : public ReaderListTest, public ::testing::WithParamInterface<FormatCase> {};

// The first three characters select the form, exactly; the format is looked at
// only once the reader has been found.
TEST_P(FormatTest, SelectsTheFormByThreeCharactersAfterTheLookup) {
    Insert({3, 9});
    const FormatCase& c = GetParam();
    char buffer[4096];
    std::memset(buffer, kPattern, sizeof buffer);
    EXPECT_EQ(engine.GetReaderAsString(c.deviceId, c.format, buffer, sizeof buffer), c.result);
    if (c.form == 0) {
        EXPECT_TRUE(IsPattern(buffer, sizeof buffer));
    } else {
        const _KALMO_READER_ITEM stored = Stored(engine, c.deviceId);
        EXPECT_EQ(std::string(buffer), c.form == 'X' ? Xml(stored) : Csv(stored));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatTest,
    ::testing::Values(FormatCase{"LowerCaseXmlListed", "xml", 3, KALMO_ERR_OUT_OF_RANGE, 0},
                      FormatCase{"LowerCaseXmlUnlisted", "xml", 4, KALMO_NOT_IN_LIST, 0},
                      FormatCase{"MixedCaseCsv", "Csv", 9, KALMO_ERR_OUT_OF_RANGE, 0},
                      FormatCase{"TwoLetters", "XM", 3, KALMO_ERR_OUT_OF_RANGE, 0},
                      FormatCase{"Empty", "", 3, KALMO_ERR_OUT_OF_RANGE, 0},
                      FormatCase{"Xml", "XML", 3, 9, 'X'},
                      FormatCase{"Csv", "CSV", 9, 0, 'C'},
                      FormatCase{"CsvAndMore", "CSVX", 3, 9, 'C'},
                      FormatCase{"XmlAndMore", "XML;version=2", 9, 0, 'X'}),
    [](const ::testing::TestParamInfo<FormatCase>& p) { return std::string(p.param.name); });

// ---- purging and clearing --------------------------------------------------

struct PurgeCase {
    const char* name;
    uint32_t portType;
    const char* interfaceAddress;
    std::set<uint32_t> removed;
};

class PurgeTest : public ReaderListTest, public ::testing::WithParamInterface<PurgeCase> {
protected:
    // Readers 1 to 8, each heard on other blocks or through other interfaces.
    void SetUp() override {
        Merge(FreshReader(1, KALMO_PORT_LAN_IPV4, "10.0.0.1"));
        Merge(FreshReader(2, KALMO_PORT_LAN_IPV4, "10.0.0.2"));  // LAN through .2,
        Merge(FreshReader(2, KALMO_PORT_WLAN_IPV4, "10.0.0.1"));  // WLAN through .1
        Merge(FreshReader(3, KALMO_PORT_WLAN_IPV4, "10.0.0.2"));
        Merge(FreshReader(4, KALMO_PORT_LAN_IPV6, "10.0.0.1"));
        Merge(FreshReader(5, KALMO_PORT_WLAN_IPV6, "10.0.0.1"));
        Merge(FreshReader(6, KALMO_PORT_LAN_IPV4, "10.0.0.10"));
        Merge(FreshReader(7, KALMO_PORT_WLAN_IPV6, ""));  // a worker started with ""
        _KALMO_READER_ITEM wlanFlagOnly = FreshReader(8, KALMO_PORT_LAN_IPV4, "10.0.0.1");
        wlanFlagOnly.hasWlan = 1;  // a WLAN block without either sub-block
        Merge(wlanFlagOnly);
        for (uint32_t id = 1; id <= kReaders; ++id) before[id] = Stored(engine, id);
    }
    void Merge(_KALMO_READER_ITEM fresh) { ASSERT_EQ(engine.MergeReader(nullptr, fresh), KALMO_OK); }
    static constexpr uint32_t kReaders = 8;
    _KALMO_READER_ITEM before[kReaders + 1]{};
};

// Exactly the readers whose selected interface text equals the given one go;
// the others stay untouched.
TEST_P(PurgeTest, RemovesTheReadersOfThatInterfaceAndPortType) {
    const PurgeCase& c = GetParam();
    engine.PurgeReaders(c.portType, c.interfaceAddress);
    for (uint32_t id = 1; id <= kReaders; ++id) {
        _KALMO_READER_ITEM copy = PatternRecord();
        const int32_t result = engine.GetReader(id, &copy);
        if (c.removed.count(id) != 0) {
            EXPECT_EQ(result, KALMO_NOT_IN_LIST) << "reader " << id << " should be gone";
        } else {
            EXPECT_NE(result, KALMO_NOT_IN_LIST) << "reader " << id << " should stay";
            EXPECT_TRUE(SameBytes(copy, before[id])) << "reader " << id << " untouched";
        }
    }
    EXPECT_EQ(engine.ReaderCount(), kReaders - c.removed.size());
}

INSTANTIATE_TEST_SUITE_P(
    PortTypes, PurgeTest,
    ::testing::Values(
        // Reader 6, heard through 10.0.0.10, stays: the whole text must match.
        PurgeCase{"LanIpv4", KALMO_PORT_LAN_IPV4, "10.0.0.1", {1, 8}},
        PurgeCase{"WlanIpv4EvenWithLanFromElsewhere", KALMO_PORT_WLAN_IPV4, "10.0.0.1", {2}},
        PurgeCase{"WlanIpv4OtherInterface", KALMO_PORT_WLAN_IPV4, "10.0.0.2", {3}},
        PurgeCase{"LanIpv6", KALMO_PORT_LAN_IPV6, "10.0.0.1", {4}},
        PurgeCase{"WlanIpv6", KALMO_PORT_WLAN_IPV6, "10.0.0.1", {5}},
        PurgeCase{"LongerTextIsNoMatch", KALMO_PORT_LAN_IPV4, "10.0.0.100", {}},
        PurgeCase{"PrefixIsNoMatch", KALMO_PORT_LAN_IPV4, "10.0.0", {}},
        // An empty text matches only readers that hold the block with an empty
        // interface text (reader 7); readers without that block stay.
        PurgeCase{"EmptyTextLanIpv4", KALMO_PORT_LAN_IPV4, "", {}},
        PurgeCase{"EmptyTextWlanIpv6", KALMO_PORT_WLAN_IPV6, "", {7}},
        PurgeCase{"EmptyTextLanIpv6", KALMO_PORT_LAN_IPV6, "", {}},
        // A block flag alone, with an empty text, is no block heard through "".
        PurgeCase{"EmptyTextWlanIpv4", KALMO_PORT_WLAN_IPV4, "", {}},
        PurgeCase{"PortTypeThree", 3, "10.0.0.1", {}},
        PurgeCase{"PortTypeThreeEmptyText", 3, "", {}},
        PurgeCase{"PortTypeZero", 0, "", {}},
        PurgeCase{"PortTypeSixteen", 16, "", {}}),
    [](const ::testing::TestParamInfo<PurgeCase>& p) { return std::string(p.param.name); });

// Mode 3 for pairs that were never started purges their readers, returns 0
// and leaves no worker record behind, however many pairs a host stops.
TEST_F(ReaderListTest, StoppingPairsNeverStartedPurgesAndKeepsNoWorkerRecord) {
    for (uint32_t id : {1u, 2u}) {
        _KALMO_READER_ITEM fresh = FreshReader(id, KALMO_PORT_LAN_IPV4, id == 1 ? "10.0.0.1" : "10.0.0.2");
        ASSERT_EQ(engine.MergeReader(nullptr, fresh), KALMO_OK);
    }
    EXPECT_EQ(engine.Discover(KALMO_DISCOVER_STOP_WORKER, KALMO_PORT_LAN_IPV4, 0, "10.0.0.1", nullptr), KALMO_OK);
    EXPECT_EQ(ListedIds(), (std::set<uint32_t>{2}));
    for (uint32_t i = 0; i < 1000; ++i) {
        const std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        for (uint32_t portType : {1u, 2u, 4u, 8u}) {
            EXPECT_EQ(engine.Discover(KALMO_DISCOVER_STOP_WORKER, portType, 0, address.c_str(), nullptr), KALMO_OK);
        }
    }
    EXPECT_EQ(engine.Discover(KALMO_DISCOVER_STOP_WORKER, KALMO_PORT_LAN_IPV4, 0, "10.0.0.1", nullptr), KALMO_OK);
    EXPECT_EQ(engine.WorkerRecordCount(), 0u);
    EXPECT_EQ(ListedIds(), (std::set<uint32_t>{2}));
}

TEST_F(ReaderListTest, ClearEmptiesTheListAndIsHarmlessWhenEmpty) {
    engine.ClearReaderList();
    EXPECT_EQ(engine.GetReader(0, nullptr), KALMO_NOT_IN_LIST);
    Insert({3, 9, 12});
    engine.ClearReaderList();
    EXPECT_EQ(engine.ReaderCount(), 0u);
    EXPECT_EQ(engine.GetReader(0, nullptr), KALMO_NOT_IN_LIST);
    _KALMO_READER_ITEM copy;
    EXPECT_EQ(engine.GetReader(3, &copy), KALMO_NOT_IN_LIST);
    Insert({9});
    EXPECT_EQ(engine.GetReader(0, nullptr), 9);
}

// ---- aging pass --------------------------------------------------------------

class AgingTest : public ReaderListTest {
protected:
    // A worker record as mode 2 leaves it, filled by hand: no thread runs.
    void AimWorker(uint32_t portType, const char* interfaceAddress, uint32_t timeout,
                   const char* textFormat = "XML") {
        Aim(worker, recorder, portType, textFormat);
        worker.interfaceAddress = interfaceAddress;
        worker.control.timeout = timeout;
    }
    void Merge(_KALMO_READER_ITEM fresh) { ASSERT_EQ(engine.MergeReader(nullptr, fresh), KALMO_OK); }

    testing::SteppedClock clock;
    Recorder recorder;
    WorkerRecord worker;
};

struct ExpiryCase {
    uint32_t timeout;     // milliseconds
    int64_t secondsLater;  // the clock reading of the pass, from the reader's lastSeen
    bool removed;
};

class ExpiryTest : public AgingTest, public ::testing::WithParamInterface<ExpiryCase> {};

// Only whole seconds of the time-out count; a reader goes once the clock is
// later than its lastSeen plus those seconds.
TEST_P(ExpiryTest, RemovesAReaderOnlyPastTheWholeSecondsOfItsTimeout) {
    const ExpiryCase& c = GetParam();
    AimWorker(KALMO_PORT_LAN_IPV4, "10.0.0.1", c.timeout);
    Merge(FreshReader(7, KALMO_PORT_LAN_IPV4, "10.0.0.1"));
    const _KALMO_READER_ITEM stored = Stored(engine, 7);
    engine.AgeReaders(worker, clock.MonotonicSeconds() + c.secondsLater);
    EXPECT_EQ(engine.ReaderCount(), c.removed ? 0u : 1u);
    ASSERT_EQ(recorder.seen.size(), c.removed ? 1u : 0u);
    if (c.removed) {
        EXPECT_EQ(recorder.seen[0].event, KALMO_EVENT_REMOVED);
        EXPECT_EQ(recorder.seen[0].portType, KALMO_PORT_LAN_IPV4);
        EXPECT_TRUE(SameBytes(recorder.seen[0].record, stored));
    }
}

INSTANTIATE_TEST_SUITE_P(Timeouts, ExpiryTest,
                         ::testing::Values(ExpiryCase{0, -1, false}, ExpiryCase{0, 0, false},
                                           ExpiryCase{0, 1, true}, ExpiryCase{999, 0, false},
                                           ExpiryCase{999, 1, true}, ExpiryCase{1000, 1, false},
                                           ExpiryCase{1000, 2, true}, ExpiryCase{1999, 1, false},
                                           ExpiryCase{1999, 2, true}, ExpiryCase{5000, 5, false},
                                           ExpiryCase{5000, 6, true},
                                           ExpiryCase{4294967295u, 4294967, false},
                                           ExpiryCase{4294967295u, 4294968, true}),
                         [](const ::testing::TestParamInfo<ExpiryCase>& p) {
                             return "Timeout" + std::to_string(p.param.timeout) + "_After" +
                                    (p.param.secondsLater < 0 ? "Minus" : "") +
                                    std::to_string(std::abs(p.param.secondsLater)) + "s";
                         });

// Readers age by the monotonic clock: a wall clock set forth by more than the
// time-out removes no reader that keeps answering, nor one that fell silent
// just now; one set back keeps no silent reader longer. lastSeen still tells
// the wall time of the last answer, as set.
TEST_F(AgingTest, WallClockStepsNeitherRemoveNorKeepReaders) {
    for (const int64_t step : {int64_t{3600}, int64_t{-20}, int64_t{-86400} * 365}) {
        SCOPED_TRACE("wall clock stepped by " + std::to_string(step) + " s");
        engine.ClearReaderList();
        recorder.seen.clear();
        AimWorker(KALMO_PORT_LAN_IPV4, "10.0.0.1", 3000);
        Merge(FreshReader(1, KALMO_PORT_LAN_IPV4, "10.0.0.1"));  // keeps answering
        Merge(FreshReader(2, KALMO_PORT_LAN_IPV4, "10.0.0.1"));  // falls silent
        clock.StepWall(step);
        clock.Pass(2000);
        Merge(FreshReader(1, KALMO_PORT_LAN_IPV4, "10.0.0.1"));
        EXPECT_EQ(Stored(engine, 1).lastSeen, clock.WallClockSeconds());
        engine.AgeReaders(worker, clock.MonotonicSeconds());
        EXPECT_EQ(ListedIds(), (std::set<uint32_t>{1, 2})) << "2 s into a time-out of 3 s";

        clock.Pass(2000);
        engine.AgeReaders(worker, clock.MonotonicSeconds());
        EXPECT_EQ(ListedIds(), (std::set<uint32_t>{1})) << "silent for 4 s";
        ASSERT_EQ(recorder.seen.size(), 1u);
        EXPECT_EQ(recorder.seen[0].event, KALMO_EVENT_REMOVED);
        EXPECT_EQ(recorder.seen[0].record.deviceId, 2u);
    }
}

// A worker ages only the readers of its own interface and port type; readers
// that stopped answering elsewhere stay.
TEST_F(AgingTest, AgesOnlyTheReadersOfItsInterfaceAndPortType) {
    AimWorker(KALMO_PORT_WLAN_IPV4, "10.0.0.1", 0);
    Merge(FreshReader(1, KALMO_PORT_WLAN_IPV4, "10.0.0.1"));
    Merge(FreshReader(2, KALMO_PORT_LAN_IPV4, "10.0.0.1"));
    Merge(FreshReader(3, KALMO_PORT_WLAN_IPV4, "10.0.0.2"));
    Merge(FreshReader(4, KALMO_PORT_LAN_IPV4, "10.0.0.2"));
    Merge(FreshReader(4, KALMO_PORT_WLAN_IPV4, "10.0.0.1"));
    Merge(FreshReader(5, KALMO_PORT_WLAN_IPV6, "10.0.0.1"));
    const _KALMO_READER_ITEM one = Stored(engine, 1);
    const _KALMO_READER_ITEM four = Stored(engine, 4);
    engine.AgeReaders(worker, clock.MonotonicSeconds() + 10);

    EXPECT_EQ(ListedIds(), (std::set<uint32_t>{2, 3, 5}));
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_EQ(recorder.seen[0].record.deviceId, 1u) << "ascending device id";
    EXPECT_EQ(recorder.seen[1].record.deviceId, 4u);
    EXPECT_TRUE(SameBytes(recorder.seen[0].record, one));
    EXPECT_TRUE(SameBytes(recorder.seen[1].record, four));
    for (const auto& seen : recorder.seen) {
        EXPECT_EQ(seen.event, KALMO_EVENT_REMOVED);
        EXPECT_EQ(seen.portType, KALMO_PORT_WLAN_IPV4);
    }
}

// A worker with an empty interface text ages only the readers it could have
// heard itself: those holding its block with an empty interface text. Readers
// that lack the block (LAN-only readers of other workers) stay.
TEST_F(AgingTest, EmptyInterfaceTextAgesOnlyReadersThatHoldTheBlock) {
    AimWorker(KALMO_PORT_WLAN_IPV6, "", 0);
    Merge(FreshReader(1, KALMO_PORT_LAN_IPV4, "10.0.0.1"));
    Merge(FreshReader(2, KALMO_PORT_WLAN_IPV6, "10.0.0.1"));
    Merge(FreshReader(3, KALMO_PORT_WLAN_IPV6, ""));
    Merge(FreshReader(4, KALMO_PORT_LAN_IPV6, ""));
    Merge(FreshReader(5, KALMO_PORT_WLAN_IPV4, "10.0.0.1"));
    engine.AgeReaders(worker, clock.MonotonicSeconds() + 10);
    EXPECT_EQ(ListedIds(), (std::set<uint32_t>{1, 2, 4, 5}));
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].record.deviceId, 3u);
}

// Event 2 in record mode hands out a copy made before the stored record goes,
// not the stored record itself.
TEST_F(AgingTest, RecordModeEventTwoGetsACopyOfTheStoredRecord) {
    AimWorker(KALMO_PORT_LAN_IPV4, "10.0.0.1", 0);
    _KALMO_READER_ITEM fresh = FreshReader(7, KALMO_PORT_LAN_IPV4, "10.0.0.1");
    Merge(fresh);
    fresh.lan.ipv4.portNumber = 20002;
    ASSERT_EQ(engine.MergeReader(&worker, fresh), KALMO_OK);
    ASSERT_EQ(recorder.seen.size(), 1u);
    const void* storedAddress = recorder.seen[0].data;  // event 3 hands out the stored record
    const _KALMO_READER_ITEM stored = Stored(engine, 7);

    bool listedDuringCallback = false;
    recorder.onEvent = [&](int32_t, void*) {
        _KALMO_READER_ITEM copy;
        listedDuringCallback = engine.GetReader(7, &copy) != KALMO_NOT_IN_LIST;
    };
    engine.AgeReaders(worker, clock.MonotonicSeconds() + 1);
    ASSERT_EQ(recorder.seen.size(), 2u);
    const testing::SeenEvent& removed = recorder.seen[1];
    EXPECT_EQ(removed.event, KALMO_EVENT_REMOVED);
    EXPECT_NE(removed.data, storedAddress);
    EXPECT_TRUE(SameBytes(removed.record, stored));
    EXPECT_TRUE(listedDuringCallback) << "the pass may query the list from its callback";
    EXPECT_EQ(engine.ReaderCount(), 0u);
}

// The pass finds its place again by key after each callback rather than
// trusting its position: a list emptied under a callback (which the exported
// functions refuse there, the engine's own operations not) ends the pass
// without its touching the entry that went.
TEST_F(AgingTest, APassOutlivesTheListChangingUnderItsCallback) {
    AimWorker(KALMO_PORT_LAN_IPV4, "10.0.0.1", 0);
    for (const uint32_t id : {1u, 2u, 3u}) Merge(FreshReader(id, KALMO_PORT_LAN_IPV4, "10.0.0.1"));
    recorder.onEvent = [&](int32_t, void*) { engine.ClearReaderList(); };
    engine.AgeReaders(worker, Stored(engine, 3).lastSeen + 1);
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].record.deviceId, 1u);
    EXPECT_EQ(engine.ReaderCount(), 0u);
}

// Event 2 in text mode carries the stored record's text; a format that selects
// neither form gives an empty text, and no callback or another mode gives no
// call, while the readers still go.
TEST_F(AgingTest, TextModeEventTwoAndSilentModes) {
    struct Case {
        int32_t mode;
        const char* format;
        bool withCallback;
        char form;  // 'X', 'C', 'E' empty text, 0 no call
    };
    const Case cases[] = {{KALMO_CALLBACK_TEXT, "XML", true, 'X'},
                          {KALMO_CALLBACK_TEXT, "CSVfoo", true, 'C'},
                          {KALMO_CALLBACK_TEXT, "xml", true, 'E'},
                          {KALMO_CALLBACK_TEXT, "XML", false, 0},
                          {0, "XML", true, 0},
                          {3, "XML", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " mode " + std::to_string(c.mode));
        recorder.seen.clear();
        recorder.callbackMode = c.mode;
        AimWorker(KALMO_PORT_LAN_IPV4, "10.0.0.1", 0, c.format);
        if (!c.withCallback) worker.control.callback = nullptr;
        Merge(FreshReader(7, KALMO_PORT_LAN_IPV4, "10.0.0.1"));
        const _KALMO_READER_ITEM stored = Stored(engine, 7);
        engine.AgeReaders(worker, clock.MonotonicSeconds() + 1);
        EXPECT_EQ(engine.ReaderCount(), 0u);
        if (c.form == 0) {
            EXPECT_TRUE(recorder.seen.empty());
            continue;
        }
        ASSERT_EQ(recorder.seen.size(), 1u);
        EXPECT_EQ(recorder.seen[0].event, KALMO_EVENT_REMOVED);
        const std::string expected = c.form == 'X' ? Xml(stored) : c.form == 'C' ? Csv(stored) : "";
        EXPECT_EQ(recorder.seen[0].text, expected);
    }
}

}  // namespace
}  // namespace kalmo
