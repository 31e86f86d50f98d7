#pragma once
// A DTU's flags and counters, which the port readers, the receive dispatch
// and the supervision share, and the set of DTUs changed since the list
// last looked: the once-a-second refresh visits those, not every DTU.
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

    // After a change of what the list shows (counters, on line, address,
    // logon time): the DTU is visited at the next refresh. One atomic load
    // when it was told already since the list last looked.
    void changed();

private:
    friend class DtuChanges;
    DtuChanges* changes_ = nullptr;  // set before the record is shared
    std::atomic<bool> told_{false};
    bool member_ = false;  // under the set's lock
};

class DtuChanges {
public:
    DtuChanges() = default;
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

    std::mutex lock_;
    std::vector<DtuLinkState*> changed_;
};
