// The fleet's health in the real program: killed with SIGKILL under traffic
// again and again, its history always opens and keeps what it had answered,
// and Config.xml is untouched; a real Prometheus server scrapes its metrics.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <grp.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "health/HistoryStore.h"
#include "support/Background.h"
#include "support/Frames.h"
#include "support/ModbusMaster.h"
#include "support/BridgeFixture.h"
#include "support/ManagerProcess.h"
#include "support/Shell.h"
#include "support/SmallFileSystem.h"

namespace {
std::string command(const TempDir& dir, const std::string& args) {
    return shell(dir.file("vsp-manager") + " --dir " + dir.path + " " + args + " 2>&1").first;
}

bool answers(const TempDir& dir) {
    return shell(dir.file("vsp-manager") + " --dir " + dir.path + " status >/dev/null 2>&1").second == 0;
}

// PRAGMA integrity_check of the file, opened as any reader would.
std::string integrity(const std::string& path) {
    sqlite3* db = nullptr;
    std::string out = "cannot open";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
}

size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// GET of a path on a loopback TCP port: the body, or empty.
// `halfClose`: the request is followed by the end of what the client sends,
// as HTTP/1.0 tools do.
std::string httpGet(uint16_t port, const std::string& path, bool halfClose = false) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string in;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)!write(fd, req.data(), req.size());
        if (halfClose) shutdown(fd, SHUT_WR);
        char buf[65536];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    const size_t body = in.find("\r\n\r\n");
    return in.compare(0, 15, "HTTP/1.1 200 OK") == 0 && body != std::string::npos ? in.substr(body + 4) : "";
}
}  // namespace

