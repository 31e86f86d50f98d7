#pragma once
// A DTU's flags and counters, which the port readers, the receive dispatch
// and the supervision share, and the sets of DTUs changed since the list and
// the health sampler last looked: their once-a-second passes visit those,
// not every DTU.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "vsp/Drops.h"
#include "vsp/ModbusState.h"

class DtuChanges;

struct DtuLinkState {
    std::atomic<bool> selected{false};
    std::atomic<bool> online{false};
    std::atomic<uint32_t> txBytes{0};
    std::atomic<uint32_t> rxBytes{0};
    // Read by the fleet's health: datagrams each way, logons, moves to a new endpoint.
    std::atomic<uint32_t> txDatagrams{0};
    std::atomic<uint32_t> rxDatagrams{0};
    std::atomic<uint32_t> logons{0};
    std::atomic<uint32_t> moves{0};
    DropCounts drops;
    ModbusState modbus;
    void sent(uint32_t bytes) {
        txBytes += bytes;
        txDatagrams.fetch_add(1, std::memory_order_relaxed);
    }
    void received(uint32_t bytes) {
        rxBytes += bytes;
        rxDatagrams.fetch_add(1, std::memory_order_relaxed);
    }
    void dropped(DropWay w, DropReason r) {
        drops.add(w, r);
        changed();
    }

    // After a change of what the list shows or the health samples
    // (counters, drops, on line, address, logon time): the DTU is visited at
    // their next pass. One atomic load per set when they were told already
    // since they last looked.
    void changed();

    static constexpr int WATCHERS = 2;  // the list, the health sampler

private:
    friend class DtuChanges;
    DtuChanges* changes_[WATCHERS] = {};  // set before the record is shared
    std::atomic<bool> told_[WATCHERS] = {};
    bool member_[WATCHERS] = {};  // under the set's lock
};

class DtuChanges {
public:
    // `slot`: which of a DTU's watchers this set is (below WATCHERS).
    explicit DtuChanges(int slot) : slot_(slot) {}
    DtuChanges(const DtuChanges&) = delete;
    DtuChanges& operator=(const DtuChanges&) = delete;

    // From now on the DTU's changes are collected; it counts as changed.
    void join(DtuLinkState& d);
    // Before the record may be freed: it is in the set no longer, and
    // changes after this are not collected.
    void leave(DtuLinkState& d);
    // The DTUs changed since the last call; a change after this is
    // collected again. Only members: the caller keeps them from leaving
    // while it uses them.
    std::vector<DtuLinkState*> take();

private:
    friend struct DtuLinkState;
    void add(DtuLinkState& d);

    const int slot_;
    std::mutex lock_;
    std::vector<DtuLinkState*> changed_;
};
