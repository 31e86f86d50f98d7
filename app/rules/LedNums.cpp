/*
 * Turns a DTU's comma-separated number text into a 256-bit set (byte n>>3, bit n&7), says why a
 * text is refused, and prints a set back as text. The private eachLedNum reads the list once and
 * hands each element to a callback. Parsing, the first-too-large lookup and the syntax check in
 * ledNumsRule all read the list through it.
 */
#include "app/rules/LedNums.h"

#include <algorithm>
#include <cstring>

namespace {
// Calls `number` with each element of a list of digits and commas (an empty
// element is 0) and its text; values above 255 come as 256, never wrapped.
// False at any other character.
template <typename F>
bool eachLedNum(std::string_view t, F number) {
    // A single trailing comma ends the list without adding an element, while "3,,5" still yields
    // 3, 0 and 5.
    if (!t.empty() && t.back() == ',') t.remove_suffix(1);
    size_t start = 0;
    unsigned v = 0;
    for (size_t i = 0; i <= t.size(); ++i) {
        if (i == t.size() || t[i] == ',') {
            number(v, t.substr(start, i - start));
            v = 0;
            start = i + 1;
        } else if (t[i] >= '0' && t[i] <= '9') {
            // Clamping after each digit keeps v at most 256, so the multiply never overflows:
            // "1000" goes 1, 10, 100, then 256.
            v = std::min(v * 10 + static_cast<unsigned>(t[i] - '0'), LED_MAX + 1);
        } else {
            return false;
        }
    }
    return true;
}
}  // namespace

std::string parseLedNums(const std::string& text, uint8_t ledMap[32]) {
    std::memset(ledMap, 0, 32);
    if (text.empty()) return "";
    std::string out;
    const bool list = eachLedNum(text, [&](unsigned n, std::string_view) {
        if (n > LED_MAX) return;  // only a stored list has one: it routes nothing
        // For example 13 sets bit 5 of byte 1 (mask 0x20); out keeps the written order and any
        // repeats.
        ledMap[n >> 3] |= static_cast<uint8_t>(1u << (n & 7));
        out += std::to_string(n) + ",";
    });
    // Elements before the bad character have already set bits, so the map is cleared again.
    if (!list) {
        std::memset(ledMap, 0, 32);
        return "";
    }
    if (!out.empty()) out.pop_back();
    return out;
}

std::string ledNumAbove(const std::string& text, unsigned max) {
    std::string over;
    eachLedNum(text, [&](unsigned n, std::string_view digits) {
        // Only the first offender is kept, spelled as written: with max 247, "4,0300,999" gives
        // "0300".
        if (n > max && over.empty()) over = digits;
    });
    return over;
}

std::string ledNumsRule(const std::string& text, unsigned max) {
    // A max below 255, such as UNIT_MAX, makes this a unit-id list and names the Modbus port, e.g.
    // "unit ids are 0 to 247 on a Modbus port (300 is not)".
    const char* what = max < LED_MAX ? "unit ids" : "LED numbers";
    if (!eachLedNum(text, [](unsigned, std::string_view) {})) return std::string(what) + " are digits separated by commas";
    const std::string over = ledNumAbove(text, max);
    if (over.empty()) return "";
    return std::string(what) + " are 0 to " + std::to_string(max) + (max < LED_MAX ? " on a Modbus port" : "") +
           " (" + over + " is not)";
}

std::string ledNumsText(const uint8_t ledMap[32]) {
    std::string out;
    for (unsigned n = 0; n <= LED_MAX; ++n) {
        if (!ledHas(ledMap, n)) continue;
        if (!out.empty()) out += ",";
        out += std::to_string(n);
    }
    return out;
}
