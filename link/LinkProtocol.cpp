/*
 * Writes and reads the byte layouts of the link header, the relay's credential block and answers,
 * and the DTU management payloads. Multi-byte numbers go little-endian through the helpers below,
 * except the port of RelayToDtuConnect, which goes high byte first. Device numbers sit in a
 * 15-byte field that ends in a NUL, and names and passwords are XORed byte by byte with
 * CREDENTIAL_MASK. Each parse checks the length before reading any fixed offset, and it returns
 * Short, Bad or Complete.
 */
#include "link/LinkProtocol.h"

#include <algorithm>
#include <cstring>

namespace {
// The type byte sits at offset 15 in both the link header and the credential block.
constexpr int TYPE_AT = 15;
// These offsets add up to the layout sizes: the state ends at 26+4=30, and the logon answer ends
// at 18+2=20.
constexpr int STATE_ADDR = 16, STATE_FT_LOW = 22, STATE_FT_HIGH = 26;
constexpr int ANSWER_VERSION = 16, ANSWER_KEEPALIVE = 18;
// The configuration layout is baud 0-3, host 4-55 (52 bytes), maximum length 56-57 and the copied
// rest 58-99, which makes 100 bytes.
constexpr int CFG_BAUD = 0, CFG_HOST = 4, CFG_MAXLEN = 56, CFG_REST = 58;

// Little-endian: the bytes 0x34 0x12 read as 0x1234.
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t getU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void putU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A device number field: the text up to its NUL, or false without one.
bool readDevNo(const uint8_t* field, std::string_view& out) {
    // The search covers only the 15-byte field, so a number of 15 bytes with no NUL makes the
    // caller return Bad.
    const void* nul = std::memchr(field, 0, DEVNO_FIELD);
    if (!nul) return false;
    out = std::string_view(reinterpret_cast<const char*>(field),
                           static_cast<size_t>(static_cast<const uint8_t*>(nul) - field));
    return true;
}

void writeDevNo(uint8_t* at, std::string_view devNo) {
    // The number is cut to 14 bytes and stops early at an embedded NUL. The zero fill then always
    // leaves byte 14 as NUL; for example, "ABC" becomes 3 bytes followed by 12 zeros.
    size_t n = std::min(devNo.size(), static_cast<size_t>(DEVNO_MAX));
    const void* nul = std::memchr(devNo.data(), 0, n);
    if (nul) n = static_cast<size_t>(static_cast<const char*>(nul) - devNo.data());
    std::memcpy(at, devNo.data(), n);
    std::memset(at + n, 0, DEVNO_FIELD - n);
}

void putMasked(uint8_t* at, size_t room, std::string_view text) {
    size_t n = text.size() < room ? text.size() : room;
    for (size_t i = 0; i < n; ++i) at[i] = static_cast<uint8_t>(text[i]) ^ CREDENTIAL_MASK;
    // A text that fills its whole field gets no NUL; unmask then stops at the field's end.
    if (n < room) at[n] = 0;
}

std::string unmask(const uint8_t* field, size_t size) {
    std::string out;
    // Reading stops at the first zero byte or at `size`, whichever comes first.
    for (size_t i = 0; i < size && field[i]; ++i) out += static_cast<char>(field[i] ^ CREDENTIAL_MASK);
    return out;
}
}  // namespace

// Neither the type nor the body length is checked; the body is every byte after the header.
Parsed parseLinkPacket(const uint8_t* p, size_t len, LinkPacket& out) {
    if (len < LINK_HEADER_SIZE) return Parsed::Short;
    if (!readDevNo(p, out.devNo)) return Parsed::Bad;
    out.type = p[TYPE_AT];
    out.body = p + LINK_HEADER_SIZE;
    out.bodyLen = len - LINK_HEADER_SIZE;
    return Parsed::Complete;
}

void encodeLinkHeader(uint8_t* out, std::string_view devNo, uint8_t type) {
    writeDevNo(out, devNo);
    out[TYPE_AT] = type;
}

