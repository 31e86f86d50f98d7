// The Modbus TCP gateway: MBAP framing and its conversion alone, then masters
// over loopback TCP through a manager to simulated DTUs whose slaves answer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway/ModbusGateway.h"
#include "support/BridgeFixture.h"
#include "support/Frames.h"
#include "support/ModbusMaster.h"
#include "support/TestNet.h"

namespace {
std::string b(std::initializer_list<int> v) {
    std::string s;
    for (int x : v) s += static_cast<char>(x);
    return s;
}
const uint8_t* u(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
std::string mbap(uint16_t tid, uint8_t unit, const std::string& pdu) {
    return b({tid >> 8, tid & 0xFF, 0, 0, 0, static_cast<int>(pdu.size() + 1), unit}) + pdu;
}
std::string readPdu(int addr, int count) { return b({3, addr >> 8, addr & 0xFF, 0, count}); }
// What a slave of `unit` answers to reading `count` registers from `addr`: 1000 * unit + address.
std::string regsPdu(int unit, int addr, int count) {
    std::string s = b({3, 2 * count});
    for (int i = 0; i < count; ++i) {
        const int v = 1000 * unit + addr + i;
        s += b({v >> 8, v & 0xFF});
    }
    return s;
}
}  // namespace

TEST(Mbap, CutConvertAndAnswer) {
    const std::string req = mbap(1, 1, b({3, 0, 0, 0, 10}));
    const struct {
        std::string bytes;
        MbapCut::Kind kind;
        int len;
    } cuts[] = {
        {req, MbapCut::Complete, 12},
        {req + req.substr(0, 3), MbapCut::Complete, 12},
        {req.substr(0, 5), MbapCut::NeedMore, 0},
        {req.substr(0, 11), MbapCut::NeedMore, 0},
        {b({0, 1, 0, 1}), MbapCut::Bad, 0},                   // another protocol
        {b({0, 1, 0, 0, 0, 1, 1}), MbapCut::Bad, 0},          // no function code
        {b({0, 1, 0, 0, 0, 255, 1}), MbapCut::Bad, 0},        // longer than any RTU frame carries
        {mbap(2, 9, std::string(253, 'x')), MbapCut::Complete, 260},  // the longest
    };
    for (const auto& c : cuts) {
        const MbapCut got = mbapCut(u(c.bytes), c.bytes.size());
        EXPECT_EQ(got.kind, c.kind) << c.bytes.size();
        if (c.kind == MbapCut::Complete) {
            EXPECT_EQ(got.len, c.len);
        }
    }
    // The Modbus protocol's own example: 01 03 00 00 00 0A -> CRC C5 CD.
    const MbapRequest r = mbapRequest(u(req), 12);
    EXPECT_EQ(r.tid, 1);
    EXPECT_EQ(r.unit, 1);
    uint8_t rtuOut[RTU_FRAME_MAX];
    const int n = mbapToRtu(r, rtuOut);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rtuOut), static_cast<size_t>(n)), b({1, 3, 0, 0, 0, 10, 0xC5, 0xCD}));
    uint8_t out[MBAP_MAX];
    const std::string answer = rtu(1, 3, b({2, 0, 42}));
    int m = rtuToMbap(0x1234, u(answer), static_cast<int>(answer.size()), out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(m)),
              b({0x12, 0x34, 0, 0, 0, 5, 1, 3, 2, 0, 42}));
    m = mbapException(7, 5, 3, MB_TARGET_FAILED, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<size_t>(m)), b({0, 7, 0, 0, 0, 3, 5, 0x83, 0x0B}));
}

namespace {
// Slaves behind a simulated DTU: each unit it serves answers reads at once.
void answerReads(DtuSim& d) {
    d.onData = [&d](const uint8_t* p, size_t n) {
        if (n != 8 || p[1] != 3) return;
        const int addr = p[2] << 8 | p[3], count = p[5];
        const std::string a = rtu(p[0], 3, regsPdu(p[0], addr, count).substr(1));
        d.sendData(u(a), a.size());
    };
}

struct GatewayFixture : BridgeFixture {
    explicit GatewayFixture(size_t queue = 32, std::function<void(GatewayOptions&)> tune = nullptr)
        : BridgeFixture([] {
              std::string com7 = portXml(7, 1, 1, dtuXml("G1", "1") + dtuXml("G2", "2") + dtuXml("G4", "4", false));
              com7.insert(com7.find(" cmt="), " modbus=\"1\"");
              return com7;
          }()) {
        GatewayOptions o;
        o.listen = VDIPAddress(127, 0, 0, 1, 0);
        o.timeoutMs = 300;
        o.queuePerDtu = queue;
        if (tune) tune(o);
        gw = std::make_shared<ModbusGateway>(core->modbus(), clock, o);
        SysError e;
        started = gw->start(e);
    }
    ~GatewayFixture() { gw->stop(); }
    std::shared_ptr<ModbusGateway> gw;
    bool started = false;
};
}  // namespace

