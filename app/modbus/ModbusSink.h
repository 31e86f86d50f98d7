#pragma once
// Where ModbusLinks hands the DTUs' answers to requests the gateway sent
// (the gateway lives above the core and registers itself), and what the
// shell shows of it.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/StatusFacts.h"

struct DtuLinkState;

// How a master's requests ended: each in exactly one of the columns after
// `requests` (sendFailed: the socket did not take it, 0x0B; broadcast: unit
// 0, sent and never answered; abandoned: its master left before it ended).
struct GatewayCounts {
    uint64_t requests = 0, answered = 0, timedOut = 0, noPath = 0, busy = 0, sendFailed = 0, broadcast = 0,
             abandoned = 0;
    uint64_t ended() const { return answered + timedOut + noPath + busy + sendFailed + broadcast + abandoned; }
    GatewayCounts& operator+=(const GatewayCounts& c) {
        requests += c.requests;
        answered += c.answered;
        timedOut += c.timedOut;
        noPath += c.noPath;
        busy += c.busy;
        sendFailed += c.sendFailed;
        broadcast += c.broadcast;
        abandoned += c.abandoned;
        return *this;
    }
};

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
    // For the metrics: the counts of every master address (the IP; the
    // ports of its connections summed) since start, those gone included.
    virtual std::vector<std::pair<std::string, GatewayCounts>> byMasterAddress() const = 0;
};
