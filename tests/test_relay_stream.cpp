// The relay's TCP stream cut back into packets: tables of streams, each
// read whole, cut in two at every byte and read a byte at a time, all with
// the same packets; and what a pause in the stream decides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/LinkProtocol.h"
#include "link/RelayStream.h"

namespace {
std::string linkPacket(const std::string& devNo, uint8_t type, const std::string& body) {
    const auto p = encodeLinkPacket(devNo, type, reinterpret_cast<const uint8_t*>(body.data()), body.size());
    return std::string(p.begin(), p.end());
}
std::string relayState(const std::string& devNo) {
    RelayDtuStatePkt st;
    st.devNo = devNo;
    st.wire[0] = 10;
    const auto p = encodeRelayDtuState(st);
    return std::string(p.begin(), p.end());
}
std::string logonAnswer() {
    const auto p = encodeRelayLogonAnswer({1, 13});
    return std::string(p.begin(), p.end());
}

// A cutter that knows A1 and B2, and the packets it handed on as
// "devNo type body", the pieces of a data packet joined again.
struct Cut {
    RelayStreamCutter cut{[](std::string_view d) { return d == "A1" || d == "B2"; }};
    std::vector<std::string> got;
    RelayStreamCutter::Emit emit = [this](const uint8_t* p, size_t n, size_t wire) {
        LinkPacket h;
        ASSERT_EQ(parseLinkPacket(p, n, h), Parsed::Complete);
        const std::string body(reinterpret_cast<const char*>(h.body), h.bodyLen);
        if (wire < n) {  // the rest of the packet before
            ASSERT_FALSE(got.empty());
            got.back() += body;
            return;
        }
        char type[4];
        std::snprintf(type, sizeof type, "%02x", h.type);
        got.push_back(std::string(h.devNo) + " " + type + " " + body);
    };
    void feed(const std::string& s) { cut.feed(reinterpret_cast<const uint8_t*>(s.data()), s.size(), emit); }
    void idle() { cut.idle(emit); }
};

struct StreamCase {
    const char* name;
    std::string stream;
    std::vector<std::string> packets;
    RelayStreamCutter::Counts counts;  // joined and split are left out: they follow the reads
};

void expectCase(const StreamCase& c, Cut& run, const std::string& how) {
    run.idle();
    EXPECT_EQ(run.got, c.packets) << c.name << ", " << how;
    RelayStreamCutter::Counts counts = run.cut.counts();
    counts.joined = counts.split = 0;
    EXPECT_TRUE(counts == c.counts) << c.name << ", " << how << ": dropped " << counts.dropped << ", unknown "
                                    << counts.unknown << "/" << counts.unknownBytes << ", longer " << counts.longer
                                    << ", stalled " << counts.stalled;
}
}  // namespace

