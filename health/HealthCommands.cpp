/*
 * Answers the `stats` and `history` shell commands, either from a running FleetHealth or, with
 * none, from the history file opened read only. `run` dispatches on the first word. `history`
 * reads one DTU's events and hourly counts since a time, merges them into one time-ordered list
 * and prints it as tab-separated text, CSV or JSON. `stats` joins each DTU's totals with the last
 * day's on/off-line events to get on-line and off-line time and reconnects, sorted worst first,
 * and `statsReply` formats the rows. The read-only HistoryStore is opened lazily by `reader` and
 * kept in `reader_`, and an opening failure is kept in `readError_`.
 */
#include "health/HealthCommands.h"

#include <algorithm>

#include "app/rules/TextRules.h"
#include "health/LinkPeriods.h"
#include "net/StatusFacts.h"

namespace {
// One day in ms: the window of `stats` is from `now - DAY_MS` to `now`.
constexpr int64_t DAY_MS = 24 * MS_PER_HOUR;

// A reply with only an error text, newline-terminated; status 2 is used for wrong usage and 1 when
// the data cannot be had.
ShellReply refuse(const std::string& text, int status = 2) {
    ShellReply r;
    r.status = status;
    r.err = text + "\n";
    return r;
}

std::string num(uint64_t v) { return std::to_string(v); }

// Quotes only a field holding a comma, a quote or a line break, doubling inner quotes: `a"b`
// becomes `"a""b"`.
std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// One line of history: an event, or an hour's counts.
struct Line {
    int64_t ms;
    // Exactly one of `e` and `h` is set; both point into the vectors built in `history`, which
    // outlive the lines.
    const StoredEvent* e;
    const HourCounts* h;
};

// Gives the 14 fields in the order of COLUMNS: an event fills the first six and leaves the counts
// empty, and an hour fills the time, the word "hour" and the eight counts; a negative value prints
// as an empty field.
std::vector<std::string> fields(const Line& l) {
    if (l.e) {
        const StoredEvent& e = *l.e;
        return {msText(e.ms), linkEventText(e.kind), linkCauseText(e.cause), e.addr, e.from,
                e.value >= 0 ? std::to_string(e.value) : "", "", "", "", "", "", "", "", ""};
    }
    const HourCounts& h = *l.h;
    return {msText(l.ms), "hour", "", "", "", "", num(h.txBytes), num(h.rxBytes), num(h.txDatagrams),
            num(h.rxDatagrams), num(h.logons), num(h.reconnects), num(h.moves), num(h.drops.total())};
}

// Must match `fields` in count and order, or the header and the rows drift apart.
const char* const COLUMNS[] = {"time",         "event",        "cause",  "address",    "from",  "value", "tx_bytes",
                               "rx_bytes",     "tx_datagrams", "rx_datagrams", "logons", "reconnects", "moves", "dropped"};
}  // namespace

// An empty path means no history is kept, so nothing is opened. A failed open keeps its reason in
// `readError_` and clears `reader_`, so the next call tries again.
HistoryStore* HealthCommands::reader() {
    const std::string path = historyPath();
    if (path.empty()) return nullptr;
    if (!reader_) {
        reader_ = std::make_unique<HistoryStore>(path, true);
        if (!reader_->ok()) {
            readError_ = reader_->error();
            reader_.reset();
        }
    }
    return reader_.get();
}

// With a manager its live totals are used, and `db` and `from` are ignored; otherwise each DTU the
// file knows gets one row, whose id is its place in `devices()` (ordered by device number).
std::vector<LinkTotals> HealthCommands::totals(HistoryStore* db, int64_t from) {
    if (health_) return health_->totals();
    std::vector<LinkTotals> out;
    if (!db) return out;
    for (const std::string& devNo : db->devices()) {
        LinkTotals t;
        t.devNo = devNo;
        t.id = out.size();
        // `hours` starts at the hour holding `from`, which may begin before it: with `from` at
        // 10:30 the 10:00 hour comes back and is skipped below.
        for (const HourCounts& h : db->hours(devNo, from)) {
            // Hours that began in the day.
            if (h.hour * MS_PER_HOUR < from) continue;
            t.txBytes += h.txBytes;
            t.rxBytes += h.rxBytes;
            t.txDatagrams += h.txDatagrams;
            t.rxDatagrams += h.rxDatagrams;
            t.logons += h.logons;
            t.moves += h.moves;
            t.drops += h.drops;
        }
        out.push_back(std::move(t));
    }
    return out;
}

