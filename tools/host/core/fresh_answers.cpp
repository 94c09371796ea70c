#include "fresh_answers.h"

namespace kalmo::host {

bool FreshAnswers::EmptyNow(bool wanted, Clock::time_point now, Wall::time_point wall) {
    if (!wanted) return false;
    if (round_ && now - lastEmptied_ < every_) return false;
    round_ = true;
    lastEmptied_ = now;
    lastEmptiedWall_ = wall;
    return true;
}

void FreshAnswers::Heard(const ReaderKey& key, Wall::time_point when) {
    if (!round_) return;
    auto [it, added] = heard_.emplace(key, when);
    if (!added && it->second < when) it->second = when;
}

std::vector<uint32_t> FreshAnswers::Silent(const ReaderView& view, bool wanted, Clock::time_point now,
                                           const std::function<bool(uint32_t)>& listed) {
    std::vector<uint32_t> out;
    if (!round_ || wanted || now - lastEmptied_ < timeout_) return out;
    round_ = false;
    bool have = false;
    bool quiet = true;
    uint32_t id = 0;
    auto close = [&] {
        if (have && quiet && !(listed && listed(id))) out.push_back(id);
    };
    for (const auto& [key, entry] : view.Entries()) {
        if (!have || key.first != id) {
            close();
            have = true;
            id = key.first;
            quiet = true;
        }
        auto heard = heard_.find(key);
        if (heard != heard_.end() && heard->second >= lastEmptiedWall_) quiet = false;
    }
    close();
    heard_.clear();
    return out;
}

}  // namespace kalmo::host
