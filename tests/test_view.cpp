// The view the window and the headless program follow: the timers start and
// stop as the core's view says, every change is shown, and an end the core
// asks for ends the event loop with the program's status. The servers' pump
// on the same loop keeps its deadlines on the clock it is given.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>

#include "health/MetricsConnection.h"
#include "shell/ConnectionPump.h"
#include "support/TestSupport.h"
#include "ui/ViewDriver.h"

namespace {
QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "test_view";
    static char* argv[] = {name, nullptr};
    static QCoreApplication a(argc, argv);
    return a;
}
}  // namespace

TEST(ViewDriver, TimersAndStatusFollowTheCoreInEachMode) {
    struct Case {
        const char* mode;
        bool run, logon;
        const char* status;
    } cases[] = {
        {"0", true, false, "Ready"},
        {"1", false, true, "Connecting to server ..."},  // a relay that never answers
        {"2", false, true, "Connecting to server ..."},
    };
    app();
    for (const Case& c : cases) {
        CoreFixture f(sysLine(std::string("udpport=\"21012\" tcpport=\"21012\" mode=\"") + c.mode +
                              "\" usr=\"u\" pwd=\"p\"") +
                          "</VSPConfig>",
                      true);
        ViewDriver driver(*f.core, 1);
        std::vector<MainView> shown;
        driver.shown = [&](const MainView& v) { shown.push_back(v); };
        f.core->FormCreate();
        driver.follow();
        ASSERT_EQ(shown.size(), 1u) << c.mode;
        EXPECT_EQ(shown[0].statusText, c.status) << c.mode;
        EXPECT_EQ(driver.runTimerActive(), c.run) << c.mode;
        EXPECT_EQ(driver.logonTimerActive(), c.logon) << c.mode;
        EXPECT_FALSE(shown[0].endRequested) << c.mode;
        // A logon tick holds its timer while the core works and starts it again after.
        if (c.logon) {
            driver.logonTick();
            EXPECT_TRUE(driver.logonTimerActive()) << c.mode;
            EXPECT_EQ(shown.size(), 2u) << c.mode;
        }
        driver.stop();
        EXPECT_FALSE(driver.runTimerActive() || driver.logonTimerActive());
        f.core->FormDestroy();
    }
}

TEST(ViewDriver, AnEndTheCoreAsksForEndsTheLoopOnceWithTheProgramsStatus) {
    app();
    for (int code : {0, 1}) {
        CoreFixture f("<VSPConfig><Sys udpport=\"x\"", true);  // a file start-up cannot read
        ViewDriver driver(*f.core, code);
        f.core->FormCreate();
        ASSERT_TRUE(f.core->view().endRequested);
        driver.follow();
        driver.follow();  // a second look asks for nothing more
        bool loopRan = false;
        QTimer::singleShot(0, [&] { loopRan = true; });
        // Ends at once, with the status, and only once: a second exit would end the next loop too.
        EXPECT_EQ(QCoreApplication::exec(), code);
        EXPECT_TRUE(loopRan);
        QTimer::singleShot(0, [] { QCoreApplication::exit(42); });
        EXPECT_EQ(QCoreApplication::exec(), 42);
        f.core->FormDestroy();
    }
}

namespace {
// Events run until `cond` holds (or 5 s of real time went by).
bool until(const std::function<bool()>& cond) {
    return eventually([&] {
        QCoreApplication::processEvents();
        return cond();
    }, 5000);
}

// What the peer sees of its connection now: open (nothing to read yet) or closed.
bool closedByPeer(int fd) {
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}
}  // namespace

// A silent connection is closed when its request deadline passes on the
// pump's clock, not a millisecond before, with no real time passing; when
// every slot is taken, the one waiting longest for its request gives way to
// the newcomer and the others stay.
TEST(ConnectionPump, DeadlinesOnItsClockAndTheSlowestGivesWay) {
    app();
    FakeClock clock;
    clock.hold();
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    // Swept by the test alone: the pump's timer would sweep on the same clock.
    ConnectionPump<MetricsConnection> pump(
        clock, listener, 2, 3600000,
        {[&] { return accept4(listener, nullptr, nullptr, SOCK_NONBLOCK); },
         [](int fd, uint64_t now) {
             return std::make_unique<MetricsConnection>(
                 fd, [] { return std::make_unique<MetricsText>(std::vector<LinkTotals>{}, std::vector<PortMetrics>{}, FleetMetrics{}); },
                 now);
         },
         [](int fd) { close(fd); }, nullptr});
    auto client = [&] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        return fd;
    };
    const int silent = client();
    ASSERT_TRUE(until([&] { return pump.size() == 1; }));
    clock.skipMs += MetricsConnection::REQUEST_MS - 1;
    pump.sweep();
    QCoreApplication::processEvents();
    EXPECT_FALSE(closedByPeer(silent));
    clock.skipMs += 1;
    pump.sweep();
    EXPECT_TRUE(until([&] { return closedByPeer(silent); }));
    EXPECT_EQ(pump.size(), 0u);

    const int older = client();
    ASSERT_TRUE(until([&] { return pump.size() == 1; }));
    clock.skipMs += 10;
    const int younger = client();
    ASSERT_TRUE(until([&] { return pump.size() == 2; }));
    const int newcomer = client();
    EXPECT_TRUE(until([&] { return closedByPeer(older); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(pump.size(), 2u);
    EXPECT_FALSE(closedByPeer(younger));
    // The newcomer is served: its request is answered.
    const std::string get = "GET /metrics HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(newcomer, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
    std::string answer;
    EXPECT_TRUE(until([&] {
        char buf[4096];
        const ssize_t n = recv(newcomer, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) answer.append(buf, static_cast<size_t>(n));
        return n == 0;
    }));
    EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
    for (int fd : {silent, older, younger, newcomer, listener}) close(fd);
}
