// The fleet's health: DTUs log on, move, time out and come back on a real
// socket, and the history, `stats` and the metrics say exactly that; the
// history's own rules (periods, retention, size cap, a full queue, a killed
// run) on a file of their own.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <thread>

#include "app/manager/MgmtCommands.h"
#include "health/FleetHealth.h"
#include "health/HealthCommands.h"
#include "health/LinkPeriods.h"
#include "health/MetricsConnection.h"
#include "health/MetricsText.h"
#include "support/BridgeFixture.h"
#include "support/Frames.h"
#include "support/Shell.h"
#include "support/Stderr.h"

namespace {
std::string addr(const DtuSim& s) { return "127.0.0.1:" + std::to_string(s.localPort()); }

struct HealthFixture : BridgeFixture {
    explicit HealthFixture(const std::string& ports = portXml(3, 0, 1, dtuXml("A") + dtuXml("B")))
        : BridgeFixture(ports) {
        std::string error;
        EXPECT_TRUE(health.start(error)) << error;
    }
    ~HealthFixture() { health.stop(); }
    ShellReply run(const std::vector<std::string>& args) {
        ShellReply r;
        EXPECT_TRUE(commands.run(args, r));
        return r;
    }
    int64_t nowMs() { return clock.utcMs(); }
    FleetHealth health{*core, clock, {dir.file("history.db")}};
    HealthCommands commands{health, clock};
};

bool promtoolMissing() { return shell("command -v promtool >/dev/null 2>&1").second != 0; }
}  // namespace

