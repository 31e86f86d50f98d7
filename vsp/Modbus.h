#pragma once
// Modbus RTU requests as a master writes them: unit id, function code, the
// fields the code implies, CRC-16. Pure functions for the reader's cutter,
// its fuzzer and the monitor.
#include <cstdint>
#include <string>

constexpr int MODBUS_BROADCAST = 0;  // unit 0: every slave, none answers

// The length of the request at `p` (CRC included): 0 while `n` bytes do not
// yet tell it, -1 when its function code gives no length a cutter can trust.
int modbusRequestLength(const uint8_t* p, int n);
// The length of a complete request with a good CRC at `p`, else 0: what the
// reader cuts at once (the rest waits for the burst gap).
int modbusCut(const uint8_t* p, int n);
uint16_t modbusCrc(const uint8_t* p, int len);
// The last two bytes are the CRC of the rest (low byte first).
bool modbusCrcOk(const uint8_t* p, int len);
// "unit 1, read holding registers (3), address 2, count 2, CRC ok" of a
// request or an answer; empty when it is not one.
std::string modbusDescribe(const uint8_t* p, int len, bool request);
