/*
 * Works out RTU frame lengths from the function code and cuts a master's bytes into requests by
 * length and CRC. The length functions return 0 while the bytes cannot yet tell and -1 for
 * functions with no trusted length. modbusCut decides on the front of the buffer; on a bad frame,
 * modbusNextRequest finds the next offset where a whole request with a good CRC starts.
 * modbusDescribe turns a frame into a readable line.
 */
#include "modbus/Modbus.h"

namespace {
uint16_t word(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

const char* functionName(int fc) {
    switch (fc) {
    case 1: return "read coils";
    case 2: return "read discrete inputs";
    case 3: return "read holding registers";
    case 4: return "read input registers";
    case 5: return "write single coil";
    case 6: return "write single register";
    case 7: return "read exception status";
    case 8: return "diagnostics";
    case 11: return "get comm event counter";
    case 12: return "get comm event log";
    case 15: return "write multiple coils";
    case 16: return "write multiple registers";
    case 17: return "report server id";
    case 20: return "read file record";
    case 21: return "write file record";
    case 22: return "mask write register";
    case 23: return "read/write multiple registers";
    case 24: return "read FIFO queue";
    case 43: return "encapsulated interface";
    default: return nullptr;
    }
}
}  // namespace

int modbusRequestLength(const uint8_t* p, int n) {
    if (n < 2) return 0;
    // Byte-counted requests: the count at `at`, `fixed` bytes besides the data.
    auto counted = [&](int at, int fixed) { return n <= at ? 0 : fixed + p[at]; };
    switch (p[1]) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 8:
        // Unit, function, two 16-bit fields, CRC.
        return 8;
    case 7: case 11: case 12: case 17:
        // Unit, function and CRC only.
        return 4;
    case 15: case 16:
        return counted(6, 9);
    case 20: case 21:
        return counted(2, 5);
    case 22:
        return 10;
    case 23:
        // Four 16-bit fields before the count at offset 10, plus unit, function, count and CRC.
        return counted(10, 13);
    case 24:
        return 6;
    case 43:  // only Read Device Identification (MEI 14) has a known length
        if (n < 3) return 0;
        // Unit, function, MEI type, two code bytes and CRC.
        return p[2] == 14 ? 7 : -1;
    default:
        return -1;
    }
}

int modbusAnswerLength(const uint8_t* p, int n) {
    if (n < 2) return 0;
    // An exception is unit, flagged function, code and CRC.
    if (p[1] & 0x80) return 5;
    auto counted = [&](int at, int fixed) { return n <= at ? 0 : fixed + p[at]; };
    switch (p[1]) {
    case 1: case 2: case 3: case 4: case 12: case 17: case 20: case 21: case 23:
        return counted(2, 5);
    case 5: case 6: case 8: case 11: case 15: case 16:
        return 8;
    case 7:
        return 5;
    case 22:
        return 10;
    case 24:
        // The byte count is a 16-bit word at offset 2, and the 6 covers unit, function, that word
        // and CRC.
        return n < 4 ? 0 : 6 + word(p + 2);
    default:  // 43 and the functions of no public length
        return -1;
    }
}

namespace {
bool completeAt(const uint8_t* p, int n) {
    const int len = modbusRequestLength(p, n);
    // len > 0 rules out both an undecided length and an unknown function.
    return len > 0 && len <= n && modbusCrcOk(p, len);
}
}  // namespace

int modbusNextRequest(const uint8_t* p, int n) {
    // Starts at 1 so the frame at p itself is not found again.
    for (int k = 1; k < n; ++k)
        if (completeAt(p + k, n - k)) return k;
    return n;
}

bool modbusRequestArriving(const uint8_t* p, int end, int n) {
    for (int k = 1; k < end; ++k) {
        const int len = modbusRequestLength(p + k, n - k);
        // An offset with an unknown function (-1) does not hold the cut back.
        if (len == 0 || len > n - k) return true;
    }
    return false;
}

ModbusCut modbusCut(const uint8_t* p, int n) {
    const int len = modbusRequestLength(p, n);
    // Waits both while the length is undecided and while the bytes are short of it.
    if (len == 0 || len > n) return {ModbusCut::NeedMore, 0};
    if (len > 0 && modbusCrcOk(p, len)) return {ModbusCut::Complete, len};
    // Reached for an unknown function or a wrong CRC.
    return {ModbusCut::Bad, modbusNextRequest(p, n)};
}

uint16_t modbusCrc(const uint8_t* p, int len) {
    uint16_t crc = 0xFFFF;
    for (int i = 0; i < len; ++i) {
        crc ^= p[i];
        // Reflected polynomial 0xA001 from 0xFFFF, as Modbus RTU defines its CRC-16.
        for (int b = 0; b < 8; ++b) crc = crc & 1 ? static_cast<uint16_t>(crc >> 1 ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

bool modbusCrcOk(const uint8_t* p, int len) {
    if (len < 4) return false;
    const uint16_t crc = modbusCrc(p, len - 2);
    return p[len - 2] == (crc & 0xFF) && p[len - 1] == crc >> 8;
}

std::string modbusDescribe(const uint8_t* p, int len, bool request) {
    if (len < 4) return {};
    // The exception flag is masked so an exception answer is still named by its function.
    const int fc = p[1] & 0x7F;
    const char* name = functionName(fc);
    if (!name) return {};
    std::string out = "unit " + std::to_string(p[0]) + ", " + name + " (" + std::to_string(fc) + ")";
    if (p[1] & 0x80) {
        out += ", exception " + std::to_string(p[2]);
    } else if (request && len >= 8 && ((fc >= 1 && fc <= 6) || fc == 15 || fc == 16)) {
        out += ", address " + std::to_string(word(p + 2));
        out += fc == 5 || fc == 6 ? ", value " : ", count ";
        out += std::to_string(word(p + 4));
    } else if (!request && fc >= 1 && fc <= 4) {
        out += ", " + std::to_string(p[2]) + " bytes";
    }
    return out + (modbusCrcOk(p, len) ? ", CRC ok" : ", CRC bad");
}
