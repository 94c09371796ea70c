// The setup engine as a long-running program uses it: workers that keep
// running, their events folded into one view, a setup and a plan checked
// against that view after every fold. End to end against a simulated fleet,
// in a private network namespace.
#include <chrono>
#include <functional>
#include <thread>

#include "cli_harness.h"
#include "kalmo.h"
#include "setup_batch.h"
#include "setup_send.h"
#include "values.h"
#include "view.h"
#include "worker_fan_in.h"

namespace kalmo::clitest {
namespace {

using host::SetupState;

// Workers on test network 0 that run for the whole test, and their view.
class LiveView {
public:
    LiveView() : workers_(nullptr, 250, 30000) {
        KALMO_ClearReaderList();
        std::string failed;
        if (workers_.Start({HostAddress(0)}, {KALMO_PORT_LAN_IPV4, KALMO_PORT_WLAN_IPV4}, failed) !=
            KALMO_OK) {
            throw std::runtime_error("cannot start the workers of " + failed);
        }
    }
    ~LiveView() { workers_.Stop(); }

    // Folds the events of one moment in; with fresh, empties the library's
    // list first (at most every 250 ms), as the engine asks.
    void Fold(bool fresh) {
        if (fresh && Clock::now() - lastClear_ >= 250ms) {
            KALMO_ClearReaderList();
            lastClear_ = Clock::now();
        }
        std::this_thread::sleep_for(20ms);
        for (host::Sighting& s : workers_.Take()) view_.Apply(std::move(s));
    }

    // Folds until pred holds or timeout passes, emptying the library's
    // list while fresh says so; pred's verdict.
    template <typename Pred>
    bool FoldUntil(Pred pred, std::chrono::milliseconds timeout,
                   const std::function<bool()>& fresh = [] { return false; }) {
        for (auto end = Clock::now() + timeout; !pred();) {
            if (Clock::now() >= end) return false;
            Fold(fresh());
        }
        return true;
    }

