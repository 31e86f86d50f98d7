// The relay's TCP stream as the manager reads it: packets of known DTUs with
// every type byte and any bytes after the NUL, unknown DTUs' packets, relay
// answers longer than their layout, bytes of no packet; cut into reads of
// any size, with pauses anywhere, a header's every offset included. At a
// pause the relay answers what the cutter asks, right behind the packet it
// is in, as a relay would. Bodies are any bytes, except that a body never
// holds a header itself: there the stream, which has no lengths, cannot be
// told apart from two packets. Checked on every stream: each known DTU's
// port gets exactly its own data, in order (so no byte of another DTU and
// no management answer); each other packet of a known DTU is handed on
// whole, as it came, to the handler of its type; unknown DTUs' packets
// reach nobody; every byte is counted. The one allowance: the first bytes
// of an unknown DTU's header that a read ended in go with the data before.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "link/LinkProtocol.h"
#include "link/RelayStream.h"

namespace {
// "1" ends "A1", "D 4" holds a space, the last is not ASCII.
const char* const KNOWN[] = {"A1", "B22", "C333", "1", "D 4", "\xc3\xa9\x37"};
// Nobody we know; no known number ends one of them.
const char* const UNKNOWN[] = {"Z9", "QQ8"};
const uint8_t PLAIN_TYPES[] = {DtuData, RelayDtuState, RelayDtuData};

enum class Kind { Junk, Pieces, Whole, Layout, Unknown };
struct Packet {
    Kind kind;
    std::string devNo;
    std::string bytes;
    size_t layout = 0;  // Layout: its size; the bytes past it are nobody's
    size_t bodyFrom = LINK_HEADER_SIZE;  // where bytes that could be changed begin
};

std::string header(const std::string& dev, uint8_t type) {
    std::string h(LINK_HEADER_SIZE, '\0');
    encodeLinkHeader(reinterpret_cast<uint8_t*>(h.data()), dev, type);
    return h;
}

const DeviceNumbers& known() {
    static const DeviceNumbers n(std::vector<std::string>(std::begin(KNOWN), std::end(KNOWN)));
    return n;
}

// Does a header begin at p, as the protocol defines one (n bytes follow)?
bool headerAt(const uint8_t* p, size_t n) {
    if (parseLogonAnswerHeader(p, n) == Parsed::Complete) return true;
    const void* nul = std::memchr(p, 0, std::min<size_t>(n, DEVNO_FIELD));
    if (!nul) return false;
    const std::string_view number(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(nul) - p);
    if (known().has(number)) return true;
    for (size_t i = 1; i < number.size(); ++i)
        if (known().has(number.substr(i))) return false;
    std::string_view d;
    return parsePlainHeader(p, n, d) == Parsed::Complete;
}

std::string joined(const std::vector<Packet>& s) {
    std::string out;
    for (const Packet& p : s) out += p.bytes;
    return out;
}

// Changes body bytes where a header would begin that is none.
void mend(std::vector<Packet>& s) {
    for (bool again = true; again;) {
        again = false;
        const std::string all = joined(s);
        const auto* p = reinterpret_cast<const uint8_t*>(all.data());
        size_t at = 0;
        for (Packet& pk : s) {
            const size_t from = pk.kind == Kind::Junk ? 0 : pk.kind == Kind::Layout ? pk.layout : pk.bodyFrom;
            for (size_t i = from; i < pk.bytes.size(); ++i)
                if (headerAt(p + at + i, all.size() - at - i)) {
                    pk.bytes[i] = '\x01';  // no number holds it, nor the logon answer
                    again = true;
                }
            at += pk.bytes.size();
        }
    }
}

std::string bodyOf(FuzzBytes& in, size_t least) {
    std::string body;
    const int pieces = in.next() % 4;
    for (int i = 0; i < pieces; ++i) {
        const uint8_t how = in.next();
        if (how % 3 == 0) {  // a number and its NUL, or part of one, of anyone
            const std::string dev = how & 0x40 ? KNOWN[in.next() % 6] : UNKNOWN[in.next() % 2];
            body += (dev + std::string(1, '\0')).substr(0, in.next() % (dev.size() + 2));
        } else if (how % 3 == 1) {
            const size_t n = in.next() % 16;  // each byte of input read in one order, whatever the compiler
            body.append(n, static_cast<char>(how & 0x80 ? 0 : in.next()));
        } else {
            for (int n = in.next() % 24; n > 0; --n) body.push_back(static_cast<char>(in.next()));
        }
    }
    while (body.size() < least) body.push_back(static_cast<char>(in.next()));
    return body;
}

Packet relayState(const std::string& dev, uint8_t a) {
    RelayDtuStatePkt st;
    st.devNo = dev;
    st.wire[0] = a;
    const auto p = encodeRelayDtuState(st);
    return {Kind::Layout, dev, std::string(p.begin(), p.end()), RELAY_DTU_STATE_SIZE};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in{data, size};
    std::vector<Packet> stream;
    if (in.next() % 4 == 0) {
        const size_t n = in.next() % 20;
        Packet junk{Kind::Junk, "", std::string(n, static_cast<char>(in.next()))};
        junk.bodyFrom = 0;
        stream.push_back(junk);
    }
    const int packets = in.next() % 12;
    for (int k = 0; k < packets; ++k) {
        const uint8_t kind = in.next();
        switch (kind % 5) {
        case 0: {  // the relay's logon answer, maybe longer
            const auto p = encodeRelayLogonAnswer({in.next(), in.next()});
            Packet pk{Kind::Layout, "", std::string(p.begin(), p.end()), RELAY_LOGON_ANSWER_SIZE};
            const size_t more = in.next() % 4 == 0 ? in.next() % 8 : 0;
            pk.bytes.append(more, static_cast<char>(in.next()));
            stream.push_back(pk);
            break;
        }
        case 1: {  // an unknown DTU's packet, as the relay writes one
            const std::string dev = UNKNOWN[in.next() % 2];
            const uint8_t type = PLAIN_TYPES[in.next() % 3];
            std::string body = bodyOf(in, type == RelayDtuState ? RELAY_DTU_STATE_SIZE - LINK_HEADER_SIZE : 0);
            stream.push_back({Kind::Unknown, dev, header(dev, type) + body});
            break;
        }
        default: {  // a known DTU's packet of any type, any bytes after its NUL
            const std::string dev = KNOWN[in.next() % 6];
            const uint8_t type = in.next();
            std::string h = header(dev, type);
            if (kind & 0x80)
                for (size_t i = dev.size() + 1; i < DEVNO_FIELD; ++i) h[i] = static_cast<char>(in.next());
            size_t layout = 0;
            const StreamCut cut = streamCutOf(type, layout);
            std::string body = bodyOf(in, cut == StreamCut::Layout ? layout - LINK_HEADER_SIZE : 0);
            const Kind k2 = cut == StreamCut::Pieces ? Kind::Pieces : cut == StreamCut::Whole ? Kind::Whole : Kind::Layout;
            Packet pk{k2, dev, h + body, layout};
            stream.push_back(pk);
        }
        }
    }
    mend(stream);

    RelayStreamCutter cut([] { return std::shared_ptr<const DeviceNumbers>(&known(), [](const DeviceNumbers*) {}); });
    cut.expectLogonAnswer(true);
    std::map<std::string, std::string> ports;  // devNo -> data handed on
    std::vector<std::string> wholes;           // every other packet, as handed on
    size_t wire = 0;
    const RelayStreamCutter::Emit emit = [&](const uint8_t* p, size_t n, size_t w) {
        FUZZ_CHECK(w <= n && (w == n || n - w == LINK_HEADER_SIZE));
        wire += w;
        LinkPacket h;
        FUZZ_CHECK(parseLinkPacket(p, n, h) == Parsed::Complete);
        FUZZ_CHECK(h.devNo.empty() || known().has(h.devNo));
        size_t layout = 0;
        if (streamCutOf(h.type, layout) == StreamCut::Pieces)
            ports[std::string(h.devNo)].append(reinterpret_cast<const char*>(h.body), h.bodyLen);
        else
            wholes.emplace_back(reinterpret_cast<const char*>(p), n);
    };
    // Read in pieces; at a pause, what waits has the relay's answer come
    // behind the packet it is in.
    std::vector<size_t> ends;  // where reads ended
    size_t at = 0;
    for (std::string all = joined(stream); at < all.size(); all = joined(stream)) {
        const uint8_t r = in.next();
        const size_t len = std::min<size_t>(all.size() - at, r % 40 + 1);
        cut.feed(reinterpret_cast<const uint8_t*>(all.data() + at), len, emit);
        at += len;
        ends.push_back(at);
        if (!(r & 0x80) || cut.waitingAt() < 0) continue;
        const std::string ask = cut.askAbout();
        if (ask.empty()) continue;
        size_t i = 0, start = 0;
        while (i < stream.size() && start < at) start += stream[i++].bytes.size();
        stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(i), relayState(ask, in.next()));
    }
    cut.idle(emit);  // the end: the longest wait is over
    FUZZ_CHECK(cut.waitingAt() < 0);

