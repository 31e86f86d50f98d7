/*
 * Frames are recognised by a fixed-length marker at the start and a 16-bit length field in the
 * header. frameLength() holds a frame back until all its announced bytes are there, and
 * frameResync() finds where to skip to after bytes that are not a frame.
 */
#include "vsp/Framing.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr int LED_AT = 7, MARKER = 7;
const char KESTREL[] = "\x1b$VARDO", OSPREY[] = "\x1b&VaRdO", OSPREY_LOWER[] = "\x1b&VaRdo", HARRIER[] = "\x1b$VDMIN";

// Whether the `count` bytes at `b` may begin with `marker`.
bool mayStart(const char* marker, const uint8_t* b, int count) {
    return std::memcmp(b, marker, static_cast<size_t>(std::min(count, MARKER))) == 0;
}
}  // namespace

int frameAnnounced(SerProto serProto, const uint8_t* b, int count) {
    switch (serProto) {
    case SerProto::Kestrel:
        if (count < 13) return 0;
        if (std::memcmp(b, KESTREL, MARKER) != 0) return -1;
        // The length is big-endian at bytes 9 and 10, plus 13: 0x01, 0x02 announce 13 + 258 = 271
        // bytes.
        return 13 + ((b[9] << 8) | b[10]);
    case SerProto::Osprey:
        if (count < 16) return 0;
        if (std::memcmp(b, OSPREY, MARKER) != 0 && std::memcmp(b, OSPREY_LOWER, MARKER) != 0) return -1;
        // The length is little-endian at bytes 14 and 15, here and for Harrier.
        return 16 + (b[14] | (b[15] << 8));
    case SerProto::Harrier:
        if (count < 16) return 0;
        if (std::memcmp(b, HARRIER, MARKER) != 0) return -1;
        return 18 + (b[14] | (b[15] << 8));
    default:
        return -1;
    }
}

int frameLength(SerProto serProto, const uint8_t* buf, int count) {
    int n = frameAnnounced(serProto, buf, count);
    // An announced length beyond what is buffered means wait: 271 announced with 100 buffered
    // returns 0.
    return n > count ? 0 : n;
}

int frameResync(SerProto serProto, const uint8_t* b, int count) {
    for (int k = 1; k < count; ++k) {
        const int n = count - k;
        switch (serProto) {
        case SerProto::Kestrel:
            if (mayStart(KESTREL, b + k, n)) return k;
            break;
        case SerProto::Osprey:
            if (mayStart(OSPREY, b + k, n) || mayStart(OSPREY_LOWER, b + k, n)) return k;
            break;
        case SerProto::Harrier:
            if (mayStart(HARRIER, b + k, n)) return k;
            break;
        default:
            return count;
        }
    }
    return count;
}

int burstGapUs(bool atLineSpeed, int baud) {
    constexpr int FIXED_US = 50000, FLOOR_US = 2000;
    if (!atLineSpeed || baud <= 0) return FIXED_US;
    // This is 35 bit times rounded up: 9600 baud gives 3646 µs, and 115200 gives 304, raised to
    // 2000.
    const long long us = (35LL * 1000000 + baud - 1) / baud;
    return static_cast<int>(std::max<long long>(FLOOR_US, std::min<long long>(FIXED_US, us)));
}

int frameLed(const uint8_t* frame, int count) { return count > LED_AT ? frame[LED_AT] : -1; }