void setLinkDevNo(uint8_t* packet, std::string_view devNo) { writeDevNo(packet, devNo); }

std::vector<uint8_t> encodeLinkPacket(std::string_view devNo, uint8_t type, const uint8_t* body, size_t bodyLen) {
    std::vector<uint8_t> p(LINK_HEADER_SIZE + bodyLen);
    encodeLinkHeader(p.data(), devNo, type);
    if (bodyLen) std::memcpy(p.data() + LINK_HEADER_SIZE, body, bodyLen);
    return p;
}

// `layout` is written only for the Layout cases; the other cases leave it as it was.
StreamCut streamCutOf(uint8_t type, size_t& layout) {
    switch (type) {
    case RelayLogonAnswer: layout = RELAY_LOGON_ANSWER_SIZE; return StreamCut::Layout;
    case RelayDtuState: layout = RELAY_DTU_STATE_SIZE; return StreamCut::Layout;
    case DtuData:
    case RelayDtuData: return StreamCut::Pieces;
    default: return StreamCut::Whole;
    }
}

// Only the bytes present are judged, so a prefix such as 'A','B',0 can still be Short.
// 'A','B',0,'C' is Bad, because a byte after the NUL is not zero.
Parsed parsePlainHeader(const uint8_t* p, size_t len, std::string_view& devNo) {
    const size_t n = std::min(len, static_cast<size_t>(LINK_HEADER_SIZE));
    size_t nul = 0;
    while (nul < n && nul < DEVNO_FIELD && p[nul]) {
        if (p[nul] < 0x20 || p[nul] > 0x7E) return Parsed::Bad;
        ++nul;
    }
    // nul==0 means an empty number; nul==15 means the field holds no NUL.
    if (nul == 0 || nul == DEVNO_FIELD) return Parsed::Bad;
    for (size_t i = nul; i < n && i < DEVNO_FIELD; ++i)
        if (p[i]) return Parsed::Bad;
    if (n < LINK_HEADER_SIZE) return Parsed::Short;
    const uint8_t type = p[TYPE_AT];
    // Only types the relay sends for a DTU count; any other type makes these bytes no plain
    // header.
    if (type != DtuData && type != RelayDtuState && type != RelayDtuData) return Parsed::Bad;
    devNo = std::string_view(reinterpret_cast<const char*>(p), nul);
    return Parsed::Complete;
}

Parsed parseLogonAnswerHeader(const uint8_t* p, size_t len) {
    const size_t n = std::min(len, static_cast<size_t>(LINK_HEADER_SIZE));
    // Each available byte of the number field must be zero before the type can be judged.
    for (size_t i = 0; i < n && i < DEVNO_FIELD; ++i)
        if (p[i]) return Parsed::Bad;
    if (n < LINK_HEADER_SIZE) return Parsed::Short;
    return p[TYPE_AT] == RelayLogonAnswer ? Parsed::Complete : Parsed::Bad;
}

int encodeCredentials(uint8_t* out, uint8_t type, std::string_view user, std::string_view pwd) {
    // Zeroing all 32 bytes first gives short fields their trailing zeros.
    std::memset(out, 0, CREDENTIAL_SIZE);
    putMasked(out, USER_FIELD, user);
    out[TYPE_AT] = type;
    // The password starts at 16, right after the type byte, and fills bytes 16-31.
    putMasked(out + 16, PASSWORD_FIELD, pwd);
    return CREDENTIAL_SIZE;
}

int encodeRelayDtuHeader(uint8_t* out, uint8_t type, std::string_view user, std::string_view pwd,
                         std::string_view devNo) {
    encodeCredentials(out, type, user, pwd);
    writeDevNo(out + CREDENTIAL_SIZE, devNo);
    // 47 = 32-byte credential block + 15-byte device number field.
    return RELAY_DTU_HEADER;
}

void setRelayDevNo(uint8_t* packet, std::string_view devNo) { writeDevNo(packet + CREDENTIAL_SIZE, devNo); }

