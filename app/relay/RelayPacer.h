#pragma once
// Sends the supervision's packets to the relay 1 ms apart, as relays want
// them, on a thread of its own: thousands of queries must never hold the
// window. Nothing posted is dropped: a round longer than a tick carries
// over, and a DTU already waiting is not queued again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "app/network/Uplink.h"
#include "net/VDEvent.h"
#include "net/VDThread.h"

struct _tagDTU;

class RelayPacer {
public:
    struct Packet {
        std::vector<uint8_t> bytes;
        std::shared_ptr<_tagDTU> dtu;  // the DTU asked about; null for a logon
        bool counted = false;          // adds to its queryCount once sent
    };

    explicit RelayPacer(Uplink& net);
    ~RelayPacer();
    RelayPacer(const RelayPacer&) = delete;
    RelayPacer& operator=(const RelayPacer&) = delete;

    // Appends what is not waiting already (one packet per DTU, one logon);
    // returns how many were added.
    size_t post(std::vector<Packet> packets);
    bool idle();
    // Ends the thread; what still waits is not sent. Safe twice.
    void stop();
    // True once nothing waits or is being sent (within the time-out).
    bool waitIdle(int timeoutMs);

private:
    static uint32_t entry(void* self);
    void run();
    void forget(const Packet& p);  // mu_ held

    Uplink& net_;
    std::mutex mu_;
    std::condition_variable idle_;
    std::deque<Packet> queue_;
    std::unordered_set<const _tagDTU*> queued_;  // DTUs in queue_ or being sent
    bool logonQueued_ = false;
    bool sending_ = false;
    VDEvent wake_{false};
    VDEvent stop_{true};
    VDThread thread_;
};
