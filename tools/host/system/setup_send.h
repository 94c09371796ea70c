// Sending a reviewed setup and watching for it to take: one reader's setup
// (SetupJob) and a plan's, one row after the other (PlanRun). Both work over
// workers that keep running, whose events the caller folds into its own
// view: after each fold the caller hands the view in, and now and then the
// clock. kalmo setup runs them inside a discovery window (the window's
// done predicate); a long-running program calls them from its main loop.
//
// The library's merge reports a known reader only when a block of it
// changes: a reader that takes the setup shows it in an event, but one that
// kept its settings and answers as before is not heard at all, as one that
// went silent is not. So near the end of a verification, while
// NeedsFreshAnswers() holds, the caller empties the library's list
// (KALMO_ClearReaderList) every few hundred milliseconds, as a discovery
// window does anyway, and the reader's next answer comes in as new; a
// long-running program does it through FreshList (fresh_list.h), which also
// removes the readers that went silent meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kalmo.h"
#include "setup_batch.h"
#include "setup_plan.h"
#include "view.h"

namespace kalmo::host {

// The host's IPv4 interfaces now, for the checks of a new address.
HostAddresses CurrentHostAddresses();

// Progress of a setup, as it happens.
struct SetupProgress {
    SetupState state = SetupState::Sending;
    std::string reason;                // why, for the states that need one
    std::vector<std::string> details;  // NotApplied: each setting not shown yet
};

using SetupProgressFn = std::function<void(const SetupProgress&)>;

// What one setup sends, and to whom.
struct SetupTarget {
    ReaderKey key;              // device id and the local interface it was seen on
    std::string mac;            // when given, the reader must show this MAC (LAN or WLAN)
    _KALMO_READER_ITEM reader;  // the reader as found (ReaderEntry::Record())
    SetupPort port = SetupPort::Lan;
    SetupChanges changes;

    // "LAN" or "WLAN".
    const char* PortName() const noexcept;
    // The local interface the telegram leaves by.
    std::string Via() const;
};

// The target of a review whose key and changes are set.
SetupTarget TargetOf(const ReaderEntry& entry, const SetupReview& review,
                     const std::string& mac = "");

// True when the library's merge would not show these changes to a worker
// that knows the reader already (see above).
bool NeedsFreshAnswers(const SetupTarget& target);

// One reader's setup: sent once, then verified until the reader shows every
// new setting (Applied) or the verify window ends (NotApplied).
class SetupJob {
public:
    using Clock = std::chrono::steady_clock;

    SetupJob(SetupTarget target, std::chrono::milliseconds verifyWindow,
             SetupProgressFn progress = {});

    // Hands the telegram to the library: progress Sending, then Verifying
    // (the verify window starts now) or Failed. The library's result.
    int32_t Send();

    // After new events went into view: Applied once the reader shows them.
    void Check(const ReaderView& view);

    // Ends the job as NotApplied once the verify window is over.
    void Tick(Clock::time_point now = Clock::now());

    // Ends a job that is not over yet as Failed, with this reason.
    void Abandon(const std::string& why);

    bool Done() const noexcept { return IsFinal(last_.state); }
    SetupState State() const noexcept { return last_.state; }
    const SetupProgress& Last() const noexcept { return last_; }
    const SetupTarget& Target() const noexcept { return target_; }
    Clock::time_point Deadline() const noexcept { return deadline_; }

    // The reader answered since the send (with its port: an entry whose
    // lastSeen is not older than the send), and what it did not show yet.
    bool Seen() const noexcept { return seen_; }
    const std::vector<std::string>& Unmet() const noexcept { return unmet_; }
    // Applied, but the reader's answers carry no name, so a new name is not confirmed.
    bool NameUnconfirmed() const noexcept { return nameUnconfirmed_; }
    // While verifying: the view sees the changes only in fresh answers; or
    // the window nears its end, and only fresh answers tell a reader that
    // kept its settings from one that did not answer.
    bool NeedsFreshAnswers() const noexcept;

private:
    void Report(SetupState state, std::string reason = {}, std::vector<std::string> details = {});

    SetupTarget target_;
    std::chrono::milliseconds window_;
    SetupProgressFn progress_;
    SetupProgress last_;
    Clock::time_point deadline_{};
    int64_t sentAt_ = 0;  // seconds since 1970, as a reader's lastSeen
    bool fresh_ = false;
    bool seen_ = false;
    bool nameUnconfirmed_ = false;
    std::vector<std::string> unmet_{"no answer"};
};

// Progress of one row of a plan.
struct PlanProgress {
    std::size_t row = 0;  // index in Plan::rows
    SetupProgress progress;
};

using PlanProgressFn = std::function<void(const PlanProgress&)>;

// A plan's setups, one row after the other: each row that its review lets
// through is sent and verified before the next is sent; the others end at
// once as their review says (Missing, Refused, Unchanged), each reported.
class PlanRun {
public:
    using Clock = std::chrono::steady_clock;

    // reviews: ReviewPlan of the plan against view (the view that found the
    // readers; the targets are taken from it now). force lets needsForce
    // rows through.
    PlanRun(const Plan& plan, const std::vector<PlanRowReview>& reviews, const ReaderView& view,
            bool force, std::chrono::milliseconds verifyWindow, PlanProgressFn progress = {});
    PlanRun(const PlanRun&) = delete;
    PlanRun& operator=(const PlanRun&) = delete;

    // Goes on as far as it can now: checks the row being verified against
    // view, ends it when its window is over, and sends the next row. Call it
    // after every fold of events and at least every 100 ms.
    void Step(const ReaderView& view, Clock::time_point now = Clock::now());

    // Nothing more is sent: the row being verified and every row still to
    // send end Failed with this reason, the others as their review says.
    void Abandon(const std::string& why);

    bool Done() const noexcept { return next_ >= outcomes_.size() && !job_; }
    // The row being sent or verified, if any.
    std::optional<std::size_t> Current() const noexcept;
    bool NeedsFreshAnswers() const noexcept { return job_ && job_->NeedsFreshAnswers(); }
    // One per row; a row not over yet holds Failed "not sent".
    const std::vector<RowOutcome>& Outcomes() const noexcept { return outcomes_; }
    // Rows that end in each state so far.
    std::size_t Count(SetupState state) const noexcept;

private:
    struct Row {
        std::optional<SetupTarget> target;  // rows to send
        SetupState verdict = SetupState::Refused;
        std::string reason;
    };
    void Finish(std::size_t row, SetupState state, std::string reason);
    void Report(std::size_t row, const SetupProgress& progress);

    std::vector<Row> rows_;
    std::vector<RowOutcome> outcomes_;
    std::vector<bool> done_;
    std::chrono::milliseconds window_;
    PlanProgressFn progress_;
    std::size_t next_ = 0;
    std::size_t current_ = 0;
    std::optional<SetupJob> job_;
};

}  // namespace kalmo::host
