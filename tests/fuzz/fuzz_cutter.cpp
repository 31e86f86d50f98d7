// The serial cutter on every protocol, fed frames, Modbus requests, broken
// ones and bytes of neither, in chunks of any size, cut as the port reader
// cuts (at each chunk, and at the gap after the last). Checked: the cuts are
// the same however the bytes were split (runs of bad bytes taken together);
// every byte is in exactly one cut, in order; a complete cut is what it
// says; no answer reads past the count; a stream of nothing but whole
// frames or requests is cut into exactly those.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "support/Frames.h"
#include "vsp/Framing.h"
#include "modbus/Modbus.h"
#include "vsp/SerialCut.h"

namespace {
struct Piece {
    bool complete;
    std::string bytes;
    bool operator==(const Piece&) const = default;
};

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

SerialCut cutExact(const CutRule& rule, const std::string& buf, bool ended) {
    // An exact-size copy, so that a read past the count is caught.
    const int n = static_cast<int>(buf.size());
    auto* exact = static_cast<uint8_t*>(std::malloc(buf.size() + 1));
    std::memcpy(exact, buf.data(), buf.size());
    const SerialCut c = cutSerial(rule, exact, n, ended);
    std::free(exact);
    if (c.kind == SerialCut::NeedMore) {
        FUZZ_CHECK(!ended || n == 0);
    } else {
        FUZZ_CHECK(c.len >= 1 && c.len <= n);
    }
    if (c.kind == SerialCut::Complete) {
        const uint8_t* p = bytesOf(buf);
        if (!cutsBursts(rule.proto)) {
            FUZZ_CHECK(frameLength(rule.proto, p, c.len) == c.len && c.len <= rule.capacity);
        } else if (rule.modbus) {
            const ModbusCut m = modbusCut(p, c.len);
            FUZZ_CHECK(m.kind == ModbusCut::Complete && m.len == c.len);
        } else {
            FUZZ_CHECK(ended && c.len == n);  // a burst: all that was gathered
        }
    }
    return c;
}

struct Cutter {
    CutRule rule;
    std::string buf;
    std::vector<Piece> out;
    void cut(bool ended) {
        while (!buf.empty()) {
            const SerialCut c = cutExact(rule, buf, ended);
            if (c.kind == SerialCut::NeedMore) return;
            const bool complete = c.kind == SerialCut::Complete;
            if (!complete && !out.empty() && !out.back().complete)
                out.back().bytes += buf.substr(0, static_cast<size_t>(c.len));  // one run of bad bytes
            else
                out.push_back({complete, buf.substr(0, static_cast<size_t>(c.len))});
            buf.erase(0, static_cast<size_t>(c.len));
        }
    }
    void feed(const std::string& bytes) {
        buf += bytes;
        cut(false);
    }
};

// A piece of the program's stream: whole, damaged or none at all.
std::string piece(const CutRule& rule, FuzzBytes& in, bool& onlyWhole) {
    const uint8_t kind = in.next(), id = in.next();
    std::string body;
    for (size_t n = in.next() % 48; n > 0 && in.n > 0; --n) body += static_cast<char>(in.next());
    std::string whole;
    if (!cutsBursts(rule.proto)) {
        if (kind % 8 == 5) {  // a frame that never fits
            onlyWhole = false;
            return frame(static_cast<int>(rule.proto), id, std::string(static_cast<size_t>(rule.capacity), 'x'));
        }
        whole = frame(static_cast<int>(rule.proto), id, body);
        if (static_cast<int>(whole.size()) > rule.capacity) onlyWhole = false;
    } else {
        static const uint8_t FCS[] = {3, 6, 16, 17, 23, 43, 99};
        const uint8_t fc = FCS[id % sizeof FCS];
        std::string rest;
        if (fc == 16 || fc == 23) rest = std::string(fc == 16 ? 4 : 8, '\x01') + static_cast<char>(body.size()) + body;
        else if (fc == 43) rest = "\x0e" + body.substr(0, 2);
        else if (fc != 17) rest = (body + "0000").substr(0, 4);
        whole = rtu(id >> 5, fc, rest);
        if (modbusCut(bytesOf(whole), static_cast<int>(whole.size())).kind != ModbusCut::Complete) onlyWhole = false;
    }
    switch (kind % 8) {
    case 0: case 1: case 2:
        return whole;
    case 3:
        onlyWhole = false;
        whole.back() ^= 0x55;  // a bad CRC, or a frame's last byte changed
        return whole;
    case 4:
        onlyWhole = false;
        return whole.substr(0, whole.size() / 2);
    default:
        onlyWhole = false;
        return body;
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in{data, size};
    static const SerProto PROTOS[] = {SerProto::Unknow, SerProto::NoAck, SerProto::Kestrel, SerProto::Osprey,
                                      SerProto::Harrier};
    const uint8_t head = in.next();
    CutRule rule{PROTOS[head % 5], (head & 0x10) != 0, 64 + (head >> 5) * 200};
    unsigned seed = in.next();
    const bool raw = head & 0x08;
    bool onlyWhole = !raw;
    std::string stream;
    std::vector<Piece> pieces;
    if (raw) {
        stream.assign(reinterpret_cast<const char*>(in.p), in.n);
    } else {
        while (in.n > 0) {
            bool whole = true;
            const std::string p = piece(rule, in, whole);
            if (p.empty()) continue;
            stream += p;
            pieces.push_back({true, p});
            onlyWhole = onlyWhole && whole;
        }
    }
    if (cutsBursts(rule.proto) && !rule.modbus) onlyWhole = false;  // a burst is all of it
    Cutter whole{rule, {}, {}}, chunked{rule, {}, {}};
    whole.feed(stream);
    whole.cut(true);
    for (size_t at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        const size_t take = std::min<size_t>(stream.size() - at, 1 + (seed >> 16) % 40);
        chunked.feed(stream.substr(at, take));
        at += take;
    }
    chunked.cut(true);
    FUZZ_CHECK(whole.out == chunked.out);
    std::string joined;
    for (const Piece& p : whole.out) joined += p.bytes;
    FUZZ_CHECK(joined == stream);
    if (onlyWhole) FUZZ_CHECK(whole.out == pieces);
    return 0;
}