// The type, name and password are filled before the length is known to cover a device number. For
// a type other than RelayLogon, a Short return at 318 still leaves the body pointing just after
// the 32-byte block.
Parsed parseRelayPacket(const uint8_t* p, size_t len, RelayPacket& out) {
    if (len < CREDENTIAL_SIZE) return Parsed::Short;
    out.type = p[TYPE_AT];
    out.user = unmask(p, USER_FIELD);
    out.pwd = unmask(p + 16, PASSWORD_FIELD);
    out.devNo = {};
    out.body = p + CREDENTIAL_SIZE;
    out.bodyLen = len - CREDENTIAL_SIZE;
    if (out.type == RelayLogon) return Parsed::Complete;
    if (len < RELAY_DTU_HEADER) return Parsed::Short;
    if (!readDevNo(p + CREDENTIAL_SIZE, out.devNo)) return Parsed::Bad;
    out.body = p + RELAY_DTU_HEADER;
    out.bodyLen = len - RELAY_DTU_HEADER;
    return Parsed::Complete;
}

std::vector<uint8_t> encodeRelayLogonAnswer(const RelayLogonAnswerPkt& a) {
    std::vector<uint8_t> p(RELAY_LOGON_ANSWER_SIZE, 0);
    // An empty number gives 15 zero bytes and then 0xE0, which is exactly what
    // parseLogonAnswerHeader accepts.
    encodeLinkHeader(p.data(), "", RelayLogonAnswer);
    putU16(&p[ANSWER_VERSION], a.version);
    putU16(&p[ANSWER_KEEPALIVE], a.keepAlive);
    return p;
}

Parsed parseRelayLogonAnswer(const uint8_t* p, size_t len, RelayLogonAnswerPkt& out) {
    if (len < RELAY_LOGON_ANSWER_SIZE) return Parsed::Short;
    // Only the length is checked here; the header's bytes are not looked at.
    out.version = getU16(p + ANSWER_VERSION);
    out.keepAlive = getU16(p + ANSWER_KEEPALIVE);
    return Parsed::Complete;
}

VDIPAddress RelayDtuStatePkt::addr() const {
    VDIPAddress a;
    a.SetFromWire(wire);
    return a;
}

std::vector<uint8_t> encodeRelayDtuState(const RelayDtuStatePkt& s) {
    std::vector<uint8_t> p(RELAY_DTU_STATE_SIZE, 0);
    encodeLinkHeader(p.data(), s.devNo, RelayDtuState);
    std::memcpy(&p[STATE_ADDR], s.wire, sizeof s.wire);
    // The 64-bit value is split into two little-endian halves. For example, 0x0000000100000002
    // puts 2 at offset 22 and 1 at offset 26.
    putU32(&p[STATE_FT_LOW], static_cast<uint32_t>(s.lastLogon));
    putU32(&p[STATE_FT_HIGH], static_cast<uint32_t>(static_cast<uint64_t>(s.lastLogon) >> 32));
    return p;
}

Parsed parseRelayDtuState(const uint8_t* p, size_t len, RelayDtuStatePkt& out) {
    if (len < RELAY_DTU_STATE_SIZE) return Parsed::Short;
    std::string_view devNo;
    if (!readDevNo(p, devNo)) return Parsed::Bad;
    out.devNo = devNo;
    std::memcpy(out.wire, p + STATE_ADDR, sizeof out.wire);
    out.lastLogon = static_cast<int64_t>(static_cast<uint64_t>(getU32(p + STATE_FT_LOW)) |
                                         (static_cast<uint64_t>(getU32(p + STATE_FT_HIGH)) << 32));
    return Parsed::Complete;
}