TEST(Health, LogonMoveTimeOutAndComeBackAreWhatHistoryStatsAndMetricsSay) {
    ScopedZone utc("UTC0");  // the fake clock's zone
    HealthFixture f;
    ::testing::internal::CaptureStderr();
    const int64_t t0 = f.nowMs();
    DtuSim& a1 = f.sim("A");
    DtuSim& b = f.sim("B");
    ASSERT_TRUE(f.online(a1, "A"));
    ASSERT_TRUE(f.online(b, "B"));
    // A logs on from another endpoint: a move, not a reconnect.
    DtuSim& a2 = f.sim("A");
    a2.logon();
    ASSERT_TRUE(eventually([&] { return f.dtu("A")->moves.load() == 1; }));
    // A asks for its state (one request out, one answer in); A's data while
    // nobody holds COM3 is dropped as not open.
    MgmtCommands cmds(*f.core, f.core->findDtu("A"), [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return true;
    });
    ASSERT_EQ(cmds.getState(3), MgmtCommands::Outcome::Done);
    a2.sendData(reinterpret_cast<const uint8_t*>("hello"), 5);
    ASSERT_TRUE(eventually([&] { return f.dtu("A")->drops.totals().total() == 1; }));
    f.core->TimerRuningTimer();  // both watched for their time-out from here
    f.clock.advanceSeconds(100);
    a2.logon();
    ASSERT_TRUE(eventually([&] { return f.dtu("A")->logons.load() == 3; }));
    f.core->TimerRuningTimer();
    f.clock.advanceSeconds(21);  // B's 120 s are over, A's are not
    f.core->TimerRuningTimer();
    ASSERT_FALSE(f.dtu("B")->online);
    ASSERT_TRUE(f.dtu("A")->online);
    f.clock.advanceSeconds(30);
    ASSERT_TRUE(f.online(b, "B"));
    ASSERT_TRUE(f.health.flush());
    const std::string err = capturedStderr();

    // Standard error: one line per change of on line.
    EXPECT_NE(err.find("DTU A on line at " + addr(a1) + " (logon)\n"), std::string::npos) << err;
    EXPECT_NE(err.find("DTU B off line: no logon for 120 s\n"), std::string::npos) << err;
    size_t bOn = 0;
    for (size_t at = 0; (at = err.find("DTU B on line at " + addr(b) + " (logon)\n", at)) != std::string::npos; ++at) ++bOn;
    EXPECT_EQ(bOn, 2u) << err;

    // The history, exactly: B's hour (two logons of 16 bytes) and its three changes.
    const std::string hour = msText(t0 / MS_PER_HOUR * MS_PER_HOUR);
    EXPECT_EQ(f.run({"history", "B", "--csv"}).out,
              "time,event,cause,address,from,value,tx_bytes,rx_bytes,tx_datagrams,rx_datagrams,logons,reconnects,moves,dropped\n" +
                  hour + ",hour,,,,,0,32,0,2,2,1,0,0\n" +
                  msText(t0) + ",online,logon," + addr(b) + ",,,,,,,,,,\n" +
                  msText(t0 + 121000) + ",offline,timeout,,,,,,,,,,,\n" +
                  msText(t0 + 151000) + ",online,logon," + addr(b) + ",,,,,,,,,,\n");
    // A: on line, moved, its state read (RSSI 20); counts of both ways, the drop;
    // its first logon of the run is no reconnect.
    const std::string aText = f.run({"history", "A"}).out;
    EXPECT_NE(aText.find(msText(t0) + "\tonline\tlogon\t" + addr(a1) + "\t\t"), std::string::npos) << aText;
    EXPECT_NE(aText.find(msText(t0) + "\tmoved\t\t" + addr(a2) + "\t" + addr(a1) + "\t"), std::string::npos) << aText;
    EXPECT_NE(aText.find(msText(t0) + "\tstate-read\tanswered\t\t\t20\t"), std::string::npos) << aText;
    // Sent: the 16-byte state request; received: 3 logons of 16, the 88-byte state answer, the dropped data (16 + 5).
    EXPECT_NE(aText.find(hour + "\thour\t\t\t\t\t16\t157\t1\t5\t3\t0\t1\t1\n"), std::string::npos) << aText;
    EXPECT_EQ(f.run({"history", "A", "--since", msText(t0 + 1000)}).out.find("online"), std::string::npos);
    EXPECT_EQ(f.run({"history", "nobody"}).status, 1);

    // stats: B first (30 s off line, 1 reconnect after its time-out); A on line all along.
    const std::vector<HealthCommands::DtuStats> s = f.commands.stats();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].t.devNo, "B");
    EXPECT_EQ(s[0].offlineMs, 30000);
    EXPECT_EQ(s[0].onlineMs, 121000);
    EXPECT_EQ(s[0].reconnects, 1u);
    EXPECT_EQ(s[0].t.reconnects, 1u);
    EXPECT_EQ(s[1].t.devNo, "A");
    EXPECT_EQ(s[1].offlineMs, 0);
    EXPECT_EQ(s[1].reconnects, 0u);
    EXPECT_EQ(s[1].t.reconnects, 0u);
    EXPECT_EQ(s[1].t.logons, 3u);
    EXPECT_EQ(s[1].t.moves, 1u);
    const std::string json = f.run({"stats", "--json"}).out;
    EXPECT_NE(json.find("{\"device\": \"B\", \"port\": \"COM3\", \"online\": true, \"address\": \"" + addr(b) +
                        "\", \"onlineSeconds24h\": 121, \"offlineSeconds24h\": 30, \"reconnects24h\": 1, \"logons\": 2, \"reconnects\": 1, \"moves\": 0"),
              std::string::npos)
        << json;

    // The metrics: the same numbers, in the exposition format promtool accepts.
    const std::string text = MetricsText(f.health.totals(), {{3, false, 0, 0, 0}}, {}).all();
    for (const char* line :
         {"vsp_dtu_online{device=\"B\",port=\"COM3\"} 1\n", "vsp_dtu_logons_total{device=\"B\",port=\"COM3\"} 2\n",
          "vsp_dtu_logons_total{device=\"A\",port=\"COM3\"} 3\n",
          "vsp_dtu_endpoint_changes_total{device=\"A\",port=\"COM3\"} 1\n",
          "vsp_dtu_endpoint_changes_total{device=\"B\",port=\"COM3\"} 0\n",
          "vsp_dtu_transmit_datagrams_total{device=\"A\",port=\"COM3\"} 1\n",
          "vsp_dtu_receive_bytes_total{device=\"A\",port=\"COM3\"} 157\n",
          "vsp_dtu_dropped_datagrams_total{device=\"A\",port=\"COM3\",direction=\"from_dtu\",reason=\"not_open\"} 1\n",
          // Every drop series from 0, so that increase() counts the first.
          "vsp_dtu_dropped_datagrams_total{device=\"B\",port=\"COM3\",direction=\"from_dtu\",reason=\"not_open\"} 0\n",
          "vsp_dtu_dropped_datagrams_total{device=\"B\",port=\"COM3\",direction=\"to_dtu\",reason=\"send_failed\"} 0\n",
          "vsp_dtu_reconnects_total{device=\"B\",port=\"COM3\"} 1\n",
          "vsp_dtu_reconnects_total{device=\"A\",port=\"COM3\"} 0\n",
          "vsp_dtu_rssi{device=\"A\",port=\"COM3\"} 20\n",
          "vsp_port_dropped_bytes_total{port=\"COM3\",reason=\"slow_program\"} 0\n",
          "vsp_port_dropped_bytes_total{port=\"COM3\",reason=\"not_open\"} 0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(text.find("vsp_dtu_rssi{device=\"B\""), std::string::npos) << "B's state was never read";
    // B's last logon, in Unix seconds, is the fake clock's time of it.
    const std::string logonB = "vsp_dtu_last_logon_timestamp_seconds{device=\"B\",port=\"COM3\"} ";
    const size_t at = text.find(logonB);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(std::stod(text.substr(at + logonB.size())), static_cast<double>(t0 + 151000) / 1000);
    if (promtoolMissing()) GTEST_SKIP() << "promtool missing (scripts/deps.sh installs prometheus)";
    f.dir.write("metrics.txt", text);
    const auto [out, status] = shell("promtool check metrics < " + f.dir.file("metrics.txt") + " 2>&1");
    EXPECT_EQ(status, 0) << out;
}

