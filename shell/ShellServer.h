#pragma once
// Answers `vsp-manager COMMAND` on the single-instance socket, on the event
// loop's thread, with or without a window. Connections are read and answered
// as their sockets become ready: a client that drips, stalls or never reads
// its answer holds nobody, and commands run one at a time in arrival order.
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "shell/ShellCommands.h"
#include "shell/ShellConnection.h"
#include "shell/SingleInstance.h"

class ShellServer : public QObject {
public:
    // `onWake`: an empty request (a second start); `afterCommand`: the rows may have changed.
    ShellServer(SingleInstance& instance, ShellCommands& control, std::function<void()> onWake,
                  std::function<void()> afterCommand, QObject* parent = nullptr);
    ~ShellServer() override;

private:
    struct Client {
        ShellConnection conn;
        QSocketNotifier readable, writable;
        Client(int fd, bool allowed, uint64_t now);
    };
    void acceptAll();
    void settle(int fd);  // after any change of a client's state
    void runNext();
    void sweep();

    SingleInstance& instance_;
    ShellCommands& control_;
    std::function<void()> onWake_, afterCommand_;
    QSocketNotifier listener_;
    QTimer sweeper_;
    std::map<int, std::unique_ptr<Client>> clients_;
    std::vector<std::unique_ptr<Client>> gone_;
    std::deque<int> ready_;  // whole requests, oldest first
    bool running_ = false;   // a command runs (and may let events run meanwhile)
};

// 50 ms of the event loop: lets the manager work while a command waits.
bool pumpEvents();
