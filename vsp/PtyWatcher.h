#pragma once
// One inotify instance for every port, read by a thread of its own. Linux
// allows 128 instances per user, shared with the user's other programs, so
// an instance per port would run out long before the last port.
//
// An event only says "look again": whether anybody holds a port is the
// kernel's own count, which the port reads from its master (hang-up while
// no descriptor of the terminal is open). Merged or lost events therefore
// cost nothing but a look; they never hide a program.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "net/SysError.h"
#include "net/VDEvent.h"
#include "net/VDThread.h"

class PtyWatcher {
public:
    // Called on an open or close of the node, or when events may have been
    // lost; returns a line for standard error, written after every lock.
    using Handler = std::function<std::string()>;

    // Without a thread of its own, events are taken only by pump(): a test
    // decides when the watcher looks.
    explicit PtyWatcher(bool ownThread = true);
    ~PtyWatcher();
    PtyWatcher(const PtyWatcher&) = delete;
    PtyWatcher& operator=(const PtyWatcher&) = delete;

    // Calls `handler` for each open or close of the node from now on. -1 on
    // failure, with the cause in `error`.
    int add(const std::string& path, Handler handler, SysError& error);
    // No call for `wd` runs any more once this returns; never call it from
    // inside a handler.
    void remove(int wd);
    // Hands every event the kernel holds now to its port, on the caller's
    // thread. Never call it from inside a handler or under a port's lock.
    void pump();

private:
    static uint32_t entry(void* self);
    void run();

    int fd_ = -1;
    SysError initError_;
    std::mutex mu_;  // the map and the queue's reading; held while handlers run
    std::map<int, Handler> watches_;
    VDEvent stop_{true};
    VDThread thread_;
};
