// Modbus TCP, fed any bytes in chunks of any size: the same frames however
// a stream is split, each what it says, never read past the count; frames
// written back to back cut exactly; each converts to an RTU frame with a
// good CRC and back. (The answers' guard has a fuzzer of its own.)
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "modbus/Mbap.h"

namespace {
// The frames of a master's stream, fed in chunks; false once it is Bad.
bool cutStream(const std::string& stream, unsigned seed, bool chunked, std::vector<std::string>& out) {
    std::string buf;
    for (size_t at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        const size_t take = chunked ? std::min<size_t>(stream.size() - at, 1 + (seed >> 16) % 24) : stream.size();
        buf += stream.substr(at, take);
        at += take;
        for (;;) {
            uint8_t* exact = static_cast<uint8_t*>(std::malloc(buf.size() + 1));
            std::memcpy(exact, buf.data(), buf.size());
            const MbapCut c = mbapCut(exact, buf.size());
            if (c.kind == MbapCut::Complete) {
                FUZZ_CHECK(c.len >= 8 && c.len <= MBAP_MAX && static_cast<size_t>(c.len) <= buf.size());
                const MbapRequest r = mbapRequest(exact, c.len);
                uint8_t rtuOut[RTU_FRAME_MAX];
                const int n = mbapToRtu(r, rtuOut);
                FUZZ_CHECK(n == c.len - MBAP_HEADER + 3 && n <= RTU_FRAME_MAX && modbusCrcOk(rtuOut, n));
                uint8_t back[MBAP_MAX];
                FUZZ_CHECK(rtuToMbap(r.tid, rtuOut, n, back) == c.len);
                FUZZ_CHECK(std::memcmp(back, exact, static_cast<size_t>(c.len)) == 0);
                out.emplace_back(buf.substr(0, static_cast<size_t>(c.len)));
                buf.erase(0, static_cast<size_t>(c.len));
            }
            std::free(exact);
            if (c.kind == MbapCut::Bad) return false;
            if (c.kind == MbapCut::NeedMore) break;
        }
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const unsigned seed = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 3), size - 3);

    // MBAP: the bytes as a stream, and well-formed frames made of them.
    std::vector<std::string> whole, chunked;
    const bool wholeOk = cutStream(rest, seed, false, whole), chunkedOk = cutStream(rest, seed, true, chunked);
    FUZZ_CHECK(wholeOk == chunkedOk && whole == chunked);
    std::vector<std::string> made, cut;
    std::string stream;
    for (size_t at = 0; at + 2 < rest.size();) {
        const size_t pdu = 1 + static_cast<uint8_t>(rest[at]) % 253;
        const std::string body = rest.substr(at + 1, pdu);
        const uint16_t tid = static_cast<uint16_t>(at);
        made.push_back(std::string{char(tid >> 8), char(tid & 0xFF), 0, 0, char((body.size() + 1) >> 8),
                                   char((body.size() + 1) & 0xFF), rest[at]} + body);
        stream += made.back();
        at += 1 + pdu;
    }
    FUZZ_CHECK(cutStream(stream, seed, true, cut) && cut == made);
    return 0;
}
