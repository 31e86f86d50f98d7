#pragma once
// Where ModbusLinks hands the DTUs' answers to requests the gateway sent
// (the gateway lives above the core and registers itself), and what the
// shell shows of it.
#include <cstdint>
#include <string>

#include "net/StatusFacts.h"

struct DtuLinkState;

class ModbusSink {
public:
    virtual ~ModbusSink() = default;
    // The answer `p` of `dtu` to the gateway's request `seq`: false when that
    // request is over (timed out, its master gone), so the answer is late.
    // Socket worker; must not wait.
    virtual bool answer(const DtuLinkState& dtu, uint64_t seq, const uint8_t* p, int len) = 0;
    // What came for request `seq` may be a copy of an earlier answer: it may
    // be asked again from `againUs` on (the clock's tickUs). Socket worker.
    virtual void unclear(const DtuLinkState& dtu, uint64_t seq, uint64_t againUs) = 0;
    // For `status`: where it listens and each master's counts.
    virtual void status(StatusFacts& out) const = 0;
};
