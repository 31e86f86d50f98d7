/*
 * A single thread takes packets from queue_ in order and sends them to the relay at least
 * SPACING_MS apart. post skips duplicates through queued_ (per DTU) and logonQueued_ (one logon),
 * and both stay set until the packet has really been sent. idle, waitIdle and stop read or reset
 * this shared state under mu_.
 */
#include "app/relay/RelayPacer.h"

#include <chrono>

#include "app/registry/Registry.h"

namespace {
constexpr int SPACING_MS = 1;
}

RelayPacer::RelayPacer(Uplink& net) : net_(net) { thread_.Start(&RelayPacer::entry, this); }

RelayPacer::~RelayPacer() { stop(); }

uint32_t RelayPacer::entry(void* self) {
    static_cast<RelayPacer*>(self)->run();
    return 0;
}

size_t RelayPacer::post(std::vector<Packet> packets) {
    size_t added = 0;
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (Packet& p : packets) {
            // A DTU's packet is skipped while that DTU already waits or is being sent; a logon is
            // skipped while another one is pending.
            if (p.dtu ? !queued_.insert(p.dtu.get()).second : logonQueued_) continue;
            if (!p.dtu) logonQueued_ = true;
            queue_.push_back(std::move(p));
            ++added;
        }
    }
    if (added) wake_.Set();
    return added;
}

bool RelayPacer::idle() {
    std::lock_guard<std::mutex> lk(mu_);
    return queue_.empty() && !sending_;
}

void RelayPacer::forget(const Packet& p) {
    if (p.dtu)
        queued_.erase(p.dtu.get());
    else
        logonQueued_ = false;
}

void RelayPacer::stop() {
    stop_.Set();
    thread_.Wait(VDThread::INFINITE);
    std::lock_guard<std::mutex> lk(mu_);
    queue_.clear();
    queued_.clear();
    logonQueued_ = false;
    sending_ = false;
    idle_.notify_all();
}

bool RelayPacer::waitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> lk(mu_);
    return idle_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return queue_.empty() && !sending_; });
}

void RelayPacer::run() {
    using Steady = std::chrono::steady_clock;
    Steady::time_point last{};  // of the last send
    for (;;) {
        Packet p;
        bool have = false;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (!queue_.empty()) {
                p = std::move(queue_.front());
                queue_.pop_front();
                // sending_ covers the gap between popping a packet and forget, so idle and
                // waitIdle do not report idle while a packet is still in flight.
                have = sending_ = true;
            } else {
                sending_ = false;
                idle_.notify_all();
            }
        }
        if (!have) {
            pollfd w{wake_.Fd(), POLLIN, 0};
            // Sleeps until post sets wake_ or stop_ is set; a stop ends the thread and leaves the
            // queue for stop to clear.
            if (stop_.WaitWith(&w, 1, -1) == VDEvent::Signalled) return;
            wake_.Wait(0);
            continue;
        }
        // The pause keeps packets apart, also across rounds; the first after
        // a quiet spell goes at once.
        if (Steady::now() - last < std::chrono::milliseconds(SPACING_MS) && stop_.Wait(SPACING_MS)) return;
        net_.sendToRelay(p.bytes.data(), static_cast<int>(p.bytes.size()));
        last = Steady::now();
        // Counted as sent, not as asked for: the fourth query is a real one.
        if (p.counted) ++p.dtu->queryCount;
        std::lock_guard<std::mutex> lk(mu_);
        forget(p);
    }
}
