#pragma once
// Answers `vsp-manager COMMAND` on the single-instance socket, on the event
// loop's thread, with or without a window. Connections are read and answered
// as their sockets become ready: a client that drips, stalls or never reads
// its answer holds nobody, and commands run one at a time in arrival order.
#include <QObject>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "shell/ConnectionPump.h"
#include "shell/ShellCommands.h"
#include "shell/ShellConnection.h"
#include "shell/SingleInstance.h"

class ShellServer : public QObject {
public:
    // `onWake`: an empty request (a second start); `afterCommand`: the rows may have changed.
    ShellServer(SingleInstance& instance, ShellCommands& control, Clock& clock, std::function<void()> onWake,
                std::function<void()> afterCommand, QObject* parent = nullptr);
    ~ShellServer() override;

private:
    void runNext();

    SingleInstance& instance_;
    ShellCommands& control_;
    std::function<void()> onWake_, afterCommand_;
    bool allowed_ = false, looker_ = false;  // of the connection just accepted
    ConnectionPump<ShellConnection> pump_;
    std::deque<int> ready_;  // whole requests, oldest first
    bool running_ = false;   // a command runs (and may let events run meanwhile)
};

// 50 ms of the event loop: lets the manager work while a command waits.
bool pumpEvents();
