#pragma once
// The process's own figures, as every Prometheus exporter gives them
// (process_*): read from /proc at each scrape.
#include <cstdint>

struct ProcessFigures {
    double cpuSeconds = 0;        // user and system
    double startTimeSeconds = 0;  // since 1970
    uint64_t residentBytes = 0, virtualBytes = 0, openFds = 0, maxFds = 0;
    static ProcessFigures read();
};
