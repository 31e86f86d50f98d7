// The late-answer guard and the round-trip window, alone: a table of what a
// DTU's slaves send after what the masters wrote, and what is handed to whom.
#include <gtest/gtest.h>

#include "support/Frames.h"
#include "modbus/ModbusGuard.h"
#include "modbus/RoundTrip.h"

namespace {
// Packs each int into one char, so values from 0 to 255 stand for raw frame bytes; the helpers
// below pass such strings to rtu as a frame's data.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}
// A Modbus function 3 read starting at register 2 (bytes 0, 2) for `count` registers (0, count).
// read3(1, 2) and read3(1, 3) differ only in the count, and the cases treat their answers as not
// interchangeable.
std::string read3(uint8_t unit, int count) { return rtu(unit, 3, bytes({0, 2, 0, count})); }
std::string regs(uint8_t unit, int count) {  // an answer to read3 with `count` registers
    // The byte count leads, at two bytes per register, so regs(1, 2) carries 4, then 0, 100, then
    // 0, 101.
    std::string data(1, static_cast<char>(2 * count));
    for (int i = 0; i < count; ++i) data += bytes({0, 100 + i});
    return rtu(unit, 3, data);
}

// Step times are microseconds. MS turns milliseconds into them, and turns againUs back into whole
// milliseconds when printed.
constexpr uint64_t MS = 1000;
constexpr uint64_t UNMEASURED = ModbusGuard::DRAIN_UNMEASURED_US;

// One scripted action on the guard. owner names which master, and which of its sends, the action
// concerns; atUs is the clock reading passed with it.
struct Step {
    enum Kind { Claim, Expire, Unclaim, Again, Recv } kind;
    std::string bytes;
    ModbusOwner owner;
    uint64_t atUs = 0;
    // UINT64_MAX leaves the stale age out of reach, so only cases that pass a smaller value
    // exercise a takeover of an old request.
    uint64_t staleUs = UINT64_MAX;
};
// Defaults to a program request at time 0; gw makes the same step for the gateway.
Step claim(const std::string& b, uint64_t seq, uint64_t atUs = 0, ModbusOwner::Kind k = ModbusOwner::Program,
           uint64_t staleUs = UINT64_MAX) {
    return {Step::Claim, b, {k, seq}, atUs, staleUs};
}
Step gw(const std::string& b, uint64_t seq, uint64_t atUs = 0, uint64_t staleUs = UINT64_MAX) {
    return claim(b, seq, atUs, ModbusOwner::Gateway, staleUs);
}
Step expire(uint64_t seq, uint64_t atUs, ModbusOwner::Kind k = ModbusOwner::Program) {
    return {Step::Expire, {}, {k, seq}, atUs};
}
// Unclaim carries no time, so its atUs stays 0.
Step unclaim(uint64_t seq, ModbusOwner::Kind k = ModbusOwner::Program) { return {Step::Unclaim, {}, {k, seq}, 0}; }
Step again(uint64_t seq, uint64_t atUs, ModbusOwner::Kind k = ModbusOwner::Program) {
    return {Step::Again, {}, {k, seq}, atUs};
}
// A received datagram has no owner; the guard decides whom its bytes belong to.
Step recv(const std::string& b, uint64_t atUs = 0) { return {Step::Recv, b, {}, atUs}; }

// What came out, in order: a claim's result ("taken", "busy", "draining"),
// "D<seq>:<bytes>" (the program's) or "G<seq>:<bytes>" (the gateway's) for
// an answer handed over, "L:<bytes>" dropped as late, "C:<bytes>" as a copy,
// "U<seq>@<ms>:<bytes>" unclear (may be asked again from then on); whether
// a request may be sent again: "again" or "not again".
struct Out {
    std::vector<std::string> verdicts;
    // Holds only the nonzero round trips of delivered answers, in arrival order.
    std::vector<uint64_t> rtts;
};
// Each script runs on a fresh guard, so cases share no state. Claim, Expire, Unclaim and Again
// record at most one entry and continue; only Recv leaves the switch to feed bytes and collect
// verdicts.
Out run(const std::vector<Step>& steps) {
    ModbusGuard g;
    Out out;
    for (const Step& s : steps) {
        const auto* p = reinterpret_cast<const uint8_t*>(s.bytes.data());
        const int n = static_cast<int>(s.bytes.size());
        switch (s.kind) {
        case Step::Claim: {
            const ModbusGuard::Claim c = g.claim(p, n, s.owner, s.atUs, s.staleUs);
            // Any result other than Taken or Busy prints as "draining".
            out.verdicts.push_back(c == ModbusGuard::Claim::Taken ? "taken"
                                   : c == ModbusGuard::Claim::Busy ? "busy"
                                                                   : "draining");
            continue;
        }
        case Step::Expire: g.expire(s.owner, s.atUs); continue;
        case Step::Unclaim: g.unclaim(s.owner); continue;
        case Step::Again: out.verdicts.push_back(g.askedAgain(s.owner, s.atUs) ? "again" : "not again"); continue;
        case Step::Recv: break;
        }
        // take is handed the datagram, and next then yields its verdicts one per call until it
        // returns false. A datagram holding noise and then an answer therefore gives two entries,
        // "L:zz" before "D1:...".
        g.take(p, n, s.atUs);
        GuardVerdict v;
        while (g.next(s.atUs, v)) {
            const std::string b(reinterpret_cast<const char*>(v.p), static_cast<size_t>(v.len));
            if (v.kind == GuardVerdict::Deliver) {
                out.verdicts.push_back((v.owner.kind == ModbusOwner::Gateway ? "G" : "D") + std::to_string(v.owner.seq) +
                                       ":" + b);
                // A zero rttUs is skipped, so answers without a measured round trip leave rtts
                // unchanged.
                if (v.rttUs) out.rtts.push_back(v.rttUs);
            } else if (v.kind == GuardVerdict::Unclear) {
                // One round trip of 1 ms is measured, the answer arrives at 1 ms and the drain is
                // 200 ms, so againUs is 201 ms and prints as "U2@201".
                out.verdicts.push_back("U" + std::to_string(v.owner.seq) + "@" + std::to_string(v.againUs / MS) + ":" + b);
            } else {
                out.verdicts.push_back((v.kind == GuardVerdict::Late ? "L:" : "C:") + b);
            }
        }
    }
    return out;
}
}  // namespace

