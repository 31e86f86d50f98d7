#pragma once
// Runs the core's two timers on the event loop and follows its view: the
// timers start and stop as the view says, `shown` hears every change, and
// an end the core asks for ends the event loop. The window and the
// headless program each hold one.
#include <QObject>
#include <QTimer>
#include <functional>

#include "app/manager/Manager.h"

class ViewDriver : public QObject {
public:
    // `exitCode`: the program's status when the core asks for its end.
    ViewDriver(Manager& core, int exitCode);

    // After every tick and operation.
    void follow();
    void runTick();    // the supervision, then `ticked`
    void logonTick();  // held still while the core may show a message, so it does not run again inside it
    void stop();       // both timers, before the core shuts down
    bool runTimerActive() const { return runTimer_.isActive(); }
    bool logonTimerActive() const { return logonTimer_.isActive(); }

    std::function<void()> ticked;
    std::function<void(const MainView&)> shown;

private:
    Manager& core_;
    const int exitCode_;
    QTimer logonTimer_, runTimer_;
    bool ending_ = false;
};
