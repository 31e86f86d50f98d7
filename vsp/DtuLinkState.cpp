#include "vsp/DtuLinkState.h"

#include <algorithm>

void DtuLinkState::changed() {
    // Sequentially consistent with take()'s reset: a change made before the
    // reset is seen by the refresh that follows it, one made after is told.
    if (told_.load() || told_.exchange(true)) return;
    if (changes_) changes_->add(*this);
}

void DtuChanges::add(DtuLinkState& d) {
    std::lock_guard<std::mutex> lk(lock_);
    if (d.member_) changed_.push_back(&d);
}

void DtuChanges::join(DtuLinkState& d) {
    {
        std::lock_guard<std::mutex> lk(lock_);
        d.changes_ = this;
        d.member_ = true;
        d.told_ = false;
    }
    d.changed();
}

void DtuChanges::leave(DtuLinkState& d) {
    std::lock_guard<std::mutex> lk(lock_);
    if (!d.member_) return;
    d.member_ = false;
    // Told for good: a reader still holding the record adds it no more.
    if (d.told_.exchange(true)) std::erase(changed_, &d);
}

std::vector<DtuLinkState*> DtuChanges::take() {
    std::vector<DtuLinkState*> out;
    std::lock_guard<std::mutex> lk(lock_);
    out.swap(changed_);
    for (DtuLinkState* d : out) d->told_ = false;
    return out;
}
