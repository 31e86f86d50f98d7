// The manager at scale, started as users start it (the window offscreen,
// history and metrics on): 99 ports (a reader in this program drains each)
// and 10,000 DTUs, or as many as asked, all logged on at once from one UDP
// socket of ours. Measures, in a network namespace of its own (so that
// /proc/net/snmp counts only this traffic): the start, how long until every
// logon is on line and in the history, a save of Config.xml and a metrics
// scrape (each through the program's own command or endpoint), idle CPU
// and memory with every DTU on line, then a smooth 60,000 DtuData packets/s
// for 4 s, then higher rates for the capacity; datagrams dropped at the
// manager's socket, its CPU, and every byte that reaches the ports,
// checked. Needs root for the namespace; without one it runs on loopback
// and cannot count drops.
// Usage: bench_scale [idle seconds [ports [DTUs]]]   (default 30 99 10000)
#include <sys/epoll.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "support/TestNet.h"

using namespace bench;

namespace {
int PORTS = 99;
int DTUS = 10000;
constexpr size_t PAYLOAD = 32;

// DTU i sits on port i % 99 + 1; every third port is Unknow (serProto 0),
// which serves only its first DTU; the others are Kestrel with LED 1.
int portOf(int i) { return i % PORTS + 1; }
bool unknow(int port) { return port % 3 == 0; }
bool selected(int i) { return !unknow(portOf(i)) || i < PORTS; }
std::string devNo(int i) { return "N" + std::to_string(100000 + i); }
// What DTU i sends: its port and number, so the reader can check each piece.
std::string payload(int i) {
    char head[32];
    std::snprintf(head, sizeof head, "<%03d:%06d:", portOf(i), i);
    std::string p = head;
    p.resize(PAYLOAD - 1, '-');
    return p + '>';
}

std::string configText(uint16_t udpPort) {
    std::vector<std::string> dtus(PORTS + 1);
    for (int i = 0; i < DTUS; ++i) dtus[portOf(i)] += dtuXml(devNo(i), "1", selected(i));
    std::string xml = sysLine("udpport=\"" + std::to_string(udpPort) + "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"");
    for (int p = 1; p <= PORTS; ++p) xml += portXml(p, unknow(p) ? 0 : 2, 1, dtus[p]);
    return xml + "</VSPConfig>";
}

// Drains every port and checks it carries whole payloads of its own DTUs.
class Readers {
public:
    explicit Readers(const TempDir& dir) : ep_(epoll_create1(0)), got_(PORTS + 1) {
        for (int p = 1; p <= PORTS; ++p) {
            int fd = openRaw(dir.file("ports/COM" + std::to_string(p)), true);
            fds_.push_back(fd);
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u32 = static_cast<uint32_t>(p);
            epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &e);
        }
        t_ = std::thread([this] { run(); });
    }
    ~Readers() {
        stop_ = true;
        t_.join();
        for (int fd : fds_) close(fd);
        close(ep_);
    }
    uint64_t bytes() const { return bytes_; }
    uint64_t bad() const { return bad_; }

private:
    void run() {
        epoll_event ev[64];
        char buf[65536];
        while (!stop_) {
            int n = epoll_wait(ep_, ev, 64, 50);
            for (int i = 0; i < n; ++i) {
                int p = static_cast<int>(ev[i].data.u32);
                ssize_t r = read(fds_[static_cast<size_t>(p - 1)], buf, sizeof buf);
                if (r <= 0) continue;
                bytes_ += static_cast<uint64_t>(r);
                std::string& s = got_[static_cast<size_t>(p)];
                s.append(buf, static_cast<size_t>(r));
                size_t at = 0;
                for (; s.size() - at >= PAYLOAD; at += PAYLOAD) {
                    int port = -1, dtu = -1;
                    if (std::sscanf(s.c_str() + at, "<%3d:%6d:", &port, &dtu) != 2 || port != p || dtu < 0 ||
                        dtu >= DTUS || s.compare(at, PAYLOAD, payload(dtu)) != 0)
                        ++bad_;
                }
                s.erase(0, at);
            }
        }
    }
    int ep_;
    std::vector<int> fds_;
    std::vector<std::string> got_;
    std::atomic<uint64_t> bytes_{0}, bad_{0};
    std::atomic<bool> stop_{false};
    std::thread t_;
};

struct Phase {
    double rate = 0, seconds = 0, achieved = 0, cpuShare = 0, usPerPacket = 0;
    size_t sent = 0;
    long long rcvbufErrors = -1, inErrors = -1;
    uint64_t expected = 0, delivered = 0, bad = 0;
};
}  // namespace

