#pragma once
// Modbus TCP's framing (the MBAP header: transaction id, protocol 0, length,
// unit id, then the PDU) and its conversion to and from RTU frames. Pure, for
// the gateway, its tests and its fuzzer.
#include <cstddef>
#include <cstdint>

#include "modbus/Modbus.h"

constexpr int MBAP_HEADER = 7;              // transaction, protocol, length, unit
constexpr int MBAP_MAX = MBAP_HEADER + 253;  // the longest PDU an RTU frame can carry

// Modbus exception codes the gateway answers with.
constexpr uint8_t MB_SERVER_BUSY = 0x06;
constexpr uint8_t MB_PATH_UNAVAILABLE = 0x0A;
constexpr uint8_t MB_TARGET_FAILED = 0x0B;

// What the front of a master's stream is: a whole request of `len` bytes,
// not yet one, or no MBAP frame at all (a wrong protocol id or length: the
// stream cannot be resynchronised, the connection ends).
struct MbapCut {
    enum Kind { Complete, NeedMore, Bad } kind;
    int len = 0;
};
MbapCut mbapCut(const uint8_t* p, size_t n);

struct MbapRequest {
    uint16_t tid = 0;
    uint8_t unit = 0;
    const uint8_t* pdu = nullptr;  // function code first
    int pduLen = 0;
};
// The request in a Complete frame of `len` bytes.
MbapRequest mbapRequest(const uint8_t* p, int len);
// The RTU frame of a request (unit, PDU, CRC) into `out` (RTU_FRAME_MAX bytes); its length.
int mbapToRtu(const MbapRequest& r, uint8_t* out);
// The Modbus TCP answer with transaction `tid` to an RTU answer of `len`
// bytes whose CRC was checked (the CRC dropped), into `out` (MBAP_MAX bytes);
// its length, 0 when `len` cannot be one.
int rtuToMbap(uint16_t tid, const uint8_t* rtu, int len, uint8_t* out);
// An exception answer to function `fc` of `unit`, into `out` (9 bytes).
int mbapException(uint16_t tid, uint8_t unit, uint8_t fc, uint8_t code, uint8_t* out);