std::vector<uint8_t> encodeRelayToDtuConnect(std::string_view devNo, const VDIPAddress& manager) {
    std::vector<uint8_t> p(RELAY_TO_DTU_CONNECT_SIZE, 0);
    encodeLinkHeader(p.data(), devNo, RelayToDtuConnect);
    // The address and port are written in the same 6-byte layout as RelayDtuStatePkt::wire: four
    // address bytes, then the port high byte first.
    std::memcpy(&p[16], manager.sin_addr, 4);
    p[20] = static_cast<uint8_t>(manager.Port() >> 8);
    p[21] = static_cast<uint8_t>(manager.Port() & 0xFF);
    return p;
}

Parsed parseRelayToDtuConnect(const uint8_t* p, size_t len, VDIPAddress& manager) {
    if (len < RELAY_TO_DTU_CONNECT_SIZE) return Parsed::Short;
    manager.SetFromWire(p + 16);
    return Parsed::Complete;
}

Parsed parseDtuState(const uint8_t* p, size_t len, DtuStatePkt& out) {
    // Any other length fails: fewer bytes give Short and more give Bad.
    if (len != DTU_STATE_SIZE) return len < DTU_STATE_SIZE ? Parsed::Short : Parsed::Bad;
    std::memcpy(out.raw, p, DTU_STATE_SIZE);
    return Parsed::Complete;
}

DtuStatePkt makeDtuState(uint8_t rssi) {
    DtuStatePkt s;
    // Only the last byte, the RSSI, is set; all other bytes stay zero.
    s.raw[DTU_STATE_SIZE - 1] = rssi;
    return s;
}

std::string DtuConfig::hostText() const {
    const void* nul = std::memchr(hostAddr, 0, CFG_HOST_SIZE);
    // When the field has no NUL, all 52 bytes are taken.
    size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - hostAddr) : CFG_HOST_SIZE;
    return std::string(reinterpret_cast<const char*>(hostAddr), n);
}

void DtuConfig::setHostText(std::string_view text) {
    // The cut to 31 keeps the NUL at index 31 or lower, inside the 52-byte field.
    size_t n = std::min(text.size(), static_cast<size_t>(CFG_HOST_TEXT_MAX));
    std::memcpy(hostAddr, text.data(), n);
    hostAddr[n] = 0;
}

void encodeDtuConfig(uint8_t* out, const DtuConfig& c) {
    putU32(out + CFG_BAUD, c.baudRate);
    std::memcpy(out + CFG_HOST, c.hostAddr, CFG_HOST_SIZE);
    putU16(out + CFG_MAXLEN, c.maxPacketLen);
    // The 42 bytes of `rest` go back exactly as parseDtuConfig read them.
    std::memcpy(out + CFG_REST, c.rest, sizeof c.rest);
}

Parsed parseDtuConfig(const uint8_t* p, size_t len, DtuConfig& out) {
    if (len != DTU_CONFIG_SIZE) return len < DTU_CONFIG_SIZE ? Parsed::Short : Parsed::Bad;
    out.baudRate = getU32(p + CFG_BAUD);
    std::memcpy(out.hostAddr, p + CFG_HOST, CFG_HOST_SIZE);
    out.maxPacketLen = getU16(p + CFG_MAXLEN);
    std::memcpy(out.rest, p + CFG_REST, sizeof out.rest);
    return Parsed::Complete;
}

// A code outside these cases gives null; for example, 0x84 (DtuGetState with ANSWER_FLAG) has no
// name.
const char* packetTypeName(uint8_t type) {
    switch (type) {
    case DtuLogon: return "DtuLogon";
    case DtuData: return "DtuData";
    case DtuRestart: return "DtuRestart";
    case DtuGetState: return "DtuGetState";
    case DtuGetConfig: return "DtuGetConfig";
    case DtuSetConfig: return "DtuSetConfig";
    case RelayToDtuConnect: return "RelayToDtuConnect";
    case RelayLogon: return "RelayLogon";
    case RelayQuery: return "RelayQuery";
    case RelayConnect: return "RelayConnect";
    case RelayData: return "RelayData";
    case RelayLogonAnswer: return "RelayLogonAnswer";
    case RelayDtuState: return "RelayDtuState";
    case RelayDtuData: return "RelayDtuData";
    default: return nullptr;
    }
}