// How many DTUs the history has on line (read only, as another reader).
long onlineInHistory(const std::string& db) {
    const auto [out, status] = shell("sqlite3 -readonly " + db +
                                     " 'SELECT count(DISTINCT dtu) FROM event WHERE kind = 0' 2>/dev/null");
    return status == 0 ? std::atol(out.c_str()) : -1;
}

int main(int argc, char** argv) {
    const double idleSecs = argc > 1 ? std::atof(argv[1]) : 30.0;
    if (argc > 2) PORTS = std::atoi(argv[2]);
    if (argc > 3) DTUS = std::atoi(argv[3]);
    if (PORTS < 1 || PORTS > 254 || DTUS < PORTS || DTUS > 999999)
        return std::fprintf(stderr, "usage: bench_scale [idle seconds [ports 1-254 [DTUs]]]\n"), 2;
    TestNet net;
    const std::string ns = net.ok ? net.manager : "";
    if (!net.ok)
        std::printf("no network namespace (%s): on loopback, without the drop count\n", net.why.c_str());
    auto inNs = [&](const std::function<void()>& f) { net.ok ? net.inside(ns, f) : f(); };

    TempDir dir;
    const uint16_t udpPort = net.ok ? 21012 : freeUdpPort();
    dir.write("Config.xml", configText(udpPort));
    ManagerProcess manager(dir);
    const uint16_t metricsPort = 47898;
    const auto started = Steady::now();
    manager.start(ns, {"--metrics", std::to_string(metricsPort)});
    bool up = false;
    inNs([&] {
        up = eventually(
            [&] { return std::filesystem::exists(dir.file("ports/COM" + std::to_string(PORTS))) && udpPortTaken(udpPort); },
            60000);
    });
    const double startSecs = secondsSince(started);
    if (!up) {
        std::fprintf(stderr, "the manager did not start:\n%s", manager.log().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const pid_t pid = pidOf(dir.file("vsp-manager"));

    Readers readers(dir);
    std::unique_ptr<Fleet> fleet;
    inNs([&] { fleet = std::make_unique<Fleet>(VDIPAddress(127, 0, 0, 1, udpPort)); });
    std::vector<std::string> numbers;
    for (int i = 0; i < DTUS; ++i) numbers.push_back(devNo(i));
    const auto logons = Steady::now();
    fleet->logon(numbers);
    // Settled: every DTU on line and written to the history.
    const bool settled = eventually(
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a look each 0.1 s leaves the cores to it
            return onlineInHistory(dir.file("history.db")) >= DTUS;
        },
        120000);
    const double settleSecs = secondsSince(logons);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // a tick or two went by

    std::printf("%d ports (a third Unknow, the rest Kestrel), %d DTUs logged on at once from one UDP socket%s\n", PORTS,
                DTUS, net.ok ? ", in a network namespace of its own" : "");
    std::printf("  start (ports made, socket bound): %.2f s\n", startSecs);
    std::printf("  all logged on at once: %s in %.2f s (every DTU on line and in the history)\n",
                settled ? "settled" : "NOT settled", settleSecs);
    auto timed = [](const std::string& command) {
        const auto t0 = Steady::now();
        const auto [out, status] = shell(command);
        return std::make_pair(status == 0 ? secondsSince(t0) : -1.0, out);
    };
    std::string saved;
    inNs([&] { saved = dir.file("vsp-manager") + " --dir " + dir.path + " save-select >/dev/null 2>&1"; });
    const auto [saveSecs, saveOut] = timed(saved);
    std::printf("  save-select (Config.xml written): %.3f s\n", saveSecs);
    std::pair<double, std::string> scrape;
    inNs([&] {
        scrape = timed("curl -sf http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics | wc -c");
    });
    std::printf("  a metrics scrape: %.3f s, %.1f MB\n", scrape.first, std::atof(scrape.second.c_str()) / 1048576);
    std::printf("  RSS with every DTU on line: %.1f MB\n", statusKb(pid, "VmRSS") / 1024.0);
    double c0 = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSecs));
    double idle = cpuSeconds(pid) - c0;
    std::printf("  idle, %d DTUs on line: %.2f CPU s in %.0f s = %.3f %% of a core\n", DTUS, idle, idleSecs,
                idle / idleSecs * 100);
    std::fflush(stdout);

    // Each DTU in turn, in a shuffled order.
    std::vector<int> order(DTUS);
    for (int i = 0; i < DTUS; ++i) order[static_cast<size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    std::vector<std::vector<uint8_t>> packets;
    for (int i : order) {
        std::string p = payload(i);
        packets.push_back(encodeLinkPacket(devNo(i), DtuData, reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    }
    uint64_t expected = 0;
    auto phase = [&](double rate, double seconds) {
        Phase ph;
        ph.rate = rate;
        ph.seconds = seconds;
        auto u0 = udpCounters(pid);
        const uint64_t e0 = expected, d0 = readers.bytes(), b0 = readers.bad();
        const double cpu0 = cpuSeconds(pid);
        const auto t0 = Steady::now();
        ph.sent = fleet->paced(packets, rate, static_cast<size_t>(rate * seconds), [&](size_t from, size_t n) {
            for (size_t k = from; k < from + n; ++k)
                if (selected(order[k % order.size()])) expected += PAYLOAD;
        });
        const double wall = secondsSince(t0);
        ph.cpuShare = (cpuSeconds(pid) - cpu0) / wall;
        ph.achieved = static_cast<double>(ph.sent) / wall;
        // What is still on its way through the manager, then quiet.
        uint64_t last = ~0ull;
        while (readers.bytes() != last) {
            last = readers.bytes();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        ph.usPerPacket = (cpuSeconds(pid) - cpu0) * 1e6 / static_cast<double>(ph.sent);
        auto u1 = udpCounters(pid);
        if (net.ok) {
            ph.rcvbufErrors = u1["RcvbufErrors"] - u0["RcvbufErrors"];
            ph.inErrors = u1["InErrors"] - u0["InErrors"];
        }
        ph.expected = expected - e0;
        ph.delivered = readers.bytes() - d0;
        ph.bad = readers.bad() - b0;
        std::printf("  %6.0f pps for %.0f s (sent %zu at %.0f pps): socket drops %lld (RcvbufErrors; InErrors %lld),"
                    " manager CPU %.1f %% of a core, %.2f CPU us per packet; bytes to the ports %llu of %llu"
                    " (lost %lld), wrong pieces %llu\n",
                    rate, seconds, ph.sent, ph.achieved, ph.rcvbufErrors, ph.inErrors, ph.cpuShare * 100,
                    ph.usPerPacket, static_cast<unsigned long long>(ph.delivered),
                    static_cast<unsigned long long>(ph.expected),
                    static_cast<long long>(ph.expected) - static_cast<long long>(ph.delivered),
                    static_cast<unsigned long long>(ph.bad));
        std::fflush(stdout);
        return ph;
    };
    std::printf("DtuData packets of %zu data bytes, each DTU in turn (shuffled), one packet batch each 0.5 ms:\n",
                PAYLOAD);
    phase(60000, 4);
    double capacity = 0;
    for (double rate : {100000.0, 150000.0, 200000.0}) {
        Phase ph = phase(rate, 3);
        if (ph.rcvbufErrors == 0 && ph.inErrors == 0 && ph.delivered == ph.expected && ph.achieved > 0.95 * rate)
            capacity = rate;
    }
    if (net.ok) std::printf("  capacity: %.0f pps with zero drops (highest rate tried that passed)\n", capacity);
    std::printf("  RSS at the end: %.1f MB (peak %.1f MB)\n", statusKb(pid, "VmRSS") / 1024.0,
                statusKb(pid, "VmHWM") / 1024.0);
    manager.terminate();
    return 0;
}
