#pragma once
// The datagrams waiting for a program that reads slower than its DTUs send:
// their bytes back to back in one ring, their lengths in another. A datagram
// is taken whole or, past the limit, not at all; each counts its bytes and
// ENTRY_COST against the limit. The rings grow (by doubling, up to what the
// limit needs) only while the program lags, so a datagram costs no memory
// allocation of its own. Not thread-safe: its owner locks.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

class DatagramRing {
public:
    // What a queued datagram costs besides its bytes, so that a flood of
    // tiny datagrams is bounded in memory too.
    static constexpr size_t ENTRY_COST = 64;

    explicit DatagramRing(size_t limit) : limit_(limit) {}

    // Whether a datagram of `len` bytes is within the limit.
    bool fits(size_t len) const { return cost_ + len + ENTRY_COST <= limit_; }
    // Keeps bytes [done, len) of a datagram: one partly written already
    // (done > 0) is kept whatever the limit, a new one only when it fits.
    bool push(const uint8_t* p, size_t len, size_t done);
    // What waits, front first, in at most two spans; returns how many.
    int spans(iovec out[2]) const;
    // `n` bytes from the front reached the program.
    void consume(size_t n);
    void clear();

    bool empty() const { return count_ == 0; }
    size_t cost() const { return cost_; }     // as counted against the limit
    size_t bytes() const { return bytes_; }   // not yet written
    size_t datagrams() const { return count_; }
    size_t capacity() const { return byteCap_; }

private:
    void reserve(size_t bytes, size_t datagrams);

    const size_t limit_;
    std::unique_ptr<uint8_t[]> ring_;
    size_t byteCap_ = 0, head_ = 0, bytes_ = 0;
    std::unique_ptr<uint32_t[]> lens_;  // what is left of each datagram
    size_t lenCap_ = 0, first_ = 0, count_ = 0;
    size_t cost_ = 0;
};
