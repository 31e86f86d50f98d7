#include "vsp/DtuLinkState.h"

#include <algorithm>

void DtuLinkState::changed() {
    // Sequentially consistent with take()'s reset: a change made before the
    // reset is seen by the pass that follows it, one made after is told.
    for (int k = 0; k < WATCHERS; ++k) {
        if (told_[k].load() || told_[k].exchange(true)) continue;
        if (changes_[k]) changes_[k]->add(*this);
    }
}

void DtuChanges::add(DtuLinkState& d) {
    std::lock_guard<std::mutex> lk(lock_);
    if (d.member_[slot_]) changed_.push_back(&d);
}

void DtuChanges::join(DtuLinkState& d) {
    {
        std::lock_guard<std::mutex> lk(lock_);
        d.changes_[slot_] = this;
        d.member_[slot_] = true;
        d.told_[slot_] = false;
    }
    d.changed();
}

void DtuChanges::leave(DtuLinkState& d) {
    std::lock_guard<std::mutex> lk(lock_);
    if (!d.member_[slot_]) return;
    d.member_[slot_] = false;
    // Told for good: a reader still holding the record adds it no more.
    if (d.told_[slot_].exchange(true)) std::erase(changed_, &d);
}

std::vector<DtuLinkState*> DtuChanges::take() {
    std::vector<DtuLinkState*> out;
    std::lock_guard<std::mutex> lk(lock_);
    out.swap(changed_);
    for (DtuLinkState* d : out) d->told_[slot_] = false;
    return out;
}
