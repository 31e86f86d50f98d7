#include "vsp/PtyWatcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "net/LogLine.h"

namespace {
constexpr uint32_t CLOSES = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

uint64_t nowUs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}
uint64_t nowMs() { return nowUs() / 1000; }

void sayAll(const std::string& text) {
    if (!text.empty()) logLine(text);
}
}  // namespace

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
    int wd = inotify_add_watch(fd_, path.c_str(), IN_OPEN | CLOSES);
    if (wd < 0) {
        error = SysError::last("inotify_add_watch");
        return -1;
    }
    watches_[wd] = std::move(handler);
    return wd;
}

void PtyWatcher::remove(int wd) {
    if (wd < 0) return;
    std::lock_guard<std::mutex> rk(recountMu_);
    std::lock_guard<std::mutex> lk(mu_);
    watches_.erase(wd);
    recounts_.erase(wd);
    inotify_rm_watch(fd_, wd);
}

void PtyWatcher::dispatchLocked(int wd, PtyEvent ev, std::string& say) {
    auto it = watches_.find(wd);
    if (it == watches_.end()) return;
    Reply r = it->second(ev);
    say += r.say;
    if (r.recount) askLocked(wd);
}

void PtyWatcher::askLocked(int wd) {
    // A later request puts it off again, up to the limit.
    const uint64_t now = nowMs();
    auto [it, fresh] = recounts_.try_emplace(wd, Due{now + QUIET_MS, now});
    if (!fresh) it->second.at = std::min(now + QUIET_MS, it->second.first + MAX_DELAY_MS);
}

void PtyWatcher::recountLater(int wd) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!watches_.count(wd)) return;
        askLocked(wd);
    }
    wake_.Set();
}

void PtyWatcher::pumpIfStale() {
    const uint64_t now = nowUs();
    if (now - lastPumpUs_.load(std::memory_order_relaxed) < PUMP_AGE_US) return;
    pump();
}

void PtyWatcher::pump() {
    if (fd_ < 0) return;
    lastPumpUs_.store(nowUs(), std::memory_order_relaxed);
    alignas(inotify_event) char buf[4096];
    std::string say;
    bool asked = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        const size_t pending = recounts_.size();
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                p += sizeof(inotify_event) + ev->len;
                if (ev->mask & IN_Q_OVERFLOW) {
                    for (auto& w : watches_) dispatchLocked(w.first, PtyEvent::Lost, say);
                } else if (ev->mask & IN_OPEN) {
                    dispatchLocked(ev->wd, PtyEvent::Opened, say);
                } else if (ev->mask & CLOSES) {
                    dispatchLocked(ev->wd, PtyEvent::Closed, say);
                }
            }
        }
        asked = recounts_.size() != pending;
    }
    if (asked) wake_.Set();  // the watcher's thread sets its timer anew
    sayAll(say);             // not under the lock: stderr may block
}

void PtyWatcher::recountDue(bool all) {
    std::vector<int> due;
    {
        std::lock_guard<std::mutex> lk(mu_);
        const uint64_t now = nowMs();
        for (auto it = recounts_.begin(); it != recounts_.end();) {
            if (all || it->second.at <= now) {
                due.push_back(it->first);
                it = recounts_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A recount reads /proc and takes a while: pump() (the data path) must
    // not wait for it, so only remove() is held off, by recountMu_.
    std::string say;
    for (int wd : due) {
        std::lock_guard<std::mutex> rk(recountMu_);
        Handler* h = nullptr;
        {
            std::lock_guard<std::mutex> lk(mu_);
            auto it = watches_.find(wd);
            if (it == watches_.end()) continue;
            h = &it->second;  // map nodes stay put; only remove() erases, and it waits
        }
        Reply r = (*h)(PtyEvent::Recount);
        say += r.say;
        if (r.recount) {
            std::lock_guard<std::mutex> lk(mu_);
            askLocked(wd);
        }
    }
    sayAll(say);  // after every lock: stderr may block
}

void PtyWatcher::run() {
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (!recounts_.empty()) {
                uint64_t first = UINT64_MAX;
                for (const auto& r : recounts_) first = std::min(first, r.second.at);
                const uint64_t now = nowMs();
                timeout = first > now ? static_cast<int>(first - now) : 0;
            }
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
        if (stop_.WaitWith(fds, 2, timeout) == VDEvent::Signalled) return;
        if (fds[1].revents & POLLIN) wake_.Wait(0);
        if (fds[0].revents & POLLIN) pump();
        recountDue(false);
    }
}
