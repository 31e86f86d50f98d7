// The Modbus RTU cutter, fed any bytes in chunks of any size: it cuts the
// same requests however the bytes were split, each a whole request with a
// good CRC, never reads past what is there, and leaves every byte it does
// not cut, in order, for the burst gap: nothing is lost, held or reordered.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "vsp/Modbus.h"

namespace {
struct Cutter {
    std::string buf;
    std::vector<std::string> cut;
    void feed(const uint8_t* p, size_t n) {
        buf.append(reinterpret_cast<const char*>(p), n);
        while (!buf.empty()) {
            // An exact-size copy, so that a read past the count is caught.
            const int count = static_cast<int>(buf.size());
            uint8_t* exact = static_cast<uint8_t*>(std::malloc(buf.size()));
            std::memcpy(exact, buf.data(), buf.size());
            const int len = modbusCut(exact, count);
            FUZZ_CHECK(len >= 0 && len <= count && len <= 256);
            if (len > 0) FUZZ_CHECK(modbusCrcOk(exact, len) && modbusRequestLength(exact, len) == len);
            (void)modbusDescribe(exact, count, true);
            (void)modbusDescribe(exact, count, false);
            std::free(exact);
            if (len == 0) return;  // the rest waits for the gap
            cut.push_back(buf.substr(0, static_cast<size_t>(len)));
            buf.erase(0, static_cast<size_t>(len));
        }
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte seeds the chunk sizes; the rest is the program's bytes.
    unsigned seed = data[0];
    const uint8_t* bytes = data + 1;
    const size_t n = size - 1;
    Cutter whole, chunked;
    whole.feed(bytes, n);
    for (size_t at = 0; at < n;) {
        seed = seed * 1103515245u + 12345u;
        const size_t take = std::min<size_t>(n - at, 1 + (seed >> 16) % 24);
        chunked.feed(bytes + at, take);
        at += take;
    }
    FUZZ_CHECK(whole.cut == chunked.cut);
    FUZZ_CHECK(whole.buf == chunked.buf);
    std::string joined;
    for (const std::string& f : whole.cut) joined += f;
    FUZZ_CHECK(joined + whole.buf == std::string(reinterpret_cast<const char*>(bytes), n));
    return 0;
}
