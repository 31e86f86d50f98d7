#pragma once
// The Prometheus text exposition (format 0.0.4) of a snapshot of the fleet,
// made piece by piece as the scraper takes it: 10,000 DTUs never sit in
// memory as one text.
#include <cstdint>
#include <string>
#include <vector>

#include "health/FleetHealth.h"
#include "app/modbus/ModbusSink.h"
#include "health/ProcessFigures.h"
#include "modbus/RoundTrip.h"

struct PortMetrics {
    int port = 0;
    bool inUse = false;  // a program has it open
    uint64_t slowProgramBytes = 0, notOpenBytes = 0, unroutedRequests = 0;
};

// A DTU of a Modbus port: its round trips and how the gateway's requests
// to it ended.
struct ModbusMetrics {
    std::string devNo;
    int port = 0;
    RoundTrip::Histogram roundTrips;
    uint64_t gwRequests = 0, gwAnswered = 0, gwTimedOut = 0, gwBusy = 0;
};

// One sample each for the whole manager.
struct FleetMetrics {
    uint64_t historyEventsLost = 0, historyWriteFailures = 0;
    bool socketUp = false;  // the UDP socket (or the relay's stream) stands
    int relayUp = -1;       // logged on to the relay: 1 or 0; -1 in Direct mode
    ProcessFigures process;
};

class MetricsText {
public:
    MetricsText(std::vector<LinkTotals> dtus, std::vector<PortMetrics> ports, FleetMetrics fleet,
                std::vector<ModbusMetrics> modbus = {},
                std::vector<std::pair<std::string, GatewayCounts>> masters = {});
    // Appends the next lines to `out` until it holds about `max` bytes;
    // false once everything was given.
    bool next(std::string& out, size_t max);
    // The whole text at once (tests).
    std::string all();

    const std::vector<LinkTotals>& dtus() const { return dtus_; }
    const std::vector<PortMetrics>& ports() const { return ports_; }
    const FleetMetrics& fleet() const { return fleet_; }
    const std::vector<ModbusMetrics>& modbus() const { return modbus_; }
    const std::vector<std::pair<std::string, GatewayCounts>>& masters() const { return masters_; }

private:
    std::vector<LinkTotals> dtus_;
    std::vector<PortMetrics> ports_;
    FleetMetrics fleet_;
    std::vector<ModbusMetrics> modbus_;
    std::vector<std::pair<std::string, GatewayCounts>> masters_;  // by address (the gateway's)
    size_t family_ = 0, item_ = 0;
};

// A label value with \, " and line breaks escaped.
std::string labelValue(const std::string& s);
