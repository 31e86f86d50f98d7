/*
 * One inotify descriptor serves every watched node. add and remove keep a map from watch
 * descriptor to handler under mu_. pump drains the pending events and calls each touched node's
 * handler once, or every handler after a queue overflow, then logs their lines once the lock is
 * released. run, on the watcher's own thread, polls the descriptor together with stop_ and pumps
 * whenever it is readable.
 */
#include "vsp/PtyWatcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <set>

#include "net/LogLine.h"

PtyWatcher::PtyWatcher(bool ownThread) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        initError_ = SysError::last("inotify_init1");
        return;
    }
    if (ownThread) thread_.Start(&PtyWatcher::entry, this);
}

PtyWatcher::~PtyWatcher() {
    stop_.Set();
    // Joined before the close, so run never polls a closed descriptor.
    thread_.Wait(VDThread::INFINITE);
    if (fd_ >= 0) close(fd_);
}

uint32_t PtyWatcher::entry(void* self) {
    static_cast<PtyWatcher*>(self)->run();
    return 0;
}

int PtyWatcher::add(const std::string& path, Handler handler, SysError& error) {
    if (fd_ < 0) {
        error = initError_;
        return -1;
    }
    std::lock_guard<std::mutex> lk(mu_);
    int wd = inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    if (wd < 0) {
        error = SysError::last("inotify_add_watch");
        return -1;
    }
    watches_[wd] = std::move(handler);
    return wd;
}

void PtyWatcher::remove(int wd) {
    if (wd < 0) return;
    std::lock_guard<std::mutex> lk(mu_);
    // pump calls handlers under mu_, so erasing here under mu_ means no call for wd starts after
    // return.
    watches_.erase(wd);
    inotify_rm_watch(fd_, wd);
}

void PtyWatcher::pump() {
    if (fd_ < 0) return;
    alignas(inotify_event) char buf[4096];
    std::string say;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Each port looks once however many of its events waited.
        std::set<int> touched;
        bool all = false;
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            // The descriptor is nonblocking: once drained, read fails with EAGAIN and the loop
            // ends.
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                // Each event is its header plus ev->len bytes of name.
                p += sizeof(inotify_event) + ev->len;
                if (ev->mask & IN_Q_OVERFLOW)
                    all = true;
                else
                    touched.insert(ev->wd);
            }
        }
        for (auto& [wd, handler] : watches_)
            if (all || touched.count(wd)) say += handler();
    }
    if (!say.empty()) logLine(say);  // not under the lock: stderr may block
}

void PtyWatcher::run() {
    for (;;) {
        pollfd fd{fd_, POLLIN, 0};
        if (stop_.WaitWith(&fd, 1, -1) == VDEvent::Signalled) return;
        if (fd.revents & POLLIN) pump();
    }
}