// Returns false for no words or another command, so the caller can try other handlers; `stats`
// accepts only a lone `--json`.
bool HealthCommands::run(const std::vector<std::string>& args, ShellReply& r) {
    if (args.empty()) return false;
    const size_t n = args.size();
    if (args[0] == "stats") {
        if (n == 1 || (n == 2 && args[1] == "--json")) r = statsReply(n == 2);
        else r = refuse(std::string("vsp-manager stats: wrong arguments\nusage: vsp-manager ") + commandUsage("stats"));
        return true;
    }
    if (args[0] == "history") {
        r = history(args);
        return true;
    }
    return false;
}

ShellReply HealthCommands::history(const std::vector<std::string>& args) {
    const std::string usage = std::string("\nusage: vsp-manager ") + commandUsage("history");
    if (args.size() < 2) return refuse("vsp-manager history: which DTU?" + usage);
    const int64_t now = clock_.utcMs();
    int64_t since = 0;
    char format = 't';
    // Options start after the DTU in `args[1]`, and the last format flag wins. `--since` consumes
    // its value only when `parseSince` accepts it; any other word is refused.
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--json") format = 'j';
        else if (args[i] == "--csv") format = 'c';
        else if (args[i] == "--since" && i + 1 < args.size() && parseSince(args[i + 1], now, since)) ++i;
        else return refuse("vsp-manager history: bad " + columnText(args[i]) + usage);
    }
    HistoryStore* db = reader();
    // The order of these checks picks the message: no history kept, then no manager and no file,
    // then a manager whose file cannot be opened.
    if (!db && health_ && health_->settings().dbPath.empty())
        return refuse("vsp-manager history: the history is not kept (the manager runs with --no-history)", 1);
    const std::string fault = this->fault();
    if (!db && !health_) return refuse("vsp-manager history: no manager is running, and " + readError_, 1);
    if (!db) return refuse("vsp-manager history: the history cannot be written: " + (fault.empty() ? readError_ : fault), 1);
    if (health_) health_->flush();  // what just happened is in it
    const std::vector<StoredEvent> events = db->events(args[1], since);
    const std::vector<HourCounts> hours = db->hours(args[1], since);
    // The device list is read only when nothing came back, to tell a known DTU with an empty
    // window (headers only) from one never seen.
    const std::vector<std::string> kept = events.empty() && hours.empty() ? db->devices() : std::vector<std::string>{};
    if (events.empty() && hours.empty() && std::find(kept.begin(), kept.end(), args[1]) == kept.end())
        return refuse("vsp-manager history: nothing kept of DTU " + columnText(args[1]) +
                          (fault.empty() ? "" : "; the history cannot be written: " + fault), 1);
    std::vector<Line> lines;
    for (const StoredEvent& e : events) lines.push_back({e.ms, &e, nullptr});
    // The hour holding `since` may begin before it and is left out, as in `totals`.
    for (const HourCounts& h : hours)
        if (h.hour * MS_PER_HOUR >= since) lines.push_back({h.hour * MS_PER_HOUR, nullptr, &h});
    // An hour's line comes before the events in it.
    std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
        // At equal times an hour line sorts first; the sort is stable, so events keep the store's
        // order by time, then by row.
        return a.ms != b.ms ? a.ms < b.ms : (a.h != nullptr) > (b.h != nullptr);
    });
    ShellReply r;
    // A write fault is reported on the error stream while the output is still given.
    if (!fault.empty()) r.err = "vsp-manager history: the history cannot be written: " + fault + "; what came since is not in it\n";
    // JSON keeps events and hours in two separate arrays, not the merged lines.
    if (format == 'j') {
        r.out = "{\"device\": " + jsonString(args[1]) + ", \"events\": [";
        bool first = true;
        for (const StoredEvent& e : events) {
            r.out += std::string(first ? "" : ",") + "\n {\"time\": " + jsonString(msText(e.ms)) +
                     ", \"event\": " + jsonString(linkEventText(e.kind)) + ", \"cause\": " +
                     jsonString(linkCauseText(e.cause)) + ", \"address\": " + jsonString(e.addr) +
                     ", \"from\": " + jsonString(e.from) + (e.value >= 0 ? ", \"value\": " + std::to_string(e.value) : "") +
                     "}";
            first = false;
        }
        r.out += "],\n \"hours\": [";
        first = true;
        for (const HourCounts& h : hours) {
            if (h.hour * MS_PER_HOUR < since) continue;
            r.out += std::string(first ? "" : ",") + "\n {\"hour\": " + jsonString(msText(h.hour * MS_PER_HOUR)) +
                     ", \"txBytes\": " + num(h.txBytes) + ", \"rxBytes\": " + num(h.rxBytes) +
                     ", \"txDatagrams\": " + num(h.txDatagrams) + ", \"rxDatagrams\": " + num(h.rxDatagrams) +
                     ", \"logons\": " + num(h.logons) + ", \"reconnects\": " + num(h.reconnects) +
                     ", \"moves\": " + num(h.moves) + ", \"drops\": " + h.drops.json() + "}";
            first = false;
        }
        r.out += "]}\n";
        return r;
    }
    // Text mode separates with tabs and passes each field through `columnText`; CSV uses
    // `csvField` instead.
    const char sep = format == 'c' ? ',' : '\t';
    for (size_t i = 0; i < std::size(COLUMNS); ++i) r.out += (i ? std::string(1, sep) : "") + COLUMNS[i];
    r.out += "\n";
    for (const Line& l : lines) {
        const std::vector<std::string> f = fields(l);
        for (size_t i = 0; i < f.size(); ++i)
            r.out += (i ? std::string(1, sep) : "") + (format == 'c' ? csvField(f[i]) : columnText(f[i]));
        r.out += "\n";
    }
    return r;
}