TEST(ModbusGuard, HandsEachAnswerOnlyToTheRequestItAnswersOnce) {
    const std::string r1 = read3(1, 2), a1 = regs(1, 2), r1b = read3(1, 3), a1b = regs(1, 3);
    // The same shape as r1 (unit 1, 2 registers) from another address, and its answer.
    const std::string r1c = rtu(1, 3, bytes({0, 9, 0, 2})), a1c = rtu(1, 3, bytes({4, 0, 9, 0, 10}));
    // Function 0x83 is function 3 with the exception bit set, carrying code 2; the guard hands it
    // to r1's claim like a normal answer.
    const std::string ex = rtu(1, 0x83, bytes({2}));
    // A function 6 write's normal answer echoes the request, so w6 serves as both request and
    // answer; w6other echoes a different value.
    const std::string w6 = rtu(2, 6, bytes({0, 7, 1, 2})), w6other = rtu(2, 6, bytes({0, 7, 1, 3}));
    // Unit 0 is the Modbus broadcast address, to which slaves send no answer.
    const std::string bc = rtu(0, 6, bytes({0, 1, 0, 1}));
    // The guard cannot size an answer to function 0x41, so oddAnswer's pieces go to the claim as
    // they come, until another request is claimed.
    const std::string odd = rtu(1, 0x41, "abc"), oddAnswer = rtu(1, 0x41, "xyzw");
    const std::string shortCount = rtu(1, 3, bytes({2, 0, 100}));  // two registers asked, one byte count's worth
    std::string badCrc = a1;
    // Flipping the last byte's lowest bit spoils the frame's check bytes, which the "a bad CRC"
    // case expects to be dropped as late.
    badCrc.back() ^= 1;
    const uint64_t drained = 1000 * MS + UNMEASURED;  // after a time-out at 1 s, nothing heard
    // In the drain cases a time-out comes at 1000 ms, and claims then get "draining" until quiet
    // has lasted the drain time. A claim at drained - 1 is refused and one at drained is taken.
    // Noise at 1900 ms restarts the quiet, so the DTU frees only at 1900 ms plus the drain.
    const struct Case {
        const char* what;
        // A claim while the other master's request is out gets "busy". A program claim while the
        // program's own request is out gives that request up and drains. A gateway claim with
        // staleUs of 200 ms gets "busy" at 100 ms and "draining" at 200 ms, once the program's
        // request has reached that age.
        std::vector<Step> steps;
        // Expected outputs in order. In the last case, 5 bytes of a 100-register answer wait as a
        // frame still arriving. The claim at 10 us drains, and the one after the unmeasured drain
        // takes the DTU. The 5 bytes surface as late only when the next datagram arrives.
        std::vector<std::string> verdicts;
    } cases[] = {
        {"the answer to the outstanding request", {claim(r1, 1), recv(a1)}, {"taken", "D1:" + a1}},
        {"its exception", {claim(r1, 1), recv(ex)}, {"taken", "D1:" + ex}},
        {"once: a repeated answer is a copy", {claim(r1, 1), recv(a1), recv(a1)}, {"taken", "D1:" + a1, "C:" + a1}},
        {"unsolicited", {recv(a1)}, {"L:" + a1}},
        {"another unit", {claim(r1, 1), recv(regs(2, 2))}, {"taken", "L:" + regs(2, 2)}},
        {"another function", {claim(r1, 1), recv(w6)}, {"taken", "L:" + w6}},
        {"a write echoed", {claim(w6, 4), recv(w6)}, {"taken", "D4:" + w6}},
        {"a broadcast expects no answer", {claim(bc, 2), recv(a1)}, {"taken", "L:" + a1}},
        {"split over two datagrams", {claim(r1, 1), recv(a1.substr(0, 3)), recv(a1.substr(3))}, {"taken", "D1:" + a1}},
        {"split byte by byte",
         {claim(r1, 1), recv(a1.substr(0, 1)), recv(a1.substr(1, 1)), recv(a1.substr(2, 4)), recv(a1.substr(6))},
         {"taken", "D1:" + a1}},
        {"noise before the answer in one datagram", {claim(r1, 1), recv("zz" + a1)}, {"taken", "L:zz", "D1:" + a1}},
        {"a bad CRC", {claim(r1, 1), recv(badCrc)}, {"taken", "L:" + badCrc}},
        {"two answers in one datagram: the second is a copy", {claim(r1, 1), recv(a1 + a1)},
         {"taken", "D1:" + a1, "C:" + a1}},
        // The slave's own faults reach the master that must see them.
        {"a read answered with a wrong byte count, nothing stale", {claim(r1, 1), recv(shortCount)},
         {"taken", "D1:" + shortCount}},
        {"a write echoed with another value, nothing stale", {claim(w6, 1), recv(w6other)}, {"taken", "D1:" + w6other}},
        // One request out per DTU, whoever wrote it.
        {"the gateway waits for the program's request", {claim(r1, 1), gw(r1b, 7, 10)}, {"taken", "busy"}},
        {"the program waits for the gateway's request", {gw(r1, 7), claim(r1b, 1, 10)}, {"taken", "busy"}},
        {"after its answer the DTU is free", {claim(r1, 1), recv(a1, 5), gw(r1b, 7, 6), recv(a1b, 9)},
         {"taken", "D1:" + a1, "taken", "G7:" + a1b}},
        {"a send that failed frees the DTU at once", {gw(r1, 7), unclaim(7, ModbusOwner::Gateway), claim(r1b, 1, 1)},
         {"taken", "taken"}},
        // A time-out: the DTU drains until its late answer came, or it was quiet for the drain time.
        {"late answer within the drain: dropped, and the DTU free at once",
         {gw(r1, 7), expire(7, 1000 * MS, ModbusOwner::Gateway), gw(r1b, 8, 1200 * MS), recv(a1, 1500 * MS),
          gw(r1b, 8, 1500 * MS), recv(a1b, 1800 * MS)},
         {"taken", "draining", "L:" + a1, "taken", "G8:" + a1b}},
        {"no late answer: free after the drain time",
         {gw(r1, 7), expire(7, 1000 * MS, ModbusOwner::Gateway), gw(r1b, 8, drained - 1), gw(r1b, 8, drained)},
         {"taken", "draining", "taken"}},
        {"chatter keeps the drain going",
         {gw(r1, 7), expire(7, 1000 * MS, ModbusOwner::Gateway), recv("zz", 1900 * MS), gw(r1b, 8, drained),
          gw(r1b, 8, 1900 * MS + UNMEASURED)},
         {"taken", "L:zz", "draining", "taken"}},
        {"the program's next request gives up its last one: the DTU drains",
         {claim(r1, 1), claim(r1b, 2, 500 * MS), recv(a1, 800 * MS), claim(r1b, 2, 800 * MS), recv(a1b, 900 * MS)},
         {"taken", "draining", "L:" + a1, "taken", "D2:" + a1b}},
        {"the gateway takes over a program's request older than its time-out",
         {claim(r1, 1), gw(r1b, 7, 100 * MS, 200 * MS), gw(r1b, 7, 200 * MS, 200 * MS)}, {"taken", "busy", "draining"}},
        {"later than the drain, of the same unit and function but not the shape: not the next one's",
         {gw(r1b, 7), expire(7, 1000 * MS, ModbusOwner::Gateway), gw(r1, 8, drained), recv(a1b, drained + 500 * MS),
          recv(a1, drained + 600 * MS)},
         {"taken", "taken", "L:" + a1b, "G8:" + a1}},
        {"two given up, both answered after their drains: neither is taken for the next one's",
         {gw(r1b, 7), expire(7, 1000 * MS, ModbusOwner::Gateway), gw(r1, 8, drained),
          expire(8, 3000 * MS, ModbusOwner::Gateway), gw(read3(1, 4), 9, 4000 * MS), recv(a1b, 4100 * MS),
          recv(a1, 4200 * MS), recv(regs(1, 4), 4300 * MS)},
         {"taken", "taken", "taken", "L:" + a1b, "L:" + a1, "G9:" + regs(1, 4)}},
        {"a late answer malformed: still the late one's, not the next one's",
         {gw(r1, 7), expire(7, 1000 * MS, ModbusOwner::Gateway), recv(shortCount, 1500 * MS), gw(r1, 8, 1500 * MS),
          recv(a1, 1600 * MS)},
         {"taken", "L:" + shortCount, "taken", "G8:" + a1}},
        // Copies: the bytes of an answer the DTU sent within the drain time.
        // Of another request of the same shape: a copy, or equal values. The
        // true answer settles it; without one, the request asked again once
        // no copy of the earlier answer can come (its drain time, 200 ms
        // after one measured round trip) gets its own, and the DTU drains
        // for the other sending's answer.
        {"a copy of the last answer while the next request of the same shape is out",
         {claim(r1, 1), recv(a1, 1 * MS), claim(r1c, 2, 2 * MS), recv(a1, 21 * MS), recv(a1c, 30 * MS)},
         {"taken", "D1:" + a1, "taken", "U2@201:" + a1, "D2:" + a1c}},
        {"equal values for another request: asked again, answered, then drained",
         {claim(r1, 1), recv(a1, 1 * MS), claim(r1c, 2, 2 * MS), recv(a1, 5 * MS), again(2, 202 * MS),
          recv(a1, 205 * MS), claim(r1b, 3, 206 * MS), recv(a1, 300 * MS), claim(r1b, 3, 300 * MS),
          claim(r1b, 3, 501 * MS)},
         {"taken", "D1:" + a1, "taken", "U2@201:" + a1, "again", "D2:" + a1, "draining", "C:" + a1, "draining",
          "taken"}},
        {"sent again once only, and not once answered",
         {claim(r1, 1), recv(a1, 1 * MS), claim(r1c, 2, 2 * MS), recv(a1, 5 * MS), again(2, 202 * MS),
          again(2, 203 * MS), recv(a1, 205 * MS), again(2, 206 * MS)},
         {"taken", "D1:" + a1, "taken", "U2@201:" + a1, "again", "not again", "D2:" + a1, "not again"}},
        {"its own answer came after the unclear one: not sent again",
         {claim(r1, 1), recv(a1, 1 * MS), claim(r1c, 2, 2 * MS), recv(a1, 5 * MS), recv(a1c, 30 * MS),
          again(2, 202 * MS)},
         {"taken", "D1:" + a1, "taken", "U2@201:" + a1, "D2:" + a1c, "not again"}},
        {"one unclear answer per request: the next equal one is a copy",
         {gw(r1, 7), recv(a1, 1 * MS), gw(r1c, 8, 2 * MS), recv(a1, 5 * MS), recv(a1, 6 * MS)},
         {"taken", "G7:" + a1, "taken", "U8@201:" + a1, "C:" + a1}},
        {"the same request asked again and answered the same: nobody can tell them apart",
         {claim(r1, 1), recv(a1, 1 * MS), claim(r1, 2, 2 * MS), recv(a1, 3 * MS), recv(a1, 50 * MS)},
         {"taken", "D1:" + a1, "taken", "D2:" + a1, "C:" + a1}},
        {"a copy of a late answer is a copy too",
         {gw(r1, 7), expire(7, 1000 * MS, ModbusOwner::Gateway), recv(a1, 1500 * MS), gw(r1c, 8, 1500 * MS),
          recv(a1, 1520 * MS), recv(a1c, 1600 * MS)},
         {"taken", "L:" + a1, "taken", "U8@2500:" + a1, "G8:" + a1c}},
        {"a function of no known length: passed whole, with what follows, until the next request",
         {claim(odd, 1), recv(oddAnswer.substr(0, 4)), recv(oddAnswer.substr(4)), claim(r1, 2), recv(a1)},
         {"taken", "D1:" + oddAnswer.substr(0, 4), "D1:" + oddAnswer.substr(4), "taken", "D2:" + a1}},
        {"the rest of an answer that never came, then a whole one: not waited for",
         {claim(r1, 1), recv(regs(1, 100).substr(0, 5)), claim(r1b, 2, 10), claim(r1b, 2, 10 + UNMEASURED),
          recv(a1b, 20 + UNMEASURED)},
         {"taken", "draining", "taken", "L:" + regs(1, 100).substr(0, 5), "D2:" + a1b}},
    };
    // The case's `what` is printed with a failing comparison, naming the row that differs.
    for (const Case& c : cases) EXPECT_EQ(run(c.steps).verdicts, c.verdicts) << c.what;
}

