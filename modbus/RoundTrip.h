#pragma once
// A DTU's round trips (request out, its answer in): the last WINDOW samples
// in a ring, made at the first sample (a DTU that never answers Modbus pays
// a pointer), so that adding one later never allocates; the median and the
// 99th percentile (nearest rank) are worked out when asked. Pure: the caller
// locks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

class RoundTrip {
public:
    static constexpr size_t WINDOW = 512;
    struct Summary {
        size_t count = 0;  // samples it is made of
        uint64_t medianUs = 0, p99Us = 0;
    };
    void add(uint64_t us);
    Summary summary() const;
    uint64_t added() const { return added_; }  // samples ever

private:
    std::unique_ptr<std::array<uint64_t, WINDOW>> samples_;
    size_t next_ = 0, count_ = 0;
    uint64_t added_ = 0;
};
