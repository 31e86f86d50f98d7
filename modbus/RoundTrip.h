#pragma once
// A DTU's round trips (request out, its answer in): the last WINDOW samples
// in a ring, for the median and the 99th percentile (nearest rank) worked
// out when asked, and every sample since start counted in the buckets of a
// histogram (10 ms to 10 s, as cellular links answer). Both are made at the
// first sample (a DTU that never answers Modbus pays a pointer), so that
// adding one later never allocates. Pure: the caller locks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

class RoundTrip {
public:
    static constexpr size_t WINDOW = 512;
    // The buckets' upper bounds in µs; one more bucket holds what is above the last.
    static constexpr std::array<uint64_t, 10> BOUNDS_US = {10000,  25000,   50000,   100000,  250000,
                                                          500000, 1000000, 2500000, 5000000, 10000000};
    struct Summary {
        size_t count = 0;  // samples it is made of
        uint64_t medianUs = 0, p99Us = 0;
    };
    struct Histogram {
        std::array<uint64_t, BOUNDS_US.size() + 1> counts{};  // per bucket, not cumulative
        uint64_t sumUs = 0;
        uint64_t count() const;
    };
    void add(uint64_t us);
    Summary summary() const;
    Histogram histogram() const;
    uint64_t added() const { return added_; }  // samples ever

private:
    struct Kept {
        std::array<uint64_t, WINDOW> samples;
        Histogram histogram;
    };
    std::unique_ptr<Kept> kept_;
    size_t next_ = 0, count_ = 0;
    uint64_t added_ = 0;
};