// Each pass samples only the DTUs that changed since the last one (a quiet
// fleet costs nothing): what changes a DTU's counts between passes, with no
// row or list change at all, still reaches the totals.
TEST(Health, WhatChangesBetweenPassesIsSampledThoughNothingElseDoes) {
    std::string modbusPort = portXml(3, 1, 1, dtuXml("A", "1") + dtuXml("B", "2"));
    modbusPort.insert(modbusPort.find(" cmt="), " modbus=\"1\"");
    HealthFixture f(modbusPort);
    DtuSim& a = f.sim("A");
    ASSERT_TRUE(f.online(a, "A"));  // B stays off line
    auto prog = f.program(3);
    ASSERT_TRUE(f.health.flush());
    auto totalsOf = [&](const std::string& devNo) {
        for (const LinkTotals& t : f.health.totals())
            if (t.devNo == devNo) return t;
        return LinkTotals{};
    };
    const LinkTotals before = totalsOf("B");
    // A request for A's unit goes; one for B's is dropped (off line): B's
    // drops are all that change of B.
    const std::string toA = rtu(1, 3, std::string("\0\0\0\1", 4)), toB = rtu(2, 3, std::string("\0\0\0\1", 4));
    prog->write(toA);
    ASSERT_TRUE(a.waitData(toA.size(), 10000));
    prog->write(toB);
    ASSERT_TRUE(eventually([&] { return f.dtu("B")->drops.totals().total() == 1; }));
    ASSERT_TRUE(f.health.flush());
    const LinkTotals b = totalsOf("B");
    EXPECT_EQ(b.drops.n[1][static_cast<size_t>(DropReason::Offline)],
              before.drops.n[1][static_cast<size_t>(DropReason::Offline)] + 1);
    EXPECT_EQ(totalsOf("A").txBytes, f.dtu("A")->txBytes.load());
}

// A deleted DTU's history ends off line, whether it was on line or not; a
// logon after its link was lost is a reconnect, one after its deletion is not.
TEST(Health, ADeletedDtuGoesOffLineInItsHistory) {
    HealthFixture f;
    ASSERT_TRUE(f.online(f.sim("A"), "A"));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(f.core->deleteDtus({f.core->findDtu("A"), f.core->findDtu("B")}).ok());
    ASSERT_TRUE(f.health.flush());
    EXPECT_NE(capturedStderr().find("DTU A off line: it was deleted\n"), std::string::npos);
    const std::string a = f.run({"history", "A"}).out, b = f.run({"history", "B"}).out;
    EXPECT_NE(a.find("\toffline\tdeleted\t"), std::string::npos) << a;
    EXPECT_NE(b.find("\toffline\tdeleted\t"), std::string::npos) << b;
    const std::vector<HealthCommands::DtuStats> left = f.commands.stats();
    EXPECT_TRUE(left.empty());
}

