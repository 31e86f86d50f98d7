// The relay's TCP stream as the manager reads it: packets of known and
// unknown DTUs with bodies of any bytes, whole and partial headers inside
// those bodies, relay answers longer than their layout, bytes of no packet;
// cut into reads of any size, with pauses (idle) after any read that does
// not end inside a header. The reference reads the whole stream at once:
// a packet starts at a header and a data packet ends at the next one, so a
// whole header inside a body starts a packet there. Checked on every
// stream: each DTU we know gets exactly the reference's bytes for it, in
// order (so no byte of another DTU, nor of a header), each fixed-size
// packet arrives whole, and every byte is counted once.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "link/LinkProtocol.h"
#include "link/RelayStream.h"

namespace {
// Z9 is nobody we know; the last one is known though not ASCII.
const char* const DEVICES[] = {"A1", "B22", "C333", "Z9", "\xc3\xa9\x37"};
const uint8_t TYPES[] = {DtuData, RelayDtuData, DtuRestart | ANSWER_FLAG, DtuSetConfig | ANSWER_FLAG,
                         RelayDtuState, DtuGetState | ANSWER_FLAG, DtuGetConfig, 0x42};
bool known(std::string_view d) { return d == "A1" || d == "B22" || d == "C333" || d == "\xc3\xa9\x37"; }

std::string header(const std::string& dev, uint8_t type) {
    std::string h(LINK_HEADER_SIZE, '\0');
    encodeLinkHeader(reinterpret_cast<uint8_t*>(h.data()), dev, type);
    return h;
}

struct Delivered {
    std::map<std::string, std::string> data;  // "devNo/type" -> bodies in order
    std::vector<std::string> fixed;           // relay answers and fixed-size answers, their layout's bytes
    size_t bytes = 0;                         // every byte handed on or counted
};

// The whole stream read at once; `headers`: where each header starts.
Delivered reference(const std::string& s, std::vector<size_t>& headers) {
    Delivered out;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    auto at = [&](size_t k, StreamHeader& h) {
        return parseStreamHeader(p + k, s.size() - k, h) == Parsed::Complete && (h.plain || known(h.devNo));
    };
    auto next = [&](size_t k) {
        StreamHeader h;
        while (k < s.size() && !at(k, h)) ++k;
        return k;
    };
    size_t pos = 0;
    bool certain = true;  // a packet starts at pos for certain: the stream's start, or after an exact cut
    while (pos < s.size()) {
        StreamHeader h;
        if (!at(pos, h)) {
            // A header begun where a packet starts for certain waits for its rest.
            if (certain && parseStreamHeader(p + pos, s.size() - pos, h) == Parsed::Short) break;
            const size_t to = next(pos + 1);  // bytes of no packet
            out.bytes += to - pos;
            pos = to;
            certain = false;
            continue;
        }
        headers.push_back(pos);
        const bool ours = h.devNo.empty() || known(h.devNo);
        size_t end = pos + h.size;
        if (h.cut == StreamCut::ToNext) {
            end = next(end);
            if (ours) out.data[std::string(h.devNo) + "/" + std::to_string(h.type)] += s.substr(pos + 16, end - pos - 16);
        } else {
            if (s.size() - pos < h.size) break;  // waits for the rest of its layout
            if (ours) out.fixed.push_back(s.substr(pos, h.size));
            if (h.cut == StreamCut::AtLeast) end = next(end);
        }
        out.bytes += end - pos;
        pos = end;
        certain = h.cut == StreamCut::Exact;
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in{data, size};
    std::string stream;
    if (in.next() % 4 == 0) stream.append(in.next() % 20, static_cast<char>(in.next()));  // bytes of no packet first
    const int packets = in.next() % 12;
    for (int k = 0; k < packets; ++k) {
        const uint8_t kind = in.next();
        const std::string dev = DEVICES[kind % 5];
        switch ((kind >> 3) % 6) {
        case 0: {  // a DTU state, maybe longer than its layout
            RelayDtuStatePkt st;
            st.devNo = dev;
            st.wire[0] = in.next();
            const auto p = encodeRelayDtuState(st);
            stream.append(p.begin(), p.end());
            stream.append(in.next() % 4 == 0 ? in.next() % 8 : 0, static_cast<char>(in.next()));
            break;
        }
        case 1: {  // a logon answer, maybe longer
            const auto p = encodeRelayLogonAnswer({in.next(), in.next()});
            stream.append(p.begin(), p.end());
            stream.append(in.next() % 4 == 0 ? in.next() % 8 : 0, static_cast<char>(in.next()));
            break;
        }
        case 2: {  // a state or configuration answer of any bytes, a header among them
            const bool state = kind & 0x80;
            std::string body(state ? DTU_STATE_SIZE : DTU_CONFIG_SIZE, '\0');
            for (char& c : body) c = static_cast<char>(in.next());
            body.replace(in.next() % 60, LINK_HEADER_SIZE, header(DEVICES[in.next() % 5], TYPES[in.next() % 8]));
            stream += header(dev, (state ? DtuGetState : DtuGetConfig) | ANSWER_FLAG) + body;
            break;
        }
        default: {  // data of any bytes, with whole or partial headers inside
            const uint8_t type = TYPES[(kind >> 6) % 4];
            std::string body;
            const int pieces = in.next() % 4;
            for (int i = 0; i < pieces; ++i) {
                const uint8_t how = in.next();
                if (how % 3 == 0) {
                    std::string h = header(DEVICES[in.next() % 5], TYPES[in.next() % 8]);
                    if (how & 0x40) h[h.size() - 2] = static_cast<char>(in.next());  // not zero after the NUL
                    body += h.substr(0, how & 0x80 ? LINK_HEADER_SIZE : in.next() % LINK_HEADER_SIZE);
                } else {
                    for (int n = in.next() % 24; n > 0; --n) body.push_back(static_cast<char>(in.next()));
                }
            }
            stream += header(dev, type) + body;
        }
        }
    }
    std::vector<size_t> headers;
    const Delivered want = reference(stream, headers);
    auto insideHeader = [&](size_t end) {
        for (size_t h : headers)
            if (end > h && end < h + LINK_HEADER_SIZE) return true;
        return false;
    };

    RelayStreamCutter cut(known);
    Delivered got;
    const RelayStreamCutter::Emit emit = [&](const uint8_t* p, size_t n, size_t wire) {
        FUZZ_CHECK(wire <= n && (wire == n || n - wire == LINK_HEADER_SIZE));
        got.bytes += wire;
        StreamHeader h;
        FUZZ_CHECK(parseStreamHeader(p, n, h) == Parsed::Complete);
        FUZZ_CHECK(h.devNo.empty() || known(h.devNo));
        if (h.cut != StreamCut::ToNext) {
            FUZZ_CHECK(n == h.size);
            got.fixed.emplace_back(reinterpret_cast<const char*>(p), n);
        } else {
            got.data[std::string(h.devNo) + "/" + std::to_string(h.type)].append(
                reinterpret_cast<const char*>(p + LINK_HEADER_SIZE), n - LINK_HEADER_SIZE);
        }
    };
    for (size_t at = 0; at < stream.size();) {
        const uint8_t r = in.next();
        const size_t len = std::min<size_t>(stream.size() - at, r % 64 + 1);
        cut.feed(reinterpret_cast<const uint8_t*>(stream.data() + at), len, emit);
        at += len;
        if ((r & 0x80) && !insideHeader(at)) cut.idle(emit);
    }
    cut.idle(emit);
    FUZZ_CHECK(!cut.holding());

    for (auto it = got.data.begin(); it != got.data.end();) it = it->second.empty() ? got.data.erase(it) : std::next(it);
    Delivered ref = want;
    for (auto it = ref.data.begin(); it != ref.data.end();) it = it->second.empty() ? ref.data.erase(it) : std::next(it);
    FUZZ_CHECK(got.data == ref.data);
    FUZZ_CHECK(got.fixed == ref.fixed);
    const RelayStreamCutter::Counts& c = cut.counts();
    FUZZ_CHECK(c.stalled == 0);
    FUZZ_CHECK(got.bytes + c.dropped + c.unknownBytes + c.longer == want.bytes);
    return 0;
}
