#pragma once
// The Prometheus text exposition (format 0.0.4) of a snapshot of the fleet,
// made piece by piece as the scraper takes it: 10,000 DTUs never sit in
// memory as one text.
#include <cstdint>
#include <string>
#include <vector>

#include "health/FleetHealth.h"

struct PortMetrics {
    int port = 0;
    bool inUse = false;  // a program has it open
    uint64_t slowProgramBytes = 0, notOpenBytes = 0, unroutedRequests = 0;
};

class MetricsText {
public:
    MetricsText(std::vector<LinkTotals> dtus, std::vector<PortMetrics> ports, uint64_t historyEventsLost,
                uint64_t historyWriteFailures);
    // Appends the next lines to `out` until it holds about `max` bytes;
    // false once everything was given.
    bool next(std::string& out, size_t max);
    // The whole text at once (tests).
    std::string all();

private:
    std::vector<LinkTotals> dtus_;
    std::vector<PortMetrics> ports_;
    uint64_t fleet_[2];  // history events lost, history writes failed
    size_t family_ = 0, item_ = 0;
};

// A label value with \, " and line breaks escaped.
std::string labelValue(const std::string& s);
