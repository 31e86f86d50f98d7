/*
 * Turns drop counts into text, JSON and labels, and limits the drop lines per device number.
 * drop() counts in the DTU's atomics, then adds to a Pending under mu_. If the DTU has had no line
 * in the last minute, drop() says the totals at once. tick() says each gathered total whose last
 * line is a minute old and forgets DTUs that stayed quiet. Lines are built under the lock and
 * written after it.
 */
#include "vsp/Drops.h"

#include <vector>

#include "net/LogLine.h"
#include "vsp/DtuLinkState.h"

namespace {
constexpr uint64_t MINUTE_MS = 60000;
// DTUs whose drops wait to be said; beyond it they are counted only.
constexpr size_t MAX_PENDING = 65536;

// These three tables are indexed by DropReason's value, so they keep the enum's order and hold
// DROP_REASONS entries each.
constexpr const char* TEXTS[DROP_REASONS] = {"off line", "not selected", "not open", "program too slow",
                                             "unrouted", "stranger",     "cut",   "late",
                                             "duplicate", "send failed"};
constexpr const char* KEYS[DROP_REASONS] = {"offline", "notSelected", "notOpen", "slowProgram",
                                            "unrouted", "stranger", "cut", "late", "duplicate", "sendFailed"};
constexpr const char* LABELS[DROP_REASONS] = {"offline",  "not_selected", "not_open", "slow_program", "unrouted",
                                              "stranger", "cut",          "late",     "duplicate",    "send_failed"};
constexpr const char* WAY_TEXT[DROP_WAYS] = {"from it", "to it"};
constexpr const char* WAY_KEY[DROP_WAYS] = {"fromDtu", "toDtu"};
}  // namespace

const char* dropReasonText(DropReason r) { return TEXTS[static_cast<size_t>(r)]; }
const char* dropReasonKey(DropReason r) { return KEYS[static_cast<size_t>(r)]; }
const char* dropReasonLabel(DropReason r) { return LABELS[static_cast<size_t>(r)]; }

uint64_t DropTotals::way(DropWay w) const {
    uint64_t sum = 0;
    for (uint64_t k : n[static_cast<size_t>(w)]) sum += k;
    return sum;
}

std::string DropTotals::text() const {
    std::string out;
    for (size_t w = 0; w < DROP_WAYS; ++w) {
        // A way with no drops is left out, so all-zero totals give an empty string.
        const uint64_t all = way(static_cast<DropWay>(w));
        if (!all) continue;
        if (!out.empty()) out += ", ";
        out += std::to_string(all) + " " + WAY_TEXT[w] + " (";
        bool first = true;
        for (size_t r = 0; r < DROP_REASONS; ++r) {
            if (!n[w][r]) continue;
            if (!first) out += ", ";
            // A single reason needs no count of its own.
            out += n[w][r] == all ? std::string(TEXTS[r]) : std::to_string(n[w][r]) + " " + TEXTS[r];
            first = false;
        }
        out += ")";
    }
    return out;
}

std::string DropTotals::json() const {
    std::string out = "{";
    for (size_t w = 0; w < DROP_WAYS; ++w) {
        // Unlike text(), every way and reason is written, zeros included.
        out += std::string(w ? ", " : "") + "\"" + WAY_KEY[w] + "\": {";
        for (size_t r = 0; r < DROP_REASONS; ++r)
            out += std::string(r ? ", " : "") + "\"" + KEYS[r] + "\": " + std::to_string(n[w][r]);
        out += "}";
    }
    return out + "}";
}

DropTotals& DropTotals::operator+=(const DropTotals& o) {
    for (size_t w = 0; w < DROP_WAYS; ++w)
        for (size_t r = 0; r < DROP_REASONS; ++r) n[w][r] += o.n[w][r];
    return *this;
}

DropTotals DropCounts::totals() const {
    DropTotals t;
    for (size_t w = 0; w < DROP_WAYS; ++w)
        for (size_t r = 0; r < DROP_REASONS; ++r) t.n[w][r] = n[w][r].load(std::memory_order_relaxed);
    return t;
}

std::string DropLog::line(const std::string& devNo, const DropTotals& t) {
    return "vsp-manager: DTU " + devNo + ": dropped " + t.text() + "\n";
}

void DropLog::drop(DtuLinkState& dtu, const std::string& devNo, DropWay w, DropReason r) {
    // The drop is counted in the DTU before any rate limit, so the list and the tooltip see every
    // drop.
    dtu.dropped(w, r);
    const uint64_t now = clock_.tickMs();
    std::string say;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = pending_.find(devNo);
        if (it == pending_.end()) {
            // Past the cap, a new DTU's drop is counted in its own drops only and gets no line.
            if (pending_.size() >= MAX_PENDING) return;
            it = pending_.emplace(devNo, Pending{}).first;
        }
        Pending& p = it->second;
        p.since.n[static_cast<size_t>(w)][static_cast<size_t>(r)]++;
        // Within a minute of the last line, the drop only waits in `since` for tick(): a drop at
        // 10 s after a line at 0 s waits, and tick() says it at 60 s or later.
        if (p.said && now - p.saidMs < MINUTE_MS) return;
        say = line(devNo, p.since);
        p.since = {};
        p.said = true;
        p.saidMs = now;
    }
    logLine(say);
}

void DropLog::tick() {
    const uint64_t now = clock_.tickMs();
    std::string say;
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            Pending& p = it->second;
            // A minute after its last line, a DTU's gathered drops are said; with none gathered,
            // the DTU is erased, so its next drop is said at once again.
            if (now - p.saidMs < MINUTE_MS) {
                ++it;
                continue;
            }
            if (p.since.total() == 0) {  // a quiet minute: forgotten
                it = pending_.erase(it);
                continue;
            }
            // All due lines go out in one logLine call.
            say += line(it->first, p.since);
            p.since = {};
            p.saidMs = now;
            ++it;
        }
    }
    if (!say.empty()) logLine(say);
}
