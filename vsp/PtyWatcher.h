#pragma once
// One inotify instance for every port, read by a thread of its own. Linux
// allows 128 instances per user, shared with the user's other programs, so
// an instance per port would run out long before the last port.
//
// Opens and closes reach their port one by one, in order, so a port counts
// its programs without looking through /proc. Any thread may take what the
// kernel holds at once (`pump`): a port that is about to drop data for want
// of a program, or that has just read a program's request, first learns of
// every open that happened before.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "net/SysError.h"
#include "net/VDEvent.h"
#include "net/VDThread.h"

enum class PtyEvent {
    Opened,   // a program opened the node
    Closed,   // a program's last descriptor on it went
    Lost,     // the kernel's queue overflowed: events of this node may be lost
    Recount,  // asked for: look at who has it open (on the watcher's thread)
};

class PtyWatcher {
public:
    // What a port answers to an event: whether it wants a Recount a moment
    // later, and a line for standard error, written after every lock is let go.
    struct Reply {
        bool recount = false;
        std::string say;
    };
    using Handler = std::function<Reply(PtyEvent)>;

    // A recount waits until the node's events have been quiet this long (an
    // opener's descriptor shows in /proc only just after its event), but
    // never longer than MAX_DELAY_MS after it was first asked for.
    static constexpr int QUIET_MS = 30;
    static constexpr int MAX_DELAY_MS = 250;

    // Without a thread of its own, events are taken only by pump() and no
    // recount runs: a test decides when the watcher looks.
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
    // The same, unless a pump began within the last PUMP_AGE_US: what the
    // data path pays for each datagram.
    static constexpr uint64_t PUMP_AGE_US = 200;
    void pumpIfStale();
    // A Recount of `wd` a moment later, asked for outside a handler.
    void recountLater(int wd);
    // Runs the recounts asked for, now, on the caller's thread (a watcher
    // without a thread of its own).
    void recountPending() { recountDue(true); }

private:
    static uint32_t entry(void* self);
    void run();
    void dispatchLocked(int wd, PtyEvent ev, std::string& say);
    void askLocked(int wd);
    void recountDue(bool all);

    int fd_ = -1;
    SysError initError_;
    std::mutex mu_;  // the maps and the queue's reading; held while Opened/Closed/Lost run
    std::mutex recountMu_;  // held while a Recount runs, so that remove() waits for it
    std::map<int, Handler> watches_;
    struct Due {
        uint64_t at, first;  // ms of the steady clock
    };
    std::map<int, Due> recounts_;
    std::atomic<uint64_t> lastPumpUs_{0};
    VDEvent stop_{true};
    VDEvent wake_{false};  // a recount was asked for from another thread
    VDThread thread_;
};
