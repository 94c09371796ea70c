#include "setup_send.h"

#include <algorithm>
#include <utility>

#include "interfaces.h"
#include "values.h"
#include "worker_fan_in.h"

namespace kalmo::host {

namespace {

std::string JoinReasons(const std::vector<std::string>& reasons) {
    std::string out;
    for (const std::string& r : reasons) out += (out.empty() ? "" : "; ") + r;
    return out;
}

}  // namespace

HostAddresses CurrentHostAddresses() {
    HostAddresses out;
    std::string error;
    if (auto all = ListIpv4Interfaces(error)) {
        for (const LocalInterface& item : *all) out.emplace_back(item.name, item.address);
    }
    return out;
}

const char* SetupTarget::PortName() const noexcept {
    return port == SetupPort::Lan ? "LAN" : "WLAN";
}

std::string SetupTarget::Via() const { return FieldText(PortBlock(reader, port).interfaceAddress); }

SetupTarget TargetOf(const ReaderEntry& entry, const SetupReview& review, const std::string& mac) {
    SetupTarget target;
    target.key = review.key ? *review.key : ReaderKey{entry.deviceId, entry.via};
    target.mac = mac;
    target.reader = entry.Record();
    target.port = review.port;
    if (review.changes) target.changes = *review.changes;
    return target;
}

bool NeedsFreshAnswers(const SetupTarget& target) {
    // The merge copies a block, and reports it, when any of its fields
    // differs from what the list holds, the state bits and the name among
    // them: a reader that takes a setup shows it in an event. Only a setup
    // that the reader shows already would go unseen, and that is not sent.
    return UnmetChanges(target.reader, target.port, target.changes).empty();
}

SetupJob::SetupJob(SetupTarget target, std::chrono::milliseconds verifyWindow,
                   SetupProgressFn progress)
    : target_(std::move(target)), window_(verifyWindow), progress_(std::move(progress)) {
    fresh_ = host::NeedsFreshAnswers(target_);
}

void SetupJob::Report(SetupState state, std::string reason, std::vector<std::string> details) {
    last_.state = state;
    last_.reason = std::move(reason);
    last_.details = std::move(details);
    if (progress_) progress_(last_);
}

int32_t SetupJob::Send() {
    Report(SetupState::Sending);
    _KALMO_READER_ITEM record = BuildSetupRecord(target_.reader, target_.port, target_.changes);
    int32_t result = KALMO_Setup(static_cast<uint32_t>(target_.port), &record);
    if (result != KALMO_OK) {
        Report(SetupState::Failed, "nothing sent: " + ErrorText(result) + " (" +
                                       std::to_string(result) + ")");
        return result;
    }
    deadline_ = Clock::now() + window_;
    sentAt_ = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    Report(SetupState::Verifying);
    return result;
}

void SetupJob::Check(const ReaderView& view) {
    if (last_.state != SetupState::Verifying) return;
    const ReaderEntry* e = view.Find(target_.key);
    if (e == nullptr) return;
    const std::string& mac = target_.mac;
    if (!mac.empty() && e->lanMac != mac && e->wlanMac != mac) return;
    // Only what the reader said since the send counts: a view that lives on
    // still holds what it said before.
    if (e->lastSeen < sentAt_) return;
    const _KALMO_READER_ITEM fresh = e->Record();
    if (!HasPort(fresh, target_.port)) return;
    seen_ = true;
    unmet_ = UnmetChanges(fresh, target_.port, target_.changes);
    if (!unmet_.empty()) return;
    nameUnconfirmed_ = target_.changes.name &&
                       (PortBlock(fresh, target_.port).fieldMask & KALMO_FIELD_TEXT1) == 0;
    Report(SetupState::Applied,
           nameUnconfirmed_ ? "the reader's answers carry no name, so the new name cannot be checked"
                            : "");
}

void SetupJob::Tick(Clock::time_point now) {
    if (last_.state != SetupState::Verifying || now < deadline_) return;
    const std::string after = " (after " + std::to_string(window_.count()) + " ms)";
    if (seen_) {
        Report(SetupState::NotApplied,
               "the reader does not show the new settings: " + JoinReasons(unmet_) + after, unmet_);
    } else {
        Report(SetupState::NotApplied, "the reader did not answer again" + after, unmet_);
    }
}

void SetupJob::Abandon(const std::string& why) {
    if (!Done()) Report(SetupState::Failed, why, seen_ ? unmet_ : std::vector<std::string>{});
}

bool SetupJob::NeedsFreshAnswers() const noexcept {
    if (last_.state != SetupState::Verifying) return false;
    if (fresh_) return true;
    // A reader that did not take the new address answers as before, which
    // the merge does not report: near the end of the window fresh answers
    // tell whether it still answers at all.
    return Clock::now() >= deadline_ - std::min<Clock::duration>(window_ / 2, std::chrono::seconds(2));
}

PlanRun::PlanRun(const Plan& plan, const std::vector<PlanRowReview>& reviews,
                 const ReaderView& view, bool force, std::chrono::milliseconds verifyWindow,
                 PlanProgressFn progress)
    : window_(verifyWindow), progress_(std::move(progress)) {
    rows_.resize(plan.rows.size());
    outcomes_.assign(plan.rows.size(), RowOutcome{SetupState::Failed, "not sent"});
    done_.assign(plan.rows.size(), false);
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        Row& row = rows_[r];
        if (r >= reviews.size()) {
            row.verdict = SetupState::Failed;
            row.reason = "not reviewed";
            continue;
        }
        const PlanRowReview& review = reviews[r];
        row.verdict = review.Verdict(force);
        switch (row.verdict) {
            case SetupState::Missing:
                row.reason = review.missing;
                break;
            case SetupState::Refused: {
                std::vector<std::string> why = review.setup.refused;
                if (why.empty()) {
                    // Refused for want of force alone: say so.
                    why = review.setup.needsForce;
                    row.reason = JoinReasons(why) + " (needs force)";
                } else {
                    if (!force) why.insert(why.end(), review.setup.needsForce.begin(), review.setup.needsForce.end());
                    row.reason = JoinReasons(why);
                }
                break;
            }
            case SetupState::Sending: {
                const ReaderEntry* entry = review.setup.key ? view.Find(*review.setup.key) : nullptr;
                if (entry == nullptr) {
                    row.verdict = SetupState::Failed;
                    row.reason = "the reader is no longer in the view";
                } else {
                    row.target = TargetOf(*entry, review.setup, plan.rows[r].mac);
                }
                break;
            }
            default:
                break;
        }
    }
}

