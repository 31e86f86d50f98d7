// The Modbus TCP gateway and the late-answer guard, against the real
// manager. DTU simulators in this process answer reads at once (unit u,
// address a: 1000 u + a), so what is measured is the manager's own path.
//  1. One read at a time, alternating: through the Modbus port (a serial
//     program) and through the gateway (one TCP connection): the medians and
//     what the gateway adds.
//  2. 16 masters, each its own connection, polling 48 DTUs; one master polls
//     a 49th DTU whose slave takes 2 s: the others' latencies with and
//     without it.
//  3. A slow link: every answer 300-1000 ms late, 5 % at 3 s; a serial master
//     with a 500 ms time-out polls through the Modbus port: answers handed to
//     the wrong request (must be 0), and the late ones against the count.
// Usage: bench_gateway [reads] [polls] [parts]   (default 2000, 200, 123)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "BenchSupport.h"
#include "support/Frames.h"
#include "support/ModbusMaster.h"

using namespace bench;

namespace {
std::string b(std::initializer_list<int> v) {
    std::string s;
    for (int x : v) s += static_cast<char>(x);
    return s;
}
std::string values(int unit, int addr, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += b({(1000 * unit + addr + i) >> 8, (1000 * unit + addr + i) & 0xFF});
    return s;
}
std::string readPdu(int addr, int count) { return b({3, addr >> 8, addr & 0xFF, 0, count}); }
std::string mbap(uint16_t tid, int unit, const std::string& pdu) {
    return b({tid >> 8, tid & 0xFF, 0, 0, 0, static_cast<int>(pdu.size() + 1), unit}) + pdu;
}

// A DTU whose slave answers reads; `delayMs` picks each answer's delay (0: at once).
struct Slave {
    Slave(const OnePortManager& m, const std::string& devNo, std::function<int()> delayMs = nullptr) {
        DtuSimOptions o;
        o.devNo = devNo;
        o.peer = m.addr();
        sim = std::make_unique<DtuSim>(o);
        sim->onData = [this, delayMs](const uint8_t* p, size_t n) {
            if (n != 8 || p[1] != 3) return;
            const std::string a = rtu(p[0], 3, b({2 * p[5]}) + values(p[0], p[2] << 8 | p[3], p[5]));
            ++answers;
            const int ms = delayMs ? delayMs() : 0;
            if (ms == 0) return sim->sendData(reinterpret_cast<const uint8_t*>(a.data()), a.size());
            std::thread([this, a, ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                sim->sendData(reinterpret_cast<const uint8_t*>(a.data()), a.size());
                --pending;
            }).detach();
            ++pending;
        };
        sim->start();
        sim->logon();
    }
    ~Slave() {  // the late answers still on their way need the simulator
        while (pending > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::unique_ptr<DtuSim> sim;
    std::atomic<int> answers{0}, pending{0};
};

// A serial master: writes a request, reads its answer (9 + 2 count bytes) within `ms`; what it read.
std::string serialAsk(int fd, const std::string& req, size_t want, int ms) {
    if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) return {};
    std::string in;
    const auto until = Steady::now() + std::chrono::milliseconds(ms);
    while (in.size() < want) {
        const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Steady::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) in.append(buf, static_cast<size_t>(n));
    }
    return in;
}

double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

uint16_t gatewayPort(OnePortManager& m) {
    std::string out;
    eventually([&] {
        out = shell(std::string(VSP_MANAGER_BIN) + " --dir " + m.dir.path + " status").first;
        return out.find("modbus tcp\t") != std::string::npos;
    }, 10000);
    const size_t at = out.find("modbus tcp\t127.0.0.1:");
    return at == std::string::npos ? 0 : static_cast<uint16_t>(std::atoi(out.c_str() + at + 21));
}

uint64_t lateDrops(OnePortManager& m) {
    const std::string json = shell(std::string(VSP_MANAGER_BIN) + " --dir " + m.dir.path + " list --json").first;
    uint64_t sum = 0;
    // Late answers and copies: every answer that was not handed over.
    for (const char* key : {"\"late\": ", "\"duplicate\": "})
        for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1))
            sum += std::strtoull(json.c_str() + at + std::strlen(key), nullptr, 10);
    return sum;
}
}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int reads = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int polls = argc > 2 ? std::atoi(argv[2]) : 200;
    const std::string parts = argc > 3 ? argv[3] : "123";
    int failures = 0;
    if (parts.find('1') != std::string::npos) {
        // 1. Added latency.
        OnePortManager m({"L1"}, 0, 1, false, true);
        if (!m.start({"--modbus-tcp", "127.0.0.1:0"})) return 1;
        Slave s(m, "L1");
        const int fd = openRaw(m.portPath());
        ModbusMaster tcp(gatewayPort(m));
        if (!tcp.ok || fd < 0) return std::fprintf(stderr, "no gateway or port\n"), 1;
        const std::string req = rtu(1, 3, b({0, 5, 0, 2})), want = rtu(1, 3, b({4}) + values(1, 5, 2));
        eventually([&] { return serialAsk(fd, req, want.size(), 1000) == want; }, 10000);
        std::vector<double> port, gw;
        int wrong = 0;
        for (int i = 0; i < reads; ++i) {
            auto t0 = Steady::now();
            wrong += serialAsk(fd, req, want.size(), 2000) != want;
            port.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
            t0 = Steady::now();
            const uint16_t tid = static_cast<uint16_t>(i);
            wrong += tcp.ask(mbap(tid, 1, readPdu(5, 2))) != mbap(tid, 1, b({3, 4}) + values(1, 5, 2));
            gw.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        }
        ::close(fd);
        std::printf("1. one read at a time, %d each, alternating, values checked (wrong: %d)\n", reads, wrong);
        std::printf("   Modbus port (serial program): median %7.1f us, p99 %7.1f us\n", pct(port, 0.5), pct(port, 0.99));
        std::printf("   gateway (Modbus TCP):         median %7.1f us, p99 %7.1f us\n", pct(gw, 0.5), pct(gw, 0.99));
        std::printf("   gateway - port median: %+.1f us\n", pct(gw, 0.5) - pct(port, 0.5));
        failures += wrong;
    }
    if (parts.find('2') != std::string::npos) {
        // 2. 16 masters, 48 DTUs, and one 2 s slow DTU.
        std::vector<std::string> ids;
        for (int i = 1; i <= 49; ++i) ids.push_back("S" + std::to_string(i));
        OnePortManager m(ids, 0, 1, false, true);
        if (!m.start({"--modbus-tcp", "127.0.0.1:0"})) return 1;
        std::vector<std::unique_ptr<Slave>> slaves;
        for (int i = 1; i <= 49; ++i) slaves.push_back(std::make_unique<Slave>(m, ids[i - 1], i == 49 ? [] { return 2000; } : std::function<int()>{}));
        const uint16_t port = gatewayPort(m);
        // Under load a fast DTU's answer can outlast the time-out too: 0x0B, or
        // nothing within the master's own wait; told apart from a wrong answer.
        std::atomic<int> wrong{0}, slowTimeouts{0}, timeouts{0}, unanswered{0};
        auto phase = [&](bool slow, double seconds) {
            std::vector<std::vector<double>> lat(16);
            std::vector<std::thread> masters;
            std::atomic<bool> stop{false};
            std::thread slowMaster;
            if (slow)
                slowMaster = std::thread([&] {
                    ModbusMaster t(port);
                    for (uint16_t tid = 0; !stop; ++tid) {
                        const std::string got = t.ask(mbap(tid, 49, readPdu(1, 1)), 5000);
                        // Until its round trip is measured, the 2 s DTU outlasts the 1 s time-out: 0x0B.
                        if (got == mbap(tid, 49, b({0x83, 0x0B}))) ++slowTimeouts;
                        else wrong += got != mbap(tid, 49, b({3, 2}) + values(49, 1, 1));
                    }
                });
            for (int k = 0; k < 16; ++k)
                masters.emplace_back([&, k] {
                    ModbusMaster t(port);
                    for (uint16_t tid = 0; !stop; ++tid) {
                        const int unit = 1 + (k * 3 + tid) % 48, addr = tid % 100;
                        const auto t0 = Steady::now();
                        const std::string got = t.ask(mbap(tid, unit, readPdu(addr, 2)));
                        if (got == mbap(tid, unit, b({0x83, 0x0B}))) ++timeouts;
                        else if (got.empty()) ++unanswered;
                        else wrong += got != mbap(tid, unit, b({3, 4}) + values(unit, addr, 2));
                        lat[static_cast<size_t>(k)].push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
                    }
                });
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            stop = true;
            for (auto& t : masters) t.join();
            if (slowMaster.joinable()) slowMaster.join();
            std::vector<double> all;
            for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
            return all;
        };
        eventually([&] {
            ModbusMaster t(port);
            return t.ask(mbap(1, 48, readPdu(0, 1)), 1000) == mbap(1, 48, b({3, 2}) + values(48, 0, 1));
        }, 10000);
        const std::vector<double> quiet = phase(false, 20), slowed = phase(true, 20);
        std::printf("2. 16 masters x 48 DTUs, 20 s each way, every answer checked by transaction id and value (wrong: %d)\n",
                    wrong.load());
        std::printf("   without the slow DTU: %zu answers, median %7.1f us, p99 %8.1f us\n", quiet.size(), pct(quiet, 0.5), pct(quiet, 0.99));
        std::printf("   a 17th master on a 2 s DTU: %zu answers, median %7.1f us, p99 %8.1f us (median %+.1f us)\n",
                    slowed.size(), pct(slowed, 0.5), pct(slowed, 0.99), pct(slowed, 0.5) - pct(quiet, 0.5));
        std::printf("   the 2 s DTU's requests answered 0x0B before its round trip was known: %d\n", slowTimeouts.load());
        std::printf("   the other DTUs' requests answered 0x0B: %d, not answered within the master's wait: %d\n",
                    timeouts.load(), unanswered.load());
        failures += wrong;
    }
    if (parts.find('3') != std::string::npos) {
        // 3. The slow link through a Modbus port.
        OnePortManager m({"W1"}, 0, 1, false, true);
        if (!m.start()) return 1;
        std::mt19937 rng(7);
        std::mutex rngLock;
        Slave s(m, "W1", [&] {
            std::lock_guard<std::mutex> lk(rngLock);
            return rng() % 20 == 0 ? 3000 : 300 + static_cast<int>(rng() % 701);
        });
        const int fd = openRaw(m.portPath());
        eventually([&] { return s.answers > 0 || (serialAsk(fd, rtu(1, 3, b({0, 0, 0, 1})), 7, 1500), false); }, 10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        const int before = s.answers;
        const uint64_t lateBefore = lateDrops(m);
        int right = 0, wrongAnswers = 0, none = 0;
        for (int i = 0; i < polls; ++i) {
            // Requests of different shapes in turn (1 to 8 registers, from their own address).
            const int count = 1 + i % 8, addr = 10 * count;
            const std::string want = rtu(1, 3, b({2 * count}) + values(1, addr, count));
            const std::string got = serialAsk(fd, rtu(1, 3, b({0, addr, 0, count})), want.size(), 500);
            // The master's own check of an answer: unit, function and length, as a serial master reads it.
            if (got.empty()) ++none;
            else if (got == want) ++right;
            else ++wrongAnswers;
            if (got.size() < want.size() && !got.empty()) tcflush(fd, TCIFLUSH);
        }
        // The master's next request (a broadcast, which nobody answers) makes the last one's answer late too.
        const std::string broadcast = rtu(0, 6, b({0, 1, 0, 1}));
        if (::write(fd, broadcast.data(), broadcast.size()) != ssize_t(broadcast.size())) ++failures;
        while (s.pending > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::close(fd);
        const int sent = s.answers - before;
        const uint64_t late = lateDrops(m) - lateBefore;
        // A wrong answer was handed over too: it counts among those sent, and as a failure below.
        std::printf("3. slow link (answers 300-1000 ms, 5 %% at 3 s), master time-out 500 ms, %d polls through a Modbus port\n", polls);
        std::printf("   right %d, none within the time-out %d, handed to the wrong request %d\n", right, none, wrongAnswers);
        std::printf("   answers the slaves sent %d = right %d + counted late %llu: %s\n", sent, right,
                    static_cast<unsigned long long>(late), sent == right + wrongAnswers + static_cast<int>(late) ? "every late one counted" : "MISMATCH");
        failures += wrongAnswers + (sent != right + wrongAnswers + static_cast<int>(late));
    }
    return failures ? 1 : 0;
}
