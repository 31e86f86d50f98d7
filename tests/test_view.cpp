// The view the window and the headless program follow: the timers start and
// stop as the core's view says, every change is shown, and an end the core
// asks for ends the event loop with the program's status.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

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
