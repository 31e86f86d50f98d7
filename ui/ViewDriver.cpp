/*
 * Drives the core from two one-second QTimers: each tick calls into the core and then follow(),
 * which sets the timers to the view's flags, passes the view to `shown` and queues the event
 * loop's exit once.
 */
#include "ui/ViewDriver.h"

#include <QCoreApplication>

ViewDriver::ViewDriver(Manager& core, int exitCode) : core_(core), exitCode_(exitCode) {
    logonTimer_.setInterval(1000);
    runTimer_.setInterval(1000);
    connect(&logonTimer_, &QTimer::timeout, this, [this] { logonTick(); });
    connect(&runTimer_, &QTimer::timeout, this, [this] { runTick(); });
}

void ViewDriver::follow() {
    const MainView& v = core_.view();
    // A timer is started or stopped only when it differs from the view, since start() on an active
    // QTimer restarts its interval.
    if (v.runTimer != runTimer_.isActive()) v.runTimer ? runTimer_.start() : runTimer_.stop();
    if (v.logonTimer != logonTimer_.isActive()) v.logonTimer ? logonTimer_.start() : logonTimer_.stop();
    if (shown) shown(v);
    if (v.endRequested && !ending_) {
        ending_ = true;
        const int code = exitCode_;
        QMetaObject::invokeMethod(qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
    }
}

void ViewDriver::runTick() {
    core_.TimerRuningTimer();
    if (ticked) ticked();
    follow();
}

void ViewDriver::logonTick() {
    logonTimer_.stop();
    core_.TimerLogonTOTimer();
    follow();
}

void ViewDriver::stop() {
    logonTimer_.stop();
    runTimer_.stop();
}
