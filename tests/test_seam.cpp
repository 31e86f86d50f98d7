// The port reader's framing and routing through the in-memory socket and
// port: the serial program's bytes go in, the datagrams that leave are
// read back. Waits are for the packets themselves, with a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "link/LinkProtocol.h"
#include "support/BridgeFixture.h"
#include "support/Stderr.h"
#include "support/Frames.h"

namespace {
struct SeamFixture : CoreFixture {
    SeamFixture(const std::string& ports, int mode = 0)
        : CoreFixture(sysLine("udpport=\"21012\" tcpport=\"\" mode=\"" + std::to_string(mode) +
                              "\" usr=\"fleet\" pwd=\"secret\"") +
                          ports + "</VSPConfig>",
                      /*memoryNet=*/true) {
        core->FormCreate();
        EXPECT_FALSE(core->view().endRequested);
        sock().take();
    }
    MemSocket& sock() { return *sockets.back(); }
    VDIPAddress logon(const std::string& devNo, uint16_t port) {
        VDIPAddress from(10, 0, 0, 2, port);
        sock().deliver(from, str(encodeLinkPacket(devNo, DtuLogon)));
        return from;
    }
    std::vector<MemSocket::Sent> sent(size_t n) {
        EXPECT_TRUE(sock().waitSent(n)) << "expected " << n << " packets";
        return sock().take();
    }
};

// The device number and payload of a datagram with the link header.
std::pair<std::string, std::string> linkPacket(const MemSocket::Sent& s) {
    LinkPacket p;
    EXPECT_EQ(parseLinkPacket(reinterpret_cast<const uint8_t*>(s.bytes.data()), s.bytes.size(), p),
              Parsed::Complete);
    EXPECT_EQ(p.type, DtuData);
    return {std::string(p.devNo), std::string(reinterpret_cast<const char*>(p.body), p.bodyLen)};
}
}  // namespace

TEST(Seam, ControllerFramesGoToTheDtuOfTheirLedNumber) {
    SeamFixture f(portXml(6, 2, 1, dtuXml("L1", "1,3") + dtuXml("L2", "2")));
    const VDIPAddress a1 = f.logon("L1", 4001), a2 = f.logon("L2", 4002);
    auto port = f.port("COM6");
    const std::string toTwo = kestrel(2, "for two"), toOne = kestrel(3, "for one"), all = kestrel(255, "all");
    // Pieces of any size: a frame leaves once it is complete, the next one follows.
    const std::string stream = toTwo + toOne;
    for (size_t i = 0; i < stream.size(); i += 5) port->feed(stream.substr(i, 5));
    auto sent = f.sent(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].to, a2);
    EXPECT_EQ(linkPacket(sent[0]), std::make_pair(std::string("L2"), toTwo));
    EXPECT_EQ(sent[1].to, a1);
    EXPECT_EQ(linkPacket(sent[1]), std::make_pair(std::string("L1"), toOne));
    port->feed(all);  // LED 255: every selected DTU
    sent = f.sent(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(linkPacket(sent[0]), std::make_pair(std::string("L1"), all));
    EXPECT_EQ(linkPacket(sent[1]), std::make_pair(std::string("L2"), all));
    port->feed(kestrel(9, "nobody") + toOne);  // LED 9: no DTU serves it; the next frame still goes
    sent = f.sent(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(linkPacket(sent[0]).second, toOne);
    // Bytes of no frame are dropped up to the next marker, whatever was read
    // with them; a frame for LED 255 takes nothing that follows it along.
    port->feed("garbage\x1b$VA" + toOne + all + "\x1b" + toTwo);
    sent = f.sent(4);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(linkPacket(sent[0]), std::make_pair(std::string("L1"), toOne));
    EXPECT_EQ(linkPacket(sent[1]), std::make_pair(std::string("L1"), all));
    EXPECT_EQ(linkPacket(sent[2]), std::make_pair(std::string("L2"), all));
    EXPECT_EQ(linkPacket(sent[3]), std::make_pair(std::string("L2"), toTwo));
}

TEST(Seam, UnknowPortSendsBurstsAfterSilenceAndCutsLongOnes) {
    SeamFixture f(portXml(7, 0, 0, dtuXml("U1")));
    const VDIPAddress a = f.logon("U1", 4100);
    auto port = f.port("COM7");
    port->feed("request");
    auto sent = f.sent(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, a);
    EXPECT_EQ(sent[0].bytes, "request");  // appproto 0: no header
    std::string big(3000, 'b');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    port->feed(big);
    std::string got;
    while (got.size() < big.size() && f.sock().waitSent(1)) {
        for (auto& s : f.sock().take()) {
            EXPECT_LE(s.bytes.size(), 1400u);
            got += s.bytes;
        }
    }
    EXPECT_EQ(got, big);
}

TEST(Seam, RelayModeSendsRelayDataToTheRelay) {
    SeamFixture f(portXml(8, 1, 1, dtuXml("R1")), /*mode=*/2);
    RelayDtuStatePkt st;
    st.devNo = "R1";
    std::memcpy(st.wire, "\x0a\x00\x00\x07\x00\x50", 6);
    f.sock().deliver(ManagerProbe(*f.core).net().relayAddr, str(encodeRelayDtuState(st)));
    f.port("COM8")->feed("to relay");
    auto sent = f.sent(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, ManagerProbe(*f.core).net().relayAddr);
    RelayPacket r;
    ASSERT_EQ(parseRelayPacket(reinterpret_cast<const uint8_t*>(sent[0].bytes.data()), sent[0].bytes.size(), r),
              Parsed::Complete);
    EXPECT_EQ(r.type, RelayData);
    EXPECT_EQ(r.user, "fleet");
    EXPECT_EQ(r.pwd, "secret");
    EXPECT_EQ(r.devNo, "R1");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body), r.bodyLen), "to relay");
}

