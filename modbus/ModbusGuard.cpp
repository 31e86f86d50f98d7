#include "modbus/ModbusGuard.h"

#include <algorithm>
#include <cstring>

#include "modbus/Modbus.h"

namespace {
// Room for a long answer and the datagram that completes it, so gathering never allocates.
constexpr size_t BUF_RESERVE = 4096;
// Answers remembered for duplicates: a DTU answering faster than this many
// per drain time has its oldest forgotten first.
constexpr size_t SEEN_MAX = 512;
// Answers between two looks at the round trips for the drain time.
constexpr uint64_t DRAIN_EVERY = 32;
// Given-up requests remembered until their answers come.
constexpr size_t LOST_MAX = 16;

uint16_t word(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint64_t hashOf(const uint8_t* p, int n) {  // FNV-1a
    uint64_t h = 1469598103934665603ull;
    for (int i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

// Where the first complete answer with a good CRC starts after the first byte; `n` when none.
int nextAnswer(const uint8_t* p, int n) {
    for (int k = 1; k < n; ++k) {
        const int len = modbusAnswerLength(p + k, n - k);
        if (len > 0 && len <= RTU_FRAME_MAX && len <= n - k && modbusCrcOk(p + k, len)) return k;
    }
    return n;
}
}  // namespace

uint64_t ModbusGuard::drainFor(size_t samples, uint64_t p99Us) {
    if (samples == 0) return DRAIN_UNMEASURED_US;
    return std::clamp(2 * p99Us, DRAIN_MIN_US, DRAIN_MAX_US);
}

ModbusGuard::ModbusGuard() = default;

bool ModbusGuard::draining(uint64_t nowUs) const { return nowUs < std::min(drainQuietUs_, drainCapUs_); }

uint64_t ModbusGuard::drainEndUs(uint64_t nowUs) const {
    return draining(nowUs) ? std::min(drainQuietUs_, drainCapUs_) : 0;
}

ModbusGuard::Claim ModbusGuard::state(uint64_t nowUs) const {
    if (cur_.out) return Claim::Busy;
    return draining(nowUs) ? Claim::Draining : Claim::Taken;
}

ModbusGuard::Claim ModbusGuard::claim(const uint8_t* req, int len, ModbusOwner owner, uint64_t nowUs,
                                      uint64_t staleUs) {
    if (cur_.out) {
        const bool stale = nowUs >= cur_.sentUs && nowUs - cur_.sentUs >= staleUs;
        if (cur_.owner.kind != owner.kind && !stale) return Claim::Busy;
        expire(cur_.owner, nowUs);  // its writer has moved on, or it waited long enough
    }
    if (draining(nowUs)) return Claim::Draining;
    passing_ = false;  // what comes now may be the answer to this
    Pending& p = cur_;
    p = {};
    if (len < 2 || req[0] == MODBUS_BROADCAST) return Claim::Taken;  // nothing to wait for
    p.out = true;
    p.owner = owner;
    p.sentUs = nowUs;
    p.reqHash = hashOf(req, len);
    p.unit = req[0];
    p.fc = req[1];
    if (len >= 6 && (p.fc == 1 || p.fc == 2 || p.fc == 3 || p.fc == 4)) {
        const unsigned qty = word(req + 4);
        const unsigned bytes = p.fc <= 2 ? (qty + 7) / 8 : 2 * qty;
        if (bytes <= 0xFF) {
            p.shape = Shape::ByteCount;
            p.count = static_cast<uint8_t>(bytes);
        }
    } else if (len >= 6 && (p.fc == 5 || p.fc == 6 || p.fc == 15 || p.fc == 16)) {
        p.shape = Shape::Echo;
        std::memcpy(p.echo, req + 2, 4);
    }
    return Claim::Taken;
}

void ModbusGuard::unclaim(ModbusOwner owner) {
    if (cur_.out && cur_.owner == owner) cur_.out = false;
}

void ModbusGuard::expire(ModbusOwner owner, uint64_t nowUs) {
    if (!cur_.out || !(cur_.owner == owner)) return;
    expired_ = cur_;
    cur_.out = false;
    passing_ = false;
    const RoundTrip::Summary s = rtt_.summary();
    drainUs_ = drainFor(s.count, s.p99Us);
    drainQuietUs_ = nowUs + drainUs_;
    drainCapUs_ = nowUs + DRAIN_CAP_US;
    std::erase_if(lost_, [&](const Lost& l) { return nowUs >= l.untilUs; });
    if (lost_.size() >= LOST_MAX) lost_.erase(lost_.begin());
    lost_.push_back({expired_.unit, expired_.fc, nowUs + DRAIN_CAP_US});
}

bool ModbusGuard::askedAgain(ModbusOwner owner, uint64_t nowUs) {
    if (!againAt(owner)) return false;
    cur_.again = true;
    cur_.sentUs = nowUs;
    return true;
}

void ModbusGuard::compact() {
    if (start_ == 0) return;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
}

void ModbusGuard::take(const uint8_t* p, int n, uint64_t nowUs) {
    if (buf_.capacity() == 0) buf_.reserve(BUF_RESERVE);  // only for DTUs that answer Modbus
    compact();
    buf_.insert(buf_.end(), p, p + n);
    // A drain waits for quiet: whatever the DTU still sends keeps it going.
    if (draining(nowUs)) drainQuietUs_ = std::max(drainQuietUs_, nowUs + drainUs_);
}

bool ModbusGuard::staleMaybe(const uint8_t* p, uint64_t nowUs) const {
    for (const Lost& l : lost_)
        if (nowUs < l.untilUs && p[0] == l.unit && (p[1] == l.fc || p[1] == (l.fc | 0x80))) return true;
    return false;
}

void ModbusGuard::answeredLate(const uint8_t* p, uint64_t nowUs) {
    for (auto it = lost_.begin(); it != lost_.end(); ++it)
        if (nowUs < it->untilUs && p[0] == it->unit && (p[1] == it->fc || p[1] == (it->fc | 0x80))) {
            lost_.erase(it);
            return;
        }
}

bool ModbusGuard::Pending::sameRequest(const uint8_t* p) const {
    return out && p[0] == unit && (p[1] == fc || p[1] == (fc | 0x80));
}

bool ModbusGuard::Pending::matches(const uint8_t* p, int len) const {
    if (!sameRequest(p)) return false;
    if (p[1] & 0x80) return true;
    switch (shape) {
    case Shape::ByteCount: return len >= 3 && p[2] == count;
    case Shape::Echo: return len >= 6 && std::memcmp(p + 2, echo, 4) == 0;
    case Shape::Any: return true;
    }
    return false;
}

const ModbusGuard::Seen* ModbusGuard::seen(uint64_t hash, uint64_t nowUs) const {
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
        if (nowUs >= it->atUs && nowUs - it->atUs > drainUs_) break;  // older ones are older still
        if (it->answer == hash) return &*it;
    }
    return nullptr;
}

void ModbusGuard::remember(uint64_t answer, uint64_t request, uint64_t nowUs) {
    // Forget what the drain time has passed, and the oldest beyond the bound.
    size_t drop = 0;
    while (drop < seen_.size() && nowUs >= seen_[drop].atUs && nowUs - seen_[drop].atUs > drainUs_) ++drop;
    if (seen_.size() - drop >= SEEN_MAX) drop = seen_.size() - SEEN_MAX + 1;
    seen_.erase(seen_.begin(), seen_.begin() + static_cast<std::ptrdiff_t>(drop));
    seen_.push_back({answer, request, nowUs});
}

bool ModbusGuard::deliver(int len, uint64_t nowUs, GuardVerdict& v) {
    // Claimed and answered under the caller's one lock, on one clock: never negative.
    const uint64_t rtt = nowUs > cur_.sentUs ? nowUs - cur_.sentUs : 1;
    rtt_.add(rtt);
    if (rtt_.added() % DRAIN_EVERY == 1) {  // the window's percentile is worth a look now and then
        const RoundTrip::Summary s = rtt_.summary();
        drainUs_ = drainFor(s.count, s.p99Us);
    }
    v = {GuardVerdict::Deliver, buf_.data() + start_, len, cur_.owner, rtt};
    start_ += static_cast<size_t>(len);
    if (cur_.again)
        expire(cur_.owner, nowUs);  // the answer to the other sending may still come: drained
    else
        cur_.out = false;  // once
    return true;
}

bool ModbusGuard::next(uint64_t nowUs, GuardVerdict& v) {
    if (start_ >= buf_.size()) return false;
    const uint8_t* p = buf_.data() + start_;
    const int n = static_cast<int>(buf_.size() - start_);
    auto drop = [&](GuardVerdict::Kind kind, int len) {
        v = {kind, p, len, {}, 0};
        start_ += static_cast<size_t>(len);
        return true;
    };
    if (passing_) {
        v = {GuardVerdict::Deliver, p, n, passingTo_, 0};
        start_ = buf_.size();
        return true;
    }
    const int len = modbusAnswerLength(p, n);
    if (len == 0) return false;
    if (len > 0 && len <= RTU_FRAME_MAX) {
        if (len > n) {
            // The rest of an answer cut short, with a whole answer behind it: not worth waiting for.
            const int at = nextAnswer(p, n);
            return at < n ? drop(GuardVerdict::Late, at) : false;
        }
        if (modbusCrcOk(p, len)) {
            const uint64_t h = hashOf(p, len);
            const bool stale = staleInFlight(nowUs) && expired_.sameRequest(p);
            if (const Seen* s = seen(h, nowUs)) {
                // Sent already: a copy, unless it answers the very same request again.
                const bool fits = cur_.out && cur_.matches(p, len) && !stale;
                if (fits && s->request == cur_.reqHash) {
                    remember(h, cur_.reqHash, nowUs);
                    return deliver(len, nowUs, v);
                }
                if (!fits || cur_.unclear || cur_.again) return drop(GuardVerdict::Duplicate, len);
                // Another request's answer, or this one's with equal values:
                // once no copy of that one can come, asking again tells.
                cur_.unclear = true;
                cur_.againUs = s->atUs + drainUs_ + 1;
                v = {GuardVerdict::Unclear, p, len, cur_.owner, 0, cur_.againUs};
                start_ += static_cast<size_t>(len);
                return true;
            }
            if (stale) {
                // The answer the drain waited for: nothing else can be in flight now.
                remember(h, expired_.reqHash, nowUs);
                answeredLate(p, nowUs);
                expired_.out = false;
                endDrain();
                return drop(GuardVerdict::Late, len);
            }
            const bool maybeLost = staleMaybe(p, nowUs);
            if (cur_.matches(p, len) || (cur_.sameRequest(p) && !maybeLost)) {
                remember(h, cur_.reqHash, nowUs);
                return deliver(len, nowUs, v);
            }
            if (maybeLost) answeredLate(p, nowUs);  // one of theirs came at last
            return drop(GuardVerdict::Late, len);
        }
    } else if (len < 0 && cur_.sameRequest(p) && !staleMaybe(p, nowUs)) {
        // No length to cut by: the program's own framing decides.
        passing_ = true;
        passingTo_ = cur_.owner;
        return deliver(n, nowUs, v);
    }
    // No answer starts here: dropped up to where one does.
    return drop(GuardVerdict::Late, nextAnswer(p, n));
}