TEST(Health, ManyOnLineChangesAtOnceAreFoldedOnStandardError) {
    std::string dtus;
    for (int i = 0; i < 8; ++i) dtus += dtuXml("F" + std::to_string(i));
    BridgeFixture f(portXml(3, 0, 1, dtus));
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(f.online(f.sim("F" + std::to_string(i)), "F" + std::to_string(i)));
    f.clock.skipMs += FoldedLines::MINUTE_MS;
    f.core->TimerRuningTimer();
    const std::string err = capturedStderr();
    size_t named = 0;
    for (size_t at = 0; (at = err.find(" on line at ", at)) != std::string::npos; ++at) ++named;
    EXPECT_EQ(named, 5u) << err;
    EXPECT_NE(err.find("vsp-manager: and 3 more DTUs on line in the last minute\n"), std::string::npos) << err;
}

TEST(Health, OnLinePeriodsFromEvents) {
    auto ev = [](int64_t ms, LinkEventKind k) {
        StoredEvent e;
        e.ms = ms;
        e.kind = k;
        return e;
    };
    const auto on = LinkEventKind::Online, off = LinkEventKind::Offline, moved = LinkEventKind::Moved;
    struct Case {
        const char* what;
        StoredEvent before;
        std::vector<StoredEvent> events;
        std::vector<Period> want;
    } cases[] = {
        {"nothing known", StoredEvent::none(), {}, {}},
        {"on line from before", ev(5, on), {}, {{100, 200}}},
        {"off line from before", ev(5, off), {}, {}},
        {"on, off, on again", StoredEvent::none(), {ev(110, on), ev(120, off), ev(150, on)}, {{110, 120}, {150, 200}}},
        {"a second on line and a move change nothing", ev(5, on), {ev(110, on), ev(130, moved), ev(140, off)}, {{100, 140}}},
        {"events past the end are left out", ev(5, off), {ev(190, on), ev(250, off)}, {{190, 200}}},
    };
    for (const Case& c : cases) EXPECT_EQ(onlinePeriods(c.before, c.events, 100, 200), c.want) << c.what;
}

