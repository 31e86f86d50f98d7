#pragma once
// Every DTU's link measured and kept: the events the core tells (queued,
// never waited for), and once a second a sample of every DTU's counters,
// written to the history by a thread of its own in one transaction. The
// totals since start serve `stats` and the metrics.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/relay/LinkEvents.h"
#include "net/StatusFacts.h"
#include "health/HistoryStore.h"

struct HealthSettings {
    std::string dbPath;  // empty: no history, the totals only
    int keepDays = 30;
    int64_t maxBytes = int64_t{1} << 30;
};

// A DTU's counts since the manager started (or the DTU was made).
struct LinkTotals {
    uint64_t id = 0;
    std::string devNo;
    int port = 0;
    bool online = false;
    std::string addr;
    uint64_t txBytes = 0, rxBytes = 0, txDatagrams = 0, rxDatagrams = 0, logons = 0, moves = 0;
    uint64_t reconnects = 0;  // logons after a link lost (see linkLost)
    int64_t lastLogonMs = 0;  // Unix ms; 0: none known
    int32_t rssi = -1;        // as last read; -1: never
    DropTotals drops;
};

class FleetHealth : public LinkEventSink {
public:
    // Events the queue holds at most; more are counted, not kept.
    static constexpr size_t QUEUE_MAX = 65536;

    FleetHealth(LinkSource& core, Clock& clock, HealthSettings s);
    ~FleetHealth() override;
    FleetHealth(const FleetHealth&) = delete;
    FleetHealth& operator=(const FleetHealth&) = delete;

    // Opens the history (ending the on-line periods a killed run left open)
    // and starts the thread; false with `error` when the file cannot be used
    // (the thread runs all the same, for the totals).
    bool start(std::string& error);
    // Writes what is left, with the DTUs on line going off line (stopped).
    void stop();
    void post(const LinkEvent& e) override;

    std::vector<LinkTotals> totals();
    uint64_t lostEvents() const { return lost_.load(); }
    // Writes of the history that failed (each kept and tried again a second later).
    uint64_t writeFailures() const { return writeFailures_.load(); }
    // Why the history cannot be written (the file's name and the cause);
    // empty while it can.
    std::string fault() const;
    const HealthSettings& settings() const { return settings_; }
    // For `status`: where the history is kept and how its writing fares.
    void status(StatusFacts& out) const;
    bool keeping() const { return store_ != nullptr; }
    // A sample and a write now; true once done (tests, and before a read
    // that must see what just happened).
    bool flush(int timeoutMs = 5000);

private:
    struct Link {
        LinkTotals t;
        uint32_t last[6] = {};  // the counters as last sampled (the drops: t.drops)
    };
    void run();
    void pass(bool last);  // sample, then write: the thread's work, once a second
    // True when every DTU was visited (DTUs came or went).
    bool sample(int64_t nowMs, std::map<std::pair<std::string, int64_t>, HourCounts>& hours);

    LinkSource& core_;
    Clock& clock_;
    HealthSettings settings_;
    std::unique_ptr<HistoryStore> store_;

    std::mutex qLock_;  // taken inside the registry lock, around a push only
    std::vector<LinkEvent> queue_;
    std::atomic<uint64_t> lost_{0};
    bool lostSaid_ = false;  // the thread's
    bool writeSaid_ = false;  // the thread's
    // What a failed write did not keep, the thread's: written with the next
    // pass (the events up to QUEUE_MAX, past it counted as lost).
    std::vector<LinkEvent> unwritten_;
    std::map<std::pair<std::string, int64_t>, HourCounts> unwrittenHours_;
    std::atomic<uint64_t> writeFailures_{0};
    mutable std::mutex faultLock_;
    std::string fault_;
    void failed(const std::string& why);  // the thread's: counted, said once a spell

    std::mutex lock_;  // links_, and the thread's wake-ups
    std::condition_variable wake_;
    std::unordered_map<uint64_t, Link> links_;
    // The last logons of a former run (Unix ms) of DTUs not yet seen: see Manager::seedLastLogons.
    std::unordered_map<std::string, int64_t> formerLogons_;  // the thread's
    // By DTU number, what the events of this run told of those that went
    // off line or were read: was the link lost (the next logon a
    // reconnect), the reconnects counted, the RSSI read.
    struct RunLink {
        bool lost = false;
        uint64_t reconnects = 0;
        int32_t rssi = -1;
    };
    std::unordered_map<std::string, RunLink> runs_;
    bool reconnected(const LinkEvent& e);  // under lock_: the event counted
    std::vector<LinkSample> seen_;  // the thread's: the DTUs of a pass, kept for the next unless all were
    uint64_t sampledGen_ = 0;       // the thread's: see Manager::sampleLinks
    uint64_t asked_ = 0, done_ = 0;  // flush requests and passes made for them
    bool stopping_ = false;
    std::thread thread_;
    int64_t prunedAt_ = 0;  // ms
};
