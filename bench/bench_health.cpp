// The fleet's health at 10,000 DTUs: a scrape of the metrics through the
// endpoint's own connection (time and memory beyond the manager's), the
// history of 30 days with a logon every 30 s (its size on disk), and
// `history` of one DTU over those 30 days.
#include <sys/socket.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "health/FleetHealth.h"
#include "health/HealthCommands.h"
#include "health/MetricsConnection.h"
#include "support/TestSupport.h"

namespace {
using Clock_ = std::chrono::steady_clock;
double msSince(Clock_::time_point t) { return std::chrono::duration<double, std::milli>(Clock_::now() - t).count(); }

long rssKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One scrape through a connection on a socket pair, as the endpoint serves
// it; the bytes the scraper got, and the highest RSS seen while it ran.
size_t scrape(FleetHealth& health, long& peakKb) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv);
    MetricsConnection conn(sv[0], [&] { return std::make_unique<MetricsText>(health.totals(), std::vector<PortMetrics>{}, FleetMetrics{}); }, 0);
    const std::string req = "GET /metrics HTTP/1.1\r\n\r\n";
    (void)!write(sv[1], req.data(), req.size());
    conn.readSome(0);
    size_t got = 0;
    char buf[65536];
    while (conn.state() != MetricsConnection::State::Done) {
        conn.writeSome();
        for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
        peakKb = std::max(peakKb, rssKb());
    }
    for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
    close(sv[1]);
    return got;
}
}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int days = argc > 2 ? std::atoi(argv[2]) : 30;
    const bool drops = argc > 3 && std::string(argv[3]) == "drops";  // and a drop every hour
    std::string xml = sysLine(DIRECT_SYS);
    for (int p = 0; p < 100; ++p) {
        xml += "<CommPort port=\"" + std::to_string(p + 1) + "\" netproto=\"0\" appproto=\"1\" serproto=\"0\" cmt=\"\">";
        for (int i = p; i < count; i += 100) xml += "<DTU id=\"D" + std::to_string(i) + "\" ip=\"\" cmt=\"\" devids=\"\" sel=\"1\"/>";
        xml += "</CommPort>";
    }
    xml += "</VSPConfig>";
    CoreFixture f(xml, true);
    if (!f.load()) return std::fprintf(stderr, "the file did not load\n"), 1;
    // Every DTU on line with some traffic and a drop, as a busy fleet's would be.
    uint64_t seen = 0;
    f.core->sampleLinks(seen, [](const LinkSample&) {});
    for (int i = 0; i < count; ++i) {
        _tagDTU* d = findDtu(*f.core, "D" + std::to_string(i));
        d->online = true;
        d->received(16 * 120);
        d->logons += 120;
        d->drops.add(DropWay::FromDtu, DropReason::NotOpen);
    }

    // --- metrics: RSS before the health exists, then with it and during scrapes
    const long before = rssKb();
    FleetHealth health(*f.core, f.clock, {});
    std::string error;
    health.start(error);
    health.flush();
    const long withHealth = rssKb();
    long peak = withHealth;
    std::vector<double> times;
    size_t bytes = 0;
    for (int i = 0; i < 20; ++i) {
        const auto t = Clock_::now();
        bytes = scrape(health, peak);
        times.push_back(msSince(t));
    }
    std::printf("metrics, %d DTUs: scrape median %.1f ms (max %.1f), %zu bytes; extra memory %.1f MB (the sampled "
                "totals %.1f MB, at most %.1f MB more while scraping)\n",
                count, median(times), *std::max_element(times.begin(), times.end()), bytes,
                (peak - before) / 1024.0, (withHealth - before) / 1024.0, (peak - withHealth) / 1024.0);
    health.stop();

    // --- the history of `days` days: every DTU logs on every 30 s (its hour's
    // counts), goes off line and comes back once a day (with `drops`, a drop every hour).
    TempDir dir;
    const std::string path = dir.file("history.db");
    const int64_t now = f.clock.now / 10000;
    const int64_t firstHour = now / MS_PER_HOUR - days * 24;
    {
        HistoryStore db(path);
        const auto t = Clock_::now();
        for (int64_t h = firstHour; h < now / MS_PER_HOUR; ++h) {
            std::vector<HourCounts> hours;
            std::vector<LinkEvent> events;
            hours.reserve(static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                HourCounts c;
                c.devNo = "D" + std::to_string(i);
                c.hour = h;
                c.logons = 120;
                c.rxBytes = 16 * 120;
                c.rxDatagrams = 120;
                c.drops.n[0][2] = drops;
                if ((h + i) % 24 == 0) {
                    c.reconnects = 1;
                    for (LinkEventKind k : {LinkEventKind::Offline, LinkEventKind::Online}) {
                        LinkEvent e;
                        std::snprintf(e.devNo, sizeof e.devNo, "D%d", i);
                        e.ms = h * MS_PER_HOUR + (k == LinkEventKind::Online ? 60000 : 0);
                        e.kind = k;
                        e.cause = k == LinkEventKind::Online ? LinkCause::Logon : LinkCause::Timeout;
                        e.addr = k == LinkEventKind::Online ? VDIPAddress(10, 0, i / 256 % 256, i % 256, 5000) : VDIPAddress();
                        events.push_back(e);
                    }
                }
                hours.push_back(std::move(c));
            }
            db.write(events, hours, h * MS_PER_HOUR);
        }
        const double writeMs = msSince(t);
        db.prune(now, int64_t{days} * 24 * MS_PER_HOUR, 0);
        std::printf("history, %d DTUs, %d days of a logon every 30 s and a reconnect a day%s: %.1f MB in use "
                    "(%lld hour rows written in %.0f s: %.1f ms per 10,000)\n",
                    count, days, drops ? ", a drop every hour" : "", db.bytesInUse() / 1048576.0,
                    static_cast<long long>(count) * days * 24, writeMs / 1000, writeMs * 10000 / (count * days * 24.0));
    }
    std::ifstream file(path, std::ios::ate | std::ios::binary);
    std::printf("history file on disk: %.1f MB; by table and index:", static_cast<double>(file.tellg()) / 1048576.0);
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT name, sum(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC", -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
            std::printf(" %s %.1f MB", reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        static_cast<double>(sqlite3_column_int64(st, 1)) / 1048576.0);
    std::printf("\n");
    sqlite3_finalize(st);
    sqlite3_close(raw);

    // --- `history` of one DTU over the whole time, as the shell asks for it
    FleetHealth kept(*f.core, f.clock, {path});
    kept.start(error);
    HealthCommands commands(kept, f.clock);
    times.clear();
    size_t lines = 0;
    for (int i = 0; i < 20; ++i) {
        ShellReply r;
        const auto t = Clock_::now();
        commands.run({"history", "D" + std::to_string(i * 499 % count), "--since", std::to_string(days) + "d"}, r);
        times.push_back(msSince(t));
        lines = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
    }
    std::printf("history of one DTU over %d days: median %.1f ms (max %.1f), %zu lines\n", days, median(times),
                *std::max_element(times.begin(), times.end()), lines);
    kept.stop();
    return 0;
}