TEST(Health, SinceTakesDatesTimesAndSpans) {
    ScopedZone utc("UTC0");
    const int64_t now = 1700000000000;
    struct Case {
        const char* text;
        bool ok;
        int64_t ms;
    } cases[] = {
        {"90s", true, now - 90000},
        {"30m", true, now - 1800000},
        {"12h", true, now - 43200000},
        {"7d", true, now - 604800000},
        {"1970-01-01", true, 0},
        {"1970-01-02 00:01", true, 86400000 + 60000},
        {"1970-01-01 00:00:07", true, 7000},
        {"2024-02-29", true, 0},
        {"2023-02-29", false, 0},
        {"2026-13-01", false, 0},
        {"2026-12-01 24:00", false, 0},
        {"2026-12-1", false, 0},
        {"7w", false, 0},
        {"d", false, 0},
        {"", false, 0},
        {"2026-12-01T08:00", false, 0},
        {"1969-12-31 23:59", false, 0},  // before anything is kept
        {"1772-12-26", false, 0},
    };
    for (const Case& c : cases) {
        int64_t ms = 0;
        EXPECT_EQ(parseSince(c.text, now, ms), c.ok) << c.text;
        if (c.ok && c.ms) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
    // A date and its text agree both ways, in any zone; the text is the
    // zone's own wall clock.
    for (const char* zone : {"UTC0", "JST-9", "EST5EDT,M3.2.0,M11.1.0", "IST-5:30"}) {
        ScopedZone z(zone);
        int64_t ms = 0;
        ASSERT_TRUE(parseSince("2024-02-29 13:14:15", now, ms));
        EXPECT_EQ(msText(ms), "2024-02-29 13:14:15") << zone;
    }
    ScopedZone tokyo("JST-9");
    int64_t ms = 0;
    ASSERT_TRUE(parseSince("1970-01-02 09:00", now, ms));
    EXPECT_EQ(ms, 86400000);
    EXPECT_EQ(msText(0), "1970-01-01 09:00:00");
}

// A file of the old layout (local wall-clock ms since 1601, local hours) is
// converted in place on its first open by a writer; a reader refuses it
// until then. Times written under one zone read the same under another.
TEST(Health, AnOldLayoutIsConvertedToUnixTimeOnFirstOpen) {
    TempDir dir;
    const std::string path = dir.file("h.db");
    constexpr int64_t EPOCH_MS = 11644473600000LL;  // 1601 to 1970
    const int64_t utcOn = 1765000000000;            // 2025-12-06 05:46:40 UTC
    const int64_t tokyo = 9 * MS_PER_HOUR;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // As the former manager wrote it in Tokyo: an hour, an event, its last sign of life.
        const std::string local = std::to_string(utcOn + tokyo + EPOCH_MS);
        const std::string hour = std::to_string((utcOn + tokyo + EPOCH_MS) / MS_PER_HOUR);
        const std::string sql =
            "CREATE TABLE dtu(id INTEGER PRIMARY KEY, devno TEXT NOT NULL UNIQUE);"
            "CREATE TABLE event(dtu INTEGER NOT NULL, t INTEGER NOT NULL, kind INTEGER NOT NULL, cause INTEGER NOT NULL,"
            " addr TEXT, prev TEXT, value INTEGER);"
            "CREATE TABLE hourly(hour INTEGER NOT NULL, dtu INTEGER NOT NULL, tx_bytes INTEGER NOT NULL,"
            " rx_bytes INTEGER NOT NULL, tx_datagrams INTEGER NOT NULL, rx_datagrams INTEGER NOT NULL,"
            " logons INTEGER NOT NULL, reconnects INTEGER NOT NULL, moves INTEGER NOT NULL, PRIMARY KEY(hour, dtu)) WITHOUT ROWID;"
            "CREATE TABLE hourly_drop(hour INTEGER NOT NULL, dtu INTEGER NOT NULL, way INTEGER NOT NULL,"
            " reason INTEGER NOT NULL, n INTEGER NOT NULL, PRIMARY KEY(hour, dtu, way, reason)) WITHOUT ROWID;"
            "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
            "INSERT INTO dtu VALUES(1, 'OLD1');"
            "INSERT INTO event VALUES(1, " + local + ", 0, 1, '10.0.0.1:5000', NULL, -1);"
            "INSERT INTO hourly VALUES(" + hour + ", 1, 1, 2, 3, 4, 5, 6, 7);"
            "INSERT INTO hourly_drop VALUES(" + hour + ", 1, 0, 2, 9);"
            "INSERT INTO meta VALUES('alive', " + local + ");";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    {
        ScopedZone z("JST-9");
        HistoryStore reader(path, true);
        EXPECT_FALSE(reader.ok());
        EXPECT_NE(reader.error().find("an older layout"), std::string::npos) << reader.error();
        HistoryStore writer(path);
        ASSERT_TRUE(writer.ok()) << writer.error();
    }
    ScopedZone z("EST5");
    HistoryStore db(path, true);
    ASSERT_TRUE(db.ok()) << db.error();
    const std::vector<StoredEvent> e = db.events("OLD1", 0);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].ms, utcOn);
    EXPECT_EQ(msText(e[0].ms), "2025-12-06 00:46:40");  // New York's wall clock
    const std::vector<HourCounts> h = db.hours("OLD1", 0);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].hour, utcOn / MS_PER_HOUR);
    EXPECT_EQ(h[0].moves, 7u);
    EXPECT_EQ(h[0].drops.total(), 9u);
    // The killed run's open period ends at its last sign of life, in Unix time too.
    HistoryStore writer(path);
    ASSERT_TRUE(writer.closeOpenPeriods());
    EXPECT_EQ(db.events("OLD1", 0).back().ms, utcOn);
    // sqlite3 users read words and local times.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT device, time, event, cause, address FROM event_v ORDER BY unix_ms, event",
                                 -1, &st, nullptr), SQLITE_OK);
    std::vector<std::string> rows;
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < 5; ++c) {
            const unsigned char* t = sqlite3_column_text(st, c);
            row += std::string(c ? "|" : "") + (t ? reinterpret_cast<const char*>(t) : "");
        }
        rows.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(raw);
    EXPECT_EQ(rows, (std::vector<std::string>{"OLD1|2025-12-06 00:46:40|offline|stopped|",
                                              "OLD1|2025-12-06 00:46:40|online|logon|10.0.0.1:5000"}));
}

