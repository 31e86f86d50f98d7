#pragma once
// The Modbus side of a DTU: its one outstanding request, the drain and the
// round trips (all in the guard), and how the gateway's requests to it
// ended. Every writer (the port's program through its reader, the gateway)
// and the dispatch go through these calls, which read the clock under the
// lock: a round trip is claim to answer on one clock, never negative. The
// lock is a leaf: taken alone or inside the registry's.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "modbus/ModbusGuard.h"
#include "net/Clock.h"

class ModbusState {
public:
    // The DTU for `owner`'s request `req`, before it leaves (see
    // ModbusGuard::claim). `atUs`: when it was taken, or until when the DTU drains.
    ModbusGuard::Claim claim(Clock& clock, const uint8_t* req, int len, ModbusOwner owner, uint64_t& atUs,
                             uint64_t staleUs = UINT64_MAX);
    // The claimed request did not leave whole: the DTU is free at once.
    void unclaim(ModbusOwner owner);
    // `owner` gave up on its request (nothing when it was answered): the DTU drains.
    void expire(Clock& clock, ModbusOwner owner);
    // `owner` sends its request again after an unclear answer (before it
    // leaves); false: it must not (see ModbusGuard::askedAgain).
    bool askedAgain(Clock& clock, ModbusOwner owner);
    // See ModbusGuard::againAt.
    uint64_t againAt(ModbusOwner owner) const;
    // How long a request for the DTU waits before it tries again: 0 when
    // the DTU is free, to the drain's end, or a short poll while another
    // writer's request is out (it has no end we know of).
    int waitMs(Clock& clock) const;
    // The DTU's bytes; what becomes of each answer or piece goes to
    // `verdict(const GuardVerdict&)`, under the lock.
    template <class Fn>
    void answers(Clock& clock, const uint8_t* p, int n, Fn&& verdict) {
        std::lock_guard<std::mutex> lk(lock_);
        const uint64_t now = clock.tickUs();
        guard_.take(p, n, now);
        GuardVerdict v;
        while (guard_.next(now, v)) verdict(v);
    }
    RoundTrip::Summary summary() const;
    RoundTrip::Histogram histogram() const;

    // The gateway's requests to the DTU and how they ended.
    std::atomic<uint64_t> gwRequests{0}, gwAnswered{0}, gwTimedOut{0}, gwBusy{0};

private:
    mutable std::mutex lock_;
    ModbusGuard guard_;
};