    const host::ReaderView& View() const { return view_; }

private:
    host::Workers workers_;
    host::ReaderView view_;
    Clock::time_point lastClear_{};
};

host::SetupRequest Request(std::optional<std::string> ip, std::optional<std::string> dhcp = {}) {
    host::SetupRequest r;
    r.ip = std::move(ip);
    r.dhcp = std::move(dhcp);
    return r;
}

class SetupEngineTest : public CliTest {};

TEST_F(SetupEngineTest, ASetupOverRunningWorkersIsVerifiedFromTheirEvents) {
    StartStandardFleets();
    LiveView live;
    ASSERT_TRUE(live.FoldUntil([&] { return live.View().Size() >= 3; }, 10s));
    const host::ReaderEntry* entry = live.View().Find({1002, HostAddress(0)});
    ASSERT_NE(entry, nullptr);

    // An address: the merge reports the changed block, nothing else is needed.
    host::SetupReview review = host::ReviewSetup(*entry, "auto", Request("10.77.0.52"), live.View(),
                                                 host::CurrentHostAddresses());
    ASSERT_TRUE(review.MaySend(false)) << review.refused.size();
    std::vector<std::string> states;
    host::SetupJob job(host::TargetOf(*entry, review), 5000ms, [&](const host::SetupProgress& p) {
        states.emplace_back(host::SetupStateName(p.state));
    });
    EXPECT_FALSE(host::NeedsFreshAnswers(job.Target()));
    job.Send();
    EXPECT_TRUE(live.FoldUntil(
        [&] {
            job.Check(live.View());
            job.Tick();
            return job.Done();
        },
        10s));
    EXPECT_EQ(job.State(), SetupState::Applied) << job.Last().reason;
    EXPECT_EQ(states, (std::vector<std::string>{"sending", "verifying", "applied"}));
    EXPECT_EQ(live.View().Find({1002, HostAddress(0)})->blocks[0]->Ip(), "10.77.0.52");

    // The DHCP bit alone: the merge copies a block whose state differs and
    // reports it, so the workers' events show it with the list never emptied.
    entry = live.View().Find({1003, HostAddress(0)});
    review = host::ReviewSetup(*entry, "lan", Request(std::nullopt, "on"), live.View(),
                               host::CurrentHostAddresses());
    ASSERT_TRUE(review.MaySend(false));
    host::SetupJob bit(host::TargetOf(*entry, review), 5000ms);
    EXPECT_FALSE(host::NeedsFreshAnswers(bit.Target()));
    bit.Send();
    EXPECT_FALSE(bit.NeedsFreshAnswers());
    EXPECT_TRUE(live.FoldUntil(
        [&] {
            bit.Check(live.View());
            bit.Tick();
            return bit.Done();
        },
        10s, [] { return false; }));
    EXPECT_EQ(bit.State(), SetupState::Applied) << bit.Last().reason;
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup code=0x11"), 2) << fleets_[0]->Log();
}

TEST_F(SetupEngineTest, ASetupTheReaderIgnoresEndsNotAppliedWithWhatItShows) {
    StartStandardFleets();
    LiveView live;
    ASSERT_TRUE(live.FoldUntil([&] { return live.View().Size() >= 3; }, 10s));
    const host::ReaderEntry* entry = live.View().Find({1001, HostAddress(0)});
    ASSERT_NE(entry, nullptr);
    host::SetupReview review = host::ReviewSetup(*entry, "lan", Request("10.77.0.53"), live.View(),
                                                 host::CurrentHostAddresses());
    host::SetupTarget target = host::TargetOf(*entry, review);
    // A MAC address that is not the reader's: it ignores the telegram.
    host::SetFieldText(target.reader.lan.macAddress, "02:00:00:00:99:99");
    host::SetupJob job(target, 1500ms);
    job.Send();
    auto start = Clock::now();
    live.FoldUntil(
        [&] {
            job.Check(live.View());
            job.Tick();
            return job.Done();
        },
        10s, [&] { return job.NeedsFreshAnswers(); });
    EXPECT_EQ(job.State(), SetupState::NotApplied);
    EXPECT_GE(Clock::now() - start, 1500ms);
    // It went on answering with its old address, and the job says so.
    EXPECT_TRUE(job.Seen());
    EXPECT_NE(job.Last().reason.find("does not show the new settings: address is 10.77.0.10, not "
                                     "10.77.0.53 (after 1500 ms)"),
              std::string::npos)
        << job.Last().reason;
    EXPECT_NE(fleets_[0]->Log().find("ignored=no-match"), std::string::npos) << fleets_[0]->Log();
}

TEST_F(SetupEngineTest, APlanRunsRowAfterRowOverTheLiveView) {
    StartStandardFleets();
    LiveView live;
    ASSERT_TRUE(live.FoldUntil([&] { return live.View().Size() >= 3; }, 10s));
    host::Plan plan = host::ParsePlan(
        "device-id,ip,name\n1001,10.77.0.61,\n1099,10.77.0.62,\n1002,,hall\n1003,10.77.0.1,\n");
    ASSERT_TRUE(plan.errors.empty());
    auto reviews = host::ReviewPlan(plan, live.View(), host::CurrentHostAddresses());
    std::vector<std::string> events;
    host::PlanRun run(plan, reviews, live.View(), false, 5000ms, [&](const host::PlanProgress& p) {
        events.push_back(std::to_string(p.row) + " " + std::string(host::SetupStateName(p.progress.state)));
    });
    EXPECT_TRUE(live.FoldUntil(
        [&] {
            run.Step(live.View());
            return run.Done();
        },
        30s, [&] { return run.NeedsFreshAnswers(); }));
    const auto& outcomes = run.Outcomes();
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0].state, SetupState::Applied) << outcomes[0].reason;
    EXPECT_EQ(outcomes[1].state, SetupState::Missing);
    EXPECT_EQ(outcomes[2].state, SetupState::Applied) << outcomes[2].reason;
    EXPECT_EQ(outcomes[3].state, SetupState::Refused);
    EXPECT_EQ(events, (std::vector<std::string>{"0 sending", "0 verifying", "0 applied", "1 missing",
                                                "2 sending", "2 verifying", "2 applied", "3 refused"}));
    EXPECT_EQ(run.Count(SetupState::Applied), 2u);
    EXPECT_EQ(CountLines(fleets_[0]->Log(), "setup code=0x11"), 2) << fleets_[0]->Log();
}

}  // namespace
}  // namespace kalmo::clitest
