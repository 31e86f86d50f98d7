#pragma once
// Where the bytes a serial program wrote are cut into what leaves for the
// DTUs: controller frames, Modbus RTU requests, bursts. Pure: the reader
// keeps the bytes and does the sending, this only decides; the same bytes
// are cut the same way however the reads split them.
#include <cstdint>

#include "vsp/PortProtocols.h"

struct CutRule {
    SerProto proto = SerProto::Unknow;
    bool modbus = false;  // on a burst protocol, requests leave once complete
    int capacity = 0;     // the longest frame the reader can send
};

// What the `n` bytes at the front of the reader's buffer are:
// Complete: `len` bytes leave (a frame, a request with a good CRC, a burst);
// NeedMore: they may still become one (`request`: they begin a Modbus
// request of a known length, so a pause inside it is waited out);
// Bad: the first `len` bytes are no frame or request (dropped from a
// controller port, a piece of their own on a Modbus one).
// `ended`: the silence after the bytes, or the burst limit, ends what is
// gathered, so nothing waits for more.
struct SerialCut {
    enum Kind { Complete, NeedMore, Bad } kind;
    int len = 0;
    bool request = false;
};
SerialCut cutSerial(const CutRule& rule, const uint8_t* p, int n, bool ended);