TEST(Health, AKilledRunsOpenPeriodsEndWhenItWasLastAlive) {
    TempDir dir;
    LinkEvent on;
    std::snprintf(on.devNo, sizeof on.devNo, "K1");
    on.ms = 1000;
    {
        HistoryStore db(dir.file("h.db"));
        ASSERT_TRUE(db.ok()) << db.error();
        ASSERT_TRUE(db.write({on}, {}, 5000));
    }  // as if killed: nothing said it went off line
    HistoryStore db(dir.file("h.db"));
    db.closeOpenPeriods();
    db.closeOpenPeriods();  // a second start adds nothing
    const std::vector<StoredEvent> e = db.events("K1", 0);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].kind, LinkEventKind::Offline);
    EXPECT_EQ(e[1].cause, LinkCause::Stopped);
    EXPECT_EQ(e[1].ms, 5000);
}

TEST(Health, RetentionAndTheSizeCapTakeTheOldestFirst) {
    TempDir dir;
    HistoryStore db(dir.file("h.db"));
    const int64_t day = 24 * MS_PER_HOUR, now = 100 * day;
    std::vector<HourCounts> hours;
    std::vector<LinkEvent> events;
    for (int64_t h = 0; h < 40 * 24; ++h)
        for (int d = 0; d < 20; ++d) {
            HourCounts c;
            c.devNo = "R" + std::to_string(d);
            c.hour = (now - 40 * day) / MS_PER_HOUR + h;
            c.logons = 120;
            c.rxBytes = 1920;
            hours.push_back(c);
            LinkEvent e;
            std::snprintf(e.devNo, sizeof e.devNo, "R%d", d);
            e.ms = c.hour * MS_PER_HOUR;
            events.push_back(e);
        }
    ASSERT_TRUE(db.write(events, hours, now));
    db.prune(now, 30 * day, 0);
    std::vector<HourCounts> kept = db.hours("R3", 0);
    ASSERT_EQ(kept.size(), 30u * 24u);
    EXPECT_EQ(kept.front().hour * MS_PER_HOUR, now - 30 * day);
    EXPECT_EQ(db.events("R3", 0).front().ms, now - 30 * day);
    // A cap below what 30 days take: whole oldest days go until it fits; the newest stay.
    const int64_t full = db.bytesInUse();
    const int64_t used = db.prune(now, 30 * day, full / 2);
    EXPECT_LE(used, full / 2);
    kept = db.hours("R3", 0);
    ASSERT_FALSE(kept.empty());
    EXPECT_LT(kept.size(), 30u * 24u);
    EXPECT_EQ(kept.back().hour * MS_PER_HOUR, now - MS_PER_HOUR);
    EXPECT_EQ(kept.front().hour * MS_PER_HOUR % day, 0);  // whole days
}

TEST(Health, AFullQueueCountsWhatItCannotHoldAndNeverWaits) {
    BridgeFixture f(portXml(3, 0, 1, dtuXml("Q")));
    FleetHealth health(*f.core, f.clock, {});  // not started: nothing drains the queue
    LinkEvent e;
    for (size_t i = 0; i < FleetHealth::QUEUE_MAX + 10; ++i) health.post(e);
    EXPECT_EQ(health.lostEvents(), 10u);
}

TEST(Health, HttpRequestLines) {
    using Is = HttpRequest::Is;
    struct Case {
        std::string bytes;
        Is is;
        bool head;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", Is::Metrics, false},
        {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", Is::Metrics, false},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", Is::Metrics, true},
        {"GET / HTTP/1.1\r\n\r\n", Is::NotFound, false},
        {"POST /metrics HTTP/1.1\r\n\r\n", Is::BadMethod, false},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n", Is::Incomplete, false},
        {"GET /metrics\r\n\r\n", Is::Bad, false},
        {"GET  /metrics HTTP/1.1\r\n\r\n", Is::Bad, false},
        {std::string(MetricsConnection::HEAD_MAX, 'a'), Is::Bad, false},
    };
    for (const Case& c : cases) {
        const HttpRequest r = parseHttpRequest(c.bytes);
        EXPECT_EQ(r.is, c.is) << c.bytes.substr(0, 40);
        EXPECT_EQ(r.head, c.head) << c.bytes.substr(0, 40);
    }
}

TEST(Health, LabelValuesAreEscaped) {
    LinkTotals d;
    d.devNo = "a\"b\\c";
    d.port = 4;
    const std::string text = MetricsText({d}, {}, {}).all();
    EXPECT_NE(text.find("vsp_dtu_online{device=\"a\\\"b\\\\c\",port=\"COM4\"} 0\n"), std::string::npos) << text;
}
