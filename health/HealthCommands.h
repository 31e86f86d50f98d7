#pragma once
// `vsp-manager history DTU [--since TIME] [--json|--csv]` and
// `vsp-manager stats [--json]`, answered from the history and the totals.
#include <memory>
#include <string>
#include <vector>

#include "shell/ShellReply.h"
#include "health/FleetHealth.h"

class HealthCommands {
public:
    HealthCommands(FleetHealth& health, Clock& clock) : health_(&health), clock_(clock) {}
    // With no manager running: the history file alone, read only (a
    // writer may start beside it); `stats` gives the last day's counts.
    HealthCommands(std::string historyPath, Clock& clock) : path_(std::move(historyPath)), clock_(clock) {}
    // True when the command is one of these (its answer in `r`).
    bool run(const std::vector<std::string>& args, ShellReply& r);

    // A row of `stats`: the totals and, where the history is kept, the last day.
    struct DtuStats {
        LinkTotals t;
        bool kept = false;  // the history says the rest
        int64_t onlineMs = 0, offlineMs = 0;  // of the last day (or since it was first seen)
        uint64_t reconnects = 0;              // in the last day
    };
    // Worst link first: most off-line time in the last day, then most
    // reconnects. `fresh`: what just happened is written first (the
    // window's periodic look takes the history as it is, at most a second
    // behind, and never waits for the writer).
    std::vector<DtuStats> stats(bool fresh = true);
    // The history's file for a reader of its own; empty when none is kept.
    std::string historyPath() const { return !health_ ? path_ : health_->keeping() ? health_->settings().dbPath : std::string(); }
    Clock& clock() { return clock_; }

private:
    ShellReply history(const std::vector<std::string>& args);
    ShellReply statsReply(bool json);
    HistoryStore* reader();
    std::string fault() const { return health_ ? health_->fault() : std::string(); }
    // The rows of stats: the totals since start, or with no manager the
    // last day's counts of every DTU the history knows.
    std::vector<LinkTotals> totals(HistoryStore* db, int64_t from);

    FleetHealth* health_ = nullptr;
    std::string path_;
    Clock& clock_;
    std::unique_ptr<HistoryStore> reader_;
    std::string readError_;  // why the file could not be opened
};
