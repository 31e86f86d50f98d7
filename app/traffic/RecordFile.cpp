/*
 * Writes tap records to one file on a thread of its own. create opens the file and the constructor
 * starts run(). push appends to a byte-bounded queue under mu_. run wakes every 50 ms, or when 256
 * records wait, takes the whole queue in one swap, and formats and writes it outside the lock. The
 * destructor sets stopping_, wakes and joins the thread, then reports records dropped by the bound
 * or by a failed write; after a failure, failed_ makes push drop at once.
 */
#include "app/traffic/RecordFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/config/OwnFile.h"
#include "net/LogLine.h"

namespace {
// Records waiting before the writer is woken at once; below that it looks
// every 50 ms, so that a busy data path does not pay a wake-up per packet.
constexpr size_t WAKE_AT = 256;
constexpr auto LOOK_EVERY = std::chrono::milliseconds(50);
}  // namespace

std::unique_ptr<RecordFile> RecordFile::create(const std::string& path, const std::string& what, std::string header,
                                               Format format, std::string& error) {
    // For the user alone: relay packets carry the relay credentials.
    std::string why;
    const int fd = createOwnFile(path, why);
    if (fd < 0) {
        error = "vsp-manager: " + what + " " + path + ": " + why;
        return nullptr;
    }
    return std::unique_ptr<RecordFile>(new RecordFile(fd, path, what, std::move(header), std::move(format)));
}

RecordFile::RecordFile(int fd, std::string path, std::string what, std::string header, Format format)
    : fd_(fd), path_(std::move(path)), what_(std::move(what)), format_(std::move(format)), header_(std::move(header)) {
    // thread_ is the last member and is started here, after every member that run() uses has been
    // built.
    thread_ = std::thread([this] { run(); });
}

RecordFile::~RecordFile() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
    ::close(fd_);
    // After join the queue holds records only if run returned on a failed write, of either the
    // header or a batch.
    dropped_ += queue_.size();  // left behind by a failed write
    if (dropped_ > 0)
        logLine("vsp-manager: " + what_ + " " + path_ + ": " + std::to_string(dropped_.load()) +
                " records not written\n");
}

void RecordFile::push(TapRecord r) {
    if (failed_.load(std::memory_order_relaxed)) {
        ++dropped_;
        return;
    }
    // Each record is charged its payload plus the struct's own size, so many small records also
    // fill the 8 MiB bound.
    const size_t cost = r.bytes.size() + sizeof r;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (queuedBytes_ + cost > QUEUE_LIMIT) {
            ++dropped_;
            return;
        }
        queuedBytes_ += cost;
        queue_.push_back(std::move(r));
        // Notifies only when the queue reaches exactly 256, once per fill; smaller queues wait for
        // the 50 ms look.
        wake = queue_.size() == WAKE_AT;
    }
    if (wake) cv_.notify_one();
}

bool RecordFile::writeAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const char* why = n < 0 ? std::strerror(errno) : "nothing written";
            logLine("vsp-manager: " + what_ + " " + path_ + ": " + why + "; nothing more is written to it\n");
            failed_ = true;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void RecordFile::run() {
    std::string out;
    if (!writeAll(header_)) return;
    std::vector<TapRecord> batch;
    for (;;) {
        bool last = false;
        {
            std::unique_lock<std::mutex> lk(mu_);
            // The wait also ends on timeout, so a batch may be small or empty.
            cv_.wait_for(lk, LOOK_EVERY, [this] { return stopping_ || queue_.size() >= WAKE_AT; });
            batch.swap(queue_);
            queuedBytes_ = 0;
            // stopping_ is read under the same lock as the swap, so every push made before the
            // destructor set it lands in this last batch.
            last = stopping_;
        }
        out.clear();
        for (const TapRecord& r : batch) format_(r, out);
        // The failed batch counts as dropped, and the destructor adds whatever is still queued.
        if (!out.empty() && !writeAll(out)) {
            dropped_ += batch.size();
            return;
        }
        written_ += batch.size();
        batch.clear();
        if (last) return;
    }
}
