/*
 * Turns a tapped record into the monitor's view and renders views as text. describePacket takes
 * the record and decodes it by direction. Tx is tried as a relay request, then as a link packet
 * the manager sends, else it is raw; Rx is tried only as a link packet, else it is bad. For raw
 * bytes or a type that carries serial data, describeFrame then reads the bytes from payloadAt. The
 * hex, frame and entry-line functions format a view, and MonitorFilter matches views against a
 * port, DTU and text.
 */
#include "app/traffic/PacketView.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "app/traffic/TrafficFiles.h"
#include "link/LinkProtocol.h"
#include "vsp/Framing.h"

namespace {
bool carriesSerial(uint8_t type) { return type == DtuData || type == RelayData || type == RelayDtuData; }
bool isRelayRequest(uint8_t type) { return type >= RelayLogon && type <= RelayData; }
// What the manager sends behind a link header: data and the management requests.
bool sentWithLinkHeader(uint8_t type) { return type == DtuData || (type >= DtuRestart && type <= DtuSetConfig); }

void decodeTx(PacketView& v) {
    const uint8_t* p = v.rec.bytes.data();
    const size_t len = v.rec.bytes.size();
    // What we send to the relay starts with the credential block, not a link header.
    RelayPacket rp;
    // A quick look at the type byte, where a link header would end, gates the full relay parse;
    // only a Complete parse is taken.
    if (len > LINK_HEADER_SIZE - 1 && isRelayRequest(p[LINK_HEADER_SIZE - 1]) &&
        parseRelayPacket(p, len, rp) == Parsed::Complete) {
        v.type = packetTypeName(rp.type);
        v.code = rp.type;
        v.devNo = std::string(rp.devNo);
        // The payload offset is where the parsed body starts inside the datagram.
        v.payloadAt = static_cast<size_t>(rp.body - p);
        return;
    }
    LinkPacket lp;
    if (parseLinkPacket(p, len, lp) == Parsed::Complete && sentWithLinkHeader(lp.type)) {
        v.type = packetTypeName(lp.type);
        v.code = lp.type;
        v.devNo = std::string(lp.devNo);
        v.payloadAt = LINK_HEADER_SIZE;
        return;
    }
    // Anything else the manager sent is treated as bare serial data from byte 0, so its whole
    // content is tried as a frame below.
    v.type = "raw";
    v.payloadAt = 0;
}

void decodeRx(PacketView& v) {
    LinkPacket lp;
    if (parseLinkPacket(v.rec.bytes.data(), v.rec.bytes.size(), lp) != Parsed::Complete) {
        v.type = "bad";
        return;
    }
    const char* name = packetTypeName(lp.type);
    // A complete link packet whose type has no name is still shown with its code, under a generic
    // name.
    v.type = name ? name : "management response";
    v.code = lp.type;
    v.devNo = std::string(lp.devNo);
    v.payloadAt = LINK_HEADER_SIZE;
}

bool containsNoCase(const std::string& hay, const std::string& needle) {
    auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != hay.end();
}
}  // namespace

FrameView describeFrame(const uint8_t* data, size_t len) {
    static const std::pair<SerProto, const char*> protocols[] = {
        {SerProto::Kestrel, "Kestrel"}, {SerProto::Osprey, "Osprey/Farcomm"}, {SerProto::Harrier, "Harrier"}};
    FrameView f;
    // The framing functions take an int length, so at most 1 MiB is examined.
    const int count = static_cast<int>(std::min<size_t>(len, 1 << 20));
    for (const auto& [proto, name] : protocols) {
        int announced = frameAnnounced(proto, data, count);
        // Protocols are tried in table order, and the first with a positive announced length wins.
        if (announced <= 0) continue;
        f.protocol = name;
        f.led = frameLed(data, count);
        f.announced = announced;
        break;
    }
    return f;
}

PacketView describePacket(TapRecord r) {
    PacketView v;
    v.rec = std::move(r);
    if (v.rec.dir == TapDir::Tx)
        decodeTx(v);
    else
        decodeRx(v);
    const size_t len = v.rec.bytes.size();
    // A bad packet keeps code -1 and is not raw, so it gets no frame.
    const bool serialData = v.type == "raw" || (v.code >= 0 && carriesSerial(static_cast<uint8_t>(v.code)));
    // payloadAt < len skips packets with no bytes after the header.
    if (serialData && v.payloadAt < len) v.frame = describeFrame(v.rec.bytes.data() + v.payloadAt, len - v.payloadAt);
    return v;
}

const char* directionText(TapDir d) { return d == TapDir::Tx ? "Tx" : "Rx"; }

std::string hexPreview(const uint8_t* data, size_t len, size_t bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < len && i < bytes; ++i) {
        if (i) s += ' ';
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    // When more than `bytes` bytes exist, a space and a trailing mark follow the shown part.
    if (len > bytes) s += " \xE2\x80\xA6";
    return s;
}

std::string hexDump(const uint8_t* data, size_t len) {
    std::string out;
    for (size_t at = 0; at < len; at += 16) {
        char off[24];
        std::snprintf(off, sizeof off, "%04zx  ", at);
        out += off;
        const size_t n = std::min<size_t>(16, len - at);
        std::string hex = hexPreview(data + at, n, 16);
        // A full line of 16 bytes gives 47 characters; padding to 48 puts the ASCII column in the
        // same place on a short last line.
        hex.resize(16 * 3, ' ');
        out += hex;
        for (size_t i = 0; i < n; ++i) out += std::isprint(data[at + i]) ? static_cast<char>(data[at + i]) : '.';
        out += '\n';
    }
    return out;
}

std::string frameText(const FrameView& f) {
    if (!f.modbus.empty()) return "Modbus " + f.modbus;
    if (!f.protocol) return {};
    return std::string(f.protocol) + " LED " + std::to_string(f.led) + ", " + std::to_string(f.announced) + " bytes";
}

// The preview limit is the size itself, so every byte is listed and no trailing mark is added.
std::string entryLine(const PacketView& v) {
    const auto& b = v.rec.bytes;
    return tapTimeText(v.rec.usec, false) + '\t' + directionText(v.rec.dir) + '\t' + v.rec.peer.ToText() + '\t' +
           v.type + '\t' + v.devNo + '\t' + std::to_string(b.size()) + '\t' + frameText(v.frame) + '\t' +
           hexPreview(b.data(), b.size(), b.size());
}

bool MonitorFilter::accepts(const PacketView& v) const {
    // Port 0 and an empty devNo leave those criteria open, and an empty text accepts whatever
    // passed them.
    if (port != 0 && v.port != port) return false;
    if (!devNo.empty() && v.devNo != devNo) return false;
    if (text.empty()) return true;
    for (const std::string& field : {v.type, v.rec.peer.ToText(), v.devNo, frameText(v.frame)})
        if (containsNoCase(field, text)) return true;
    return false;
}
