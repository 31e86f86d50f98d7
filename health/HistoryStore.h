#pragma once
// The fleet's history in SQLite (write-ahead log) in the data folder: each
// DTU's events and its hourly counts. One connection per user: the health
// thread writes, the shell and the window read through their own. A commit
// is in the log before write() returns, so a killed manager loses only what
// was still queued, and the file always opens.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/relay/LinkEvents.h"

constexpr int64_t MS_PER_HOUR = 3600000;

// A DTU's counts over one hour (the hour: Unix ms / MS_PER_HOUR, UTC).
struct HourCounts {
    std::string devNo;
    int64_t hour = 0;
    uint64_t txBytes = 0, rxBytes = 0, txDatagrams = 0, rxDatagrams = 0, logons = 0, reconnects = 0, moves = 0;
    DropTotals drops;
    bool empty() const;
    HourCounts& operator+=(const HourCounts& o);
};

struct StoredEvent {
    static StoredEvent none() {  // no on/off-line event: kind Moved
        StoredEvent e;
        e.kind = LinkEventKind::Moved;
        return e;
    }
    int64_t ms = 0;
    LinkEventKind kind = LinkEventKind::Online;
    LinkCause cause = LinkCause::None;
    std::string addr, from;  // "a.b.c.d:port"; empty when none
    int32_t value = -1;
};

class HistoryStore {
public:
    // Opens (makes) the file, converting an older layout in place; ok()
    // false with error() when it cannot. A reader never converts: it
    // refuses a file of another layout.
    explicit HistoryStore(const std::string& path, bool readOnly = false);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;
    bool ok() const { return db_ != nullptr; }
    const std::string& error() const { return error_; }

    // One transaction: the events, the hours added to what is stored, and
    // the time the manager was last known to run. False, with the file's
    // name and the cause of the first statement that failed in error(), when
    // none of it was written.
    bool write(const std::vector<LinkEvent>& events, const std::vector<HourCounts>& hours, int64_t aliveMs);
    // Ends, at the time the last run was last known alive, the on-line
    // periods that run left open (a kill, a crash): cause Stopped. False as write.
    bool closeOpenPeriods();
    // Older than `keepMs` before `nowMs` goes; then, while the file holds more
    // than `maxBytes`, its oldest day. Returns the bytes in use, -1 (error())
    // when a deletion failed.
    int64_t prune(int64_t nowMs, int64_t keepMs, int64_t maxBytes);
    int64_t bytesInUse();

    // Reading: a DTU's events and hours from `sinceMs` on, oldest first;
    // `before` is its last on/off-line event before then (for the state the
    // period starts in), kind Moved when there is none.
    std::vector<StoredEvent> events(const std::string& devNo, int64_t sinceMs, StoredEvent* before = nullptr);
    std::vector<HourCounts> hours(const std::string& devNo, int64_t sinceMs);
    // Every DTU's on/off-line events from `sinceMs`, each preceded by its last one before.
    std::unordered_map<std::string, std::vector<StoredEvent>> onlineEvents(int64_t sinceMs);
    std::vector<std::string> devices();
    // Each DTU's last on-line event (Unix ms), by number.
    std::unordered_map<std::string, int64_t> lastOnline();

private:
    bool exec(const char* sql);
    int layout();  // the file's PRAGMA user_version; -1 when unreadable
    bool layoutReadable();
    bool upgrade();  // the tables, the conversion of an older layout, the views
    bool ran(int rc);  // a statement's result: false, with the cause in error_, unless it ran
    void rollback();
    bool writeAll(const std::vector<LinkEvent>& events, const std::vector<HourCounts>& hours, int64_t aliveMs);
    int64_t dtuId(const std::string& devNo);  // made when new
    int64_t findDtu(const std::string& devNo);  // 0: none

    std::string path_;
    sqlite3* db_ = nullptr;
    std::string error_;
    std::unordered_map<std::string, int64_t> ids_;
    std::unordered_map<std::string, int64_t> made_;  // DTUs inserted by the open transaction
};

// An address as the history keeps it; empty for none.
std::string addrText(const VDIPAddress& a);
