#pragma once
// A DTU's list of numbers: the LED numbers of the displays it serves (255
// addresses every display, whoever lists it), or on a port that routes
// Modbus requests by unit the unit ids a master can address.
#include <cstdint>
#include <string>

constexpr unsigned LED_MAX = 255, UNIT_MAX = 247;
// LED-number list text to the 256-bit set and its text as set; "" (and no
// number set) when the text is not a list. Numbers above 255 (only a stored
// list can hold one) are left out.
std::string parseLedNums(const std::string& text, uint8_t ledMap[32]);
// The first number of the list above `max`, as written; "" when none.
std::string ledNumAbove(const std::string& text, unsigned max);
// Why `text` is no list of numbers up to `max`, or "" when it is one: what
// the properties dialog and the shell refuse.
std::string ledNumsRule(const std::string& text, unsigned max);
// The set's numbers ascending, comma-separated.
std::string ledNumsText(const uint8_t ledMap[32]);
inline bool ledHas(const uint8_t ledMap[32], unsigned n) { return ledMap[n >> 3] & (1u << (n & 7)); }
