/*
 * Parses a whole capture file read into memory. It checks the file header's magic and link type,
 * then walks the records one after another. It turns each record's IPv4 and UDP headers into
 * source and destination strings and keeps the bytes after them as the payload.
 */
#pragma once
// Reads back a capture the manager wrote: classic pcap, raw IPv4 packets
// with UDP headers; checks each IPv4 header's checksum on the way.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/traffic/PcapFormat.h"

struct PcapPacket {
    std::string src, dst;  // "a.b.c.d:port"
    std::vector<uint8_t> payload;
    bool checksumOk = false;
};

// Empty when the file is not a capture of ours.
inline std::vector<PcapPacket> readPcap(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<PcapPacket> out;
    ok = false;
    uint32_t magic = 0, link = 0;
    // A file too short for a file header leaves ok false and the result empty.
    if (b.size() < PCAP_FILE_HEADER) return out;
    std::memcpy(&magic, b.data(), 4);
    std::memcpy(&link, b.data() + 20, 4);
    if (magic != PCAP_MAGIC || link != LINKTYPE_RAW) return out;
    auto endpoint = [](const uint8_t* ip, const uint8_t* port) {
        char t[32];
        std::snprintf(t, sizeof t, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], port[0] << 8 | port[1]);
        return std::string(t);
    };
    size_t at = PCAP_FILE_HEADER;
    // A record's captured length sits 8 bytes into its header. A record too short for both
    // headers, or one running past the file's end, stops the walk with ok false and keeps the
    // packets already read.
    while (at + PCAP_RECORD_HEADER <= b.size()) {
        uint32_t caplen = 0;
        std::memcpy(&caplen, b.data() + at + 8, 4);
        at += PCAP_RECORD_HEADER;
        if (caplen < IPV4_HEADER + UDP_HEADER || at + caplen > b.size()) return out;
        const auto* p = reinterpret_cast<const uint8_t*>(b.data() + at);
        PcapPacket pk;
        // A packet whose checksum result is not zero, or whose protocol byte is not 17 (UDP), is
        // still kept, with checksumOk false.
        pk.checksumOk = ipv4Checksum(p, IPV4_HEADER) == 0 && p[9] == 17;
        // Ports are read from the UDP header high byte first, so 0x1F 0x90 gives 8080.
        pk.src = endpoint(p + 12, p + IPV4_HEADER);
        pk.dst = endpoint(p + 16, p + IPV4_HEADER + 2);
        pk.payload.assign(p + IPV4_HEADER + UDP_HEADER, p + caplen);
        out.push_back(std::move(pk));
        at += caplen;
    }
    // ok holds only when the last record ends exactly at the file's end. Leftover bytes shorter
    // than a record header leave it false.
    ok = at == b.size();
    return out;
}
