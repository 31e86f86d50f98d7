#include "vsp/ModbusGuard.h"

#include <cstring>

#include "vsp/Modbus.h"

namespace {
// Room for a long answer and the datagram that completes it, so gathering never allocates.
constexpr size_t BUF_RESERVE = 4096;

uint16_t word(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Where the first complete answer with a good CRC starts after the first byte; `n` when none.
int nextAnswer(const uint8_t* p, int n) {
    for (int k = 1; k < n; ++k) {
        const int len = modbusAnswerLength(p + k, n - k);
        if (len > 0 && len <= RTU_FRAME_MAX && len <= n - k && modbusCrcOk(p + k, len)) return k;
    }
    return n;
}
}  // namespace

ModbusGuard::ModbusGuard() { buf_.reserve(BUF_RESERVE); }

void ModbusGuard::sent(const uint8_t* req, int len, ModbusOwner owner, uint64_t nowUs) {
    Pending& p = slots_[owner.kind];
    passing_ = false;  // what comes now may be the answer to this
    p = {};
    p.out = len >= 2 && req[0] != MODBUS_BROADCAST;
    if (!p.out) return;
    p.owner = owner;
    p.sentUs = nowUs;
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
}

bool ModbusGuard::free(uint64_t nowUs, uint64_t holdUs) const {
    for (const Pending& p : slots_)
        if (p.out && nowUs - p.sentUs < holdUs) return false;
    return true;
}

void ModbusGuard::compact() {
    if (start_ == 0) return;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
}

void ModbusGuard::take(const uint8_t* p, int n) {
    compact();
    buf_.insert(buf_.end(), p, p + n);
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

ModbusGuard::Pending* ModbusGuard::match(const uint8_t* p, int len, bool loose) {
    Pending* best = nullptr;
    for (Pending& s : slots_)
        if ((loose ? s.sameRequest(p) : s.matches(p, len)) && (!best || s.sentUs < best->sentUs)) best = &s;
    return best;
}

bool ModbusGuard::deliver(Pending& to, int len, uint64_t nowUs, GuardVerdict& v) {
    v = {GuardVerdict::Deliver, buf_.data() + start_, len, to.owner, nowUs - to.sentUs};
    start_ += static_cast<size_t>(len);
    to.out = false;  // once
    return true;
}

bool ModbusGuard::next(uint64_t nowUs, GuardVerdict& v) {
    if (start_ >= buf_.size()) return false;
    const uint8_t* p = buf_.data() + start_;
    const int n = static_cast<int>(buf_.size() - start_);
    auto late = [&](int len) {
        v = {GuardVerdict::Late, p, len, {}, 0};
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
            return at < n ? late(at) : false;
        }
        if (modbusCrcOk(p, len)) {
            Pending* to = match(p, len, false);
            return to ? deliver(*to, len, nowUs, v) : late(len);
        }
    } else if (Pending* to = len < 0 ? match(p, n, true) : nullptr) {
        // No length to cut by: the program's own framing decides.
        passing_ = true;
        passingTo_ = to->owner;
        return deliver(*to, n, nowUs, v);
    }
    // No answer starts here: dropped up to where one does.
    return late(nextAnswer(p, n));
}