void PlanRun::Report(std::size_t row, const SetupProgress& progress) {
    if (progress_) progress_(PlanProgress{row, progress});
}

void PlanRun::Finish(std::size_t row, SetupState state, std::string reason) {
    outcomes_[row] = RowOutcome{state, std::move(reason)};
    done_[row] = true;
}

void PlanRun::Step(const ReaderView& view, Clock::time_point now) {
    while (true) {
        if (job_) {
            job_->Check(view);
            job_->Tick(now);
            if (!job_->Done()) return;
            Finish(current_, job_->State(), job_->Last().reason);
            job_.reset();
        }
        if (next_ >= rows_.size()) return;
        const std::size_t r = next_++;
        Row& row = rows_[r];
        if (!row.target) {
            Report(r, SetupProgress{row.verdict, row.reason, {}});
            Finish(r, row.verdict, row.reason);
            continue;
        }
        current_ = r;
        job_.emplace(*row.target, window_, [this, r](const SetupProgress& p) { Report(r, p); });
        job_->Send();
        // The view cannot show the new settings yet: the next step checks.
        if (!job_->Done()) return;
    }
}

void PlanRun::Abandon(const std::string& why) {
    if (job_) {
        job_->Abandon(why);
        Finish(current_, job_->State(), job_->Last().reason);
        job_.reset();
    }
    for (; next_ < rows_.size(); ++next_) {
        Row& row = rows_[next_];
        SetupState state = row.target ? SetupState::Failed : row.verdict;
        std::string reason = row.target ? why : row.reason;
        Report(next_, SetupProgress{state, reason, {}});
        Finish(next_, state, reason);
    }
}

std::optional<std::size_t> PlanRun::Current() const noexcept {
    if (job_) return current_;
    return std::nullopt;
}

std::size_t PlanRun::Count(SetupState state) const noexcept {
    std::size_t n = 0;
    for (std::size_t r = 0; r < outcomes_.size(); ++r) {
        if (done_[r] && outcomes_[r].state == state) ++n;
    }
    return n;
}

}  // namespace kalmo::host
