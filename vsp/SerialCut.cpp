#include "vsp/SerialCut.h"

#include "vsp/Framing.h"
#include "modbus/Modbus.h"

namespace {
SerialCut cutFrame(const CutRule& rule, const uint8_t* p, int n, bool ended) {
    const int announced = frameAnnounced(rule.proto, p, n);
    // No marker, or a frame that could never fit: dropped up to where the
    // next frame may start.
    if (announced < 0 || announced > rule.capacity) return {SerialCut::Bad, frameResync(rule.proto, p, n)};
    if (announced == 0 || announced > n) return ended ? SerialCut{SerialCut::Bad, n} : SerialCut{SerialCut::NeedMore};
    return {SerialCut::Complete, announced};
}

SerialCut cutModbus(const uint8_t* p, int n, bool ended) {
    const ModbusCut cut = modbusCut(p, n);
    switch (cut.kind) {
    case ModbusCut::Complete:
        return {SerialCut::Complete, cut.len};
    case ModbusCut::NeedMore:
        if (!ended) return {SerialCut::NeedMore, 0, true};
        return {SerialCut::Bad, modbusNextRequest(p, n)};
    case ModbusCut::Bad:
        // Bytes of no request end where a request starts, or at the gap.
        // Before the gap, a request still arriving inside them holds them
        // all: the complete one after it may be nothing but its data.
        if (!ended && (cut.len == n || modbusRequestArriving(p, cut.len, n))) return {SerialCut::NeedMore};
        return {SerialCut::Bad, cut.len};
    }
    return {SerialCut::NeedMore};
}
}  // namespace

SerialCut cutSerial(const CutRule& rule, const uint8_t* p, int n, bool ended) {
    if (n <= 0) return {SerialCut::NeedMore};
    if (!cutsBursts(rule.proto)) return cutFrame(rule, p, n, ended);
    if (rule.modbus) return cutModbus(p, n, ended);
    return ended ? SerialCut{SerialCut::Complete, n} : SerialCut{SerialCut::NeedMore};
}
