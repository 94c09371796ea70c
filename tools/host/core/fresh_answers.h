// What a setup being verified needs to see may show only in fresh answers
// (SetupJob::NeedsFreshAnswers), which a program gets by emptying the
// library's list now and then. An emptied list forgets its readers without
// an event, so the workers' aging never reports one that went silent
// meanwhile: once the list has not been emptied for the time-out, the
// readers not heard since the last emptying are gone. This is the
// bookkeeping of it; the caller empties the list and folds the removals
// into its view. Pure code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "view.h"

namespace kalmo::host {

class FreshAnswers {
public:
    using Clock = std::chrono::steady_clock;
    using Wall = std::chrono::system_clock;

    // every: the least time between two emptyings; timeout: the workers'
    // time-out, after which a reader not heard counts as gone.
    FreshAnswers(std::chrono::milliseconds every, std::chrono::milliseconds timeout)
        : every_(every), timeout_(timeout) {}

    // True when the list is to be emptied now: fresh answers are wanted and
    // the last emptying is at least `every` ago. The emptying is then noted
    // as made at now, and at wall on the workers' clock (taken before the
    // list is emptied).
    bool EmptyNow(bool wanted, Clock::time_point now, Wall::time_point wall);

    // A worker's sighting of key, taken at when, went into the view. The
    // times are the workers' so that an answer taken before an emptying and
    // folded in after it counts as before it.
    void Heard(const ReaderKey& key, Wall::time_point when);

    // Once fresh answers are no longer wanted and the last emptying is the
    // time-out ago: the device ids in view none of whose entries was heard
    // since the last emptying (by device id, as the library ages readers:
    // one heard on another network keeps them all), in ascending order. A
    // device id that listed says the library's list holds is kept too (its
    // sighting may have been lost on the way). Once per round of emptyings:
    // empty at every other call.
    std::vector<uint32_t> Silent(const ReaderView& view, bool wanted, Clock::time_point now,
                                 const std::function<bool(uint32_t)>& listed = {});

    // Emptyings were made whose silent readers are not told yet.
    bool RoundOpen() const noexcept { return round_; }

private:
    std::chrono::milliseconds every_;
    std::chrono::milliseconds timeout_;
    bool round_ = false;
    Clock::time_point lastEmptied_{};
    Wall::time_point lastEmptiedWall_{};
    // Kept only while a round is open: before its first emptying every
    // sighting is older than the emptying anyway.
    std::map<ReaderKey, Wall::time_point> heard_;
};

}  // namespace kalmo::host
