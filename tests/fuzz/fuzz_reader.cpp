// The real port reader, fed a program's bytes in pieces of any size, on a
// controller port (frames of every LED number, 255 included, broken frames,
// bytes of no frame, frames too big to fit) or on a No-Ack Modbus port
// (requests to units 0, 1, 2, 255 and others, bad CRCs, broken requests,
// bytes of no request). Checked on the datagrams that leave: each carries
// bytes the program wrote, in the order written, never more than a datagram
// holds. A frame goes to the DTU of its LED number, and one for LED 255 to
// every DTU; a Modbus datagram is a request with a good CRC, sent to every
// DTU for unit 0, else to those that list its unit (255 like any other) or,
// when none does, to the one with an empty list: bytes of no request are
// never sent. When the program wrote only whole frames, each DTU gets exactly
// its own; when it wrote only whole requests, each DTU gets some of its own,
// whole and in order, the first of them always (no DTU answers here, so a
// request behind one still out waits, and the program's next one replaces it).
#include <map>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "support/Frames.h"
#include "support/TestSupport.h"
#include "vsp/Framing.h"
#include "modbus/Modbus.h"
#include "vsp/PortReader.h"

namespace {
const char CONFIG[] =
    "<CommPort port=\"6\" netproto=\"0\" appproto=\"1\" serproto=\"2\" cmt=\"\">"
    "<DTU id=\"L1\" ip=\"\" cmt=\"\" devids=\"1,2\" sel=\"1\"/><DTU id=\"L2\" ip=\"\" cmt=\"\" devids=\"3\" sel=\"1\"/>"
    "</CommPort>"
    "<CommPort port=\"7\" netproto=\"0\" appproto=\"1\" serproto=\"1\" modbus=\"1\" cmt=\"\">"
    "<DTU id=\"M1\" ip=\"\" cmt=\"\" devids=\"1\" sel=\"1\"/><DTU id=\"M2\" ip=\"\" cmt=\"\" devids=\"2,255\" sel=\"1\"/>"
    "<DTU id=\"M3\" ip=\"\" cmt=\"\" devids=\"\" sel=\"1\"/></CommPort></VSPConfig>";

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The DTUs a frame (or a Modbus request) is for.
std::vector<std::string> frameDtus(int led) {
    if (led == 255) return {"L1", "L2"};
    if (led == 1 || led == 2) return {"L1"};
    if (led == 3) return {"L2"};
    return {};
}
std::vector<std::string> unitDtus(int unit) {
    if (unit == 0) return {"M1", "M2", "M3"};
    if (unit == 1) return {"M1"};
    if (unit == 2 || unit == 255) return {"M2"};
    return {"M3"};
}

// The pieces of a stream that is nothing but whole frames of a fitting size
// (whole requests on the Modbus port); false otherwise.
bool whole(bool modbus, const std::string& s, std::vector<std::string>& pieces) {
    for (size_t at = 0; at < s.size();) {
        const int n = static_cast<int>(s.size() - at);
        int len;
        if (modbus) {
            const ModbusCut cut = modbusCut(bytesOf(s) + at, n);
            len = cut.kind == ModbusCut::Complete ? cut.len : 0;
        } else {
            len = frameLength(SerProto::Kestrel, bytesOf(s) + at, n);
        }
        if (len <= 0 || len > FRAME_BUF_SIZE - LINK_HEADER_SIZE) return false;
        pieces.push_back(s.substr(at, static_cast<size_t>(len)));
        at += static_cast<size_t>(len);
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool modbus = data[0] & 1;
    ++data;
    --size;
    // The input is a list of pieces: [kind, LED or unit, length] and then bytes.
    static const uint8_t UNITS[] = {0, 1, 2, 255, 9};
    std::string stream;
    std::vector<size_t> cuts;
    for (size_t i = 0; i + 3 <= size;) {
        const uint8_t kind = data[i], led = data[i + 1];
        size_t len = data[i + 2] * 8u;
        i += 3;
        const std::string body(reinterpret_cast<const char*>(data) + i, std::min(size - i, len % 64));
        i += body.size();
        if (modbus) {
            std::string r = rtu(UNITS[led % 5], 16, std::string(4, '\0') + static_cast<char>(body.size()) + body);
            if (kind % 4 == 0) stream += r;                                    // a whole request
            else if (kind % 4 == 1) stream += (r.back() ^= 1, r);              // a bad CRC
            else if (kind % 4 == 2) stream += r.substr(0, r.size() / 2);       // broken
            else stream += body;                                               // bytes of no request
        } else {
            if (kind % 4 == 0) stream += kestrel(led % 5 == 4 ? 255 : led % 5, body);  // LEDs 0-3 and 255
            else if (kind % 4 == 1) stream += kestrel(led, std::string(len, 'x'));   // any size, any LED
            else if (kind % 4 == 2) stream += kestrel(led % 5, body).substr(0, body.size() / 2);  // broken
            else stream += body;                                                      // bytes of no frame
        }
        cuts.push_back(stream.size() - (kind >> 2) % (stream.size() + 1));
    }
    std::vector<std::string> pieces;
    const bool exact = whole(modbus, stream, pieces);

    CoreFixture f(sysLine("udpport=\"21012\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") + CONFIG, true);
    f.core->FormCreate();
    FUZZ_CHECK(!f.core->view().endRequested);
    MemSocket& sock = *f.sockets.back();
    std::map<std::string, VDIPAddress> addr;
    uint16_t udp = 4001;
    for (const char* d : {"L1", "L2", "M1", "M2", "M3"}) {
        addr[d] = VDIPAddress(10, 0, 0, 2, udp++);
        sock.deliver(addr[d], str(encodeLinkPacket(d, DtuLogon)));
    }
    sock.take();
    auto port = f.port(modbus ? "COM7" : "COM6");
    size_t at = 0;
    for (size_t cut : cuts) {
        if (cut <= at) continue;
        port->feed(stream.substr(at, cut - at));
        at = cut;
    }
    port->feed(stream.substr(at));
    FUZZ_CHECK(eventually([&] { return port->InQueueCount() == 0; }, 5000));
    f.core->FormDestroy();  // the reader ends its pass, sending what it cut
    std::map<std::string, std::string> got;
    std::map<std::string, std::vector<std::string>> gotPieces;
    std::vector<std::string> sentTo;  // the DTUs of the body being sent
    std::string last;
    size_t from = 0;
    for (const MemSocket::Sent& s : sock.take()) {
        LinkPacket lp;
        FUZZ_CHECK(parseLinkPacket(bytesOf(s.bytes), s.bytes.size(), lp) == Parsed::Complete);
        FUZZ_CHECK(lp.type == DtuData && s.bytes.size() <= static_cast<size_t>(FRAME_BUF_SIZE));
        const std::string dev(lp.devNo);
        FUZZ_CHECK(addr.count(dev) && s.to == addr[dev]);
        const std::string body(reinterpret_cast<const char*>(lp.body), lp.bodyLen);
        // What the program wrote, later than (or, for a piece to more DTUs, with) what went before.
        const size_t found = stream.find(body, from);
        FUZZ_CHECK(found != std::string::npos);
        from = found;
        got[dev] += body;
        gotPieces[dev].push_back(body);
        // A piece to several DTUs goes to each in list order, one after the other.
        if (body != last || sentTo.empty()) {
            if (!modbus) {
                const int led = frameLed(bytesOf(body), static_cast<int>(body.size()));
                if (frameLength(SerProto::Kestrel, bytesOf(body), static_cast<int>(body.size())) > 0)
                    sentTo = frameDtus(led);
                else
                    sentTo.clear();  // a broken frame: not judged here
            } else {
                FUZZ_CHECK(body.size() >= 4 && modbusCrcOk(bytesOf(body), static_cast<int>(body.size())));
                sentTo = unitDtus(bytesOf(body)[0]);
            }
            last = body;
            if (!sentTo.empty()) {
                FUZZ_CHECK(sentTo.front() == dev);
                sentTo.erase(sentTo.begin());
            }
        } else if (!sentTo.empty()) {
            FUZZ_CHECK(sentTo.front() == dev);
            sentTo.erase(sentTo.begin());
        }
    }
    if (exact && !modbus) {
        std::map<std::string, std::string> want;
        for (const std::string& p : pieces)
            for (const std::string& d : frameDtus(frameLed(bytesOf(p), static_cast<int>(p.size())))) want[d] += p;
        FUZZ_CHECK(got == want);
    }
    if (exact && modbus) {
        std::map<std::string, std::vector<std::string>> want;
        for (const std::string& p : pieces)
            for (const std::string& d : unitDtus(bytesOf(p)[0])) want[d].push_back(p);
        for (const auto& [dev, sent] : gotPieces) {
            const std::vector<std::string>& own = want[dev];
            size_t next = 0;  // each sent piece is a later one of the DTU's own
            for (const std::string& body : sent) {
                while (next < own.size() && own[next] != body) ++next;
                FUZZ_CHECK(next < own.size());
                ++next;
            }
        }
        if (!pieces.empty())
            for (const std::string& d : unitDtus(bytesOf(pieces.front())[0]))
                FUZZ_CHECK(!gotPieces[d].empty() && gotPieces[d].front() == pieces.front());
    }
    return 0;
}
