// The fleet's health in the real program: killed with SIGKILL under traffic
// again and again, its history always opens and keeps what it had answered,
// and Config.xml is untouched; a real Prometheus server scrapes its metrics.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "health/HistoryStore.h"
#include "support/Background.h"
#include "support/BridgeFixture.h"
#include "support/ManagerProcess.h"
#include "support/Shell.h"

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
std::string httpGet(uint16_t port, const std::string& path) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string in;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        (void)!write(fd, req.data(), req.size());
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

TEST(HealthProcess, APrometheusServerScrapesTheMetrics) {
    if (shell("command -v prometheus >/dev/null && command -v promtool >/dev/null").second != 0)
        GTEST_SKIP() << "prometheus or promtool missing (scripts/deps.sh installs them)";
    TempDir dir;
    const uint16_t udp = freeUdpPort(), metrics = freePort(SOCK_STREAM), web = freePort(SOCK_STREAM);
    dir.write("Config.xml", sysLine("udpport=\"" + std::to_string(udp) + "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                portXml(3, 0, 1, dtuXml("P1") + dtuXml("P2")) + "</VSPConfig>");
    ManagerProcess m(dir);
    m.start("", {"--headless", "--metrics", std::to_string(metrics)});
    ASSERT_TRUE(eventually([&] { return answers(dir); }, 10000)) << m.log();
    DtuSimOptions o;
    o.devNo = "P1";
    o.peer = VDIPAddress(127, 0, 0, 1, udp);
    DtuSim p1(o);
    ASSERT_TRUE(p1.start());
    p1.logon();
    p1.logon();
    ASSERT_TRUE(eventually([&] { return command(dir, "stats").find("\nP1\tCOM3\tyes\t" + std::string("127.0.0.1:") +
                                                                  std::to_string(p1.localPort()) + "\t") != std::string::npos; }));
    ASSERT_TRUE(eventually([&] { return command(dir, "stats --json").find("\"logons\": 2") != std::string::npos; }));
    // The shell's history says the same.
    EXPECT_NE(command(dir, "history P1").find("\tonline\tlogon\t127.0.0.1:" + std::to_string(p1.localPort())), std::string::npos);

    const std::string text = httpGet(metrics, "/metrics");
    ASSERT_NE(text.find("vsp_dtu_logons_total{device=\"P1\",port=\"COM3\"} 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("vsp_dtu_online{device=\"P2\",port=\"COM3\"} 0\n"), std::string::npos) << text;
    EXPECT_EQ(httpGet(metrics, "/"), "");  // 404
    dir.write("metrics.txt", text);
    const auto [lint, status] = shell("promtool check metrics < " + dir.file("metrics.txt") + " 2>&1");
    EXPECT_EQ(status, 0) << lint;

    dir.write("prometheus.yml", "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: vsp\n    static_configs:\n"
                                "      - targets: ['127.0.0.1:" + std::to_string(metrics) + "']\n");
    Background prom("exec prometheus --config.file=" + dir.file("prometheus.yml") + " --storage.tsdb.path=" +
                    dir.file("tsdb") + " --web.listen-address=127.0.0.1:" + std::to_string(web) + " >" +
                    dir.file("prometheus.log") + " 2>&1");
    const std::string query = "/api/v1/query?query=vsp_dtu_logons_total%7Bdevice%3D%22P1%22%7D";
    std::string answer;
    ASSERT_TRUE(eventually([&] {
        answer = httpGet(web, query);
        return answer.find("\"result\":[{") != std::string::npos;
    }, 60000)) << answer << dir.read("prometheus.log");
    EXPECT_NE(answer.find("\"job\":\"vsp\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"port\":\"COM3\""), std::string::npos) << answer;
    EXPECT_NE(answer.find(",\"2\"]"), std::string::npos) << answer;
    // Its scrapes of the endpoint all succeeded.
    const std::string up = httpGet(web, "/api/v1/query?query=up%7Bjob%3D%22vsp%22%7D");
    EXPECT_NE(up.find(",\"1\"]"), std::string::npos) << up;
}
