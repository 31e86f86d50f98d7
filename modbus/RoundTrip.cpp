/*
 * Keeps round-trip times in µs: add writes each one into the ring and into one histogram bucket.
 * summary ranks the ring's samples when asked, and histogram copies the running buckets. Until the
 * first add no block exists, and both return empty values.
 */
#include "modbus/RoundTrip.h"

#include <algorithm>

uint64_t RoundTrip::Histogram::count() const {
    uint64_t n = 0;
    for (uint64_t c : counts) n += c;
    return n;
}

void RoundTrip::add(uint64_t us) {
    if (!kept_) kept_ = std::make_unique<Kept>();
    kept_->samples[next_] = us;
    next_ = (next_ + 1) % WINDOW;
    if (count_ < WINDOW) ++count_;
    ++added_;
    // The first bound it does not exceed (Prometheus's `le`).
    const auto b = std::lower_bound(BOUNDS_US.begin(), BOUNDS_US.end(), us) - BOUNDS_US.begin();
    ++kept_->histogram.counts[static_cast<size_t>(b)];
    kept_->histogram.sumUs += us;
}

RoundTrip::Histogram RoundTrip::histogram() const { return kept_ ? kept_->histogram : Histogram{}; }

RoundTrip::Summary RoundTrip::summary() const {
    if (count_ == 0) return {};
    std::array<uint64_t, WINDOW> s;
    std::copy_n(kept_->samples.begin(), count_, s.begin());
    auto rank = [&](size_t percent) {
        // With 10 samples, 99 gives r = (990 + 99) / 100 = 10, the largest, and 50 gives 599 / 100
        // = 5.
        const size_t r = (percent * count_ + 99) / 100;  // nearest rank, 1-based
        auto at = s.begin() + static_cast<std::ptrdiff_t>(r - 1);
        std::nth_element(s.begin(), at, s.begin() + static_cast<std::ptrdiff_t>(count_));
        return *at;
    };
    Summary out;
    out.count = count_;
    out.medianUs = rank(50);
    out.p99Us = rank(99);
    return out;
}
