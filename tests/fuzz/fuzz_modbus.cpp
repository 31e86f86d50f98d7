// The Modbus RTU cutter, fed any bytes (or well-formed requests with bytes of
// no request between them) in chunks of any size, cut as the port reader
// cuts: requests at once, bytes of no request off on their own once a
// request follows them, the rest at the gap. Each answer is what it says
// (a complete request has its function's length and a good CRC; bad bytes
// end where a complete request starts), never read past the count; nothing
// is lost or reordered; requests written back to back are cut exactly,
// however the bytes were split.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "support/Frames.h"
#include "modbus/Modbus.h"

namespace {
struct Piece {
    bool request;
    std::string bytes;
    bool operator==(const Piece&) const = default;
};

ModbusCut cutExact(const std::string& buf) {
    // An exact-size copy, so that a read past the count is caught.
    const int count = static_cast<int>(buf.size());
    uint8_t* exact = static_cast<uint8_t*>(std::malloc(buf.size() + 1));
    std::memcpy(exact, buf.data(), buf.size());
    const ModbusCut cut = modbusCut(exact, count);
    if (cut.kind == ModbusCut::Complete) {
        FUZZ_CHECK(cut.len >= 4 && cut.len <= count && cut.len <= 264);
        FUZZ_CHECK(modbusCrcOk(exact, cut.len) && modbusRequestLength(exact, cut.len) == cut.len);
    } else if (cut.kind == ModbusCut::NeedMore) {
        const int len = modbusRequestLength(exact, count);
        FUZZ_CHECK(cut.len == 0 && (len == 0 || len > count));
    } else {
        FUZZ_CHECK(cut.len >= 1 && cut.len <= count);
        if (cut.len < count) FUZZ_CHECK(modbusCut(exact + cut.len, count - cut.len).kind == ModbusCut::Complete);
        FUZZ_CHECK(modbusNextRequest(exact, count) == cut.len);
    }
    (void)modbusDescribe(exact, count, true);
    (void)modbusDescribe(exact, count, false);
    std::free(exact);
    return cut;
}

struct Cutter {
    std::string buf;
    std::vector<Piece> out;
    void take(size_t len, bool request) {
        out.push_back({request, buf.substr(0, len)});
        buf.erase(0, len);
    }
    void feed(const std::string& bytes) {
        buf += bytes;
        while (!buf.empty()) {
            const ModbusCut cut = cutExact(buf);
            if (cut.kind == ModbusCut::NeedMore) return;
            if (cut.kind == ModbusCut::Bad && cut.len == static_cast<int>(buf.size())) return;
            take(static_cast<size_t>(cut.len), cut.kind == ModbusCut::Complete);
        }
    }
    void gap() {
        while (!buf.empty()) {
            const ModbusCut cut = cutExact(buf);
            if (cut.kind == ModbusCut::Complete) {
                take(static_cast<size_t>(cut.len), true);
            } else {
                const int len = cut.kind == ModbusCut::Bad
                                    ? cut.len
                                    : modbusNextRequest(reinterpret_cast<const uint8_t*>(buf.data()),
                                                        static_cast<int>(buf.size()));
                FUZZ_CHECK(len >= 1);
                take(static_cast<size_t>(len), false);
            }
        }
    }
};

// A request of each known function, its fields from the fuzzer's bytes.
std::string request(const uint8_t*& p, const uint8_t* end) {
    auto next = [&]() -> uint8_t { return p < end ? *p++ : 0; };
    auto some = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += static_cast<char>(next());
        return s;
    };
    static const uint8_t FCS[] = {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 15, 16, 17, 20, 21, 22, 23, 24, 43};
    const uint8_t unit = next(), fc = FCS[next() % sizeof FCS];
    std::string rest;
    switch (fc) {
    case 7: case 11: case 12: case 17: break;
    case 15: case 16: { rest = some(4); const uint8_t c = next() % 40; rest += static_cast<char>(c) + some(c); break; }
    case 20: case 21: { const uint8_t c = next() % 40; rest = static_cast<char>(c) + some(c); break; }
    case 22: rest = some(6); break;
    case 23: { rest = some(8); const uint8_t c = next() % 40; rest += static_cast<char>(c) + some(c); break; }
    case 24: rest = some(2); break;
    case 43: rest = "\x0e" + some(2); break;
    default: rest = some(4);
    }
    const std::string r = rtu(unit, fc, rest);
    FUZZ_CHECK(modbusRequestLength(reinterpret_cast<const uint8_t*>(r.data()), static_cast<int>(r.size())) ==
               static_cast<int>(r.size()));
    return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte seeds the chunk sizes; the second says whether the rest
    // is the program's bytes or makes requests.
    unsigned seed = data[0];
    const bool made = data[1] & 1;
    const uint8_t* p = data + 2;
    const uint8_t* end = data + size;
    std::string stream;
    std::vector<Piece> requests;
    bool onlyRequests = true;
    if (made) {
        while (p < end) {
            if (*p++ % 8 == 0) {  // a few bytes of no request
                const size_t n = p < end ? *p++ % 6 + 1 : 1;
                stream += std::string(reinterpret_cast<const char*>(p), std::min<size_t>(n, end - p));
                p += std::min<size_t>(n, end - p);
                onlyRequests = false;
            } else {
                requests.push_back({true, request(p, end)});
                stream += requests.back().bytes;
            }
        }
    } else {
        stream.assign(reinterpret_cast<const char*>(p), end - p);
        onlyRequests = stream.empty();
    }
    Cutter whole, chunked;
    whole.feed(stream);
    whole.gap();
    for (size_t at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        const size_t take = std::min<size_t>(stream.size() - at, 1 + (seed >> 16) % 24);
        chunked.feed(stream.substr(at, take));
        at += take;
    }
    chunked.gap();
    for (const Cutter* c : {&whole, &chunked}) {
        std::string joined;
        for (size_t i = 0; i < c->out.size(); ++i) {
            joined += c->out[i].bytes;
            // Bad bytes are cut off only in front of a request, or at the gap.
            if (!c->out[i].request && i + 1 < c->out.size()) FUZZ_CHECK(c->out[i + 1].request);
        }
        FUZZ_CHECK(joined == stream);
        if (onlyRequests) FUZZ_CHECK(c->out == requests);
    }
    return 0;
}
