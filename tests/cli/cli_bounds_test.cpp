// What a flood of readers may cost the tool, in-process: the bounded queues,
// the paced reports of what they dropped, the bounded view, and the --exec
// texts that cmd.exe would turn into syntax.
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bounds.h"
#include "exec_text.h"
#include "values.h"
#include "view.h"

namespace kalmo::host {
namespace {

using namespace std::chrono_literals;

TEST(CliBounds, AFullQueueDropsAndCountsWhatDoesNotFit) {
    BoundedQueue<int> queue(3);
    for (int i = 0; i < 5; ++i) queue.Push(i);
    EXPECT_EQ(queue.Size(), 3u);
    EXPECT_EQ(queue.Dropped(), 2u);
    EXPECT_EQ(queue.Pop(), 0);  // the oldest first; the latest were dropped
    EXPECT_TRUE(queue.Push(7));  // room again
    EXPECT_FALSE(queue.Push(8));
    EXPECT_EQ(queue.TakeAll(), (std::deque<int>{1, 2, 7}));
    EXPECT_TRUE(queue.Empty());
    queue.Push(9);
    EXPECT_EQ(queue.DropAll(), 1u);
    EXPECT_EQ(queue.Dropped(), 4u);
    EXPECT_EQ(queue.Pop(), std::nullopt);
}

TEST(CliBounds, ARisingCountIsReportedAtOnceThenOncePerInterval) {
    PacedCount count(5s);
    PacedCount::Clock::time_point t0{};
    EXPECT_EQ(count.Due(0, t0), 0u);      // nothing dropped: nothing to say
    EXPECT_EQ(count.Due(3, t0), 3u);      // the first rise at once
    EXPECT_EQ(count.Due(10, t0 + 1s), 0u);  // a flood: held back
    EXPECT_EQ(count.Due(250, t0 + 4s), 0u);
    EXPECT_EQ(count.Due(260, t0 + 5s), 257u);  // then everything since, together
    EXPECT_EQ(count.Due(260, t0 + 30s), 0u);   // no rise, no line
    EXPECT_EQ(count.Due(261, t0 + 30s), 1u);
    EXPECT_EQ(count.Due(270, t0 + 31s), 0u);
    EXPECT_EQ(count.Rest(270), 9u);  // at the end, whatever the time
    EXPECT_EQ(count.Rest(270), 0u);
}

_KALMO_READER_ITEM Answer(uint32_t id, const char* via) {
    _KALMO_READER_ITEM r;
    std::memset(&r, 0, sizeof r);
    r.deviceId = id;
    r.hasLan = 1;
    r.lan.hasIpv4 = 1;
    SetFieldText(r.lan.macAddress, "02:00:00:00:00:07");
    SetFieldText(r.lan.ipv4.ipAddress, "10.0.0.10");
    SetFieldText(r.lan.ipv4.interfaceAddress, via);
    return r;
}

TEST(CliBounds, AFullViewLeavesNewReadersOutAndKeepsItsOwnUpToDate) {
    ReaderView view(2);
    EXPECT_EQ(view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Answer(1, "10.0.0.1"))),
              ViewChange::Added);
    EXPECT_EQ(view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Answer(2, "10.0.0.1"))),
              ViewChange::Added);
    // A flood of fresh device ids: each left out and counted.
    for (uint32_t id = 100; id < 110; ++id) {
        EXPECT_EQ(view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Answer(id, "10.0.0.1"))),
                  ViewChange::None);
    }
    // The same reader through a second interface is a further entry, too.
    EXPECT_EQ(view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Answer(1, "10.0.1.1"))),
              ViewChange::None);
    EXPECT_EQ(view.Size(), 2u);
    EXPECT_EQ(view.Refused(), 11u);
    // Known readers still change and go, and a place that is free is taken again.
    auto moved = Answer(2, "10.0.0.1");
    SetFieldText(moved.lan.ipv4.ipAddress, "10.0.0.99");
    EXPECT_EQ(view.Apply(SightingOf(KALMO_EVENT_CHANGED, KALMO_PORT_LAN_IPV4, moved)),
              ViewChange::Changed);
    EXPECT_EQ(view.Apply(SightingOf(KALMO_EVENT_REMOVED, KALMO_PORT_LAN_IPV4, Answer(1, "10.0.0.1"))),
              ViewChange::Removed);
    EXPECT_EQ(view.Apply(SightingOf(KALMO_EVENT_NEW, KALMO_PORT_LAN_IPV4, Answer(105, "10.0.0.1"))),
              ViewChange::Added);
    EXPECT_EQ(view.Size(), 2u);
    EXPECT_EQ(view.Refused(), 11u);
}

TEST(CliBounds, ReaderTextInCmdPercentExpansionIsFound) {
    struct Case {
        const char* command;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        {"echo %KALMO_NAME%", {"KALMO_NAME"}},
        {"echo %kalmo_name%", {"KALMO_NAME"}},  // cmd.exe reads names in any case
        {"echo %KALMO_NAME:~0,4%", {"KALMO_NAME"}},
        {"echo %KALMO_NAME:a=b%", {"KALMO_NAME"}},
        {"log %KALMO_DETAILS% %KALMO_JSON%", {"KALMO_DETAILS", "KALMO_JSON"}},
        {"echo %KALMO_NAMES% %KALMO_NAME", {}},  // another variable; no closing %
        {"echo !KALMO_NAME! !KALMO_JSON!", {}},  // delayed expansion: after parsing
        {"echo %KALMO_DEVICE_ID% %KALMO_ADDRESS% %KALMO_EVENT%", {}},  // the tool's own texts
        {"logger \"$KALMO_NAME\"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PercentExpansions(c.command), c.found) << c.command;
    }
}

}  // namespace
}  // namespace kalmo::host
