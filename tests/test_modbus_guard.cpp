// The late-answer guard and the round-trip window, alone: a table of what a
// DTU's slaves send after what the masters wrote, and what is handed to whom.
#include <gtest/gtest.h>

#include "support/Frames.h"
#include "vsp/ModbusGuard.h"
#include "vsp/RoundTrip.h"

namespace {
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}
std::string read3(uint8_t unit, int count) { return rtu(unit, 3, bytes({0, 2, 0, count})); }
std::string regs(uint8_t unit, int count) {  // an answer to read3 with `count` registers
    std::string data(1, static_cast<char>(2 * count));
    for (int i = 0; i < count; ++i) data += bytes({0, 100 + i});
    return rtu(unit, 3, data);
}

struct Step {
    enum Kind { Send, Recv } kind;
    std::string bytes;
    ModbusOwner owner;  // Send
    uint64_t atUs = 0;
};
Step send(const std::string& b, uint64_t seq, uint64_t atUs = 0, ModbusOwner::Kind k = ModbusOwner::Program) {
    return {Step::Send, b, {k, seq}, atUs};
}
Step recv(const std::string& b, uint64_t atUs = 0) { return {Step::Recv, b, {}, atUs}; }

// What came out: "D<seq>:<bytes>" for an answer handed over, "L:<bytes>" dropped as late.
struct Out {
    std::vector<std::string> verdicts;
    std::vector<uint64_t> rtts;
};
Out run(const std::vector<Step>& steps) {
    ModbusGuard g;
    Out out;
    for (const Step& s : steps) {
        const auto* p = reinterpret_cast<const uint8_t*>(s.bytes.data());
        const int n = static_cast<int>(s.bytes.size());
        if (s.kind == Step::Send) {
            g.sent(p, n, s.owner, s.atUs);
            continue;
        }
        g.take(p, n);
        GuardVerdict v;
        while (g.next(s.atUs, v)) {
            const std::string b(reinterpret_cast<const char*>(v.p), static_cast<size_t>(v.len));
            if (v.kind == GuardVerdict::Deliver) {
                out.verdicts.push_back((v.owner.kind == ModbusOwner::Gateway ? "G" : "D") + std::to_string(v.owner.seq) +
                                       ":" + b);
                if (v.rttUs) out.rtts.push_back(v.rttUs);
            } else {
                out.verdicts.push_back("L:" + b);
            }
        }
    }
    return out;
}
}  // namespace

TEST(ModbusGuard, HandsEachAnswerOnlyToTheRequestItAnswersOnce) {
    const std::string r1 = read3(1, 2), a1 = regs(1, 2), r1b = read3(1, 3), a1b = regs(1, 3);
    const std::string ex = rtu(1, 0x83, bytes({2}));
    const std::string w6 = rtu(2, 6, bytes({0, 7, 1, 2})), w6other = rtu(2, 6, bytes({0, 7, 1, 3}));
    const std::string bc = rtu(0, 6, bytes({0, 1, 0, 1}));
    const std::string odd = rtu(1, 0x41, "abc"), oddAnswer = rtu(1, 0x41, "xyzw");
    std::string badCrc = a1;
    badCrc.back() ^= 1;
    const struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> verdicts;
    } cases[] = {
        {"the answer to the outstanding request", {send(r1, 1), recv(a1)}, {"D1:" + a1}},
        {"its exception", {send(r1, 1), recv(ex)}, {"D1:" + ex}},
        {"once: a repeated answer is late", {send(r1, 1), recv(a1), recv(a1)}, {"D1:" + a1, "L:" + a1}},
        {"late after the next request: dropped, the next one's answer goes",
         {send(r1, 1), send(r1b, 2), recv(a1), recv(a1b)}, {"L:" + a1, "D2:" + a1b}},
        {"unsolicited", {recv(a1)}, {"L:" + a1}},
        {"another unit", {send(r1, 1), recv(regs(2, 2))}, {"L:" + regs(2, 2)}},
        {"another function", {send(r1, 1), recv(w6)}, {"L:" + w6}},
        {"a read answered with another count", {send(r1, 1), recv(a1b)}, {"L:" + a1b}},
        {"a write echoed with another value", {send(w6, 1), recv(w6other)}, {"L:" + w6other}},
        {"a write echoed", {send(w6, 4), recv(w6)}, {"D4:" + w6}},
        {"a broadcast expects no answer", {send(r1, 1), send(bc, 2), recv(a1)}, {"L:" + a1}},
        {"split over two datagrams", {send(r1, 1), recv(a1.substr(0, 3)), recv(a1.substr(3))}, {"D1:" + a1}},
        {"split byte by byte",
         {send(r1, 1), recv(a1.substr(0, 1)), recv(a1.substr(1, 1)), recv(a1.substr(2, 4)), recv(a1.substr(6))},
         {"D1:" + a1}},
        {"noise before the answer in one datagram", {send(r1, 1), recv("zz" + a1)}, {"L:zz", "D1:" + a1}},
        {"a bad CRC", {send(r1, 1), recv(badCrc)}, {"L:" + badCrc}},
        {"two answers in one datagram: the second is late", {send(r1, 1), recv(a1 + a1)}, {"D1:" + a1, "L:" + a1}},
        {"a function of no known length: passed whole, with what follows, until the next request",
         {send(odd, 1), recv(oddAnswer.substr(0, 4)), recv(oddAnswer.substr(4)), send(r1, 2), recv(a1)},
         {"D1:" + oddAnswer.substr(0, 4), "D1:" + oddAnswer.substr(4), "D2:" + a1}},
        {"the gateway's request is answered to the gateway", {send(r1, 7, 0, ModbusOwner::Gateway), recv(a1)},
         {"G7:" + a1}},
        {"the program's and the gateway's requests out at once: each its answer",
         {send(r1, 7, 0, ModbusOwner::Gateway), send(r1b, 1, 5), recv(a1b), recv(a1)}, {"D1:" + a1b, "G7:" + a1}},
        {"both the same request: the older one's answer comes first",
         {send(r1, 7, 10, ModbusOwner::Gateway), send(r1, 1, 5), recv(a1), recv(a1)}, {"D1:" + a1, "G7:" + a1}},
        {"the rest of an answer that never came, then a whole one: not waited for",
         {send(r1, 1), recv(regs(1, 100).substr(0, 5)), send(r1b, 2), recv(a1b)},
         {"L:" + regs(1, 100).substr(0, 5), "D2:" + a1b}},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.steps).verdicts, c.verdicts) << c.what;
}

