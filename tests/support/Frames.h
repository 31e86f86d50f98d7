/*
 * Builds the byte strings that a serial program writes: controller frames for three LED display
 * protocols, and Modbus RTU requests. Each display frame is a fixed header, the LED byte, the
 * data's length in two bytes and then the data unchanged.
 */
#pragma once
// Controller frames of the three LED display protocols, and Modbus RTU
// requests, as a serial program writes them.
#include <cstdint>
#include <string>

#include "modbus/Modbus.h"

// The length goes high byte first, so 300 bytes of data give 0x01 then 0x2C.
inline std::string kestrel(uint8_t led, const std::string& data) {
    std::string f = "\x1b$VARDO";
    f += static_cast<char>(led);
    f += '\0';
    f += static_cast<char>(data.size() >> 8);
    f += static_cast<char>(data.size() & 0xFF);
    f += "\x01\x02";
    return f + data;
}
inline std::string osprey(uint8_t led, const std::string& data, bool lowerO = false) {
    std::string f = lowerO ? "\x1b&VaRdo" : "\x1b&VaRdO";
    f += static_cast<char>(led);
    f += std::string(6, 'h');
    // Here and in harrier the length goes low byte first, so 300 bytes give 0x2C then 0x01.
    f += static_cast<char>(data.size() & 0xFF);
    f += static_cast<char>(data.size() >> 8);
    return f + data;
}
inline std::string harrier(uint8_t led, const std::string& data) {
    std::string f = "\x1b$VDMIN";
    f += static_cast<char>(led);
    f += std::string(6, 'h');
    f += static_cast<char>(data.size() & 0xFF);
    f += static_cast<char>(data.size() >> 8);
    f += "tt";
    return f + data;
}
// Protocol 2 picks kestrel, 3 picks osprey, and any other number picks harrier.
inline std::string frame(int proto, uint8_t led, const std::string& data) {
    return proto == 2 ? kestrel(led, data) : proto == 3 ? osprey(led, data) : harrier(led, data);
}

// A Modbus RTU frame: unit, function code, the rest, and its CRC.
inline std::string rtu(uint8_t unit, uint8_t fc, const std::string& rest) {
    std::string f(1, static_cast<char>(unit));
    f += static_cast<char>(fc);
    f += rest;
    // The CRC covers the unit, the function code and the rest, and is appended low byte first.
    const uint16_t crc = modbusCrc(reinterpret_cast<const uint8_t*>(f.data()), static_cast<int>(f.size()));
    f += static_cast<char>(crc & 0xFF);
    f += static_cast<char>(crc >> 8);
    return f;
}
