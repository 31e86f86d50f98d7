// The capture and the serial log as the tap writes them, for records of any
// time, direction, port, addresses and bytes. Checked with a strict reader:
// the capture is classic pcap that every reader takes (version 2.4, sub-second
// part below a million, lengths that agree from the record header down to
// UDP, a valid IPv4 header checksum) holding each datagram's bytes; the
// serial log has one intact line per serial record whose hex gives back its
// bytes.
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/traffic/PcapFormat.h"
#include "app/traffic/TrafficFiles.h"
#include "fuzz/FuzzCheck.h"
#include "support/TestSupport.h"

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
uint32_t host32(const std::string& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void checkCapture(const std::string& b, const std::vector<TapRecord>& sent) {
    FUZZ_CHECK(b.size() >= PCAP_FILE_HEADER && host32(b, 0) == PCAP_MAGIC);
    uint16_t major, minor;
    std::memcpy(&major, b.data() + 4, 2);
    std::memcpy(&minor, b.data() + 6, 2);
    FUZZ_CHECK(major == 2 && minor == 4);
    const uint32_t snap = host32(b, 16);
    FUZZ_CHECK(host32(b, 20) == LINKTYPE_RAW);
    size_t at = PCAP_FILE_HEADER, k = 0;
    while (at < b.size()) {
        FUZZ_CHECK(at + PCAP_RECORD_HEADER <= b.size() && k < sent.size());
        const uint32_t sub = host32(b, at + 4), incl = host32(b, at + 8), orig = host32(b, at + 12);
        FUZZ_CHECK(sub < 1000000 && incl <= snap && incl <= orig && incl >= IPV4_HEADER + UDP_HEADER);
        at += PCAP_RECORD_HEADER;
        FUZZ_CHECK(at + incl <= b.size());
        const auto* ip = reinterpret_cast<const uint8_t*>(b.data() + at);
        FUZZ_CHECK(ip[0] == 0x45 && be16(ip + 2) == incl && ipv4Checksum(ip, IPV4_HEADER) == 0 && ip[9] == 17);
        FUZZ_CHECK(be16(ip + IPV4_HEADER + 4) == incl - IPV4_HEADER);
        const std::vector<uint8_t>& want = sent[k].bytes;
        const size_t payload = incl - IPV4_HEADER - UDP_HEADER;
        FUZZ_CHECK(payload <= want.size() &&
                   (payload == 0 || std::memcmp(ip + IPV4_HEADER + UDP_HEADER, want.data(), payload) == 0));
        FUZZ_CHECK(payload == want.size() || incl == 65535);  // cut only where IPv4 ends
        at += incl;
        ++k;
    }
    FUZZ_CHECK(k == sent.size());
}

void checkSerialLog(const std::string& text, const std::vector<TapRecord>& sent) {
    std::istringstream in(text);
    std::string line;
    size_t k = 0;
    while (std::getline(in, line)) {
        FUZZ_CHECK(k < sent.size());
        const TapRecord& r = sent[k++];
        // "2026-03-01 14:02:03.117 COM7 tx 1B 24 56"
        int y, mo, d, h, mi, s, ms, port;
        char dir[3];
        int used = 0;
        FUZZ_CHECK(std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d COM%d %2s%n", &y, &mo, &d, &h, &mi, &s, &ms,
                               &port, dir, &used) == 9);
        FUZZ_CHECK(port == r.port && std::string(dir) == (r.dir == TapDir::Tx ? "tx" : "rx"));
        FUZZ_CHECK(mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h < 24 && mi < 60 && s <= 60 && ms < 1000);
        std::vector<uint8_t> bytes;
        for (size_t at = static_cast<size_t>(used); at < line.size(); at += 3) {
            unsigned v = 0;
            FUZZ_CHECK(line[at] == ' ' && at + 3 <= line.size() && std::sscanf(line.c_str() + at + 1, "%2X", &v) == 1);
            bytes.push_back(static_cast<uint8_t>(v));
        }
        FUZZ_CHECK(bytes == r.bytes);
    }
    FUZZ_CHECK(k == sent.size() && (text.empty() || text.back() == '\n'));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in{data, size};
    std::vector<TapRecord> datagrams, serial;
    const int count = in.next() % 16;
    for (int i = 0; i < count; ++i) {
        TapRecord r;
        const uint8_t flags = in.next();
        r.usec = static_cast<int64_t>(in.wide(6));  // up to the year 10,000 and beyond
        r.dir = flags & 1 ? TapDir::Rx : TapDir::Tx;
        r.serial = flags & 2;
        r.stream = flags & 4;
        r.port = 1 + in.next() % 254;
        for (auto* a : {&r.local, &r.peer}) {
            const uint32_t ip = static_cast<uint32_t>(in.wide(4));
            *a = VDIPAddress(static_cast<uint8_t>(ip >> 24) | 1, static_cast<uint8_t>(ip >> 16),
                             static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip), static_cast<uint16_t>(in.wide(2)));
        }
        // Mostly short, now and then past what one IPv4 packet holds.
        const size_t len = (flags & 0xC0) == 0xC0 && i == 0 ? 65500 + in.next() * 4 : in.next();
        for (size_t k = 0; k < len; ++k) r.bytes.push_back(static_cast<uint8_t>(k < in.n ? in.p[k] : k));
        (r.serial ? serial : datagrams).push_back(std::move(r));
    }
    TempDir dir;
    std::string error;
    {
        auto capture = openCapture(dir.file("run.pcap"), error);
        auto log = openSerialLog(dir.file("serial.log"), error);
        FUZZ_CHECK(capture && log);
        for (const TapRecord& r : datagrams) capture->push(r);
        for (const TapRecord& r : serial) log->push(r);
    }  // written and closed
    checkCapture(readAll(dir.file("run.pcap")), datagrams);
    checkSerialLog(readAll(dir.file("serial.log")), serial);
    std::vector<const TapRecord*> saved;
    for (const TapRecord& r : datagrams) saved.push_back(&r);
    FUZZ_CHECK(saveCapture(dir.file("saved.pcap"), saved, error));
    checkCapture(readAll(dir.file("saved.pcap")), datagrams);
    return 0;
}