TEST(ModbusGuard, RoundTripsFromTheClaimNeverNegativeAndTheDrainFromThem) {
    const std::string r1 = read3(1, 2), a1 = regs(1, 2), r2 = read3(1, 1), a2 = regs(1, 1);
    // An answer read on a clock that is behind the claim's counts as 1 us, never as a wrap.
    Out out = run({claim(r1, 1, 1000), recv(a1, 400), claim(r2, 2, 600000), recv(a2, 900000)});
    EXPECT_EQ(out.rtts, (std::vector<uint64_t>{1, 300000}));
    // A guard with no round trips measured drains for the unmeasured time.
    ModbusGuard g;
    EXPECT_EQ(g.drainUs(), ModbusGuard::DRAIN_UNMEASURED_US);
    // drainFor(0, 0) gives the unmeasured drain. The later rows double the second argument, as
    // 400000 gives 800000; a tiny one rises to DRAIN_MIN_US and a huge one falls to DRAIN_MAX_US.
    EXPECT_EQ(ModbusGuard::drainFor(0, 0), ModbusGuard::DRAIN_UNMEASURED_US);
    EXPECT_EQ(ModbusGuard::drainFor(5, 10), ModbusGuard::DRAIN_MIN_US);
    EXPECT_EQ(ModbusGuard::drainFor(5, 400000), 800000u);
    EXPECT_EQ(ModbusGuard::drainFor(5, 60000000), ModbusGuard::DRAIN_MAX_US);
    // 300 ms round trips: a time-out drains for 600 ms of quiet.
    const auto* p1 = reinterpret_cast<const uint8_t*>(r1.data());
    uint64_t t = 0;
    // Forty rounds one second apart, each with a fresh seq and each answered 300000 us after its
    // claim, so every sample is 300 ms.
    for (int i = 0; i < 40; ++i, t += 1000000) {
        ASSERT_EQ(g.claim(p1, 8, {ModbusOwner::Program, uint64_t(i)}, t), ModbusGuard::Claim::Taken);
        g.take(reinterpret_cast<const uint8_t*>(a1.data()), static_cast<int>(a1.size()), t + 300000);
        GuardVerdict v;
        // Each round's answer must yield a verdict, and the next round's ASSERT on Taken shows the
        // DTU was freed by it.
        ASSERT_TRUE(g.next(t + 300000, v));
    }
    EXPECT_EQ(g.roundTrips().p99Us, 300000u);
    // t is now 40 s, past every answer, so the gateway finds the DTU free.
    ASSERT_EQ(g.claim(p1, 8, {ModbusOwner::Gateway, 1}, t), ModbusGuard::Claim::Taken);
    g.expire({ModbusOwner::Gateway, 1}, t + 1300000);
    // The drain ends at the time-out plus twice the 300 ms p99: 1300000 + 600000 = 1900000 after
    // t.
    EXPECT_EQ(g.drainEndUs(t + 1300000), t + 1900000);
    // The end is exclusive: one microsecond before it the DTU is still draining, and at it state
    // reports Taken.
    EXPECT_EQ(g.state(t + 1899999), ModbusGuard::Claim::Draining);
    EXPECT_EQ(g.state(t + 1900000), ModbusGuard::Claim::Taken);
}

