// The real port reader of a controller port, fed a program's bytes: frames
// of every LED number, broken frames, bytes of no frame, frames too big to
// fit, in pieces of any size. Checked on the datagrams that leave: each
// carries bytes the program wrote, in the order written, never more than a
// datagram holds; when the program wrote only whole frames that fit, each
// DTU gets exactly the frames of its LED numbers.
#include <map>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "support/Frames.h"
#include "support/TestSupport.h"
#include "vsp/Framing.h"
#include "vsp/PortReader.h"

namespace {
const char CONFIG[] =
    "<CommPort port=\"6\" netproto=\"0\" appproto=\"1\" serproto=\"2\" cmt=\"\">"
    "<DTU id=\"L1\" ip=\"\" cmt=\"\" devids=\"1,2\" sel=\"1\"/><DTU id=\"L2\" ip=\"\" cmt=\"\" devids=\"3\" sel=\"1\"/>"
    "</CommPort></VSPConfig>";

// The frames a program's bytes hold when they are nothing but whole frames
// of a fitting size and a known LED number other than 255; false otherwise.
bool wholeFrames(const std::string& s, std::vector<std::string>& frames) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    for (size_t at = 0; at < s.size();) {
        const int len = frameLength(SerProto::Kestrel, p + at, static_cast<int>(s.size() - at));
        if (len <= 0 || len > FRAME_BUF_SIZE - LINK_HEADER_SIZE || frameLed(p + at, len) == 255) return false;
        frames.push_back(s.substr(at, static_cast<size_t>(len)));
        at += static_cast<size_t>(len);
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The input is a list of pieces: [kind, LED, length] and then bytes.
    std::string stream;
    std::vector<size_t> cuts;
    for (size_t i = 0; i + 3 <= size;) {
        const uint8_t kind = data[i], led = data[i + 1];
        size_t len = data[i + 2] * 8u;
        i += 3;
        const std::string body(reinterpret_cast<const char*>(data) + i, std::min(size - i, len % 64));
        i += body.size();
        if (kind % 4 == 0) stream += kestrel(led % 5, body);                         // LEDs 0-4
        else if (kind % 4 == 1) stream += kestrel(led, std::string(len, 'x'));      // any size, any LED
        else if (kind % 4 == 2) stream += kestrel(led % 5, body).substr(0, body.size() / 2);  // broken
        else stream += body;                                                         // bytes of no frame
        cuts.push_back(stream.size() - (kind >> 2) % (stream.size() + 1));
    }
    std::vector<std::string> frames;
    const bool exact = wholeFrames(stream, frames);

    CoreFixture f(sysLine("udpport=\"21012\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") + CONFIG, true);
    f.core->FormCreate();
    FUZZ_CHECK(!f.core->terminateRequested);
    MemSocket& sock = *f.sockets.back();
    const VDIPAddress a1(10, 0, 0, 2, 4001), a2(10, 0, 0, 2, 4002);
    sock.deliver(a1, str(encodeLinkPacket("L1", DtuLogon)));
    sock.deliver(a2, str(encodeLinkPacket("L2", DtuLogon)));
    sock.take();
    auto port = f.port("COM6");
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
    size_t from = 0;
    for (const MemSocket::Sent& s : sock.take()) {
        LinkPacket lp;
        FUZZ_CHECK(parseLinkPacket(reinterpret_cast<const uint8_t*>(s.bytes.data()), s.bytes.size(), lp) ==
                   Parsed::Complete);
        FUZZ_CHECK(lp.type == DtuData && s.bytes.size() <= static_cast<size_t>(FRAME_BUF_SIZE));
        FUZZ_CHECK((lp.devNo == "L1" && s.to == a1) || (lp.devNo == "L2" && s.to == a2));
        const std::string body(reinterpret_cast<const char*>(lp.body), lp.bodyLen);
        // What the program wrote, later than (or, for a frame to two DTUs, with) what went before.
        const size_t found = stream.find(body, from);
        FUZZ_CHECK(found != std::string::npos);
        from = found;
        got[std::string(lp.devNo)] += body;
    }
    if (exact) {
        std::map<std::string, std::string> want;
        for (const std::string& fr : frames) {
            const int led = frameLed(reinterpret_cast<const uint8_t*>(fr.data()), static_cast<int>(fr.size()));
            if (led == 1 || led == 2) want["L1"] += fr;
            if (led == 3) want["L2"] += fr;
        }
        FUZZ_CHECK(got == want);
    }
    return 0;
}
