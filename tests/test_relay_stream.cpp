// The relay's TCP stream cut back into packets: tables of streams, each
// read whole, cut in two at every byte and read a byte at a time, all with
// the same packets; what waits, what the relay is asked to decide it, and
// what the longest wait hands on.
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
// A header with bytes after the NUL that are not zero.
std::string dirtyPacket(const std::string& devNo, uint8_t type, const std::string& body) {
    std::string p = linkPacket(devNo, type, body);
    for (size_t i = devNo.size() + 1; i < DEVNO_FIELD; ++i) p[i] = static_cast<char>(0xA0 + i);
    return p;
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

// A cutter that knows `numbers`, and the packets it handed on as
// "devNo type body", the pieces of a data packet joined again.
struct Cut {
    explicit Cut(std::vector<std::string> numbers = {"A1", "B2"})
        : known(std::make_shared<const DeviceNumbers>(std::move(numbers))) {}
    std::shared_ptr<const DeviceNumbers> known;
    RelayStreamCutter cut{[this] { return known; }};
    std::vector<std::string> got;
    size_t wire = 0;  // every byte handed on as the packets' own
    RelayStreamCutter::Emit emit = [this](const uint8_t* p, size_t n, size_t w) {
        wire += w;
        LinkPacket h;
        ASSERT_EQ(parseLinkPacket(p, n, h), Parsed::Complete);
        const std::string body(reinterpret_cast<const char*>(h.body), h.bodyLen);
        if (w < n) {  // the rest of the packet before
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
    EXPECT_EQ(run.cut.waitingAt(), -1) << c.name << ", " << how;
    EXPECT_EQ(run.got, c.packets) << c.name << ", " << how;
    RelayStreamCutter::Counts counts = run.cut.counts();
    counts.joined = counts.split = 0;
    EXPECT_TRUE(counts == c.counts) << c.name << ", " << how << ": dropped " << counts.dropped << ", unknown "
                                    << counts.unknown << "/" << counts.unknownBytes << ", longer " << counts.longer
                                    << ", stalled " << counts.stalled;
    EXPECT_EQ(run.wire + counts.dropped + counts.unknownBytes + counts.longer, c.stream.size()) << c.name << ", " << how;
}
}  // namespace

// However the network cuts the stream, the same packets come out, each to
// its own DTU and each type a packet of its own; a packet of a DTU we do not
// know is dropped and counted, and so are bytes that begin no packet.
TEST(RelayStream, TableOfStreamsCutAnywhere) {
    const std::string a = linkPacket("A1", DtuData, "alpha-data");
    const std::string b = linkPacket("B2", RelayDtuData, "beta");
    const std::string z = linkPacket("Z9", DtuData, "zz-unknown");
    const std::string state = relayState("B2");
    const std::string answer = logonAnswer();
    const std::string mgmt = linkPacket("B2", 0x14, std::string(72, 'm'));
    // Bytes that look like headers but are none: a number without its NUL,
    // an unknown number with bytes after its NUL or of a type the relay does
    // not send for a DTU, a control byte in a number, a number not ASCII of
    // nobody we know, a known number with a byte before it that makes another.
    const std::string lookalikes = std::string("Q7\0\0\0\0\0\0\0\0\0\0\0\0\0\x42", 16) + "B2345678901234567\x01" +
                                   std::string("Q7\0x\0\0\0\0\0\0\0\0\0\0\0\x01", 16) +
                                   std::string("\xc3\xa9\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16) +
                                   std::string("B\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16) + "\xff\xfe";
    const StreamCase cases[] = {
        {"data packets joined", a + b, {"A1 01 alpha-data", "B2 e3 beta"}, {}},
        {"other types after data, each a packet of its own",
         a + mgmt + a + linkPacket("B2", DtuLogon, "") + a + linkPacket("B2", 0xE2, "notice") + a +
             linkPacket("B2", 0x7F, "x") + b,
         {"A1 01 alpha-data", "B2 14 " + std::string(72, 'm'), "A1 01 alpha-data", "B2 00 ", "A1 01 alpha-data",
          "B2 e2 notice", "A1 01 alpha-data", "B2 7f x", "B2 e3 beta"},
         {}},
        {"bytes after the NUL are any", a + dirtyPacket("B2", RelayDtuData, "beta") + dirtyPacket("A1", 0x14, "ans") + b,
         {"A1 01 alpha-data", "B2 e3 beta", "A1 14 ans", "B2 e3 beta"}, {}},
        {"data, relay answers, data", a + state + answer + b,
         {"A1 01 alpha-data", "B2 e1 " + state.substr(16), " e0 " + answer.substr(16), "B2 e3 beta"}, {}},
        {"answers longer than their layout", answer + "\x01\x02\x03\x04" + state + "xy" + a,
         {" e0 " + answer.substr(16), "B2 e1 " + state.substr(16), "A1 01 alpha-data"}, {0, 0, 0, 0, 0, 6, 0}},
        {"bytes before the first header", "no header in these bytes" + a, {"A1 01 alpha-data"}, {0, 0, 24, 0, 0, 0, 0}},
        {"an unknown DTU behind a relay answer", state + z + b, {"B2 e1 " + state.substr(16), "B2 e3 beta"},
         {0, 0, 0, 1, 26, 0, 0}},
        {"an unknown DTU's state", relayState("Z9") + a, {"A1 01 alpha-data"}, {0, 0, 0, 1, 30, 0, 0}},
        {"look-alikes are data", linkPacket("A1", DtuData, lookalikes) + b, {"A1 01 " + lookalikes, "B2 e3 beta"}, {}},
        {"a known number ends a plain one", a + "xB2" + std::string(13, '\0') + "\xe3" + "beta",
         {"A1 01 alpha-datax", "B2 e3 beta"}, {}},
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

// A whole answer, longer than any datagram, ends at the greatest size; the
// rest up to the next header is nobody's.
TEST(RelayStream, WholePacketsEndAtTheGreatestSize) {
    Cut run;
    const std::string big(3000, 'q');
    run.feed(linkPacket("A1", 0x14, big) + linkPacket("B2", RelayDtuData, "beta"));
    ASSERT_EQ(run.got.size(), 2u);
    EXPECT_EQ(run.got[0], "A1 14 " + big.substr(0, RelayStreamCutter::WHOLE_MAX - LINK_HEADER_SIZE));
    EXPECT_EQ(run.got[1], "B2 e3 beta");
    EXPECT_EQ(run.cut.counts().longer, 3000 + LINK_HEADER_SIZE - RelayStreamCutter::WHOLE_MAX);
}

// What could still begin a known DTU's header waits, however long; the
// relay is asked about a DTU whose answer, behind it, decides it.
TEST(RelayStream, WhatCouldBeginAHeaderWaitsForWhatDecidesIt) {
    const std::string a = linkPacket("A1", DtuData, "alpha-B");
    {
        Cut run;
        run.feed(a);
        EXPECT_EQ(run.got, std::vector<std::string>{"A1 01 alpha-"});
        EXPECT_EQ(run.cut.waitingAt(), static_cast<int64_t>(a.size() - 1));
        EXPECT_EQ(run.cut.askAbout(), "A1");
        run.feed(relayState("A1"));  // the answer: "B" was data
        EXPECT_EQ(run.got, (std::vector<std::string>{"A1 01 alpha-B", "A1 e1 " + relayState("A1").substr(16)}));
        EXPECT_EQ(run.cut.waitingAt(), -1);
    }
    {
        // A1 ends BA1: its answer behind a "B" would make BA1's header.
        // BA1's answer joins nothing before it into a header.
        Cut run({"A1", "B2", "BA1"});
        run.feed(a);
        EXPECT_EQ(run.cut.askAbout(), "BA1");
    }
    {
        Cut run;  // a pause inside B2's number and inside its header: no byte moves
        const std::string b = dirtyPacket("B2", RelayDtuData, "beta");
        run.feed(linkPacket("A1", DtuData, "alpha") + b.substr(0, 1));
        EXPECT_GE(run.cut.waitingAt(), 0);
        run.feed(b.substr(1, 1));
        EXPECT_GE(run.cut.waitingAt(), 0);
        run.feed(b.substr(2, 5));
        EXPECT_EQ(run.cut.waitingAt(), -1);  // decided: the previous packet is over
        run.feed(b.substr(7));
        EXPECT_EQ(run.got, (std::vector<std::string>{"A1 01 alpha", "B2 e3 beta"}));
    }
    {
        Cut run;  // a whole answer waits for its end
        run.feed(linkPacket("B2", 0x14, "ans"));
        EXPECT_TRUE(run.got.empty());
        EXPECT_EQ(run.cut.waitingAt(), 0);
        EXPECT_EQ(run.cut.askAbout(), "A1");
        run.feed(relayState("A1"));
        EXPECT_EQ(run.got, (std::vector<std::string>{"B2 14 ans", "A1 e1 " + relayState("A1").substr(16)}));
    }
    for (const bool due : {false, true}) {
        Cut run;  // zero bytes wait only while the relay owes us a logon answer
        run.cut.expectLogonAnswer(due);
        run.feed(a.substr(0, 16) + "\x01" + std::string(3, '\0'));
        EXPECT_EQ(run.cut.waitingAt() >= 0, due);
        if (!due) continue;
        run.feed(std::string(12, '\0') + "\xe0" + std::string(4, '\x05'));
        EXPECT_EQ(run.got, (std::vector<std::string>{"A1 01 \x01", " e0 \x05\x05\x05\x05"}));
    }
}

// When the longest wait is over, what waits goes to its packet; a header
// that the bytes begun is still found, its bytes that went counted.
TEST(RelayStream, TheLongestWaitHandsOn) {
    Cut run;
    const std::string b = linkPacket("B2", RelayDtuData, "beta");
    run.feed(linkPacket("A1", DtuData, "alpha") + b.substr(0, 1));
    run.idle();
    EXPECT_EQ(run.got, std::vector<std::string>{"A1 01 alphaB"});
    EXPECT_EQ(run.cut.waitingAt(), -1);
    run.feed(b.substr(1));
    EXPECT_EQ(run.got, (std::vector<std::string>{"A1 01 alphaB", "B2 e3 beta"}));
    EXPECT_EQ(run.cut.counts().stalled, 1u);
}

// The one limit: bytes that could begin only an unknown DTU's header do not
// wait, so those a read ends in go with the packet before (counted); the
// unknown packet is still dropped, and the next DTU gets its own.
TEST(RelayStream, AnUnknownHeaderCutInItsNumberLeavesThoseBytesBefore) {
    const std::string a = linkPacket("A1", DtuData, "alpha");
    const std::string z = linkPacket("Z98", DtuData, "zz");
    for (size_t at = 1; at <= 3; ++at) {
        Cut run;
        run.feed(a + z.substr(0, at));
        run.feed(z.substr(at) + linkPacket("B2", RelayDtuData, "beta"));
        EXPECT_EQ(run.got, (std::vector<std::string>{"A1 01 alpha" + z.substr(0, at), "B2 e3 beta"})) << at;
        EXPECT_EQ(run.cut.counts().stalled, at);
        EXPECT_EQ(run.cut.counts().unknown, 1u);
    }
    Cut run;  // within a whole answer nothing has left yet: nothing goes
    run.feed(linkPacket("A1", 0x14, "ans") + z.substr(0, 2));
    run.feed(z.substr(2) + linkPacket("B2", RelayDtuData, "beta"));
    EXPECT_EQ(run.got, (std::vector<std::string>{"A1 14 ans", "B2 e3 beta"}));
}
