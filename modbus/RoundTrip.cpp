#include "modbus/RoundTrip.h"

#include <algorithm>

void RoundTrip::add(uint64_t us) {
    if (!samples_) samples_ = std::make_unique<std::array<uint64_t, WINDOW>>();
    (*samples_)[next_] = us;
    next_ = (next_ + 1) % WINDOW;
    if (count_ < WINDOW) ++count_;
    ++added_;
}

RoundTrip::Summary RoundTrip::summary() const {
    if (count_ == 0) return {};
    std::array<uint64_t, WINDOW> s;
    std::copy_n(samples_->begin(), count_, s.begin());
    auto rank = [&](size_t percent) {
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