// However the network cuts the stream, the same packets come out, each to
// its own DTU; a packet of a DTU we do not know is dropped and counted, and
// so are bytes that begin no packet.
TEST(RelayStream, TableOfStreamsCutAnywhere) {
    const std::string a = linkPacket("A1", DtuData, "alpha-data");
    const std::string b = linkPacket("B2", RelayDtuData, "beta");
    const std::string z = linkPacket("Z9", DtuData, "zz-unknown");
    const std::string state = relayState("B2");
    const std::string answer = logonAnswer();
    // A fixed-size answer whose body holds a whole header: it is cut by its size.
    const std::string stateAnswer = linkPacket("A1", DtuGetState | ANSWER_FLAG, b + std::string(DTU_STATE_SIZE - b.size(), 's'));
    // Bytes that look like headers but are none: a type the relay does not
    // send, a number without its NUL, a field not zero after the NUL, a
    // control byte in a number, a number not ASCII of nobody we know.
    const std::string lookalikes = std::string("B2\0\0\0\0\0\0\0\0\0\0\0\0\0\x42", 16) + "B2345678901234567\x01" +
                                   std::string("B2\0x\0\0\0\0\0\0\0\0\0\0\0\x01", 16) +
                                   std::string("\xc3\xa9\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16) +
                                   std::string("B\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16) + "\xff\xfe";
    const StreamCase cases[] = {
        {"data packets joined", a + b, {"A1 01 alpha-data", "B2 e3 beta"}, {}},
        {"data, relay answers, data", a + state + answer + b,
         {"A1 01 alpha-data", "B2 e1 " + state.substr(16), " e0 " + answer.substr(16), "B2 e3 beta"}, {}},
        {"answers longer than their layout", answer + "\x01\x02\x03\x04" + state + "xy" + a,
         {" e0 " + answer.substr(16), "B2 e1 " + state.substr(16), "A1 01 alpha-data"}, {0, 0, 0, 0, 0, 6, 0}},
        {"a fixed-size answer is cut by its size", stateAnswer + a,
         {"A1 84 " + stateAnswer.substr(16), "A1 01 alpha-data"}, {}},
        {"bytes before the first header", "no header in these bytes" + a, {"A1 01 alpha-data"}, {0, 0, 24, 0, 0, 0, 0}},
        {"bytes after a fixed-size answer that begin no packet", stateAnswer + "\x01\x02junk" + b,
         {"A1 84 " + stateAnswer.substr(16), "B2 e3 beta"}, {0, 0, 6, 0, 0, 0, 0}},
        {"an unknown DTU behind a known one", a + z + b, {"A1 01 alpha-data", "B2 e3 beta"}, {0, 0, 0, 1, 26, 0, 0}},
        {"an unknown DTU's state", relayState("Z9") + a, {"A1 01 alpha-data"}, {0, 0, 0, 1, 30, 0, 0}},
        {"look-alikes are data", linkPacket("A1", DtuData, lookalikes) + b,
         {"A1 01 " + lookalikes, "B2 e3 beta"}, {}},
        {"an empty data packet", linkPacket("A1", DtuData, "") + b, {"A1 01 ", "B2 e3 beta"}, {}},
    };
    for (const StreamCase& c : cases) {
        {
            Cut run;
            run.feed(c.stream);
            expectCase(c, run, "one read");
        }
        for (size_t at = 1; at < c.stream.size(); ++at) {
            Cut run;
            run.feed(c.stream.substr(0, at));
            run.feed(c.stream.substr(at));
            expectCase(c, run, "cut at " + std::to_string(at));
        }
        Cut run;
        for (char ch : c.stream) run.feed(std::string(1, ch));
        expectCase(c, run, "a byte a read");
    }
}

// What could begin a header waits; a pause decides it, except where a
// packet starts for certain. A pause inside a header after a data packet is
// the one thing the stream cannot tell: the header's first bytes go with the
// packet before and are counted.
TEST(RelayStream, PausesInTheStream) {
    const std::string a = linkPacket("A1", DtuData, "alpha-data");
    const std::string b = linkPacket("B2", RelayDtuData, "beta");
    const std::string stateAnswer = linkPacket("A1", DtuGetState | ANSWER_FLAG, std::string(DTU_STATE_SIZE, 's'));
    {
        Cut run;  // "alpha-data" could be the number of a header: it waits
        run.feed(a);
        EXPECT_TRUE(run.got.empty());
        EXPECT_TRUE(run.cut.holding());
        run.idle();
        EXPECT_EQ(run.got, std::vector<std::string>{"A1 01 alpha-data"});
        EXPECT_FALSE(run.cut.holding());
    }
    {
        Cut run;  // a packet the relay stalled in goes on after the pause
        run.feed(a.substr(0, 20));
        run.idle();
        run.feed(a.substr(20));
        run.idle();
        EXPECT_EQ(run.got, std::vector<std::string>{"A1 01 alpha-data"});
        EXPECT_EQ(run.cut.counts().split, 1u);
    }
    {
        Cut run;  // after a fixed-size packet a header waits for its rest however long
        run.feed(stateAnswer + b.substr(0, 7));
        EXPECT_FALSE(run.cut.holding());
        run.idle();
        run.feed(b.substr(7));
        run.idle();
        EXPECT_EQ(run.got, (std::vector<std::string>{"A1 84 " + stateAnswer.substr(16), "B2 e3 beta"}));
        EXPECT_EQ(run.cut.counts().stalled, 0u);
    }
    {
        Cut run;  // a stall inside a header after data
        run.feed(a + b.substr(0, 7));
        run.idle();
        run.feed(b.substr(7));
        run.idle();
        EXPECT_EQ(run.got, (std::vector<std::string>{"A1 01 alpha-data" + b.substr(0, 7), "B2 e3 beta"}));
        EXPECT_EQ(run.cut.counts().stalled, 7u);
    }
}