TEST(HealthProcess, KilledUnderTrafficTheHistoryAlwaysOpensAndConfigIsUntouched) {
    constexpr int RUNS = 50;
    TempDir dir;
    const uint16_t udp = freeUdpPort();
    std::string dtus;
    for (int i = 0; i < 4; ++i) dtus += dtuXml("K" + std::to_string(i));
    dir.write("Config.xml", sysLine("udpport=\"" + std::to_string(udp) + "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                portXml(3, 0, 1, dtus) + "</VSPConfig>");
    chmod(dir.file("Config.xml").c_str(), 0600);
    const std::string config = dir.read("Config.xml");
    std::vector<std::unique_ptr<DtuSim>> sims;
    for (int i = 0; i < 4; ++i) {
        DtuSimOptions o;
        o.devNo = "K" + std::to_string(i);
        o.peer = VDIPAddress(127, 0, 0, 1, udp);
        sims.push_back(std::make_unique<DtuSim>(o));
        ASSERT_TRUE(sims.back()->start());
    }
    // Logons and data all the time, whether a manager runs or not.
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
        const uint8_t data[64] = {1, 2, 3};
        for (int n = 0; !stop; ++n) {
            for (auto& s : sims) (n % 50 == 0) ? s->logon() : s->sendData(data, sizeof data);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    ManagerProcess m(dir);
    size_t kept = 0;  // K0's history lines as the last run answered them
    for (int run = 0; run < RUNS; ++run) {
        // The guardian of the run before lets go of the folder once it is done.
        ASSERT_TRUE(eventually([&] { return shell("flock -n " + dir.file(".vsp-manager.lock") + " true").second == 0; }, 10000));
        m.start("", {"--headless"});
        ASSERT_TRUE(eventually([&] { return answers(dir); }, 10000)) << m.log();
        // Whatever a run has answered survives its kill.
        const std::string before = command(dir, "history K0 --csv");
        ASSERT_GE(lines(before), kept) << before;
        kept = lines(before);
        ASSERT_TRUE(eventually([&] { return command(dir, "stats").find("\nK0\tCOM3\tyes") != std::string::npos; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + run * 10 % 200));  // the traffic goes on
        ASSERT_EQ(m.terminate(10000, SIGKILL), 128 + SIGKILL);
        ASSERT_EQ(integrity(dir.file("history.db")), "ok") << "run " << run;
        ASSERT_EQ(dir.read("Config.xml"), config) << "run " << run;
    }
    stop = true;
    traffic.join();
    HistoryStore db(dir.file("history.db"), true);
    ASSERT_TRUE(db.ok());
    // Every run put K0 on line; every later start ended the period the kill left open.
    const std::vector<StoredEvent> events = db.events("K0", 0);
    size_t on = 0, stopped = 0;
    for (const StoredEvent& e : events) {
        on += e.kind == LinkEventKind::Online;
        stopped += e.kind == LinkEventKind::Offline && e.cause == LinkCause::Stopped;
    }
    EXPECT_EQ(on, static_cast<size_t>(RUNS));
    EXPECT_EQ(stopped, static_cast<size_t>(RUNS - 1));
    EXPECT_FALSE(db.hours("K0", 0).empty());
}

// A request read whole is answered though the client ended its side with
// it; clients that never finish a request cannot shut a prompt scraper out.
TEST(HealthProcess, HalfClosedAndSlowClientsOfTheMetrics) {
    TempDir dir;
    const uint16_t udp = freeUdpPort(), metrics = freePort(SOCK_STREAM);
    dir.write("Config.xml", sysLine("udpport=\"" + std::to_string(udp) + "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                portXml(3, 0, 1, dtuXml("H1")) + "</VSPConfig>");
    ManagerProcess m(dir);
    m.start("", {"--headless", "--metrics=" + std::to_string(metrics)});
    ASSERT_TRUE(eventually([&] { return answers(dir); }, 10000)) << m.log();
    const std::string want = "vsp_dtu_online{device=\"H1\",port=\"COM3\"} 0\n";
    ASSERT_TRUE(eventually([&] { return httpGet(metrics, "/metrics").find(want) != std::string::npos; }));
    int answered = 0;
    for (int i = 0; i < 20; ++i) answered += httpGet(metrics, "/metrics", true).find(want) != std::string::npos;
    EXPECT_EQ(answered, 20);
    // Slow clients hold every slot with a request begun, one byte each.
    std::vector<int> slow;
    for (int i = 0; i < 20; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(metrics);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        (void)!write(fd, "G", 1);
        slow.push_back(fd);
    }
    answered = 0;
    for (int i = 0; i < 10; ++i) answered += httpGet(metrics, "/metrics").find(want) != std::string::npos;
    EXPECT_EQ(answered, 10);
    for (int fd : slow) close(fd);
}

// A real Prometheus server scrapes the manager while DTUs log on, move,
// drop data and answer the gateway, with the shipped alert rules (their
// waits cut to nothing): PromQL finds each number, and an alert fires.
TEST(HealthProcess, APrometheusServerScrapesTheMetrics) {
    if (shell("command -v prometheus >/dev/null && command -v promtool >/dev/null").second != 0)
        GTEST_SKIP() << "prometheus or promtool missing (scripts/deps.sh installs them)";
    TempDir dir;
    const uint16_t udp = freeUdpPort(), metrics = freePort(SOCK_STREAM), web = freePort(SOCK_STREAM),
                   gateway = freePort(SOCK_STREAM);
    std::string com5 = portXml(5, 1, 1, dtuXml("M1", "1"));
    com5.insert(com5.find(" cmt="), " modbus=\"1\"");
    dir.write("Config.xml", sysLine("udpport=\"" + std::to_string(udp) + "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                portXml(3, 0, 1, dtuXml("P1") + dtuXml("P2")) + com5 + "</VSPConfig>");
    ManagerProcess m(dir);
    m.start("", {"--headless", "--metrics", std::to_string(metrics), "--modbus-tcp", std::to_string(gateway)});
    ASSERT_TRUE(eventually([&] { return answers(dir); }, 10000)) << m.log();
    auto sim = [&](const std::string& devNo) {
        DtuSimOptions o;
        o.devNo = devNo;
        o.peer = VDIPAddress(127, 0, 0, 1, udp);
        auto s = std::make_unique<DtuSim>(o);
        EXPECT_TRUE(s->start());
        return s;
    };
    // P1 logs on, then again from a new endpoint (a move, not a reconnect).
    auto p1 = sim("P1"), p1moved = sim("P1"), m1 = sim("M1");
    p1->logon();
    ASSERT_TRUE(eventually([&] { return command(dir, "stats").find("\nP1\tCOM3\tyes\t") != std::string::npos; }));
    p1moved->logon();
    ASSERT_TRUE(eventually([&] { return command(dir, "stats --json").find("\"moves\": 1") != std::string::npos; }));
    // M1's slave answers every read with 1000 + the address.
    m1->onData = [&](const uint8_t* p, size_t n) {
        if (n != 8 || p[1] != 3) return;
        const int addr = p[2] << 8 | p[3];
        std::string pdu = {3, 2, static_cast<char>((1000 + addr) >> 8), static_cast<char>((1000 + addr) & 0xFF)};
        const std::string a = rtu(p[0], 3, pdu.substr(1));
        m1->sendData(reinterpret_cast<const uint8_t*>(a.data()), a.size());
    };
    m1->logon();
    ASSERT_TRUE(eventually([&] { return command(dir, "stats").find("\nM1\tCOM5\tyes\t") != std::string::npos; }));
    ModbusMaster master(gateway);
    ASSERT_TRUE(master.ok);
    // Each read checked by value: transaction id, unit, the register's 1000 + address.
    auto reads = [&](int from, int to, int gapMs) {
        for (int i = from; i < to; ++i) {
            const std::string req = {0, static_cast<char>(i), 0, 0, 0, 6, 1, 3, 0, static_cast<char>(i), 0, 1};
            const std::string want = {0, static_cast<char>(i), 0, 0, 0, 5, 1, 3, 2, static_cast<char>((1000 + i) >> 8),
                                      static_cast<char>((1000 + i) & 0xFF)};
            EXPECT_EQ(master.ask(req), want) << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        }
    };
    reads(0, 20, 0);
    std::string text;
    ASSERT_TRUE(eventually([&] {
        text = httpGet(metrics, "/metrics");
        return text.find("vsp_dtu_endpoint_changes_total{device=\"P1\",port=\"COM3\"} 1\n") != std::string::npos;
    })) << text;
    for (const char* line : {"vsp_dtu_online{device=\"P2\",port=\"COM3\"} 0\n",
                             "vsp_dtu_logons_total{device=\"P1\",port=\"COM3\"} 2\n",
                             "vsp_dtu_reconnects_total{device=\"P1\",port=\"COM3\"} 0\n",
                             "vsp_dtu_gateway_answered_total{device=\"M1\",port=\"COM5\"} 20\n",
                             "vsp_dtu_modbus_round_trip_seconds_count{device=\"M1\",port=\"COM5\"} 20\n",
                             "vsp_gateway_master_requests_total{master=\"127.0.0.1\",outcome=\"answered\"} 20\n",
                             "vsp_socket_up 1\n", "vsp_build_info{version=\""})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(text.find("\nvsp_relay_up "), std::string::npos) << "Direct mode has no relay";
    EXPECT_NE(text.find("\nprocess_resident_memory_bytes "), std::string::npos);
    EXPECT_EQ(httpGet(metrics, "/"), "");  // 404
    dir.write("metrics.txt", text);
    const auto [lint, status] = shell("promtool check metrics < " + dir.file("metrics.txt") + " 2>&1");
    EXPECT_EQ(status, 0) << lint;

    // The shipped rules, their waits cut to nothing.
    const auto [rules, copied] = shell("sed 's/for: .*/for: 0s/' " + std::string(VSP_SOURCE_DIR) +
                                       "/packaging/prometheus/vsp-manager-alerts.yml > " + dir.file("alerts.yml"));
    ASSERT_EQ(copied, 0) << rules;
    dir.write("prometheus.yml", "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nrule_files:\n  - " +
                                    dir.file("alerts.yml") +
                                    "\nscrape_configs:\n  - job_name: vsp\n    static_configs:\n"
                                    "      - targets: ['127.0.0.1:" + std::to_string(metrics) + "']\n");
    Background prom("exec prometheus --config.file=" + dir.file("prometheus.yml") + " --storage.tsdb.path=" +
                    dir.file("tsdb") + " --web.listen-address=127.0.0.1:" + std::to_string(web) + " >" +
                    dir.file("prometheus.log") + " 2>&1");
    auto query = [&](const std::string& promql) {
        std::string q;
        for (unsigned char c : promql) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            q += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
        }
        return httpGet(web, "/api/v1/query?query=" + q);
    };
    std::string answer;
    ASSERT_TRUE(eventually([&] {
        answer = query("vsp_dtu_logons_total{device=\"P1\"}");
        return answer.find("\"result\":[{") != std::string::npos;
    }, 60000)) << answer << dir.read("prometheus.log");
    EXPECT_NE(answer.find("\"job\":\"vsp\""), std::string::npos) << answer;
    EXPECT_NE(answer.find(",\"2\"]"), std::string::npos) << answer;
    // Its scrapes of the endpoint all succeeded.
    EXPECT_NE(query("up{job=\"vsp\"}").find(",\"1\"]"), std::string::npos);
    // Reads while it scrapes: the rates have something to go by.
    reads(20, 40, 100);
    ASSERT_TRUE(eventually([&] {
        answer = query("vsp_dtu_gateway_answered_total{device=\"M1\"}");
        return answer.find(",\"40\"]") != std::string::npos;
    }, 30000)) << answer;
    // No reconnect in the last minute: P1's second logon was a move.
    ASSERT_TRUE(eventually([&] {
        answer = query("sum(increase(vsp_dtu_reconnects_total[1m]))");
        return answer.find("\"result\":[{") != std::string::npos;
    }, 30000)) << answer;
    EXPECT_NE(answer.find(",\"0\"]"), std::string::npos) << answer;
    // M1's p95 round trip (loopback: within the first bucket, 10 ms).
    ASSERT_TRUE(eventually([&] {
        answer = query("histogram_quantile(0.95, rate(vsp_dtu_modbus_round_trip_seconds_bucket{device=\"M1\"}[1m]))");
        return answer.find("\"device\":\"M1\"") != std::string::npos && answer.find("NaN") == std::string::npos;
    }, 30000)) << answer;
    const size_t at = answer.rfind(",\"");
    const double p95 = std::stod(answer.substr(at + 2));
    EXPECT_GT(p95, 0.0) << answer;
    EXPECT_LE(p95, 0.01) << answer;
    // P1's data while nobody holds COM3: dropped, not open. Its series
    // stood at 0 already, so the first drop counts in increase() and sets
    // off the alert; nothing else does.
    const uint8_t hello[] = {'h', 'i'};
    p1moved->sendData(hello, sizeof hello);
    ASSERT_TRUE(eventually([&] {
        answer = httpGet(web, "/api/v1/alerts");
        return answer.find("\"state\":\"firing\"") != std::string::npos;
    }, 30000)) << answer;
    EXPECT_NE(answer.find("\"alertname\":\"VspDropsRising\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"reason\":\"not_open\""), std::string::npos) << answer;
    for (const char* quiet : {"VspDtuOffline", "VspDtuReconnecting", "VspSocketDown", "VspHistoryNotWritten"})
        EXPECT_EQ(answer.find(quiet), std::string::npos) << quiet << answer;
}

namespace {
// The DTU logs on and the manager has it on line: the data path works
// whatever became of the history.
void logsOn(const TempDir& dir, uint16_t udp, const std::string& devNo) {
    DtuSimOptions o;
    o.devNo = devNo;
    o.peer = VDIPAddress(127, 0, 0, 1, udp);
    DtuSim sim(o);
    ASSERT_TRUE(sim.start());
    sim.logon();
    EXPECT_TRUE(eventually([&] { return command(dir, "stats").find("\n" + devNo + "\tCOM3\tyes") != std::string::npos; }))
        << command(dir, "stats");
}

// Each file of a folder with its size: what a run wrote there.
std::string listing(const std::string& folder) {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        out += e.path().filename().string() + " " +
               (e.is_regular_file() ? std::to_string(e.file_size()) : std::string("-")) + "\n";
    return out;
}
}  // namespace

// history.db is the manager's own, as every file it writes: a link at its
// name (to a missing file, to another file), a file it may not write
// (immutable, another user's) is refused at start with one line naming it
// and the cause; nothing is written elsewhere, `history` says why it has
// nothing, and the DTUs' data goes on.
TEST(HealthProcess, AHistoryFileThatIsNotOursIsRefusedWithItsNameAndCause) {
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        const char* cause;
        bool root;  // a second user, chattr
    };
    const Case cases[] = {{"a link to a missing file", "a link stands at its name; not followed", false},
                          {"a link to another file", "a link stands at its name; not followed", false},
                          {"immutable", "Operation not permitted", true},
                          {"another user's", "Permission denied", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root && !root) continue;
        TempDir dir, elsewhere;
        const std::string what = c.what;
        const uint16_t udp = freeUdpPort();
        dir.write("Config.xml", sysLine("udpport=\"" + std::to_string(udp) + "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                    portXml(3, 0, 1, dtuXml("H1")) + "</VSPConfig>");
        const std::string db = dir.file("history.db");
        if (what == "a link to a missing file") {
            ASSERT_EQ(symlink(elsewhere.file("missing").c_str(), db.c_str()), 0);
        }
        if (what == "a link to another file") {
            elsewhere.write("other", "");
            ASSERT_EQ(symlink(elsewhere.file("other").c_str(), db.c_str()), 0);
        }
        if (what == "immutable") {
            dir.write("history.db", "");
            chmod(db.c_str(), 0600);
            if (shell("chattr +i " + db + " 2>&1").second != 0) {
                std::printf("chattr +i does not work here: the immutable case is not run\n");
                continue;
            }
        }
        const bool asNobody = what == "another user's";
        if (asNobody) {
            dir.write("history.db", "");
            chmod(db.c_str(), 0600);  // root's
            ASSERT_EQ(chown(dir.path.c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown(dir.file("Config.xml").c_str(), 65534, 65534), 0);
        }
        const std::string before = listing(elsewhere.path);
        ManagerProcess m(dir);
        m.start("", {"--headless"}, [&] {
            if (asNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        });
        ASSERT_TRUE(eventually([&] { return answers(dir); }, 10000)) << m.log();
        const std::string said = "vsp-manager: history: " + db + ": " + c.cause + "; no history is kept this run\n";
        EXPECT_NE(m.log().find(said), std::string::npos) << m.log();
        EXPECT_EQ(command(dir, "history H1"), "vsp-manager history: the history cannot be written: " + db + ": " + c.cause + "\n");
        logsOn(dir, udp, "H1");
        EXPECT_EQ(m.terminate(), 0);
        EXPECT_EQ(listing(elsewhere.path), before);  // nothing made or written through the link
        EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
        EXPECT_FALSE(std::filesystem::exists(db + "-shm"));
        if (what == "immutable") shell("chattr -i " + db);
    }
}

// A full disk fails the history's writes: said once with the cause and the
// file's name (not the ROLLBACK's), counted, and what could not be written
// is kept and written once there is room again. The data path goes on.
TEST(HealthProcess, AFullDiskIsSaidOnceCountedAndTheHistoryCatchesUp) {
    if (geteuid() != 0) GTEST_SKIP() << "a small file system needs root";
    TempDir top;
    const std::string data = top.file("data");
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    SmallFileSystem small(data, 1024);
    ASSERT_TRUE(small.mounted) << std::strerror(errno);
    TempDir run;
    const uint16_t udp = freeUdpPort();
    std::ofstream(data + "/Config.xml") << sysLine("udpport=\"" + std::to_string(udp) +
                                                   "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                               portXml(3, 0, 1, dtuXml("F1")) + "</VSPConfig>";
    auto run_ = [&](const std::string& args) {
        return shell(run.file("vsp-manager") + " --dir " + data + " " + args + " 2>&1").first;
    };
    ManagerProcess m(run);
    m.start("", {"--headless", "--dir", data});
    ASSERT_TRUE(eventually([&] { return run_("status").find("folder\t") == 0; }, 10000)) << m.log();
    // The file is made and its first pass written before the disk fills.
    ASSERT_TRUE(eventually([&] { return run_("history F1").find("nothing kept") != std::string::npos; }, 10000));
    fill(data + "/filler");
    // The DTU's logon is an event the history must write.
    DtuSimOptions o;
    o.devNo = "F1";
    o.peer = VDIPAddress(127, 0, 0, 1, udp);
    DtuSim sim(o);
    ASSERT_TRUE(sim.start());
    sim.logon();
    const std::string db = data + "/history.db";
    const std::string said = "vsp-manager: history: " + db + ": database or disk is full";
    ASSERT_TRUE(eventually([&] { return m.log().find(said) != std::string::npos; }, 10000)) << m.log();
    EXPECT_EQ(m.log().find("no transaction is active"), std::string::npos) << m.log();
    EXPECT_TRUE(eventually([&] { return run_("stats").find("\nF1\tCOM3\tyes") != std::string::npos; }));
    // Counted, said in `history`, and said only once however many passes fail.
    ASSERT_TRUE(eventually([&] { return run_("stats --json").find("\"historyWriteFailures\": 3") != std::string::npos; }, 10000));
    const std::string log = m.log();
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
    EXPECT_EQ(run_("history F1"), "vsp-manager history: nothing kept of DTU F1; the history cannot be written: " + db +
                                      ": database or disk is full\n");
    // Room again: the logon kept in memory is written.
    std::filesystem::remove(data + "/filler");
    ASSERT_TRUE(eventually([&] { return m.log().find("vsp-manager: history: " + db + " is written again\n") != std::string::npos; }, 10000))
        << m.log();
    const std::string after = run_("history F1");
    EXPECT_NE(after.find("\tonline\tlogon\t127.0.0.1:" + std::to_string(sim.localPort())), std::string::npos) << after;
    EXPECT_EQ(after.find("cannot be written"), std::string::npos) << after;
    EXPECT_EQ(m.terminate(), 0);
}

// Times are kept in Unix time: a run in Tokyo and the next in New York agree
// on when things happened (no made-up outage), the last logon a former run
// saw is shown again, and once no manager runs, `history` and `stats` read
// the file itself.
TEST(HealthProcess, HistoryWrittenInOneZoneReadsTheSameInAnotherAndAfterTheManagerStopped) {
    TempDir dir;
    const uint16_t udp = freeUdpPort();
    dir.write("Config.xml", sysLine("udpport=\"" + std::to_string(udp) + "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                portXml(3, 0, 1, dtuXml("Z1")) + "</VSPConfig>");
    ManagerProcess m(dir);
    SystemClock clock;
    m.start("", {"--headless"}, [] { setenv("TZ", "JST-9", 1); });
    ASSERT_TRUE(eventually([&] { return answers(dir); }, 10000)) << m.log();
    const int64_t before = clock.utcMs();
    logsOn(dir, udp, "Z1");
    const int64_t after = clock.utcMs();
    ASSERT_EQ(m.terminate(), 0) << m.log();

    m.start("", {"--headless"}, [] { setenv("TZ", "EST5", 1); });
    ASSERT_TRUE(eventually([&] { return answers(dir); }, 10000)) << m.log();
    const int64_t restarted = clock.utcMs();
    // Z1 was on line from its logon until the first run stopped, then off
    // line until now: seconds each, not the 14 hours between the zones.
    std::string stats;
    ASSERT_TRUE(eventually([&] {
        stats = command(dir, "stats --json");
        return stats.find("\"offlineSeconds24h\"") != std::string::npos;
    }));
    const size_t on = stats.find("\"onlineSeconds24h\": "), off = stats.find("\"offlineSeconds24h\": ");
    ASSERT_NE(on, std::string::npos) << stats;
    EXPECT_LT(std::stoll(stats.substr(on + 20)), 60) << stats;
    EXPECT_LT(std::stoll(stats.substr(off + 21)), 60) << stats;
    const std::string listed = command(dir, "list");
    ASSERT_EQ(m.terminate(), 0) << m.log();

    int64_t logon = 0;
    {
        HistoryStore db(dir.file("history.db"), true);
        ASSERT_TRUE(db.ok()) << db.error();
        for (const StoredEvent& e : db.events("Z1", 0))
            if (e.kind == LinkEventKind::Online) logon = e.ms;
    }
    EXPECT_GE(logon, before);
    EXPECT_LE(logon, after);
    EXPECT_LE(after, restarted);
    {
        // The second run showed the first run's logon in its own zone.
        ScopedZone newYork("EST5");
        EXPECT_NE(listed.find(localTimeText(logon)), std::string::npos) << listed;
    }
    // No manager: the file answers, in the reader's zone.
    ScopedZone utc("UTC0");
    const std::string history = shell("TZ=UTC0 " + dir.file("vsp-manager") + " --dir " + dir.path + " history Z1 --csv").first;
    EXPECT_NE(history.find("\n" + localTimeText(logon) + ",online,logon,127.0.0.1:"), std::string::npos) << history;
    EXPECT_NE(history.find(",offline,stopped,"), std::string::npos) << history;
    const auto [text, status] = shell(dir.file("vsp-manager") + " --dir " + dir.path + " stats 2>&1");
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("\nZ1\t-\tno\t\t"), std::string::npos) << text;
    EXPECT_NE(text.find("no manager is running: from " + dir.file("history.db")), std::string::npos) << text;
}

// Port 0 is any free port, for every server alike; `status` names the one taken.
TEST(HealthProcess, ServersOnAnyFreePortAreNamedByStatus) {
    TempDir dir;
    const uint16_t udp = freeUdpPort();
    dir.write("Config.xml", sysLine("udpport=\"" + std::to_string(udp) + "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                portXml(3, 0, 1, dtuXml("F1")) + "</VSPConfig>");
    ManagerProcess m(dir);
    m.start("", {"--headless", "--metrics", "0", "--modbus-tcp=127.0.0.1:0"});
    ASSERT_TRUE(eventually([&] { return answers(dir); }, 10000)) << m.log();
    const std::string status = command(dir, "status");
    unsigned metricsPort = 0, gatewayPort = 0;
    const size_t at = status.find("\nmetrics\t127.0.0.1:"), gw = status.find("\nmodbus tcp\t127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << status;
    ASSERT_NE(gw, std::string::npos) << status;
    metricsPort = static_cast<unsigned>(std::stoul(status.substr(at + 19)));
    gatewayPort = static_cast<unsigned>(std::stoul(status.substr(gw + 22)));
    EXPECT_GT(metricsPort, 0u);
    EXPECT_GT(gatewayPort, 0u);
    EXPECT_TRUE(eventually([&] {
        return httpGet(static_cast<uint16_t>(metricsPort), "/metrics").find("vsp_dtu_online{device=\"F1\"") != std::string::npos;
    }));
    EXPECT_EQ(m.terminate(), 0);
    // And a port that is not one is refused with the rule.
    m.start("", {"--headless", "--metrics", "+9470"});
    EXPECT_EQ(m.wait(5000), 2);
    EXPECT_NE(m.log().find("--metrics takes [ADDRESS:]PORT, such as 9470 or 0.0.0.0:9470, not +9470"), std::string::npos)
        << m.log();
}