// `fresh` flushes the manager first, so the newest events are in the file.
std::vector<HealthCommands::DtuStats> HealthCommands::stats(bool fresh) {
    if (health_ && fresh) health_->flush();
    const int64_t now = clock_.utcMs();
    const int64_t from = now - DAY_MS;
    std::vector<DtuStats> out;
    std::unordered_map<std::string, std::vector<StoredEvent>> events;
    HistoryStore* db = reader();
    if (db) events = db->onlineEvents(from);
    for (LinkTotals& t : totals(db, from)) {
        DtuStats s;
        s.t = std::move(t);
        if (db) {
            s.kept = true;
            const auto it = events.find(s.t.devNo);
            static const std::vector<StoredEvent> NONE;
            const std::vector<StoredEvent>& ev = it == events.end() ? NONE : it->second;
            // The first event may be the one before the day began.
            StoredEvent before = StoredEvent::none();
            size_t at = 0;
            // `onlineEvents` puts the one event before the window first, so only `ev[0]` can be
            // older than `from`.
            if (!ev.empty() && ev[0].ms < from) before = ev[at++];
            const std::vector<StoredEvent> inDay(ev.begin() + static_cast<long>(at), ev.end());
            // Before its first event the DTU was not known: that time counts neither way.
            const int64_t start = before.kind == LinkEventKind::Moved && !inDay.empty() ? inDay[0].ms : from;
            s.onlineMs = onlineMs(onlinePeriods(before, inDay, from, now));
            // When `before` is Moved and nothing happened in the day, off-line time is zero.
            s.offlineMs = before.kind == LinkEventKind::Moved && inDay.empty() ? 0 : now - start - s.onlineMs;
            s.reconnects = reconnects(before, inDay, from);
        }
        out.push_back(std::move(s));
    }
    // Most off-line time first, then most reconnects; ties go by ascending id so the order is
    // stable between calls.
    std::sort(out.begin(), out.end(), [](const DtuStats& a, const DtuStats& b) {
        if (a.offlineMs != b.offlineMs) return a.offlineMs > b.offlineMs;
        if (a.reconnects != b.reconnects) return a.reconnects > b.reconnects;
        return a.t.id < b.t.id;
    });
    return out;
}

