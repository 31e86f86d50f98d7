/*
 * Cuts Modbus TCP frames off the front of a master's stream and converts them to and from RTU
 * frames. mbapCut checks the protocol id and length field, mbapRequest reads a Complete frame,
 * mbapToRtu appends the CRC, and rtuToMbap or mbapException builds the answer behind a fresh
 * header. The MBAP length field counts the unit id and PDU only.
 */
#include "modbus/Mbap.h"

#include <cstring>

namespace {
uint16_t word(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void putWord(uint8_t* p, unsigned v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void header(uint8_t* out, uint16_t tid, int unitAndPdu) {
    putWord(out, tid);
    putWord(out + 2, 0);
    putWord(out + 4, static_cast<unsigned>(unitAndPdu));
}
}  // namespace

MbapCut mbapCut(const uint8_t* p, size_t n) {
    // The protocol id is checked once 4 bytes are held, so a bad stream ends before its length
    // arrives.
    if (n >= 4 && word(p + 2) != 0) return {MbapCut::Bad};
    if (n < 6) return {MbapCut::NeedMore};
    const int len = word(p + 4);  // unit id and PDU
    // At least unit and function code; at most 254, the unit plus a 253-byte PDU. Example: a
    // length of 6 makes a 12-byte frame.
    if (len < 2 || len > MBAP_MAX - 6) return {MbapCut::Bad};
    if (n < static_cast<size_t>(6 + len)) return {MbapCut::NeedMore};
    return {MbapCut::Complete, 6 + len};
}

// The PDU starts after the unit id at offset 6.
MbapRequest mbapRequest(const uint8_t* p, int len) { return {word(p), p[6], p + MBAP_HEADER, len - MBAP_HEADER}; }

int mbapToRtu(const MbapRequest& r, uint8_t* out) {
    out[0] = r.unit;
    std::memcpy(out + 1, r.pdu, static_cast<size_t>(r.pduLen));
    const int n = 1 + r.pduLen;
    const uint16_t crc = modbusCrc(out, n);
    out[n] = static_cast<uint8_t>(crc & 0xFF);
    out[n + 1] = static_cast<uint8_t>(crc >> 8);
    return n + 2;
}

int rtuToMbap(uint16_t tid, const uint8_t* rtu, int len, uint8_t* out) {
    // At least unit, function and CRC. An 8-byte RTU answer gets length field 6 and a 12-byte
    // frame.
    if (len < 4 || len > RTU_FRAME_MAX) return 0;
    const int unitAndPdu = len - 2;
    header(out, tid, unitAndPdu);
    std::memcpy(out + 6, rtu, static_cast<size_t>(unitAndPdu));
    return 6 + unitAndPdu;
}

int mbapException(uint16_t tid, uint8_t unit, uint8_t fc, uint8_t code, uint8_t* out) {
    // Length 3: unit, flagged function and exception code.
    header(out, tid, 3);
    out[6] = unit;
    out[7] = static_cast<uint8_t>(fc | 0x80);
    out[8] = code;
    return 9;
}