TEST(RoundTrip, MedianAndP99OverTheLastWindow) {
    // Every case agrees with nearest rank: in sorted order the median is the sample at rank
    // ceil(n/2), and p99 the one at rank ceil(0.99 n). So {30, 10, 20} gives ranks 2 and 3, which
    // are 20 and 30.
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
    // Only the last WINDOW samples are kept: 1000 go in and 489..1000 remain, which makes WINDOW
    // 512.
    for (uint64_t i = 1; i <= 1000; ++i) r.add(i);
    const RoundTrip::Summary s = r.summary();
    EXPECT_EQ(s.count, RoundTrip::WINDOW);
    // The median is rank 256 of 512, which is 489 + 255; p99 is rank ceil(506.88) = 507, which is
    // 489 + 506.
    EXPECT_EQ(s.medianUs, 489 + 255);
    EXPECT_EQ(s.p99Us, 489 + 506);
    // 100 samples, one slow: the median stays, p99 is the 99th.
    RoundTrip q;
    for (int i = 0; i < 99; ++i) q.add(300);
    q.add(3000000);
    EXPECT_EQ(q.summary().medianUs, 300u);
    // With 100 samples the p99 rank is 99, still a 300.
    EXPECT_EQ(q.summary().p99Us, 300u);
    q.add(3000000);
    // 101 samples give rank ceil(99.99) = 100, the first of the two slow ones.
    EXPECT_EQ(q.summary().p99Us, 3000000u);
}

