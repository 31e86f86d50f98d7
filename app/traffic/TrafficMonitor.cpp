/*
 * Drains the hub's monitor ring, decodes each record into a PacketView, then under one registry
 * lock tags each with its DTU's port, and finally adds a Modbus description for Modbus ports.
 */
#include "app/traffic/TrafficMonitor.h"

#include "modbus/Modbus.h"

void TrafficMonitor::take(std::vector<PacketView>& out) {
    raw_.clear();
    hub_.drainMonitor(raw_);
    if (raw_.empty()) return;
    // Entries already in `out` before this call are left untouched; only this batch is tagged.
    const size_t first = out.size();
    out.reserve(first + raw_.size());
    // Decoded outside the registry lock; the lock is taken once per batch.
    for (TapRecord& r : raw_) out.push_back(describePacket(std::move(r)));
    std::vector<size_t> modbus;  // entries of a Modbus port's DTUs
    {
        RegGuard g(reg_);
        for (size_t i = first; i < out.size(); ++i) {
            if (out[i].devNo.empty()) continue;
            if (_tagDTU* d = reg_.findDtu(g, out[i].devNo)) {
                out[i].port = d->portNo;
                // Only the index is kept, so the Modbus decoding runs after the registry lock is
                // released.
                if (reg_.port(g, d->portNo).modbus) modbus.push_back(i);
            }
        }
    }
    for (size_t i : modbus) {
        PacketView& v = out[i];
        const auto& b = v.rec.bytes;
        // Skips a frame that already has a protocol, and any record with no bytes past the payload
        // offset.
        if (v.frame.protocol || v.payloadAt >= b.size()) continue;
        v.frame.modbus = modbusDescribe(b.data() + v.payloadAt, static_cast<int>(b.size() - v.payloadAt),
                                        v.rec.dir == TapDir::Tx);
    }
}
