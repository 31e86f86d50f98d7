// The relay's TCP stream as the manager reads it: packets of known and
// unknown DTUs, fixed-size relay packets and management answers, joined and
// cut into reads of any size. Checked: every packet handed on parses; when
// the stream is one the cutter can know (no data byte that could begin a
// header of ours, and a header cut between reads only while more bytes
// wait), each DTU gets exactly its own bytes in order and each fixed-size
// packet arrives whole.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "link/LinkProtocol.h"
#include "link/RelayStream.h"

namespace {
const char* const DEVICES[] = {"A1", "B22", "C333", "Z9"};  // Z9 is nobody we know
const uint8_t DATA_TYPES[] = {DtuData, RelayDtuData, DtuRestart | ANSWER_FLAG, DtuSetConfig | ANSWER_FLAG};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in{data, size};
    std::string stream;
    std::vector<size_t> headerAt;  // where each header starts in the stream
    std::vector<bool> dataPacket;  // the packet is a data packet (runs to the next header)
    std::map<std::string, std::string> sent;  // device -> the bytes of its data packets, keyed with the type
    std::vector<std::string> fixed;
    bool knowable = true;
    const int packets = in.next() % 12;
    for (int k = 0; k < packets; ++k) {
        const uint8_t kind = in.next();
        const std::string dev = DEVICES[kind % 4];
        // A packet of a DTU we do not know, right after data, reads as more of that data.
        if (dev == "Z9" && !dataPacket.empty() && dataPacket.back()) knowable = false;
        headerAt.push_back(stream.size());
        if (kind % 7 == 5) {
            RelayDtuStatePkt st;
            st.devNo = dev;
            st.wire[0] = in.next();
            const auto p = encodeRelayDtuState(st);
            fixed.emplace_back(p.begin(), p.end());
            stream += fixed.back();
            dataPacket.push_back(false);
        } else if (kind % 7 == 6) {
            const auto p = encodeRelayLogonAnswer({in.next(), in.next()});
            fixed.emplace_back(p.begin(), p.end());
            stream += fixed.back();
            dataPacket.push_back(false);
        } else if (kind % 7 == 4) {
            // A DTU's state or configuration answer: a body of its fixed size.
            const bool state = kind & 0x80;
            std::string body(state ? DTU_STATE_SIZE : DTU_CONFIG_SIZE, '\0');
            for (char& c : body) c = static_cast<char>('a' + in.next() % 26);
            const auto p = encodeLinkPacket(dev, (state ? DtuGetState : DtuGetConfig) | ANSWER_FLAG,
                                            reinterpret_cast<const uint8_t*>(body.data()), body.size());
            fixed.emplace_back(p.begin(), p.end());
            stream += fixed.back();
            dataPacket.push_back(false);
        } else {
            const uint8_t type = DATA_TYPES[(kind >> 4) % 4];
            std::string body(in.next() % 40 + 1, '\0');
            for (char& c : body) c = static_cast<char>('a' + in.next() % 26);  // no byte of a header of ours
            const auto p = encodeLinkPacket(dev, type, reinterpret_cast<const uint8_t*>(body.data()), body.size());
            stream.append(p.begin(), p.end());
            sent[dev + "/" + std::to_string(type)] += body;
            dataPacket.push_back(true);
        }
    }
    // Reads: their sizes and whether more waits behind each.
    std::vector<std::pair<size_t, bool>> reads;
    for (size_t at = 0; at < stream.size();) {
        const uint8_t r = in.next();
        const size_t len = std::min<size_t>(stream.size() - at, r % 64 + 1);
        const bool more = at + len < stream.size() && (r & 0x80);
        const size_t end = at + len;
        // A read that ends inside a header after a data packet, with nothing waiting, cannot be known.
        for (size_t h = 0; h < headerAt.size(); ++h)
            if (end > headerAt[h] && end < headerAt[h] + LINK_HEADER_SIZE && h > 0 && dataPacket[h - 1] && !more)
                knowable = false;
        reads.push_back({len, more});
        at = end;
    }
    RelayStreamCutter cut([](std::string_view d) { return d == "A1" || d == "B22" || d == "C333"; }, [] { return true; });
    std::map<std::string, std::string> got;
    std::vector<std::string> gotFixed;
    size_t at = 0, wireBytes = 0;
    for (const auto& [len, more] : reads) {
        cut.feed(reinterpret_cast<const uint8_t*>(stream.data() + at), len, more, [&](const uint8_t* p, size_t n, size_t wire) {
            FUZZ_CHECK(wire <= n);
            wireBytes += wire;
            LinkPacket lp;
            FUZZ_CHECK(parseLinkPacket(p, n, lp) == Parsed::Complete);
            if (lp.type == RelayDtuState || lp.type == RelayLogonAnswer || lp.type == (DtuGetState | ANSWER_FLAG) ||
                lp.type == (DtuGetConfig | ANSWER_FLAG))
                gotFixed.emplace_back(reinterpret_cast<const char*>(p), n);
            else
                got[std::string(lp.devNo) + "/" + std::to_string(lp.type)].append(
                    reinterpret_cast<const char*>(lp.body), lp.bodyLen);
        });
        at += len;
    }
    FUZZ_CHECK(wireBytes + cut.counts().dropped <= stream.size());  // no byte counted twice
    if (knowable) {
        FUZZ_CHECK(wireBytes == stream.size());
        for (auto it = got.begin(); it != got.end();) it = it->second.empty() ? got.erase(it) : std::next(it);
        FUZZ_CHECK(got == sent);
        FUZZ_CHECK(gotFixed == fixed);
        FUZZ_CHECK(cut.counts().dropped == 0);
    }
    return 0;
}
