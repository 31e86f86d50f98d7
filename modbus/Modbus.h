#pragma once
// Modbus RTU requests as a master writes them: unit id, function code, the
// fields the code implies, CRC-16. Pure functions for the reader's cutter,
// its fuzzer and the monitor.
#include <cstdint>
#include <string>

constexpr int MODBUS_BROADCAST = 0;  // unit 0: every slave, none answers
constexpr int RTU_FRAME_MAX = 256;  // unit, PDU and CRC

// The length of the request at `p` (CRC included): 0 while `n` bytes do not
// yet tell it, -1 when its function code gives no length a cutter can trust.
int modbusRequestLength(const uint8_t* p, int n);
// The same for a slave's answer (an exception is 5 bytes).
int modbusAnswerLength(const uint8_t* p, int n);
// What the cutter makes of the `n` bytes at `p`:
// Complete: a whole request of a known function with a good CRC, `len` bytes;
// NeedMore: they may yet become one (`len` 0);
// Bad: they start no request (an unknown function, a wrong CRC); the first
// `len` bytes are cut off as a piece of their own, up to where the next
// complete request starts, or all `n` when none does yet.
struct ModbusCut {
    enum Kind { Complete, NeedMore, Bad } kind;
    int len;
};
ModbusCut modbusCut(const uint8_t* p, int n);
// The first offset after the first byte where a complete request with a
// good CRC starts; `n` when there is none.
int modbusNextRequest(const uint8_t* p, int n);
// Whether a request that more bytes could still complete starts at an
// offset after the first and before `end` (of the `n` bytes held).
bool modbusRequestArriving(const uint8_t* p, int end, int n);
uint16_t modbusCrc(const uint8_t* p, int len);
// The last two bytes are the CRC of the rest (low byte first).
bool modbusCrcOk(const uint8_t* p, int len);
// "unit 1, read holding registers (3), address 2, count 2, CRC ok" of a
// request or an answer; empty when it is not one.
std::string modbusDescribe(const uint8_t* p, int len, bool request);
