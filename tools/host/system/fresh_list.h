// The library's side of FreshAnswers: while a setup being verified needs
// fresh answers (SetupJob::NeedsFreshAnswers, PlanRun::NeedsFreshAnswers),
// the library's list is emptied every few hundred milliseconds, and once
// that is over and the time-out has passed, the readers that were not heard
// since the last emptying are named, so that the caller removes them as the
// workers' aging would have. Readers that the emptying made new to the
// library come back as new readers (event 1): a caller that keeps its own
// view folds them in as the readers it knows, unchanged or changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "fresh_answers.h"
#include "view.h"

namespace kalmo::host {

class FreshList {
public:
    using Clock = FreshAnswers::Clock;

    // every: the least time between two emptyings; timeout: the workers'.
    FreshList(std::chrono::milliseconds every, std::chrono::milliseconds timeout)
        : answers_(every, timeout) {}

    // A worker's sighting (not a removal) went into the view.
    void Heard(const ReaderKey& key, FreshAnswers::Wall::time_point when) { answers_.Heard(key, when); }

    // Call after every step of the setups, with whether one of them needs
    // fresh answers: empties the library's list when it is due. Returns the
    // device ids of view that are gone (none heard since the last emptying,
    // and none in the library's list), to be removed by the caller.
    std::vector<uint32_t> Step(bool wanted, const ReaderView& view, Clock::time_point now = Clock::now());

private:
    FreshAnswers answers_;
};

}  // namespace kalmo::host