namespace {
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s += static_cast<char>(v);
    return s;
}
// Registers 2 and 3 of a unit, as mbpoll asks for them.
std::string readHolding(uint8_t unit) { return rtu(unit, 3, bytes({0, 2, 0, 2})); }

struct ModbusCase {
    const char* what;
    std::vector<std::string> writes;  // as the program writes them
    std::vector<std::pair<std::string, std::string>> sent;  // DTU and payload, in order
    bool pause = false;     // 10 ms between the writes: far past the line's 2 ms gap
    uint64_t dropped = 0;   // the port's count of dropped pieces after the case
};
}  // namespace

// A Modbus port (No-Ack, ends bursts at 115200 baud) cuts each request the
// moment it is complete (no gap: two requests in one write leave as two
// datagrams) and sends it to the DTUs whose lists hold its unit id; bytes
// that form no request are cut off on their own, dropped and counted, never
// sent to every DTU; a request a pause split is waited for.
TEST(Seam, ModbusRequestsAreCutWhenCompleteAndRoutedByUnit) {
    const std::string r1 = readHolding(1), r2 = rtu(2, 6, bytes({0, 7, 1, 2})), r3 = rtu(3, 16, bytes({0, 1, 0, 2, 4, 1, 2, 3, 4}));
    const std::string big = rtu(1, 16, bytes({0, 0, 0, 123, 246}) + std::string(246, 'x'));  // 255 bytes
    std::string badCrc = readHolding(1);
    badCrc.back() ^= 1;
    const std::string unknown = rtu(2, 0x41, "abc");
    // Four registers for unit 2 whose values read as a request to unit 1.
    const std::string holder = rtu(2, 16, bytes({0, 1, 0, 4, 8}) + readHolding(1));
    auto oneByOne = [](const std::string& f) {
        std::vector<std::string> w;
        for (char c : f) w.emplace_back(1, c);
        return w;
    };
    const ModbusCase cases[] = {
        {"read holding registers", {r1}, {{"M1", r1}}},
        {"write single register", {r2}, {{"M2", r2}}},
        {"write multiple registers, byte by byte", oneByOne(r3), {{"M2", r3}}},
        {"two requests in one write", {r1 + r2}, {{"M1", r1}, {"M2", r2}}},
        {"read exception status", {rtu(1, 7, "")}, {{"M1", rtu(1, 7, "")}}},
        {"mask write register", {rtu(2, 22, bytes({0, 4, 0, 0xF2, 0, 0x25}))}, {{"M2", rtu(2, 22, bytes({0, 4, 0, 0xF2, 0, 0x25}))}}},
        {"read/write multiple registers", {rtu(1, 23, bytes({0, 3, 0, 6, 0, 14, 0, 3, 6, 0, 0xFF, 0, 0xFF, 0, 0xFF}))},
         {{"M1", rtu(1, 23, bytes({0, 3, 0, 6, 0, 14, 0, 3, 6, 0, 0xFF, 0, 0xFF, 0, 0xFF}))}}},
        {"write multiple coils", {rtu(3, 15, bytes({0, 19, 0, 10, 2, 0xCD, 1}))}, {{"M2", rtu(3, 15, bytes({0, 19, 0, 10, 2, 0xCD, 1}))}}},
        {"read device identification", {rtu(1, 43, bytes({14, 1, 0}))}, {{"M1", rtu(1, 43, bytes({14, 1, 0}))}}},
        {"a 256-byte write: 255-byte request and the next one's first byte", {big + r2.substr(0, 1), r2.substr(1)},
         {{"M1", big}, {"M2", r2}}},
        {"unknown function with a good CRC: one request after the gap", {unknown}, {{"M2", unknown}}},
        {"broadcast: every selected DTU", {rtu(0, 6, bytes({0, 1, 0, 1}))},
         {{"M1", rtu(0, 6, bytes({0, 1, 0, 1}))}, {"M2", rtu(0, 6, bytes({0, 1, 0, 1}))},
          {"M3", rtu(0, 6, bytes({0, 1, 0, 1}))}, {"M4", rtu(0, 6, bytes({0, 1, 0, 1}))}}},
        {"a unit nobody names: the DTU with an empty list", {readHolding(9)}, {{"M3", readHolding(9)}}},
        {"unit 255: a unit like any other, only the DTU that lists it", {readHolding(255)}, {{"M4", readHolding(255)}}},
        {"bad CRC, then a unit-2 request in one write: the request to unit 2 at once", {badCrc + r2}, {{"M2", r2}},
         false, 1},
        {"bad CRC alone: dropped after the gap, never broadcast", {badCrc}, {}, false, 2},
        {"bytes that cannot be cut: dropped after the gap, never broadcast", {"hello"}, {}, false, 3},
        {"a request split by a pause at line speed (its rest starts with 0): whole, to its unit",
         {r1.substr(0, 2), r1.substr(2)}, {{"M1", r1}}, true, 3},
        {"a fragment behind a request: the request at once, the fragment dropped", {r1 + r2.substr(0, 5)},
         {{"M1", r1}}, false, 4},
        {"and the next request is not held by it", {r2}, {{"M2", r2}}, false, 4},
        {"bad CRC, then a request whose data holds a whole request, in two reads: the outer one whole",
         {badCrc + holder.substr(0, 15), holder.substr(15)}, {{"M2", holder}}, false, 5},
    };
    std::string port = portXml(7, 1, 1, dtuXml("M1", "1") + dtuXml("M2", "2,3") + dtuXml("M3", "") + dtuXml("M4", "255"));
    port.insert(port.find(" cmt="), " modbus=\"1\" linegap=\"1\"");
    SeamFixture f(port);
    for (const char* d : {"M1", "M2", "M3", "M4"}) f.logon(d, static_cast<uint16_t>(5000 + d[1]));
    auto com7 = f.port("COM7");
    com7->speed = 115200;
    // The reader's time moves only as the test moves it: a pause lasts what
    // it says however slow the machine, and writes without one have none.
    f.clock.hold();
    for (const ModbusCase& c : cases) {
        for (size_t i = 0; i < c.writes.size(); ++i) {
            if (i > 0) {
                ASSERT_TRUE(com7->caughtUp()) << c.what;  // each write a read of its own
            }
            if (c.pause && i > 0) {
                // The program's pause, looked at by the reader with only the first part.
                ASSERT_TRUE(com7->caughtUp()) << c.what;
                f.clock.skipMs += 10;
                ASSERT_TRUE(com7->caughtUp()) << c.what;
            }
            com7->feed(c.writes[i]);
        }
        // The silence after the program's last write ends what is gathered.
        ASSERT_TRUE(com7->caughtUp()) << c.what;
        f.clock.skipMs += 1000;
        ASSERT_TRUE(com7->caughtUp()) << c.what;
        // Nobody answers here: a request to a DTU whose last one the program
        // gave up on waits for the DTU's drain.
        f.clock.skipMs += ModbusGuard::DRAIN_UNMEASURED_US / 1000;
        ASSERT_TRUE(com7->caughtUp()) << c.what;
        EXPECT_TRUE(eventually([&] { return f.core->portState(7).unrouted == c.dropped; })) << c.what;
        const auto sent = f.sent(c.sent.size());
        ASSERT_EQ(sent.size(), c.sent.size()) << c.what;
        for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(linkPacket(sent[i]), c.sent[i]) << c.what << " #" << i;
    }
    EXPECT_EQ(f.core->portState(7).unrouted, 5u);
}

