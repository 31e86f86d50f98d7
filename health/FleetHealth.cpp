/*
 * Measures every DTU's link on a thread of its own. Once a second, or when flush() asks, pass()
 * samples the core's counters into totals and hourly deltas, turns queued link events into
 * reconnect counts, and writes events and hour rows to the history store. post() runs on the
 * core's threads and only appends under qLock_, while totals() shares links_ and runs_ with the
 * thread under lock_. What a failed write did not keep waits in unwritten_ and unwrittenHours_ for
 * the next pass.
 */
#include "health/FleetHealth.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "net/LogLine.h"

namespace {
constexpr int64_t MS_PER_DAY = 24 * MS_PER_HOUR;
constexpr int64_t PRUNE_EVERY_MS = MS_PER_HOUR;
}  // namespace

FleetHealth::FleetHealth(LinkSource& core, Clock& clock, HealthSettings s)
    : core_(core), clock_(clock), settings_(std::move(s)) {}

FleetHealth::~FleetHealth() { stop(); }

// With no dbPath there is no store and the result is true. A store that opens but cannot close its
// open periods is kept, with the failure counted. One that cannot open is dropped and its reason
// left in fault_; false is returned, but the thread still starts for the totals.
bool FleetHealth::start(std::string& error) {
    bool kept = true;
    if (!settings_.dbPath.empty()) {
        store_ = std::make_unique<HistoryStore>(settings_.dbPath);
        if (store_->ok()) {
            if (!store_->closeOpenPeriods()) failed(store_->error());
            formerLogons_ = store_->lastOnline();
        } else {
            // The ports matter more than their history: the totals go on.
            error = "history: " + store_->error();
            {
                std::lock_guard<std::mutex> lk(faultLock_);
                fault_ = store_->error();
            }
            store_.reset();
            kept = false;
        }
    }
    // The sink is set before the thread starts, so events posted in between wait in queue_ for the
    // first pass.
    core_.setLinkEventSink(this);
    thread_ = std::thread([this] { run(); });
    return kept;
}

void FleetHealth::stop() {
    // A thread never started or already joined makes this a no-op, so a second call and the
    // destructor's call do nothing.
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lk(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    core_.setLinkEventSink(nullptr);
}

void FleetHealth::post(const LinkEvent& e) {
    std::lock_guard<std::mutex> lk(qLock_);
    // Past QUEUE_MAX the event is only counted, which bounds the queue while the thread is
    // stalled; the poster never waits.
    if (queue_.size() >= QUEUE_MAX) {
        lost_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    queue_.push_back(e);
}

std::vector<LinkTotals> FleetHealth::totals() {
    std::vector<LinkTotals> out;
    std::lock_guard<std::mutex> lk(lock_);
    out.reserve(links_.size());
    for (const auto& [id, l] : links_) {
        out.push_back(l.t);
        // Reconnects and RSSI come from events, kept in runs_ by DTU number, not from the sampled
        // counters.
        if (const auto it = runs_.find(l.t.devNo); it != runs_.end()) {
            out.back().reconnects = it->second.reconnects;
            out.back().rssi = it->second.rssi;
        }
    }
    // In list order, as ids are given.
    std::sort(out.begin(), out.end(), [](const LinkTotals& a, const LinkTotals& b) { return a.id < b.id; });
    return out;
}

bool FleetHealth::flush(int timeoutMs) {
    std::unique_lock<std::mutex> lk(lock_);
    if (!thread_.joinable()) return false;
    // Example: asked_ and done_ are both 3, so want is 4. run() reads asked_ only after waking and
    // stores it in done_ after its pass. A pass already running ends with done_ at 3, and another
    // pass follows; only a pass begun after the request satisfies it.
    const uint64_t want = ++asked_;
    wake_.notify_all();
    // False on time-out, or when stopping ended the thread before a pass reached want.
    return wake_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return done_ >= want || stopping_; }) &&
           done_ >= want;
}

void FleetHealth::run() {
    std::unique_lock<std::mutex> lk(lock_);
    for (;;) {
        // A time-out returns just as a wake-up does, so a pass runs at least once a second.
        wake_.wait_for(lk, std::chrono::seconds(1), [&] { return stopping_ || asked_ > done_; });
        const bool last = stopping_;
        const uint64_t asked = asked_;
        lk.unlock();
        pass(last);
        lk.lock();
        done_ = asked;
        wake_.notify_all();
        if (last) return;
    }
}