// Every sample since start in its bucket: a bound holds what equals it,
// past the last bound is the overflow; the window's forgetting leaves the
// histogram whole.
TEST(RoundTrip, HistogramCountsEverySampleInItsBucket) {
    // The bounds the cases pin: bucket 0 takes up to and including 10000 us, bucket 3 ends at
    // 100000, bucket 6 at 1000000 and bucket 9 at 10000000. Bucket 10 takes anything above.
    const struct {
        uint64_t us;
        size_t bucket;
    } cases[] = {
        {0, 0}, {10000, 0}, {10001, 1}, {99999, 3}, {100000, 3}, {1000000, 6}, {10000000, 9}, {10000001, 10},
    };
    for (const auto& c : cases) {
        RoundTrip r;
        r.add(c.us);
        const RoundTrip::Histogram h = r.histogram();
        // Each case adds one sample, so its bucket holds 1, count() sums all buckets to 1, and
        // sumUs is that sample.
        EXPECT_EQ(h.counts[c.bucket], 1u) << c.us;
        EXPECT_EQ(h.count(), 1u) << c.us;
        EXPECT_EQ(h.sumUs, c.us);
    }
    RoundTrip r;
    EXPECT_EQ(r.histogram().count(), 0u);
    // Three windows' worth of 200000 us samples: the window forgets two thirds of them, yet bucket
    // 4 counts them all.
    for (uint64_t i = 0; i < 3 * RoundTrip::WINDOW; ++i) r.add(200000);
    EXPECT_EQ(r.histogram().counts[4], 3 * RoundTrip::WINDOW);
    // sumUs also covers every sample ever added, not only those in the window.
    EXPECT_EQ(r.histogram().sumUs, 3 * RoundTrip::WINDOW * 200000);
}
