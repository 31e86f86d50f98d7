// Modbus over links that misbehave as cellular ones do: slaves behind DTUs
// that answer late, twice, malformed or never. Masters through the Modbus
// TCP gateway (one, then four at once) and a serial master on the Modbus
// port read through real sockets on loopback; every answer is checked by
// value against the registers of the slave that made it (unit u, address a
// holds 1000 u + a), and none may reach the wrong request.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include "gateway/ModbusGateway.h"
#include "support/BridgeFixture.h"
#include "support/Frames.h"
#include "support/ModbusMaster.h"

namespace {
using Clock = std::chrono::steady_clock;

std::string b(std::initializer_list<int> v) {
    std::string s;
    for (int x : v) s += static_cast<char>(x);
    return s;
}
std::string word(int v) { return b({(v >> 8) & 0xFF, v & 0xFF}); }
std::string readPdu(int addr, int count) { return b({3}) + word(addr) + word(count); }
// What the slave of `unit` answers to a read of `count` registers at `addr`.
std::string regsPdu(int unit, int addr, int count) {
    std::string s = b({3, 2 * count});
    for (int i = 0; i < count; ++i) s += word(1000 * unit + addr + i);
    return s;
}
// A faulty slave: a 2-register read answered with one register's byte count.
std::string shortPdu(int unit, int addr) { return b({3, 2}) + word(1000 * unit + addr); }
// What a slave's registers hold: 1000 u + a; or short answers (its fault);
// or one value everywhere (status words all clear), so that answers to
// different requests are equal byte for byte, as copies are.
enum class Slave { Right, Short, Equal };
std::string pduOf(Slave s, int unit, int addr, int count) {
    if (s == Slave::Short) return shortPdu(unit, addr);
    if (s == Slave::Right) return regsPdu(unit, addr, count);
    std::string out = b({3, 2 * count});
    for (int i = 0; i < count; ++i) out += word(0);
    return out;
}
std::string mbap(uint16_t tid, int unit, const std::string& pdu) {
    return word(tid) + b({0, 0}) + word(static_cast<int>(pdu.size()) + 1) + b({unit}) + pdu;
}

// A slave behind a simulated DTU: each request gets the datagrams its plan
// says, each after its own delay.
class Peer {
public:
    using Plan = std::function<std::vector<std::pair<int, std::string>>(int n, const std::string& pdu)>;
    Peer(DtuSim& d, Plan plan) : d_(d), plan_(std::move(plan)), thread_([this] { run(); }) {
        d_.onData = [this](const uint8_t* p, size_t n) {
            if (n != 8 || p[1] != 3 || !modbusCrcOk(p, 8)) return;  // reads; a broadcast write gets nothing
            const int addr = p[2] << 8 | p[3], count = p[4] << 8 | p[5];
            const std::string pdu = readPdu(addr, count);
            std::lock_guard<std::mutex> lk(m_);
            for (const auto& [ms, answer] : plan_(asked_++, std::string(1, char(p[0])) + pdu))
                due_.emplace(Clock::now() + std::chrono::milliseconds(ms), answer);
            cv_.notify_one();
        };
    }
    ~Peer() {
        {
            std::lock_guard<std::mutex> lk(m_);
            stop_ = true;
            cv_.notify_one();
        }
        thread_.join();
        d_.onData = nullptr;
    }
    void restart() {
        std::lock_guard<std::mutex> lk(m_);
        asked_ = 0;
    }

private:
    void run() {
        std::unique_lock<std::mutex> lk(m_);
        while (!stop_) {
            if (due_.empty()) {
                cv_.wait(lk);
                continue;
            }
            if (cv_.wait_until(lk, due_.begin()->first) == std::cv_status::no_timeout) continue;
            const std::string a = due_.begin()->second;
            due_.erase(due_.begin());
            d_.sendData(reinterpret_cast<const uint8_t*>(a.data()), a.size());
        }
    }
    DtuSim& d_;
    Plan plan_;
    std::mutex m_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::string> due_;
    int asked_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// The RTU answer of unit `req[0]` to the read `req[1..]` (unit, function, address, count).
std::string answerTo(const std::string& req, Slave slave = Slave::Right) {
    const int unit = static_cast<uint8_t>(req[0]);
    const int addr = static_cast<uint8_t>(req[2]) << 8 | static_cast<uint8_t>(req[3]);
    const int count = static_cast<uint8_t>(req[5]);
    const std::string pdu = pduOf(slave, unit, addr, count);
    return rtu(static_cast<uint8_t>(unit), 3, pdu.substr(1));
}

struct Tally {
    int right = 0, timedOut = 0, wrong = 0;
    std::string firstWrong;
    void add(const Tally& t) {
        right += t.right;
        timedOut += t.timedOut;
        wrong += t.wrong;
        if (firstWrong.empty()) firstWrong = t.firstWrong;
    }
};

constexpr int TIMEOUT_MS = 1000;  // the gateway's, and the serial master's own

struct LinksFixture : BridgeFixture {
    LinksFixture()
        : BridgeFixture([] {
              std::string com7 = portXml(7, 1, 1,
                                         dtuXml("LATE", "1") + dtuXml("TWICE1", "2") + dtuXml("TWICE20", "3") +
                                             dtuXml("TWICE50", "4") + dtuXml("BAD", "5") + dtuXml("NEVER", "6") +
                                             dtuXml("EQUAL", "7") + dtuXml("EQUAL20", "8"));
              com7.insert(com7.find(" cmt="), " modbus=\"1\"");
              return com7;
          }()) {
        GatewayOptions o;
        o.listen = VDIPAddress(127, 0, 0, 1, 0);
        o.timeoutMs = TIMEOUT_MS;
        gw = std::make_shared<ModbusGateway>(core->modbus(), clock, o);
        SysError e;
        started = gw->start(e);
    }
    ~LinksFixture() {
        peers.clear();
        gw->stop();
    }
    Peer& peer(const std::string& devNo, Peer::Plan plan) {
        DtuSim& d = sim(devNo);
        online(d, devNo);
        peers.push_back(std::make_unique<Peer>(d, std::move(plan)));
        return *peers.back();
    }
    // `masters` gateway masters at once, `each` reads of 2 registers from
    // addresses of their own; a 0x0B (or nothing) is a time-out.
    Tally throughGateway(int unit, int masters, int each, Slave slave) {
        std::vector<Tally> t(static_cast<size_t>(masters));
        std::vector<std::thread> th;
        for (int k = 0; k < masters; ++k)
            th.emplace_back([&, k] {
                ModbusMaster m(gw->port());
                Tally& my = t[static_cast<size_t>(k)];
                for (int i = 0; i < each; ++i) {
                    const int addr = 100 * k + 10 * i + masters;
                    const uint16_t tid = static_cast<uint16_t>(1000 * k + i);
                    const std::string want = mbap(tid, unit, pduOf(slave, unit, addr, 2));
                    m.send(mbap(tid, unit, readPdu(addr, 2)));
                    const std::string got = m.answer(10 * TIMEOUT_MS);
                    if (got == want) {
                        ++my.right;
                    } else if (got.empty() || got == mbap(tid, unit, b({0x83, 0x0B}))) {
                        ++my.timedOut;
                    } else {
                        ++my.wrong;
                        if (my.firstWrong.empty()) my.firstWrong = "master " + std::to_string(k) + " read " + std::to_string(i);
                    }
                }
            });
        for (auto& x : th) x.join();
        Tally all;
        for (const Tally& x : t) all.add(x);
        return all;
    }
    // A serial master on the port: a read, its answer within the time-out,
    // else its next read (as it would on a slow slave).
    Tally throughPort(SerialProgram& prog, int unit, int n, Slave slave) {
        Tally t;
        for (int i = 0; i < n; ++i) {
            const int addr = 500 + 10 * i;
            const std::string req = rtu(static_cast<uint8_t>(unit), 3, readPdu(addr, 2).substr(1));
            const std::string want = answerTo(req, slave);
            prog.write(req);
            const std::string got = prog.read(want.size(), TIMEOUT_MS);
            if (got == want) {
                ++t.right;
            } else if (got.empty()) {
                ++t.timedOut;
            } else {
                ++t.wrong;
                if (t.firstWrong.empty()) t.firstWrong = "serial read " + std::to_string(i);
                prog.read(64, 100);  // what is left of it
            }
        }
        return t;
    }
    uint64_t drops(const char* devNo, DropReason r) {
        return core->dtuDrops(core->findDtu(devNo)).n[0][static_cast<size_t>(r)];
    }
    std::shared_ptr<ModbusGateway> gw;
    bool started = false;
    std::vector<std::unique_ptr<Peer>> peers;
};
}  // namespace

TEST(ModbusLinks, NoAnswerReachesTheWrongRequestWhateverTheLinkDoes) {
    LinksFixture f;
    ASSERT_TRUE(f.started);
    auto copyAfter = [](int ms) {
        return [ms](int, const std::string& req) { return std::vector<std::pair<int, std::string>>{{0, answerTo(req)}, {ms, answerTo(req)}}; };
    };
    Peer& late = f.peer("LATE", [](int n, const std::string& req) {
        return std::vector<std::pair<int, std::string>>{{n == 0 ? 1500 : 300, answerTo(req)}};
    });
    std::vector<Peer*> twice = {&f.peer("TWICE1", copyAfter(1)), &f.peer("TWICE20", copyAfter(20)),
                                &f.peer("TWICE50", copyAfter(50))};
    Peer& bad = f.peer("BAD", [](int, const std::string& req) {
        return std::vector<std::pair<int, std::string>>{{0, answerTo(req, Slave::Short)}};
    });
    Peer& equal = f.peer("EQUAL", [](int, const std::string& req) {
        return std::vector<std::pair<int, std::string>>{{0, answerTo(req, Slave::Equal)}};
    });
    Peer& equalTwice = f.peer("EQUAL20", [](int, const std::string& req) {
        return std::vector<std::pair<int, std::string>>{{0, answerTo(req, Slave::Equal)}, {20, answerTo(req, Slave::Equal)}};
    });
    Peer& never = f.peer("NEVER", [](int, const std::string&) { return std::vector<std::pair<int, std::string>>{}; });
    auto prog = f.program(7);

    const struct Case {
        const char* what;
        Peer* peer;
        int unit;
        int each1, each4, serial;  // reads: one master, each of four, the serial master
        Slave slave;
        int timeouts;  // of each run
    } cases[] = {
        // The first answer comes after 1.5 s, past the time-out: that read
        // times out, its answer is dropped while the DTU drains; all others are right.
        {"late, then 300 ms", &late, 1, 6, 2, 6, Slave::Right, 1},
        {"twice, the copy 1 ms later", twice[0], 2, 30, 10, 30, Slave::Right, 0},
        {"twice, the copy 20 ms later", twice[1], 3, 30, 10, 30, Slave::Right, 0},
        {"twice, the copy 50 ms later", twice[2], 4, 30, 10, 30, Slave::Right, 0},
        // The slave's own fault reaches the master that must diagnose it.
        {"a byte count of one register for two", &bad, 5, 5, 2, 5, Slave::Short, 0},
        {"never", &never, 6, 2, 1, 2, Slave::Right, -1},
        // Answers to different requests equal byte for byte: no byte tells
        // them from copies. The DTU is asked again once no copy can come,
        // for the gateway's master and the serial one alike.
        {"equal values everywhere", &equal, 7, 6, 2, 6, Slave::Equal, 0},
        {"equal values everywhere, each answer twice (20 ms)", &equalTwice, 8, 6, 2, 6, Slave::Equal, 0},
    };
    for (const Case& c : cases) {
        for (int run = 0; run < 3; ++run) {
            c.peer->restart();
            const Tally t = run == 0   ? f.throughGateway(c.unit, 1, c.each1, c.slave)
                            : run == 1 ? f.throughGateway(c.unit, 4, c.each4, c.slave)
                                       : f.throughPort(*prog, c.unit, c.serial, c.slave);
            const int n = run == 0 ? c.each1 : run == 1 ? 4 * c.each4 : c.serial;
            const char* how = run == 0 ? "one master" : run == 1 ? "four masters" : "serial master";
            EXPECT_EQ(t.wrong, 0) << c.what << ", " << how << ": " << t.firstWrong;
            EXPECT_EQ(t.timedOut, c.timeouts < 0 ? n : c.timeouts) << c.what << ", " << how;
            EXPECT_EQ(t.right + t.timedOut + t.wrong, n) << c.what << ", " << how;
        }
    }
    // Every copy was dropped and counted as one; the late answers as late.
    EXPECT_EQ(f.drops("TWICE1", DropReason::Duplicate), 30u + 40u + 30u);
    EXPECT_EQ(f.drops("TWICE20", DropReason::Duplicate), 100u);
    EXPECT_EQ(f.drops("TWICE50", DropReason::Duplicate), 100u);
    EXPECT_EQ(f.drops("LATE", DropReason::Late), 3u);
    EXPECT_EQ(f.drops("BAD", DropReason::Late), 0u);
    // Every gateway request ended in exactly one column.
    const GatewayCounts c = f.gw->totals();
    EXPECT_EQ(c.requests, c.ended());
    EXPECT_EQ(c.requests, 6u + 8 + 3 * (30 + 40) + 5 + 8 + 2 + 4 + 2 * (6 + 8));
    // Its datagrams are counted where every other send is.
    EXPECT_GE(f.dtu("TWICE1")->txDatagrams.load(), 30u + 40u + 30u);
}