bool FleetHealth::sample(int64_t nowMs, std::map<std::pair<std::string, int64_t>, HourCounts>& hours) {
    const int64_t hour = nowMs / MS_PER_HOUR;
    // Only the DTUs that changed, unless DTUs came or went: a quiet fleet
    // costs nothing here, a busy one what its busy DTUs do.
    seen_.clear();
    // The core is asked before lock_ is taken; its callback only appends to seen_.
    const bool whole = core_.sampleLinks(sampledGen_, [&](LinkSample&& s) { seen_.push_back(std::move(s)); });
    std::lock_guard<std::mutex> lk(lock_);
    std::unordered_map<uint64_t, Link> next;
    if (whole) next.reserve(seen_.size());
    for (const LinkSample& s : seen_) {
        Link fresh;
        if (whole)
            if (const auto it = links_.find(s.id); it != links_.end()) fresh = std::move(it->second);
        // On a partial walk an unknown id gets a Link with zeroed last counters, so its first
        // delta is the full counter value.
        Link& l = whole ? fresh : links_[s.id];
        l.t.devNo = s.devNo;
        l.t.id = s.id;
        l.t.port = s.port;
        l.t.online = s.online;
        l.t.addr = s.online ? addrText(s.addr) : std::string();
        if (s.lastLogon) l.t.lastLogonMs = unixMsOfLocalFileTime(s.lastLogon);
        const uint32_t now[6] = {s.txBytes, s.rxBytes, s.txDatagrams, s.rxDatagrams, s.logons, s.moves};
        uint64_t* total[6] = {&l.t.txBytes, &l.t.rxBytes, &l.t.txDatagrams, &l.t.rxDatagrams, &l.t.logons, &l.t.moves};
        HourCounts d;
        uint64_t* delta[6] = {&d.txBytes, &d.rxBytes, &d.txDatagrams, &d.rxDatagrams, &d.logons, &d.moves};
        for (int k = 0; k < 6; ++k) {
            // 32-bit counters: the difference is right across a wrap, sampled each second.
            *delta[k] = static_cast<uint32_t>(now[k] - l.last[k]);
            *total[k] += *delta[k];
            l.last[k] = now[k];
        }
        for (size_t w = 0; w < DROP_WAYS; ++w)
            for (size_t r = 0; r < DROP_REASONS; ++r) d.drops.n[w][r] = s.drops.n[w][r] - l.t.drops.n[w][r];
        l.t.drops = s.drops;
        // Only non-empty deltas make an hour row, keyed by DTU number and the hour of nowMs.
        if (!d.empty()) {
            HourCounts& h = hours[{l.t.devNo, hour}];
            h.devNo = l.t.devNo;
            h.hour = hour;
            h += d;
        }
        if (whole) next.emplace(s.id, std::move(l));
    }
    if (whole) {
        links_ = std::move(next);  // deleted DTUs leave
        // A walk of every DTU (400 B each) is rare: its room is not kept
        // for the quiet passes, which visit a few.
        std::vector<LinkSample>().swap(seen_);
    }
    return whole;
}

