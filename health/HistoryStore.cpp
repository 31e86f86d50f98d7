/*
 * Keeps link events and hourly traffic and drop counts per DTU in a SQLite file. A writer first
 * makes the file and its side files its own, then opens it in WAL mode, creates the schema and
 * converts older layouts in one transaction; a reader opens it query-only and accepts only the
 * current layout. Device numbers map to integer ids in the `dtu` table and are cached in `ids_`,
 * while ids made inside a write stay in `made_` until commit. `write` appends events, adds hour
 * counts onto existing rows and records an alive time, which `closeOpenPeriods` uses to end
 * on-line periods still open. `prune` cuts by age, then by oldest day, until under a size limit.
 */
#include "health/HistoryStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "app/config/OwnFile.h"
#include "vsp/Drops.h"

namespace {
// A prepared statement, finalized when it goes.
class Stmt {
public:
    // A failed prepare leaves `s_` null, which `operator bool` reports.
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    explicit operator bool() const { return s_ != nullptr; }
    Stmt& bind(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    // An empty string is stored as NULL, and `text` reads NULL back as empty, so absent addresses
    // round-trip.
    Stmt& bind(int i, const std::string& v) {
        if (v.empty())
            sqlite3_bind_null(s_, i);
        else
            sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // Steps once; the caller must `reset` before binding again, as `hours` does each hour.
    bool row() { return sqlite3_step(s_) == SQLITE_ROW; }
    void reset() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    // SQLITE_DONE or SQLITE_ROW, or the failure (its text in the connection).
    int run() {
        const int r = sqlite3_step(s_);
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
        return r;
    }
    int64_t i(int col) { return sqlite3_column_int64(s_, col); }
    bool null(int col) { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
    std::string text(int col) {
        const unsigned char* t = sqlite3_column_text(s_, col);
        return t ? reinterpret_cast<const char*>(t) : "";
    }

private:
    sqlite3_stmt* s_ = nullptr;
};

// Every statement is IF NOT EXISTS, so running it on each writer open leaves existing tables and
// rows alone.
const char* const SCHEMA =
    "CREATE TABLE IF NOT EXISTS dtu(id INTEGER PRIMARY KEY, devno TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS event(dtu INTEGER NOT NULL, t INTEGER NOT NULL, kind INTEGER NOT NULL,"
    " cause INTEGER NOT NULL, addr TEXT, prev TEXT, value INTEGER);"
    "CREATE INDEX IF NOT EXISTS event_by_dtu ON event(dtu, t);"
    "CREATE INDEX IF NOT EXISTS event_by_time ON event(t);"
    // By hour first: rows are appended (full pages), and what retention
    // takes is one range. A round-trip summary per hour can join this table
    // as columns of its own.
    "CREATE TABLE IF NOT EXISTS hourly(hour INTEGER NOT NULL, dtu INTEGER NOT NULL, tx_bytes INTEGER NOT NULL,"
    " rx_bytes INTEGER NOT NULL, tx_datagrams INTEGER NOT NULL, rx_datagrams INTEGER NOT NULL,"
    " logons INTEGER NOT NULL, reconnects INTEGER NOT NULL, moves INTEGER NOT NULL,"
    " PRIMARY KEY(hour, dtu)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS hourly_drop(hour INTEGER NOT NULL, dtu INTEGER NOT NULL, way INTEGER NOT NULL,"
    " reason INTEGER NOT NULL, n INTEGER NOT NULL, PRIMARY KEY(hour, dtu, way, reason)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);";

// Layout 1: times in Unix ms, hours since 1970 (UTC). Layout 0 kept the
// local wall-clock time in ms since 1601; its times are moved by the zone
// of this process as it was at each of them (the zone the file was written
// in, unless the machine's zone changed since).
constexpr int LAYOUT = 1;
// Each stored time is taken as local time and moved to UTC, keeping its milliseconds through `t %
// 1000`. Hour rows are copied aside and regrouped, since two local hours can fall into one UTC
// hour, and the primary key would refuse two rows for it; their counts are summed.
const char* const TO_UTC =
    "UPDATE event SET t = CAST(strftime('%s', t / 1000 - 11644473600, 'unixepoch', 'utc') AS INTEGER) * 1000 + t % 1000;"
    "UPDATE meta SET value = CAST(strftime('%s', value / 1000 - 11644473600, 'unixepoch', 'utc') AS INTEGER) * 1000"
    " + value % 1000 WHERE key='alive';"
    // An hour of a half-hour zone is kept as the UTC hour it began in.
    "CREATE TEMP TABLE hourly_old AS SELECT * FROM hourly; DELETE FROM hourly;"
    "INSERT INTO hourly SELECT CAST(strftime('%s', hour * 3600 - 11644473600, 'unixepoch', 'utc') AS INTEGER) / 3600 AS h,"
    " dtu, sum(tx_bytes), sum(rx_bytes), sum(tx_datagrams), sum(rx_datagrams), sum(logons), sum(reconnects), sum(moves)"
    " FROM hourly_old GROUP BY h, dtu; DROP TABLE hourly_old;"
    "CREATE TEMP TABLE drop_old AS SELECT * FROM hourly_drop; DELETE FROM hourly_drop;"
    "INSERT INTO hourly_drop SELECT CAST(strftime('%s', hour * 3600 - 11644473600, 'unixepoch', 'utc') AS INTEGER) / 3600 AS h,"
    " dtu, way, reason, sum(n) FROM drop_old GROUP BY h, dtu, way, reason; DROP TABLE drop_old;";

// A CASE that names a code by a table of texts.
template <typename Code, size_t N>
std::string caseOf(const char* column, Code (&codes)[N], const char* (*text)(Code)) {
    // Builds `CASE column WHEN code THEN 'text' ... END`; a code not in the table gives NULL.
    std::string out = std::string("CASE ") + column;
    for (Code c : codes) out += " WHEN " + std::to_string(static_cast<int>(c)) + " THEN '" + text(c) + "'";
    return out + " END";
}

// Views for people at the sqlite3 prompt: words for the codes, local times.
std::string viewsSql() {
    // The views are dropped and remade on each upgrade, so their words follow the current texts of
    // the codes.
    LinkEventKind kinds[] = {LinkEventKind::Online,    LinkEventKind::Offline,     LinkEventKind::Moved,
                             LinkEventKind::StateRead, LinkEventKind::ConfigSaved, LinkEventKind::Restart};
    LinkCause causes[] = {LinkCause::None,    LinkCause::Logon,    LinkCause::Timeout,  LinkCause::Relay,
                          LinkCause::ModeChange, LinkCause::Stopped, LinkCause::Answered, LinkCause::NoAnswer,
                          LinkCause::Failed,  LinkCause::Sent,     LinkCause::Deleted};
    DropReason reasons[DROP_REASONS];
    for (size_t r = 0; r < DROP_REASONS; ++r) reasons[r] = static_cast<DropReason>(r);
    return "DROP VIEW IF EXISTS event_v; DROP VIEW IF EXISTS hourly_v; DROP VIEW IF EXISTS hourly_drop_v;"
           "CREATE VIEW event_v AS SELECT d.devno AS device, datetime(e.t / 1000, 'unixepoch', 'localtime') AS time, " +
           caseOf("e.kind", kinds, linkEventText) + " AS event, " + caseOf("e.cause", causes, linkCauseText) +
           " AS cause, e.addr AS address, e.prev AS previous, e.value AS value, e.t AS unix_ms"
           " FROM event e JOIN dtu d ON d.id = e.dtu;"
           "CREATE VIEW hourly_v AS SELECT d.devno AS device, datetime(h.hour * 3600, 'unixepoch', 'localtime') AS hour,"
           " h.tx_bytes, h.rx_bytes, h.tx_datagrams, h.rx_datagrams, h.logons, h.reconnects, h.moves"
           " FROM hourly h JOIN dtu d ON d.id = h.dtu;"
           "CREATE VIEW hourly_drop_v AS SELECT d.devno AS device, datetime(x.hour * 3600, 'unixepoch', 'localtime') AS hour,"
           " CASE x.way WHEN 0 THEN 'from_dtu' ELSE 'to_dtu' END AS direction, " +
           caseOf("x.reason", reasons, dropReasonLabel) + " AS reason, x.n FROM hourly_drop x JOIN dtu d ON d.id = x.dtu;";
}

// Reads six columns from `at` on, in the order t, kind, cause, addr, prev, value; `onlineEvents`
// passes 1 because its column 0 is the device number.
StoredEvent readEvent(Stmt& s, int at) {
    StoredEvent e;
    e.ms = s.i(at);
    e.kind = static_cast<LinkEventKind>(s.i(at + 1));
    e.cause = static_cast<LinkCause>(s.i(at + 2));
    e.addr = s.text(at + 3);
    e.from = s.text(at + 4);
    e.value = static_cast<int32_t>(s.i(at + 5));
    return e;
}

// SQLite's word, and the system's where a system call failed.
std::string cause(sqlite3* db) {
    std::string text = sqlite3_errmsg(db);
    // The system error is added only when SQLite holds one and the last result was not OK.
    if (const int e = sqlite3_system_errno(db); e && sqlite3_errcode(db) != SQLITE_OK) text += std::string(" (") + std::strerror(e) + ")";
    return text;
}
}  // namespace

// A port of 0 means no address: it becomes empty and is stored as NULL.
std::string addrText(const VDIPAddress& a) { return a.Port() == 0 ? std::string() : a.ToText(); }

bool HourCounts::empty() const {
    return !txBytes && !rxBytes && !txDatagrams && !rxDatagrams && !logons && !reconnects && !moves && !drops.total();
}

HourCounts& HourCounts::operator+=(const HourCounts& o) {
    txBytes += o.txBytes;
    rxBytes += o.rxBytes;
    txDatagrams += o.txDatagrams;
    rxDatagrams += o.rxDatagrams;
    logons += o.logons;
    reconnects += o.reconnects;
    moves += o.moves;
    drops += o.drops;
    return *this;
}

namespace {
// The file and its log are the manager's own, as every file it writes: made
// 0600 (SQLite gives the log and the shared memory the file's mode), and a
// link at any of the three names is refused, never written through.
bool ownHistoryFiles(const std::string& path, std::string& why) {
    // The main file is checked first, and failures name the file at fault.
    const int fd = openOwnFile(path, why);
    if (fd < 0) {
        why = path + ": " + why;
        return false;
    }
    close(fd);  // before SQLite opens it: closing a copy would drop its locks
    // A side file is checked only when it already exists.
    for (const char* side : {"-wal", "-shm"}) {
        const std::string name = path + side;
        struct stat st {};
        if (lstat(name.c_str(), &st) != 0) continue;  // made by SQLite, with the file's mode
        const int f = openOwnFile(name, why);
        if (f < 0) {
            why = name + ": " + why;
            return false;
        }
        close(f);
    }
    return true;
}
}  // namespace

// On any failure `db_` ends null and `error_` holds the reason. NOFOLLOW refuses a link at the
// path, and NOMUTEX leaves the connection without SQLite's own locking, so it must be used by one
// thread at a time.
HistoryStore::HistoryStore(const std::string& path, bool readOnly) : path_(path) {
    if (!readOnly && !ownHistoryFiles(path, error_)) return;
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(path.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        error_ = path + ": " + (db_ ? cause(db_) : "cannot open");
        sqlite3_close(db_);
        db_ = nullptr;
        return;
    }
    // A reader meeting the writer's commit waits for it a moment.
    sqlite3_busy_timeout(db_, 2000);
    // NORMAL: a commit survives the process being killed (it is in the log);
    // only a power cut may take the last ones.
    if (readOnly ? !exec("PRAGMA query_only=1") || !layoutReadable()
                 : !exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL") ||
                       !exec("PRAGMA journal_size_limit=8388608") || !upgrade()) {
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

// The layout is kept in `user_version`, and -1 means it could not be read.
int HistoryStore::layout() {
    Stmt v(db_, "PRAGMA user_version");
    return v.row() ? static_cast<int>(v.i(0)) : -1;
}

// A reader accepts the current layout, or a file with no `event` table yet; otherwise it says
// whether the file is older or newer.
bool HistoryStore::layoutReadable() {
    const int have = layout();
    Stmt tables(db_, "SELECT count(*) FROM sqlite_master WHERE name='event'");
    if (have == LAYOUT || (tables.row() && tables.i(0) == 0)) return true;
    error_ = path_ + (have < LAYOUT ? ": an older layout, converted when the manager next starts"
                                    : ": written by a newer manager");
    return false;
}

bool HistoryStore::upgrade() {
    // One transaction: a file is converted whole or not at all.
    // Only a file with no table yet takes it.
    if (!exec("PRAGMA auto_vacuum=INCREMENTAL") || !exec("BEGIN IMMEDIATE")) return false;
    // IMMEDIATE takes the write lock before the version is read, so no other writer can act
    // between the check and the conversion.
    const int have = layout();
    // The schema is created before the newer-layout check, and the rollback below undoes it when
    // that check fails.
    bool ok = have >= 0 && exec(SCHEMA);
    if (ok && have > LAYOUT) {
        error_ = path_ + ": written by a newer manager";
        ok = false;
    }
    // A new file reads version 0, so `TO_UTC` runs on empty tables and then stamps the current
    // layout.
    if (ok && have < LAYOUT) ok = exec(TO_UTC) && exec(("PRAGMA user_version=" + std::to_string(LAYOUT)).c_str());
    if (ok) ok = exec(viewsSql().c_str());
    if (ok && exec("COMMIT")) return true;
    rollback();
    return false;
}

HistoryStore::~HistoryStore() { sqlite3_close(db_); }

// `exec` and `ran` record the failure with the path, so callers only test the result.
bool HistoryStore::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error_ = path_ + ": " + cause(db_);
    return false;
}

bool HistoryStore::ran(int rc) {
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    error_ = path_ + ": " + cause(db_);
    return false;
}

void HistoryStore::rollback() {
    // Its own failure (SQLite may have rolled back already) says nothing
    // new: the cause stays the one of the statement that failed.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Only found ids are cached, and 0 means unknown.
int64_t HistoryStore::findDtu(const std::string& devNo) {
    if (auto it = ids_.find(devNo); it != ids_.end()) return it->second;
    Stmt s(db_, "SELECT id FROM dtu WHERE devno=?");
    s.bind(1, devNo);
    if (!s.row()) return 0;
    return ids_[devNo] = s.i(0);
}

int64_t HistoryStore::dtuId(const std::string& devNo) {
    if (const int64_t id = findDtu(devNo)) return id;
    Stmt s(db_, "INSERT INTO dtu(devno) VALUES(?)");
    if (!ran(s.bind(1, devNo).run())) return 0;
    // Not kept: a rolled-back insert leaves no row behind its number.
    return sqlite3_last_insert_rowid(db_);
}

// Ids made in the transaction go into the cache only after COMMIT; on rollback they are dropped,
// since their numbers may be given again.
bool HistoryStore::write(const std::vector<LinkEvent>& events, const std::vector<HourCounts>& hours, int64_t aliveMs) {
    if (!db_ || !exec("BEGIN")) return false;
    if (writeAll(events, hours, aliveMs) && exec("COMMIT")) {
        for (const auto& [devNo, id] : made_) ids_[devNo] = id;
        made_.clear();
        return true;
    }
    made_.clear();
    rollback();
    return false;
}

bool HistoryStore::writeAll(const std::vector<LinkEvent>& events, const std::vector<HourCounts>& hours, int64_t aliveMs) {
    // Each statement's result: the first that fails ends the transaction.
    auto id = [&](const std::string& devNo) {
        // Made in this transaction first: findDtu would keep its number for good.
        if (auto it = made_.find(devNo); it != made_.end()) return it->second;
        if (const int64_t known = findDtu(devNo)) return known;
        const int64_t made = dtuId(devNo);
        if (made) made_[devNo] = made;
        return made;
    };
    {
        Stmt ev(db_, "INSERT INTO event(dtu, t, kind, cause, addr, prev, value) VALUES(?,?,?,?,?,?,?)");
        for (const LinkEvent& e : events) {
            const int64_t dtu = id(e.devNo);
            if (!dtu || !ran(ev.bind(1, dtu)
                                  .bind(2, e.ms)
                                  .bind(3, static_cast<int64_t>(e.kind))
                                  .bind(4, static_cast<int64_t>(e.cause))
                                  .bind(5, addrText(e.addr))
                                  .bind(6, addrText(e.from))
                                  .bind(7, e.value).run()))
                return false;
        }
        // An hour already stored for the DTU gets the new counts added: writing hour 5 with 100 tx
        // bytes twice leaves 200.
        Stmt hr(db_,
                "INSERT INTO hourly VALUES(?,?,?,?,?,?,?,?,?) ON CONFLICT(hour, dtu) DO UPDATE SET"
                " tx_bytes=tx_bytes+excluded.tx_bytes, rx_bytes=rx_bytes+excluded.rx_bytes,"
                " tx_datagrams=tx_datagrams+excluded.tx_datagrams, rx_datagrams=rx_datagrams+excluded.rx_datagrams,"
                " logons=logons+excluded.logons, reconnects=reconnects+excluded.reconnects, moves=moves+excluded.moves");
        Stmt dr(db_, "INSERT INTO hourly_drop VALUES(?,?,?,?,?) ON CONFLICT(hour, dtu, way, reason) DO UPDATE SET n=n+excluded.n");
        for (const HourCounts& h : hours) {
            const int64_t dtu = id(h.devNo);
            if (!dtu) return false;
            hr.bind(1, h.hour).bind(2, dtu);
            const uint64_t v[] = {h.txBytes, h.rxBytes, h.txDatagrams, h.rxDatagrams, h.logons, h.reconnects, h.moves};
            for (int i = 0; i < 7; ++i) hr.bind(3 + i, static_cast<int64_t>(v[i]));
            if (!ran(hr.run())) return false;
            // Only the nonzero cells of the drop table are written, each added onto its stored
            // count.
            for (size_t w = 0; w < DROP_WAYS; ++w)
                for (size_t r = 0; r < DROP_REASONS; ++r)
                    if (const uint64_t n = h.drops.n[w][r])
                        if (!ran(dr.bind(1, h.hour)
                                      .bind(2, dtu)
                                      .bind(3, static_cast<int64_t>(w))
                                      .bind(4, static_cast<int64_t>(r))
                                      .bind(5, static_cast<int64_t>(n)).run()))
                            return false;
        }
        // The alive time is overwritten on each successful write.
        Stmt alive(db_, "INSERT OR REPLACE INTO meta VALUES('alive', ?)");
        return ran(alive.bind(1, aliveMs).run());
    }
}

// A file with no alive time yet has nothing to close.
bool HistoryStore::closeOpenPeriods() {
    Stmt alive(db_, "SELECT value FROM meta WHERE key='alive'");
    if (!alive.row()) return true;
    const int64_t at = alive.i(0);
    // Each DTU's last on/off-line event; those that say on line are ended.
    Stmt open(db_,
              "SELECT e.dtu, max(e.t) FROM event e WHERE e.kind IN (0, 1) GROUP BY e.dtu"
              " HAVING (SELECT kind FROM event x WHERE x.dtu=e.dtu AND x.kind IN (0, 1) ORDER BY x.t DESC, x.rowid DESC LIMIT 1)=0");
    std::vector<std::pair<int64_t, int64_t>> ends;
    while (open.row()) ends.emplace_back(open.i(0), std::max(open.i(1), at));
    if (ends.empty()) return true;
    if (!exec("BEGIN")) return false;
    bool ok = true;
    {
        Stmt ins(db_, "INSERT INTO event(dtu, t, kind, cause, addr, prev, value) VALUES(?,?,1,?,NULL,NULL,-1)");
        for (auto [dtu, t] : ends)
            if (ok) ok = ran(ins.bind(1, dtu).bind(2, t).bind(3, static_cast<int64_t>(LinkCause::Stopped)).run());
    }
    if (ok && exec("COMMIT")) return true;
    rollback();
    return false;
}

// Pages in use are all pages minus free ones, times the page size, so deleted rows lower this
// before any vacuum.
int64_t HistoryStore::bytesInUse() {
    Stmt pages(db_, "SELECT (SELECT page_count FROM pragma_page_count) - (SELECT freelist_count FROM pragma_freelist_count),"
                    " (SELECT page_size FROM pragma_page_size)");
    return pages.row() ? pages.i(0) * pages.i(1) : 0;
}

// Returns the bytes in use after pruning, or -1 when a cut fails; a `maxBytes` of 0 or less means
// no size limit.
int64_t HistoryStore::prune(int64_t nowMs, int64_t keepMs, int64_t maxBytes) {
    auto cut = [&](int64_t beforeMs) {
        if (!exec("BEGIN")) return false;
        // Hours are cut by the hour holding `beforeMs`, which is kept: a cut at 10:30 deletes hour
        // 9 but keeps hour 10.
        const int64_t hour = beforeMs / MS_PER_HOUR;
        Stmt ev(db_, "DELETE FROM event WHERE t < ?");
        Stmt hr(db_, "DELETE FROM hourly WHERE hour < ?");
        Stmt dr(db_, "DELETE FROM hourly_drop WHERE hour < ?");
        if (ran(ev.bind(1, beforeMs).run()) && ran(hr.bind(1, hour).run()) && ran(dr.bind(1, hour).run()) && exec("COMMIT")) return true;
        rollback();
        return false;
    };
    if (!cut(nowMs - keepMs)) return -1;
    int64_t used = bytesInUse();
    // Stops when nothing is left, when the oldest row is not in the past, or when a cut frees
    // nothing, so it cannot loop forever.
    while (maxBytes > 0 && used > maxBytes) {
        // The oldest day that is left goes.
        Stmt oldest(db_, "SELECT min(t) FROM (SELECT min(t) AS t FROM event UNION ALL"
                         " SELECT min(hour) * 3600000 FROM hourly)");
        if (!oldest.row() || oldest.null(0)) break;
        const int64_t from = oldest.i(0);
        if (from >= nowMs) break;
        if (!cut(from + 24 * MS_PER_HOUR)) return -1;
        const int64_t now = bytesInUse();
        if (now >= used) break;
        used = now;
    }
    // Returns free pages to the system (the file was made with incremental auto-vacuum) and
    // empties the log; the results are not checked.
    exec("PRAGMA incremental_vacuum");
    exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return used;
}

// Events from `sinceMs` on, ordered by time, then by row. `before`, when given, gets the last
// on/off-line event strictly earlier, or `none()`; an unknown DTU gives nothing.
std::vector<StoredEvent> HistoryStore::events(const std::string& devNo, int64_t sinceMs, StoredEvent* before) {
    std::vector<StoredEvent> out;
    const int64_t id = findDtu(devNo);
    if (before) *before = StoredEvent::none();
    if (!id) return out;
    if (before) {
        Stmt b(db_, "SELECT t, kind, cause, addr, prev, value FROM event WHERE dtu=? AND t < ? AND kind IN (0, 1)"
                    " ORDER BY t DESC, rowid DESC LIMIT 1");
        b.bind(1, id).bind(2, sinceMs);
        if (b.row()) *before = readEvent(b, 0);
    }
    Stmt s(db_, "SELECT t, kind, cause, addr, prev, value FROM event WHERE dtu=? AND t >= ? ORDER BY t, rowid");
    s.bind(1, id).bind(2, sinceMs);
    while (s.row()) out.push_back(readEvent(s, 0));
    return out;
}

std::vector<HourCounts> HistoryStore::hours(const std::string& devNo, int64_t sinceMs) {
    std::vector<HourCounts> out;
    const int64_t id = findDtu(devNo);
    if (!id) return out;
    // One look-up per hour kept: the key is the hour's first.
    // Apart: each of min and max alone is one step down the key.
    Stmt first(db_, "SELECT min(hour) FROM hourly"), newest(db_, "SELECT max(hour) FROM hourly");
    if (!first.row() || first.null(0) || !newest.row()) return out;
    // Every hour from the later of `since`'s hour and the oldest stored hour, up to the newest
    // hour of any DTU, is probed: with `since` in hour 100, oldest 90 and newest 105, hours 100 to
    // 105 are looked up.
    const int64_t from = std::max(sinceMs / MS_PER_HOUR, first.i(0)), last = newest.i(0);
    Stmt s(db_, "SELECT hour, tx_bytes, rx_bytes, tx_datagrams, rx_datagrams, logons, reconnects, moves FROM hourly"
                " WHERE hour=? AND dtu=?");
    for (int64_t hour = from; hour <= last; ++hour) {
        s.bind(1, hour).bind(2, id);
        if (!s.row()) {
            s.reset();
            continue;
        }
        HourCounts h;
        h.devNo = devNo;
        h.hour = s.i(0);
        uint64_t* v[] = {&h.txBytes, &h.rxBytes, &h.txDatagrams, &h.rxDatagrams, &h.logons, &h.reconnects, &h.moves};
        for (int i = 0; i < 7; ++i) *v[i] = static_cast<uint64_t>(s.i(1 + i));
        s.reset();
        out.push_back(std::move(h));
    }
    Stmt d(db_, "SELECT hour, way, reason, n FROM hourly_drop WHERE hour=? AND dtu=?");
    // Both loops go up by hour, so `at` only moves forward through `out`, which stays ordered by
    // hour.
    size_t at = 0;
    for (int64_t hour = from; hour <= last; ++hour) {
        d.bind(1, hour).bind(2, id);
        while (d.row()) {
            while (at < out.size() && out[at].hour < hour) ++at;
            if (at == out.size() || out[at].hour != hour) {
                // Drops in an hour with nothing else counted.
                HourCounts h;
                h.devNo = devNo;
                h.hour = hour;
                out.insert(out.begin() + static_cast<long>(at), std::move(h));
            }
            const auto w = static_cast<size_t>(d.i(1)), r = static_cast<size_t>(d.i(2));
            // Codes outside the drop table's ranges are ignored.
            if (w < DROP_WAYS && r < DROP_REASONS) out[at].drops.n[w][r] += static_cast<uint64_t>(d.i(3));
        }
        d.reset();
    }
    return out;
}

std::unordered_map<std::string, std::vector<StoredEvent>> HistoryStore::onlineEvents(int64_t sinceMs) {
    std::unordered_map<std::string, std::vector<StoredEvent>> out;
    // The first query gives at most one event per DTU, the last on/off-line one before `sinceMs`;
    // it runs first, so that event is at index 0, which `stats` relies on.
    Stmt b(db_,
           "SELECT d.devno, e.t, e.kind, e.cause, e.addr, e.prev, e.value FROM dtu d JOIN event e ON e.rowid ="
           " (SELECT rowid FROM event x WHERE x.dtu=d.id AND x.t < ? AND x.kind IN (0, 1) ORDER BY x.t DESC, x.rowid DESC LIMIT 1)");
    b.bind(1, sinceMs);
    while (b.row()) out[b.text(0)].push_back(readEvent(b, 1));
    Stmt s(db_, "SELECT d.devno, e.t, e.kind, e.cause, e.addr, e.prev, e.value FROM event e JOIN dtu d ON d.id=e.dtu"
                " WHERE e.t >= ? AND e.kind IN (0, 1) ORDER BY e.t, e.rowid");
    s.bind(1, sinceMs);
    while (s.row()) out[s.text(0)].push_back(readEvent(s, 1));
    return out;
}

// Ordered by device number; `totals` takes its ids from this order.
std::vector<std::string> HistoryStore::devices() {
    std::vector<std::string> out;
    Stmt s(db_, "SELECT devno FROM dtu ORDER BY devno");
    while (s.row()) out.push_back(s.text(0));
    return out;
}

std::unordered_map<std::string, int64_t> HistoryStore::lastOnline() {
    std::unordered_map<std::string, int64_t> out;
    // The latest event of kind 0 for each DTU; DTUs without one are left out.
    Stmt s(db_, "SELECT d.devno, (SELECT max(t) FROM event e WHERE e.dtu = d.id AND e.kind = 0) AS t FROM dtu d WHERE t IS NOT NULL");
    while (s.row()) out[s.text(0)] = s.i(1);
    return out;
}
