#pragma once
// Which on-line DTUs the supervision must look at for the time-out, by
// their last logon, earliest first: a tick looks only at those whose time
// may have come. A logon that is later than the one watched needs no call
// (the DTU is looked at early, then watched again); only an earlier one does.
#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "net/Clock.h"

class TimeoutSchedule {
public:
    using Id = uint64_t;
    // Looks at `id` once `now` is more than the limit after `logon`, or
    // sooner when an earlier logon is watched already.
    void watch(Id id, int64_t logon) {
        auto [it, fresh] = at_.try_emplace(id, logon);
        if (!fresh) {
            if (logon >= it->second) return;
            it->second = logon;
        }
        heap_.push({logon, id});
    }
    // The DTUs whose watched logon is more than `limit` before `now`, no
    // longer watched.
    std::vector<Id> due(int64_t now, int64_t limit) {
        std::vector<Id> out;
        while (!heap_.empty() && fileTimeAfter(now, heap_.top().logon, limit)) {
            const Entry e = heap_.top();
            heap_.pop();
            auto it = at_.find(e.id);
            if (it == at_.end() || it->second != e.logon) continue;  // watched earlier, looked at already
            at_.erase(it);
            out.push_back(e.id);
        }
        return out;
    }
    size_t watched() const { return at_.size(); }

private:
    struct Entry {
        int64_t logon;
        Id id;
        bool operator>(const Entry& o) const { return logon > o.logon; }
    };
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap_;
    std::unordered_map<Id, int64_t> at_;  // the logon each DTU is watched by
};