void FleetHealth::pass(bool last) {
    const int64_t nowMs = clock_.utcMs();
    std::map<std::pair<std::string, int64_t>, HourCounts> hours;
    // DTUs came (the configuration was read): their last logons of a former run.
    if (sample(nowMs, hours) && !formerLogons_.empty()) {
        core_.seedLastLogons(formerLogons_);
        std::lock_guard<std::mutex> lk(lock_);
        for (auto& [id, l] : links_) {
            const auto it = formerLogons_.find(l.t.devNo);
            if (it == formerLogons_.end()) continue;
            if (!l.t.lastLogonMs) l.t.lastLogonMs = it->second;
            formerLogons_.erase(it);
        }
    }
    std::vector<LinkEvent> events;
    {
        std::lock_guard<std::mutex> lk(qLock_);
        events.swap(queue_);
    }
    if (last) {
        // The manager ends: its on-line DTUs' periods end with it.
        std::lock_guard<std::mutex> lk(lock_);
        for (const auto& [id, l] : links_) {
            if (!l.t.online) continue;
            LinkEvent e;
            e.ms = nowMs;
            e.kind = LinkEventKind::Offline;
            e.cause = LinkCause::Stopped;
            std::snprintf(e.devNo, sizeof e.devNo, "%s", l.t.devNo.c_str());
            events.push_back(e);
        }
    }
    const uint64_t lost = lost_.load();
    // lostSaid_ is never reset: the loss is logged once, and later losses are only counted.
    if (lost && !lostSaid_) {
        lostSaid_ = true;
        logLine("vsp-manager: history: events came faster than they could be written; " + std::to_string(lost) +
                " not kept (vsp-manager stats counts them)\n");
    }
    {
        std::lock_guard<std::mutex> lk(lock_);
        for (const LinkEvent& e : events)
            if (reconnected(e)) {
                // A reconnect counts in the hour of the event's own time, which can differ from
                // the sample's hour.
                HourCounts& h = hours[{e.devNo, e.ms / MS_PER_HOUR}];
                h.devNo = e.devNo;
                h.hour = e.ms / MS_PER_HOUR;
                ++h.reconnects;
            }
    }
    // Without a store the events served only runs_ and are dropped here.
    if (!store_) return;
    // Behind what an earlier write could not keep, in order.
    const size_t room = QUEUE_MAX > unwritten_.size() ? QUEUE_MAX - unwritten_.size() : 0;
    if (events.size() > room) lost_.fetch_add(events.size() - room, std::memory_order_relaxed);
    unwritten_.insert(unwritten_.end(), events.begin(), events.begin() + static_cast<ptrdiff_t>(std::min(room, events.size())));
    // Hours add into unwrittenHours_, so rows left by failed passes merge with this pass's rows
    // before the write.
    for (auto& [key, h] : hours) {
        HourCounts& u = unwrittenHours_[key];
        u.devNo = h.devNo;
        u.hour = h.hour;
        u += h;
    }
    std::vector<HourCounts> rows;
    rows.reserve(unwrittenHours_.size());
    for (const auto& [key, h] : unwrittenHours_) rows.push_back(h);
    // On failure nothing is cleared, so the same events and rows are written again with the next
    // pass.
    if (!store_->write(unwritten_, rows, nowMs)) return failed(store_->error());
    unwritten_.clear();
    unwrittenHours_.clear();
    if (writeSaid_) {
        writeSaid_ = false;
        logLine("vsp-manager: history: " + settings_.dbPath + " is written again\n");
        std::lock_guard<std::mutex> lk(faultLock_);
        fault_.clear();
    }
    // A prunedAt_ of 0 prunes after the first successful write, and then pruning runs at most
    // hourly.
    if (nowMs - prunedAt_ >= PRUNE_EVERY_MS || prunedAt_ == 0) {
        prunedAt_ = nowMs;
        if (store_->prune(nowMs, settings_.keepDays * MS_PER_DAY, settings_.maxBytes) < 0) failed(store_->error());
    }
}

bool FleetHealth::reconnected(const LinkEvent& e) {
    // A negative value leaves the last RSSI reading in place.
    if (e.kind == LinkEventKind::StateRead && e.value >= 0) runs_[e.devNo].rssi = e.value;
    if (e.kind == LinkEventKind::Offline) {
        // A deleted DTU loses its run record, so its reconnects and RSSI start over if it returns.
        if (e.cause == LinkCause::Deleted) runs_.erase(e.devNo);
        else runs_[e.devNo].lost = linkLost(e.cause);
        return false;
    }
    if (e.kind != LinkEventKind::Online) return false;
    const auto it = runs_.find(e.devNo);
    // An Online event with no record, or after a cause that linkLost rejects, is not a reconnect.
    if (it == runs_.end() || !it->second.lost) return false;
    it->second.lost = false;
    ++it->second.reconnects;
    return true;
}

void FleetHealth::failed(const std::string& why) {
    writeFailures_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lk(faultLock_);
        fault_ = why;
    }
    // fault_ is updated on every failure, but the log line comes once per spell. pass() clears
    // writeSaid_ after the next successful write.
    if (writeSaid_) return;  // a full disk would say it every second
    writeSaid_ = true;
    logLine("vsp-manager: history: " + why + "; kept in memory and tried again every second\n");
}

void FleetHealth::status(StatusFacts& out) const {
    const std::string why = fault();
    if (settings_.dbPath.empty()) out.add({"history\tnot kept (--no-history)\n", "history", "null"});
    else out.add("history", "history", settings_.dbPath + (why.empty() ? "" : " (cannot be written: " + why + ")"));
    out.add("history events lost", "historyEventsLost", lostEvents());
    out.add("history write failures", "historyWriteFailures", writeFailures());
}

std::string FleetHealth::fault() const {
    std::lock_guard<std::mutex> lk(faultLock_);
    return fault_;
}