    // What each handler should have had.
    std::map<std::string, std::string> wantPorts;
    std::vector<std::string> wantWholes;
    size_t leaked = 0, start = 0;
    const Packet* before = nullptr;
    for (const Packet& pk : stream) {
        switch (pk.kind) {
        case Kind::Pieces: wantPorts[pk.devNo] += pk.bytes.substr(LINK_HEADER_SIZE); break;
        case Kind::Whole: wantWholes.push_back(pk.bytes); break;
        case Kind::Layout: wantWholes.push_back(pk.bytes.substr(0, pk.layout)); break;
        case Kind::Unknown: {
            size_t j = 0;  // the last read that ended inside its number
            for (size_t e : ends)
                if (e > start && e <= start + pk.devNo.size()) j = e - start;
            if (before && before->kind == Kind::Pieces && j) {
                wantPorts[before->devNo] += pk.bytes.substr(0, j);
                leaked += j;
            }
            break;
        }
        case Kind::Junk: break;
        }
        before = &pk;
        start += pk.bytes.size();
    }
    for (auto it = ports.begin(); it != ports.end();) it = it->second.empty() ? ports.erase(it) : std::next(it);
    for (auto it = wantPorts.begin(); it != wantPorts.end();) it = it->second.empty() ? wantPorts.erase(it) : std::next(it);
    FUZZ_CHECK(ports == wantPorts);
    FUZZ_CHECK(wholes == wantWholes);
    const RelayStreamCutter::Counts& c = cut.counts();
    FUZZ_CHECK(c.stalled == leaked);
    FUZZ_CHECK(wire + c.dropped + c.unknownBytes + c.longer == start + c.stalled);
    return 0;
}
