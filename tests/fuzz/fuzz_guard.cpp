// The late-answer guard, driven by any sequence of the writers' claims,
// failed sends, time-outs and the DTU's datagrams, at any times. Checked:
// an answer is handed over only to the request outstanding at that moment,
// once, whole, with a good CRC and that request's unit and function (the
// rest of an answer of no known length only to whoever had its start); its
// round trip is from the claim, never 0 or negative; the DTU is taken
// exactly while a request is out; a drain ends by its cap; what the DTU
// sent comes out in order, nothing lost or doubled (the tail may wait);
// the round trips' figures stay in their window and order.
#include <optional>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "modbus/ModbusGuard.h"
#include "support/Frames.h"

namespace {
const uint8_t* u(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Functions of every shape the guard tells apart: byte-counted reads,
// echoed writes, fixed lengths, and one with no length at all.
constexpr uint8_t FUNCTIONS[] = {1, 3, 4, 5, 6, 7, 16, 17, 43, 99};

struct Out {
    ModbusOwner owner;
    uint8_t unit, fc;
    uint64_t atUs;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in{data, size};
    ModbusGuard g;
    std::optional<Out> out;  // as the guard was told
    std::optional<ModbusOwner> passingTo;
    uint64_t seq[2] = {0, 0};
    uint64_t now = 1;
    std::string fed, joined;
    while (in.n) {
        const uint8_t op = in.next();
        now += in.wide(2) * (op & 0x40 ? 1000 : 1);  // up to 65 ms or 65 s on
        const ModbusOwner::Kind kind = op & 0x80 ? ModbusOwner::Gateway : ModbusOwner::Program;
        switch (op % 4) {
        case 0: {
            const ModbusOwner o{kind, ++seq[kind]};
            const uint8_t unit = in.next() % 3;  // 0: a broadcast
            const uint8_t fc = FUNCTIONS[in.next() % sizeof FUNCTIONS];
            std::string fields;
            for (int i = 0; i < 4; ++i) fields += static_cast<char>(in.next() % 4);  // small counts, so reads fit
            const std::string req = rtu(unit, fc, fields);
            const uint64_t staleUs = in.next() ? in.wide(3) : UINT64_MAX;
            const ModbusGuard::Claim c = g.claim(u(req), static_cast<int>(req.size()), o, now, staleUs);
            if (c == ModbusGuard::Claim::Busy) {
                FUZZ_CHECK(out && out->owner.kind != kind);
                break;
            }
            out.reset();  // given up on, or none was out
            passingTo.reset();
            if (c == ModbusGuard::Claim::Taken && unit != MODBUS_BROADCAST) out = Out{o, unit, fc, now};
            break;
        }
        case 1:
        case 2: {
            // The outstanding request's writer, or one whose request is not out.
            const ModbusOwner o = out && (op & 0x20) ? out->owner : ModbusOwner{kind, seq[kind] + 1};
            const bool mine = out && out->owner == o;
            if (op % 4 == 1) {
                g.expire(o, now);
                if (mine) passingTo.reset();
            } else {
                g.unclaim(o);
            }
            if (mine) out.reset();
            break;
        }
        case 3: {
            const size_t n = 1 + in.next() % 64;
            std::string datagram;
            for (size_t i = 0; i < n && in.n; ++i) datagram += static_cast<char>(in.next());
            // Mostly whole answers of the request out, so that the delivery paths are taken.
            if ((op & 0x30) == 0 && out && datagram.size() >= 2)
                datagram = rtu(out->unit, static_cast<uint8_t>(op & 0x08 ? out->fc | 0x80 : out->fc),
                               std::string(1, static_cast<char>(static_cast<uint8_t>(datagram[0]) % 9)) +
                                   datagram.substr(1));
            fed += datagram;
            g.take(u(datagram), static_cast<int>(datagram.size()), now);
            GuardVerdict v;
            while (g.next(now, v)) {
                FUZZ_CHECK(v.len > 0);
                joined.append(reinterpret_cast<const char*>(v.p), static_cast<size_t>(v.len));
                if (v.kind != GuardVerdict::Deliver) continue;
                if (v.rttUs == 0) {  // the rest of an answer of no known length
                    FUZZ_CHECK(passingTo && v.owner == *passingTo);
                    continue;
                }
                FUZZ_CHECK(out && v.owner == out->owner);
                FUZZ_CHECK(v.p[0] == out->unit && (v.p[1] & 0x7F) == out->fc);
                FUZZ_CHECK(v.rttUs == (now > out->atUs ? now - out->atUs : 1));
                const int len = modbusAnswerLength(v.p, v.len);
                if (len < 0)
                    passingTo = v.owner;
                else
                    FUZZ_CHECK(len == v.len && modbusCrcOk(v.p, v.len));
                out.reset();  // once
            }
            break;
        }
        }
        FUZZ_CHECK((g.state(now) == ModbusGuard::Claim::Busy) == out.has_value());
        const uint64_t end = g.drainEndUs(now);
        FUZZ_CHECK(end == 0 || (end > now && end <= now + ModbusGuard::DRAIN_CAP_US));
    }
    FUZZ_CHECK(fed.compare(0, joined.size(), joined) == 0);
    const RoundTrip::Summary s = g.roundTrips();
    FUZZ_CHECK(s.count <= RoundTrip::WINDOW && s.medianUs <= s.p99Us);
    FUZZ_CHECK(g.drainUs() == ModbusGuard::DRAIN_UNMEASURED_US ||
               (g.drainUs() >= ModbusGuard::DRAIN_MIN_US && g.drainUs() <= ModbusGuard::DRAIN_MAX_US));
    return 0;
}
