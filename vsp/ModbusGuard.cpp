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

int ModbusGuard::sent(const uint8_t* req, int len, ModbusOwner owner, uint64_t nowUs) {
    const int stale = static_cast<int>(buf_.size() - start_);
    buf_.clear();
    start_ = 0;
    passing_ = false;
    outstanding_ = len >= 2 && req[0] != MODBUS_BROADCAST;
    if (!outstanding_) return stale;
    owner_ = owner;
    sentUs_ = nowUs;
    unit_ = req[0];
    fc_ = req[1];
    shape_ = Shape::Any;
    if (len >= 6 && (fc_ == 1 || fc_ == 2 || fc_ == 3 || fc_ == 4)) {
        const unsigned qty = word(req + 4);
        const unsigned bytes = fc_ <= 2 ? (qty + 7) / 8 : 2 * qty;
        if (bytes <= 0xFF) {
            shape_ = Shape::ByteCount;
            count_ = static_cast<uint8_t>(bytes);
        }
    } else if (len >= 6 && (fc_ == 5 || fc_ == 6 || fc_ == 15 || fc_ == 16)) {
        shape_ = Shape::Echo;
        std::memcpy(echo_, req + 2, 4);
    }
    return stale;
}

bool ModbusGuard::free(uint64_t nowUs, uint64_t holdUs) const {
    return !outstanding_ || nowUs - sentUs_ >= holdUs;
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

bool ModbusGuard::sameRequest(const uint8_t* p) const {
    return outstanding_ && p[0] == unit_ && (p[1] == fc_ || p[1] == (fc_ | 0x80));
}

bool ModbusGuard::matches(const uint8_t* p, int len) const {
    if (!sameRequest(p)) return false;
    if (p[1] & 0x80) return true;
    switch (shape_) {
    case Shape::ByteCount: return len >= 3 && p[2] == count_;
    case Shape::Echo: return len >= 6 && std::memcmp(p + 2, echo_, 4) == 0;
    case Shape::Any: return true;
    }
    return false;
}

bool ModbusGuard::next(uint64_t nowUs, GuardVerdict& v) {
    if (start_ >= buf_.size()) return false;
    const uint8_t* p = buf_.data() + start_;
    const int n = static_cast<int>(buf_.size() - start_);
    auto cut = [&](GuardVerdict::Kind kind, int len) {
        v = {kind, p, len, owner_, 0};
        start_ += static_cast<size_t>(len);
        return true;
    };
    if (passing_) return cut(GuardVerdict::Deliver, n);
    const int len = modbusAnswerLength(p, n);
    if (len == 0) return false;
    if (len > 0 && len <= RTU_FRAME_MAX) {
        if (len > n) return false;
        if (modbusCrcOk(p, len)) {
            if (!matches(p, len)) return cut(GuardVerdict::Late, len);
            outstanding_ = false;  // once
            cut(GuardVerdict::Deliver, len);
            v.rttUs = nowUs - sentUs_;
            return true;
        }
    } else if (len < 0 && sameRequest(p)) {
        // No length to cut by: the program's own framing decides.
        passing_ = true;
        outstanding_ = false;
        cut(GuardVerdict::Deliver, n);
        v.rttUs = nowUs - sentUs_;
        return true;
    }
    // No answer starts here: dropped up to where one does.
    return cut(GuardVerdict::Late, nextAnswer(p, n));
}
