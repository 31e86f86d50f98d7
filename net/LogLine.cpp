/*
 * Queues lines for standard error and writes them on one detached thread, started by the first
 * push. push drops and counts lines once 1024 are waiting, and the writer reports that count just
 * before the next line it writes. flush waits on idle_, which the writer signals when the queue is
 * empty after a write.
 */
#include "net/LogLine.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace {
class LogQueue {
public:
    void push(std::string line) {
        std::lock_guard<std::mutex> lk(mu_);
        if (!started_) {
            started_ = true;
            std::thread([this] { run(); }).detach();
            // A normal exit writes what waits, for a moment at most.
            std::atexit([] { logFlush(1000); });
        }
        if (queue_.size() >= LOG_QUEUE_LINES) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(line));
        wake_.notify_one();
    }
    bool flush(int ms) {
        std::unique_lock<std::mutex> lk(mu_);
        return idle_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return queue_.empty() && !writing_; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            wake_.wait(lk, [&] { return !queue_.empty(); });
            std::string line = std::move(queue_.front());
            queue_.pop_front();
            // The count is taken and zeroed under the lock, so lines dropped during this write are
            // reported on a later pass.
            const uint64_t dropped = dropped_;
            dropped_ = 0;
            // writing_ keeps flush from returning while a popped line is still being written.
            writing_ = true;
            lk.unlock();
            if (dropped)
                write("vsp-manager: " + std::to_string(dropped) +
                      " lines for standard error dropped: it was not being read\n");
            write(line);
            lk.lock();
            writing_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }
    static void write(const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            const ssize_t n = ::write(2, s.data() + done, s.size() - done);
            // A partial write continues from where it stopped. Any other error abandons the rest
            // of the line rather than retrying.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    std::mutex mu_;
    std::condition_variable wake_, idle_;
    std::deque<std::string> queue_;
    uint64_t dropped_ = 0;
    bool started_ = false;
    bool writing_ = false;
};

// Never destroyed: its thread may still be writing while the process ends.
LogQueue& queue() {
    static LogQueue* q = new LogQueue;
    return *q;
}
}  // namespace

void logLine(std::string line) { queue().push(std::move(line)); }

bool logFlush(int ms) { return queue().flush(ms); }