TEST(ModbusGuard, ALateAnswerSplitAroundTheNextRequestIsDroppedWholeAndRoundTripsAreMeasured) {
    const std::string r1 = read3(1, 2), a1 = regs(1, 2), r2 = read3(1, 1), a2 = regs(1, 1);
    const Out out = run({send(r1, 1, 1000), recv(a1.substr(0, 4), 250000), send(r2, 2, 600000),
                         recv(a1.substr(4), 700000), recv(a2, 900000)});
    EXPECT_EQ(out.verdicts, (std::vector<std::string>{"L:" + a1, "D2:" + a2}));
    EXPECT_EQ(out.rtts, std::vector<uint64_t>{300000});
}

TEST(ModbusGuard, TheSlotIsFreeWhenAnsweredOrAfterTheHold) {
    ModbusGuard g;
    const std::string r1 = read3(1, 2), a1 = regs(1, 2);
    const auto* p = reinterpret_cast<const uint8_t*>(r1.data());
    EXPECT_TRUE(g.free(0, 1000));
    g.sent(p, 8, {ModbusOwner::Program, 1}, 5000);
    EXPECT_FALSE(g.free(5999, 1000));
    EXPECT_TRUE(g.free(6000, 1000));
    g.take(reinterpret_cast<const uint8_t*>(a1.data()), static_cast<int>(a1.size()));
    GuardVerdict v;
    ASSERT_TRUE(g.next(5500, v));
    EXPECT_TRUE(g.free(5500, 1000));
}

TEST(RoundTrip, MedianAndP99OverTheLastWindow) {
    const struct {
        std::vector<uint64_t> samples;
        uint64_t median, p99;
    } cases[] = {
        {{}, 0, 0},
        {{7}, 7, 7},
        {{30, 10, 20}, 20, 30},
        {{10, 20}, 10, 20},  // nearest rank: the lower of two
    };
    for (const auto& c : cases) {
        RoundTrip r;
        for (uint64_t s : c.samples) r.add(s);
        const RoundTrip::Summary s = r.summary();
        EXPECT_EQ(s.count, c.samples.size());
        EXPECT_EQ(s.medianUs, c.median);
        EXPECT_EQ(s.p99Us, c.p99);
    }
    // 1..1000 in: the window holds 489..1000 alone.
    RoundTrip r;
    for (uint64_t i = 1; i <= 1000; ++i) r.add(i);
    const RoundTrip::Summary s = r.summary();
    EXPECT_EQ(s.count, RoundTrip::WINDOW);
    EXPECT_EQ(s.medianUs, 489 + 255);
    EXPECT_EQ(s.p99Us, 489 + 506);
    // 100 samples, one slow: the median stays, p99 is the 99th.
    RoundTrip q;
    for (int i = 0; i < 99; ++i) q.add(300);
    q.add(3000000);
    EXPECT_EQ(q.summary().medianUs, 300u);
    EXPECT_EQ(q.summary().p99Us, 300u);
    q.add(3000000);
    EXPECT_EQ(q.summary().p99Us, 3000000u);
}
