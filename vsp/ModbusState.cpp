/*
 * Serializes every call on the DTU's guard under one mutex and reads the clock inside that lock,
 * so a claim's time and its answer's time come from one clock in order.
 */
#include "vsp/ModbusState.h"

ModbusGuard::Claim ModbusState::claim(Clock& clock, const uint8_t* req, int len, ModbusOwner owner,
                                      uint64_t& atUs, uint64_t staleUs) {
    std::lock_guard<std::mutex> lk(lock_);
    atUs = clock.tickUs();
    const ModbusGuard::Claim c = guard_.claim(req, len, owner, atUs, staleUs);
    // A draining DTU reports in atUs the drain's end rather than the claim time.
    if (c == ModbusGuard::Claim::Draining) atUs = guard_.drainEndUs(atUs);
    return c;
}

void ModbusState::unclaim(ModbusOwner owner) {
    std::lock_guard<std::mutex> lk(lock_);
    guard_.unclaim(owner);
}

void ModbusState::expire(Clock& clock, ModbusOwner owner) {
    std::lock_guard<std::mutex> lk(lock_);
    guard_.expire(owner, clock.tickUs());
}

bool ModbusState::askedAgain(Clock& clock, ModbusOwner owner) {
    std::lock_guard<std::mutex> lk(lock_);
    return guard_.askedAgain(owner, clock.tickUs());
}

uint64_t ModbusState::againAt(ModbusOwner owner) const {
    std::lock_guard<std::mutex> lk(lock_);
    return guard_.againAt(owner);
}

int ModbusState::waitMs(Clock& clock) const {
    constexpr int BUSY_POLL_MS = 2;
    std::lock_guard<std::mutex> lk(lock_);
    const uint64_t now = clock.tickUs();
    if (guard_.state(now) == ModbusGuard::Claim::Taken) return 0;
    const uint64_t end = guard_.drainEndUs(now);
    // Rounded up by a whole millisecond: 2500 µs left gives 3 ms, so the retry lands after the
    // end; a zero end means none is known, so a 2 ms poll follows.
    return end ? static_cast<int>((end - now) / 1000 + 1) : BUSY_POLL_MS;
}

RoundTrip::Histogram ModbusState::histogram() const {
    std::lock_guard<std::mutex> lk(lock_);
    return guard_.roundTripHistogram();
}

RoundTrip::Summary ModbusState::summary() const {
    std::lock_guard<std::mutex> lk(lock_);
    return guard_.roundTrips();
}