// Each request to its unit's DTU, each answer with its own transaction id;
// a unit nobody serves is 0x0A, a DTU that cannot or does not answer 0x0B,
// a full queue 0x06; the counts per DTU and master follow.
TEST(Gateway, AnswersByTransactionIdWithTheExceptionsOfTheField) {
    GatewayFixture f(3);
    ASSERT_TRUE(f.started);
    DtuSim& g1 = f.sim("G1");
    DtuSim& g2 = f.sim("G2");  // its slave never answers
    ASSERT_TRUE(f.online(g1, "G1"));
    ASSERT_TRUE(f.online(g2, "G2"));
    answerReads(g1);
    ModbusMaster a(f.gw->port()), m2(f.gw->port());
    ASSERT_TRUE(a.ok && m2.ok);
    const struct {
        const char* what;
        std::string request, answer;
    } cases[] = {
        {"a read", mbap(0x0101, 1, readPdu(10, 2)), mbap(0x0101, 1, regsPdu(1, 10, 2))},
        {"unit 3: nobody serves it", mbap(0x0202, 3, readPdu(0, 1)), mbap(0x0202, 3, b({0x83, 0x0A}))},
        {"unit 4: its DTU is not selected", mbap(0x0303, 4, readPdu(0, 1)), mbap(0x0303, 4, b({0x83, 0x0B}))},
        {"unit 2: the slave is silent", mbap(0x0404, 2, readPdu(0, 1)), mbap(0x0404, 2, b({0x83, 0x0B}))},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(a.send(c.request));
        EXPECT_EQ(a.answer(), c.answer) << c.what;
    }
    // Two requests in one segment, from two masters at once: each its own.
    EXPECT_TRUE(a.send(mbap(1, 1, readPdu(0, 1)) + mbap(2, 1, readPdu(5, 3))));
    EXPECT_TRUE(m2.send(mbap(1, 1, readPdu(7, 1))));
    EXPECT_EQ(a.answer(), mbap(1, 1, regsPdu(1, 0, 1)));
    EXPECT_EQ(a.answer(), mbap(2, 1, regsPdu(1, 5, 3)));
    EXPECT_EQ(m2.answer(), mbap(1, 1, regsPdu(1, 7, 1)));
    // G2 holds three (one sent, two waiting): the fourth is refused at once.
    std::string four;
    for (int tid = 10; tid < 14; ++tid) four += mbap(static_cast<uint16_t>(tid), 2, readPdu(tid, 1));
    EXPECT_TRUE(a.send(four));
    EXPECT_EQ(a.answer(), mbap(13, 2, b({0x83, 0x06})));
    for (int tid = 10; tid < 13; ++tid) EXPECT_EQ(a.answer(), mbap(static_cast<uint16_t>(tid), 2, b({0x83, 0x0B})));
    // Each timed out after it had left for the DTU, not in the queue.
    std::string sentToG2 = rtu(2, 3, readPdu(0, 1).substr(1));
    for (int tid = 10; tid < 13; ++tid) sentToG2 += rtu(2, 3, readPdu(tid, 1).substr(1));
    const std::vector<uint8_t> g2got = g2.data();
    EXPECT_EQ(std::string(g2got.begin(), g2got.end()), sentToG2);
    // Its answer, when it comes at last, is late: dropped and counted.
    const std::string late = rtu(2, 3, b({2, 0, 1}));
    g2.sendData(u(late), late.size());
    EXPECT_TRUE(eventually([&] {
        return f.core->dtuDrops(f.core->findDtu("G2")).n[0][static_cast<size_t>(DropReason::Late)] == 1;
    }));
    EXPECT_EQ(f.dtu("G1")->modbus.gwAnswered, 4u);
    EXPECT_EQ(f.dtu("G2")->modbus.gwTimedOut, 4u);
    EXPECT_EQ(f.dtu("G2")->modbus.gwBusy, 1u);
    StatusFacts facts;
    f.gw->status(facts);
    const std::string status = facts.text();
    EXPECT_NE(status.find("\t10 requests, 3 answered, 5 timed out, 1 no path, 1 busy, 0 send failed, 0 broadcast, 0 abandoned\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\t1 requests, 1 answered, 0 timed out, 0 no path, 0 busy, 0 send failed, 0 broadcast, 0 abandoned\n"), std::string::npos) << status;
}

