/*
 * Queued datagrams live in two circular arrays under one limit. push() appends bytes at
 * head_+bytes_ and a length at first_+count_. spans() hands the waiting bytes to a vectored write,
 * and consume() advances both fronts, trimming a partly written datagram's length in place. When
 * reserve() must grow a ring, it unwraps the ring into a larger array. An emptied ring over
 * KEEP_BYTES is freed.
 */
#include "vsp/DatagramRing.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr size_t MIN_BYTES = 4096, MIN_DATAGRAMS = 64;
// Kept when the program has caught up; a longer lag's rings are let go.
constexpr size_t KEEP_BYTES = 64 * 1024;

// The capacity doubles from at least `least` and is capped at `most`, but never falls below
// `need`: cap 4096 and need 5000 with a large `most` give 8192, and cap 0 with need 100 gives
// 4096.
size_t grown(size_t cap, size_t need, size_t least, size_t most) {
    if (need <= cap) return cap;
    return std::max(need, std::min(std::max(least, cap * 2), most));
}
}  // namespace

void DatagramRing::reserve(size_t bytes, size_t datagrams) {
    const size_t byteCap = grown(byteCap_, bytes, MIN_BYTES, limit_);
    if (byteCap != byteCap_) {
        std::unique_ptr<uint8_t[]> ring(new uint8_t[byteCap]);
        // The old bytes are copied unwrapped, head first, so head_ restarts at 0.
        const size_t tail = std::min(bytes_, byteCap_ - head_);
        if (bytes_) {
            std::memcpy(ring.get(), ring_.get() + head_, tail);
            std::memcpy(ring.get() + tail, ring_.get(), bytes_ - tail);
        }
        ring_ = std::move(ring);
        byteCap_ = byteCap;
        head_ = 0;
    }
    const size_t lenCap = grown(lenCap_, datagrams, MIN_DATAGRAMS, limit_ / ENTRY_COST + 1);
    if (lenCap != lenCap_) {
        std::unique_ptr<uint32_t[]> lens(new uint32_t[lenCap]);
        for (size_t i = 0; i < count_; ++i) lens[i] = lens_[(first_ + i) % lenCap_];
        lens_ = std::move(lens);
        lenCap_ = lenCap;
        first_ = 0;
    }
}

bool DatagramRing::push(const uint8_t* p, size_t len, size_t done) {
    if (done == 0 && !fits(len)) return false;
    const size_t n = len - done;
    if (n == 0) return true;
    reserve(bytes_ + n, count_ + 1);
    // A datagram may wrap: the second copy takes the rest from index 0, or nothing.
    const size_t at = (head_ + bytes_) % byteCap_;
    const size_t first = std::min(n, byteCap_ - at);
    std::memcpy(ring_.get() + at, p + done, first);
    std::memcpy(ring_.get(), p + done + first, n - first);
    bytes_ += n;
    lens_[(first_ + count_) % lenCap_] = static_cast<uint32_t>(n);
    ++count_;
    cost_ += n + ENTRY_COST;
    return true;
}

int DatagramRing::spans(iovec out[2]) const {
    if (!bytes_) return 0;
    const size_t first = std::min(bytes_, byteCap_ - head_);
    out[0] = {ring_.get() + head_, first};
    if (first == bytes_) return 1;
    out[1] = {ring_.get(), bytes_ - first};
    return 2;
}

void DatagramRing::consume(size_t n) {
    n = std::min(n, bytes_);
    if (n == 0) return;
    head_ = (head_ + n) % byteCap_;
    bytes_ -= n;
    cost_ -= n;
    while (n > 0) {
        uint32_t& front = lens_[first_];
        const size_t take = std::min<size_t>(n, front);
        front -= static_cast<uint32_t>(take);
        n -= take;
        // A partly consumed datagram keeps its entry and its ENTRY_COST until its last byte goes.
        if (front > 0) break;
        first_ = (first_ + 1) % lenCap_;
        --count_;
        cost_ -= ENTRY_COST;
    }
    if (count_ == 0) {
        head_ = first_ = 0;
        if (byteCap_ > KEEP_BYTES) clear();
    }
}

void DatagramRing::clear() {
    ring_.reset();
    lens_.reset();
    byteCap_ = head_ = bytes_ = lenCap_ = first_ = count_ = cost_ = 0;
}