// Without a DTU for its unit the request is dropped, counted, and named on
// stderr once per unit; a protocol-0 port keeps its one-DTU rule.
TEST(Seam, ModbusRequestsForAnUnservedUnitAreCountedAndProtocolZeroKeepsOneDtu) {
    std::string p7 = portXml(7, 1, 1, dtuXml("N1", "1")), p8 = portXml(8, 0, 1, dtuXml("Z1", "1") + dtuXml("Z2", "2", false));
    p7.insert(p7.find(" cmt="), " modbus=\"1\"");
    p8.insert(p8.find(" cmt="), " modbus=\"1\"");
    SeamFixture f(p7 + p8);
    for (const char* d : {"N1", "Z1", "Z2"}) f.logon(d, static_cast<uint16_t>(5000 + d[1]));
    logFlush(5000);  // the DTUs' on-line lines are out before the capture
    ::testing::internal::CaptureStderr();
    auto com7 = f.port("COM7");
    // Unit 255 is no broadcast: nobody lists it, so it is dropped like unit 5.
    com7->feed(readHolding(5) + readHolding(5) + readHolding(6) + readHolding(255) + readHolding(1));
    auto sent = f.sent(1);
    ASSERT_EQ(sent.size(), 1u);  // the last one marks the end
    EXPECT_EQ(linkPacket(sent[0]), std::make_pair(std::string("N1"), readHolding(1)));
    EXPECT_EQ(f.core->portState(7).unrouted, 4u);
    // Bytes of no request: counted each time, named once a minute at most.
    com7->feed("hello");
    ASSERT_TRUE(eventually([&] { return f.core->portState(7).unrouted == 5; }));
    com7->feed("world!");
    ASSERT_TRUE(eventually([&] { return f.core->portState(7).unrouted == 6; }));
    EXPECT_EQ(capturedStderr(),
              "COM7: Modbus request for unit 5 dropped: no DTU of the port serves it\n"
              "COM7: Modbus request for unit 6 dropped: no DTU of the port serves it\n"
              "COM7: Modbus request for unit 255 dropped: no DTU of the port serves it\n"
              "vsp-manager: COM7: 5 bytes that form no Modbus request dropped: no DTU of the port is theirs\n");
    EXPECT_EQ(f.sock().take().size(), 0u);
    auto com8 = f.port("COM8");
    com8->feed(readHolding(2) + readHolding(1));
    sent = f.sent(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(linkPacket(sent[0]), std::make_pair(std::string("Z1"), readHolding(2)));  // the selected one
    EXPECT_EQ(linkPacket(sent[1]), std::make_pair(std::string("Z1"), readHolding(1)));
    com8->feed("hello");  // the one DTU of the port, as any burst of protocol 0
    sent = f.sent(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(linkPacket(sent[0]), std::make_pair(std::string("Z1"), std::string("hello")));
    EXPECT_EQ(f.core->portState(8).unrouted, 0u);
}

TEST(Modbus, RequestLengthsAndCrc) {
    const struct {
        std::string frame;
        int length;  // as the cutter sees the whole frame
    } table[] = {
        {rtu(1, 1, bytes({0, 0, 0, 8})), 8},  {rtu(1, 2, bytes({0, 0, 0, 8})), 8}, {rtu(1, 3, bytes({0, 0, 0, 1})), 8},
        {rtu(1, 4, bytes({0, 0, 0, 1})), 8},  {rtu(1, 5, bytes({0, 1, 0xFF, 0})), 8}, {rtu(1, 6, bytes({0, 1, 0, 3})), 8},
        {rtu(1, 7, ""), 4},                   {rtu(1, 8, bytes({0, 0, 0xA5, 0x37})), 8}, {rtu(1, 11, ""), 4},
        {rtu(1, 12, ""), 4},                  {rtu(1, 15, bytes({0, 0, 0, 9, 2, 1, 1})), 11},
        {rtu(1, 16, bytes({0, 0, 0, 1, 2, 0, 5})), 11}, {rtu(1, 17, ""), 4},
        {rtu(1, 20, bytes({7, 6, 0, 4, 0, 1, 0, 2})), 12}, {rtu(1, 21, bytes({9, 6, 0, 4, 0, 7, 0, 1, 6, 0xAF})), 14},
        {rtu(1, 22, bytes({0, 4, 0, 0xF2, 0, 0x25})), 10}, {rtu(1, 24, bytes({4, 0xDE})), 6},
        {rtu(1, 43, bytes({14, 1, 0})), 7},  {rtu(1, 43, bytes({13, 0, 0})), -1}, {rtu(1, 99, "x"), -1},
    };
    for (const auto& t : table) {
        const auto* p = reinterpret_cast<const uint8_t*>(t.frame.data());
        const int n = static_cast<int>(t.frame.size());
        EXPECT_EQ(modbusRequestLength(p, n), t.length) << int(p[1]);
        if (t.length > 0) {
            EXPECT_EQ(t.length, n) << int(p[1]);
            EXPECT_TRUE(modbusCrcOk(p, n));
            for (int k = 0; k < 2; ++k) EXPECT_EQ(modbusRequestLength(p, k), 0);  // too short to tell
        }
    }
    // The CRC of the Modbus protocol's own example: 01 03 00 00 00 0A -> C5 CD.
    EXPECT_EQ(rtu(1, 3, bytes({0, 0, 0, 10})).substr(6), bytes({0xC5, 0xCD}));
    EXPECT_EQ(modbusDescribe(reinterpret_cast<const uint8_t*>(readHolding(1).data()), 8, true),
              "unit 1, read holding registers (3), address 2, count 2, CRC ok");
    const std::string answer = rtu(1, 3, bytes({4, 0, 103, 0, 104}));
    EXPECT_EQ(modbusDescribe(reinterpret_cast<const uint8_t*>(answer.data()), static_cast<int>(answer.size()), false),
              "unit 1, read holding registers (3), 4 bytes, CRC ok");
    const std::string exception = rtu(1, 0x83, bytes({2}));
    EXPECT_EQ(modbusDescribe(reinterpret_cast<const uint8_t*>(exception.data()), 5, false),
              "unit 1, read holding registers (3), exception 2, CRC ok");
}