// By default a silent DTU is answered 0x0B 900 ms after the request left,
// so that a master with the common 1 s time-out hears why rather than its
// own time-out; a DTU slower than that gets 200 ms past its p99. Given
// --modbus-timeout, that much past the p99. (That the deadline runs from
// when the request left is shown on the wire by the test above.)
TEST(Gateway, ItsDefaultTimeOutFitsOneSecondMasters) {
    const struct {
        uint64_t p99Us;
        int timeoutMs;
        uint64_t want;
    } cases[] = {
        {0, 0, 900000},          {300000, 0, 900000},      {700000, 0, 900000},
        {800000, 0, 1000000},    {2500000, 0, 2700000},    {0, 1000, 1000000},
        {300000, 1000, 1300000}, {300000, 60000, 60300000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ModbusGateway::answerTimeoutUs(c.p99Us, c.timeoutMs), c.want) << c.p99Us << " " << c.timeoutMs;
}

// A serial program on the port and a gateway master share one DTU: each
// request waits for the other's answer, and every answer reaches its own.
TEST(Gateway, AProgramAndAMasterShareADtuWithoutTheirAnswersCrossing) {
    GatewayFixture f;
    ASSERT_TRUE(f.started);
    DtuSim& g1 = f.sim("G1");
    ASSERT_TRUE(f.online(g1, "G1"));
    answerReads(g1);
    auto prog = f.program(7);
    ModbusMaster m(f.gw->port());
    ASSERT_TRUE(m.ok);
    for (int i = 0; i < 50; ++i) {
        const std::string req = rtu(1, 3, b({0, 10 + i % 5, 0, 2}));
        prog->write(req);
        EXPECT_TRUE(m.send(mbap(static_cast<uint16_t>(i), 1, readPdu(20 + i % 7, 3))));
        EXPECT_EQ(prog->read(9), rtu(1, 3, regsPdu(1, 10 + i % 5, 2).substr(1))) << i;
        EXPECT_EQ(m.answer(), mbap(static_cast<uint16_t>(i), 1, regsPdu(1, 20 + i % 7, 3))) << i;
    }
    EXPECT_EQ(f.core->dtuDrops(f.core->findDtu("G1")).total(), 0u);
}

// Silent and half-sent connections cannot hold the slots: each is closed at
// its deadline (idle: nothing in progress; header: a request begun and not
// complete), and a master then gets in and is served.
TEST(Gateway, SilentConnectionsAreClosedAtTheirDeadlines) {
    GatewayFixture f(32, [](GatewayOptions& o) {
        o.maxMasters = 4;
        o.idleMs = 300;
        o.headerMs = 200;
    });
    ASSERT_TRUE(f.started);
    DtuSim& g1 = f.sim("G1");
    ASSERT_TRUE(f.online(g1, "G1"));
    answerReads(g1);
    std::vector<std::unique_ptr<ModbusMaster>> holders;
    for (int i = 0; i < 4; ++i) holders.push_back(std::make_unique<ModbusMaster>(f.gw->port()));
    holders[2]->send(mbap(1, 1, readPdu(0, 1)).substr(0, 5));  // a header begun, never finished
    holders[3]->send(mbap(1, 1, readPdu(0, 1)));               // answered, then silent
    EXPECT_EQ(holders[3]->answer(), mbap(1, 1, regsPdu(1, 0, 1)));
    for (auto& h : holders) EXPECT_TRUE(h->closedBy(10000));
    ModbusMaster m(f.gw->port());
    ASSERT_TRUE(m.ok);
    EXPECT_TRUE(m.send(mbap(9, 1, readPdu(3, 2))));
    EXPECT_EQ(m.answer(), mbap(9, 1, regsPdu(1, 3, 2)));
}

// Unit 0 through the gateway is a broadcast, as on the port: every selected
// DTU of the port gets it, nobody answers it, and the master's next request
// is answered as ever. Every request ends in one column.
TEST(Gateway, UnitZeroIsABroadcastToEveryDtuOfThePortAndIsNotAnswered) {
    GatewayFixture f;
    ASSERT_TRUE(f.started);
    DtuSim& g1 = f.sim("G1");
    DtuSim& g2 = f.sim("G2");
    ASSERT_TRUE(f.online(g1, "G1"));
    ASSERT_TRUE(f.online(g2, "G2"));
    answerReads(g1);
    ModbusMaster m(f.gw->port());
    ASSERT_TRUE(m.ok);
    const std::string write = b({6, 0, 1, 0, 7});
    EXPECT_TRUE(m.send(mbap(5, 0, write)));
    const std::string frame = rtu(0, 6, write.substr(1));
    EXPECT_TRUE(g1.waitData(frame.size(), 10000));
    EXPECT_TRUE(g2.waitData(frame.size(), 10000));
    auto got = [](const DtuSim& d) {
        const std::vector<uint8_t> v = d.data();
        return std::string(v.begin(), v.end());
    };
    EXPECT_EQ(got(g1), frame);
    EXPECT_EQ(got(g2), frame);
    EXPECT_TRUE(m.send(mbap(6, 1, readPdu(0, 1))));
    EXPECT_EQ(m.answer(), mbap(6, 1, regsPdu(1, 0, 1)));  // the first thing back: no answer to the broadcast
    const GatewayCounts c = f.gw->totals();
    EXPECT_EQ(c.requests, 2u);
    EXPECT_EQ(c.broadcast, 1u);
    EXPECT_EQ(c.answered, 1u);
    EXPECT_EQ(c.ended(), c.requests);
    EXPECT_EQ(f.dtu("G2")->txDatagrams.load(), 1u);  // counted as any send
}

// A request the socket does not take (the DTU's route refused) ends at once,
// whoever wrote it: the master gets 0x0B without waiting for its time-out,
// the program's next request goes, each is counted "send failed", and once
// the route is back both are answered right.
TEST(Gateway, ARequestThatCannotBeSentEndsAtOnce) {
    TestNet net;
    if (!net.ok) GTEST_SKIP() << net.why;
    net.inside(net.manager, [&] {
        GatewayFixture f(32, [](GatewayOptions& o) { o.timeoutMs = 60000; });
        ASSERT_TRUE(f.started);
        DtuSim& g1 = f.sim("G1");
        ASSERT_TRUE(f.online(g1, "G1"));
        answerReads(g1);
        ModbusMaster m(f.gw->port());
        ASSERT_TRUE(m.ok);
        auto prog = f.program(7);
        auto sendFailed = [&] {
            return f.core->dtuDrops(f.core->findDtu("G1")).n[1][static_cast<size_t>(DropReason::SendFailed)];
        };
        ASSERT_TRUE(net.refuse(g1.localPort(), true));
        EXPECT_TRUE(m.send(mbap(1, 1, readPdu(0, 2))));
        EXPECT_EQ(m.answer(10000), mbap(1, 1, b({0x83, 0x0B})));  // long before the minute
        prog->write(rtu(1, 3, b({0, 9, 0, 1})));
        EXPECT_TRUE(eventually([&] { return sendFailed() == 2; }));
        ASSERT_TRUE(net.refuse(g1.localPort(), false));
        const std::string req = rtu(1, 3, b({0, 12, 0, 2}));
        prog->write(req);
        EXPECT_EQ(prog->read(9), rtu(1, 3, regsPdu(1, 12, 2).substr(1)));
        EXPECT_EQ(m.ask(mbap(2, 1, readPdu(30, 1))), mbap(2, 1, regsPdu(1, 30, 1)));
        // Only what went reached the DTU: nothing was sent again later.
        const std::vector<uint8_t> got = g1.data();
        EXPECT_EQ(std::string(got.begin(), got.end()), req + rtu(1, 3, readPdu(30, 1).substr(1)));
        const GatewayCounts c = f.gw->totals();
        EXPECT_EQ(c.sendFailed, 1u);
        EXPECT_EQ(c.timedOut, 0u);
        EXPECT_EQ(c.answered, 1u);
        EXPECT_EQ(sendFailed(), 2u);
    });
}
