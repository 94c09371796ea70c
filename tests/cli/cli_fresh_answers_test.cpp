// The bookkeeping of emptying the library's list while a setup needs fresh
// answers: when the list is emptied, and which readers are gone once it is
// no longer. In-process: no sockets, no library.
#include <cstring>

#include <gtest/gtest.h>

#include "fresh_answers.h"
#include "values.h"
#include "view.h"

namespace kalmo::host {
namespace {

using std::chrono::milliseconds;
using Clock = FreshAnswers::Clock;
using Wall = FreshAnswers::Wall;

constexpr milliseconds kEvery{250};
constexpr milliseconds kTimeout{2000};

_KALMO_READER_ITEM Answer(uint32_t id, const char* via) {
    _KALMO_READER_ITEM r;
    std::memset(&r, 0, sizeof r);
    r.deviceId = id;
    r.readerType = 1;
    r.hasLan = 1;
    r.lan.hasIpv4 = 1;
    SetFieldText(r.lan.macAddress, "02:00:00:00:00:01");
    SetFieldText(r.lan.ipv4.ipAddress, "10.0.0.10");
    SetFieldText(r.lan.ipv4.interfaceAddress, via);
    return r;
}

// A view of readers 1 and 2 on 10.0.0.1, reader 3 on 10.0.0.1 and 10.0.1.1.
ReaderView Fleet() {
    ReaderView view;
    for (auto [id, via] : {std::pair<uint32_t, const char*>{1, "10.0.0.1"}, {2, "10.0.0.1"},
                           {3, "10.0.0.1"}, {3, "10.0.1.1"}}) {
        view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Answer(id, via)));
    }
    return view;
}

TEST(FreshAnswers, TheListIsEmptiedAtOnceThenAtMostEveryPeriodAndOnlyWhileWanted) {
    FreshAnswers fresh(kEvery, kTimeout);
    const Clock::time_point t0 = Clock::now();
    const Wall::time_point w0 = Wall::now();
    EXPECT_FALSE(fresh.EmptyNow(false, t0, w0));
    EXPECT_FALSE(fresh.RoundOpen());
    EXPECT_TRUE(fresh.EmptyNow(true, t0, w0));
    EXPECT_TRUE(fresh.RoundOpen());
    EXPECT_FALSE(fresh.EmptyNow(true, t0 + milliseconds(249), w0));
    EXPECT_TRUE(fresh.EmptyNow(true, t0 + milliseconds(250), w0));
    EXPECT_FALSE(fresh.EmptyNow(false, t0 + milliseconds(900), w0));
}

TEST(FreshAnswers, ReadersNotHeardSinceTheLastEmptyingGoOnceTheTimeOutHasPassed) {
    const ReaderView view = Fleet();
    const Clock::time_point t0 = Clock::now();
    const Wall::time_point w0 = Wall::now();
    const auto after = w0 + milliseconds(300);  // past the second emptying
    struct Case {
        const char* name;
        std::vector<std::pair<ReaderKey, Wall::time_point>> heard;
        std::vector<uint32_t> gone;
    };
    const std::vector<Case> cases{
        {"nobody answered", {}, {1, 2, 3}},
        {"all answered",
         {{{1, "10.0.0.1"}, after}, {{2, "10.0.0.1"}, after}, {{3, "10.0.0.1"}, after}, {{3, "10.0.1.1"}, after}},
         {}},
        // Heard between the two emptyings: the second one dropped it again.
        {"heard before the last emptying",
         {{{1, "10.0.0.1"}, w0 + milliseconds(100)}, {{2, "10.0.0.1"}, after}, {{3, "10.0.0.1"}, after}},
         {1}},
        // Taken before the emptying, folded in after it: counts as before.
        {"an answer older than the emptying",
         {{{1, "10.0.0.1"}, w0 - milliseconds(50)}, {{2, "10.0.0.1"}, after}, {{3, "10.0.1.1"}, after}},
         {1}},
        // One interface's answers keep the device id, as the library's aging does.
        {"heard on one of two networks", {{{1, "10.0.0.1"}, after}, {{3, "10.0.1.1"}, after}}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FreshAnswers fresh(kEvery, kTimeout);
        ASSERT_TRUE(fresh.EmptyNow(true, t0, w0));
        ASSERT_TRUE(fresh.EmptyNow(true, t0 + kEvery, w0 + kEvery));
        for (const auto& [key, when] : c.heard) fresh.Heard(key, when);
        const auto last = t0 + kEvery;
        // Not while fresh answers are still wanted, nor before the time-out.
        EXPECT_TRUE(fresh.Silent(view, true, last + kTimeout).empty());
        EXPECT_TRUE(fresh.Silent(view, false, last + kTimeout - milliseconds(1)).empty());
        EXPECT_EQ(fresh.Silent(view, false, last + kTimeout), c.gone);
        // Once per round.
        EXPECT_FALSE(fresh.RoundOpen());
        EXPECT_TRUE(fresh.Silent(view, false, last + 2 * kTimeout).empty());
    }
}

TEST(FreshAnswers, AReaderTheLibraryListsStaysAndSightingsOutsideARoundAreNotKept) {
    const ReaderView view = Fleet();
    const Clock::time_point t0 = Clock::now();
    const Wall::time_point w0 = Wall::now();
    FreshAnswers fresh(kEvery, kTimeout);
    // Heard before any emptying: of no use once the list is emptied.
    fresh.Heard({1, "10.0.0.1"}, w0 + milliseconds(10));
    ASSERT_TRUE(fresh.EmptyNow(true, t0, w0 + milliseconds(20)));
    // Its sighting lost on the way, but the library holds reader 2 again.
    auto listed = [](uint32_t id) { return id == 2; };
    EXPECT_EQ(fresh.Silent(view, false, t0 + kTimeout, listed), (std::vector<uint32_t>{1, 3}));

    // A new round knows nothing of the last one's sightings.
    fresh.Heard({3, "10.0.0.1"}, w0 + milliseconds(10000));  // no round: not kept
    ASSERT_TRUE(fresh.EmptyNow(true, t0 + milliseconds(5000), w0 + milliseconds(5000)));
    EXPECT_EQ(fresh.Silent(view, false, t0 + milliseconds(5000) + kTimeout),
              (std::vector<uint32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace kalmo::host