// `stats()` runs first and tries the reader, so the check below sees whether the file could be
// opened.
ShellReply HealthCommands::statsReply(bool json) {
    ShellReply r;
    const std::vector<DtuStats> all = stats();
    if (!health_ && !reader()) return refuse("vsp-manager stats: no manager is running, and " + readError_, 1);
    // Lost events and write failures are only known to a running manager, and are zero without
    // one.
    const uint64_t lost = health_ ? health_->lostEvents() : 0, failures = health_ ? health_->writeFailures() : 0;
    if (!json) r.out = "DEVICE\tPORT\tON\tADDRESS\tON LINE 24H\tOFF LINE 24H\tRECONNECTS 24H\tLOGONS\tMOVES\tTX\tRX\tTX DATAGRAMS\tRX DATAGRAMS\tDROPPED\n";
    else r.out = "{\"historyEventsLost\": " + num(lost) + ", \"historyWriteFailures\": " + num(failures) +
                 (health_ ? "" : ", \"managerRunning\": false") + ", \"dtus\": [";
    bool first = true;
    for (const DtuStats& s : all) {
        const LinkTotals& t = s.t;
        // Times are printed in whole seconds; a dash marks values the history cannot give.
        const std::string on = s.kept ? num(static_cast<uint64_t>(s.onlineMs / 1000)) : "-";
        const std::string off = s.kept ? num(static_cast<uint64_t>(s.offlineMs / 1000)) : "-";
        const std::string rec = s.kept ? num(s.reconnects) : "-";
        // No manager running: the history does not know the ports.
        const std::string port = t.port ? "COM" + std::to_string(t.port) : std::string();
        if (json) {
            r.out += std::string(first ? "" : ",") + "\n {\"device\": " + jsonString(t.devNo) + ", \"port\": " +
                     (port.empty() ? "null" : jsonString(port)) + ", \"online\": " + (t.online ? "true" : "false") +
                     ", \"address\": " + jsonString(t.addr) +
                     (s.kept ? ", \"onlineSeconds24h\": " + on + ", \"offlineSeconds24h\": " + off +
                                   ", \"reconnects24h\": " + rec
                             : std::string()) +
                     ", \"logons\": " + num(t.logons) + (health_ ? ", \"reconnects\": " + num(t.reconnects) : std::string()) +
                     ", \"moves\": " + num(t.moves) + ", \"txBytes\": " +
                     num(t.txBytes) + ", \"rxBytes\": " + num(t.rxBytes) + ", \"txDatagrams\": " +
                     num(t.txDatagrams) + ", \"rxDatagrams\": " + num(t.rxDatagrams) +
                     ", \"drops\": " + t.drops.json() + "}";
        } else {
            r.out += columnText(t.devNo) + "\t" + (port.empty() ? "-" : port) + "\t" + (t.online ? "yes" : "no") + "\t" +
                     t.addr + "\t" + on + "\t" + off + "\t" + rec + "\t" + num(t.logons) + "\t" + num(t.moves) + "\t" +
                     num(t.txBytes) + "\t" + num(t.rxBytes) + "\t" + num(t.txDatagrams) + "\t" + num(t.rxDatagrams) +
                     "\t" + num(t.drops.total()) + "\n";
        }
        first = false;
    }
    // The closing bracket goes on its own line only when at least one row was written.
    if (json) r.out += first ? "]}\n" : "\n]}\n";
    else if (lost)
        r.err = "vsp-manager stats: " + num(lost) + " events came too fast to be kept in the history\n";
    // Warnings go to the error stream, and only in text mode, so JSON output stays parseable.
    if (!json && failures)
        r.err += "vsp-manager stats: " + num(failures) + " writes of the history failed" +
                 (fault().empty() ? "" : " (now: " + fault() + ")") + "\n";
    if (!json && !health_)
        r.err += "vsp-manager stats: no manager is running: from " + path_ + ", the counts of the last 24 hours\n";
    return r;
}
