// The manager left running under mixed traffic, as a fleet would keep it:
// 50 Kestrel ports with 40 DTUs each (one LED number per DTU), data both
// ways, DTUs moving between two endpoints, and ten ports that their program
// opens and closes every second. Every ten seconds it samples the manager's
// RSS, open descriptors and threads, and at the end gives the RSS slope over
// the last half of the run. Beside it, socat bridges one pseudo-terminal to
// a UDP echo under the same per-port load: its RSS is the yardstick.
//
// Checked, every byte: the always-open ports get each DTU's datagrams whole,
// in order and none missing; the DTUs get every frame written for their LED
// number; the reopened ports never start with the tail of a datagram and
// never get a piece twice; socat's echo comes back whole.
//
// Usage: bench_soak [seconds [datagrams per second]]   (default 3600, 2000)
#include <poll.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSupport.h"

using namespace bench;

namespace {
constexpr int PORTS = 50, CHURN = 10;  // ports 41-50 are opened and closed
constexpr int PER_PORT = 40;
constexpr int DTUS = PORTS * PER_PORT;
constexpr size_t PAYLOAD = 32;
double dataPerSecond = 2000;  // DTU -> port, all DTUs in turn; the second argument
constexpr int FRAME_EVERY_MS = 50;         // port -> DTU, on each steady port
constexpr int MOVE_EVERY_S = 30;           // a tenth of the DTUs log on from the other endpoint
constexpr int SAMPLE_EVERY_S = 10;

int portOf(int i) { return i / PER_PORT + 1; }
int ledOf(int i) { return i % PER_PORT + 1; }
bool steady(int port) { return port <= PORTS - CHURN; }
std::string devNo(int i) { return "S" + std::to_string(10000 + i); }

// DTU i's n-th datagram: its port, number and sequence, checkable piece by piece.
std::string payload(int i, uint32_t seq) {
    char p[PAYLOAD + 1];
    std::snprintf(p, sizeof p, "<%02u:%04u:%010u:----------->", static_cast<unsigned>(portOf(i)) % 100u,
                  static_cast<unsigned>(i) % 10000u, seq);
    return std::string(p, PAYLOAD);
}
bool parsePayload(const char* p, int& port, int& dtu, uint32_t& seq) {
    return p[0] == '<' && p[PAYLOAD - 1] == '>' && std::sscanf(p, "<%2d:%4d:%10u:", &port, &dtu, &seq) == 3;
}

std::string configText(uint16_t udpPort) {
    std::string xml = sysLine("udpport=\"" + std::to_string(udpPort) + "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"");
    for (int p = 1; p <= PORTS; ++p) {
        std::string dtus;
        for (int k = 0; k < PER_PORT; ++k) {
            const int i = (p - 1) * PER_PORT + k;
            dtus += dtuXml(devNo(i), std::to_string(ledOf(i)));
        }
        xml += portXml(p, 2, 1, dtus);
    }
    return xml + "</VSPConfig>";
}

struct Totals {
    std::atomic<uint64_t> sentToPorts{0}, steadyExpected{0}, steadyGot{0}, steadyMissing{0}, churnGot{0};
    std::atomic<uint64_t> framesWritten{0}, frameBytesWritten{0}, frameBytesGot{0};
    std::atomic<uint64_t> bad{0}, reopens{0}, moves{0};
};

// The serial programs: steady ports read all the time and write a frame for
// each LED number in turn; churn ports are opened, read for a moment, closed.
class Programs {
public:
    Programs(const TempDir& dir, Totals& t) : dir_(dir), t_(t), lastSeq_(DTUS, 0), fds_(PORTS + 1, -1), got_(PORTS + 1) {
        for (int p = 1; p <= PORTS; ++p) fds_[static_cast<size_t>(p)] = openRaw(path(p), true);
        reader_ = std::thread([this] { read(); });
        churner_ = std::thread([this] { churn(); });
    }
    // Frames for the DTUs, once they are on line.
    void startWriting() {
        writer_ = std::thread([this] { write(); });
    }
    ~Programs() {
        stop_ = true;
        reader_.join();
        if (writer_.joinable()) writer_.join();
        churner_.join();
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    // The end: no more frames, while the ports are still read.
    void stopWriting() {
        writing_ = false;
        if (writer_.joinable()) writer_.join();
    }

private:
    std::string path(int p) const { return dir_.file("ports/COM" + std::to_string(p)); }
    // Whole payloads off the front of what port p gave; a piece that is not
    // one, or a DTU's piece out of order, is counted bad.
    void take(int p, const char* buf, size_t n) {
        std::string& s = got_[static_cast<size_t>(p)];
        s.append(buf, n);
        size_t at = 0;
        for (; s.size() - at >= PAYLOAD; at += PAYLOAD) {
            int port = 0, dtu = 0;
            uint32_t seq = 0;
            if (!parsePayload(s.data() + at, port, dtu, seq) || port != p || dtu < 0 || dtu >= DTUS ||
                s.compare(at, PAYLOAD, payload(dtu, seq)) != 0) {
                ++t_.bad;
                continue;
            }
            uint32_t& last = lastSeq_[static_cast<size_t>(dtu)];
            if (seq <= last) {
                ++t_.bad;  // twice, or out of order
            } else if (steady(p)) {
                t_.steadyMissing += seq - last - 1;
                t_.steadyGot += PAYLOAD;
            } else {
                t_.churnGot += PAYLOAD;
            }
            last = seq;
        }
        s.erase(0, at);
    }
    void read() {
        char buf[65536];
        while (!stop_) {
            std::vector<pollfd> ps;
            std::vector<int> which;
            {
                std::lock_guard<std::mutex> lk(mu_);
                for (int p = 1; p <= PORTS; ++p)
                    if (fds_[static_cast<size_t>(p)] >= 0) {
                        ps.push_back({fds_[static_cast<size_t>(p)], POLLIN, 0});
                        which.push_back(p);
                    }
            }
            if (poll(ps.data(), ps.size(), 50) <= 0) continue;
            std::lock_guard<std::mutex> lk(mu_);
            for (size_t k = 0; k < ps.size(); ++k) {
                if (!(ps[k].revents & POLLIN) || fds_[static_cast<size_t>(which[k])] != ps[k].fd) continue;
                const ssize_t r = ::read(ps[k].fd, buf, sizeof buf);
                if (r > 0) take(which[k], buf, static_cast<size_t>(r));
            }
        }
    }
    void write() {
        uint32_t n = 0;
        while (writing_) {
            const int led = static_cast<int>(n % PER_PORT) + 1;
            for (int p = 1; p <= PORTS - CHURN; ++p) {
                char data[24];
                std::snprintf(data, sizeof data, "F%02d:%02d:%010u", p, led, n);
                const std::string f = kestrel(static_cast<uint8_t>(led), data);
                std::lock_guard<std::mutex> lk(mu_);
                if (::write(fds_[static_cast<size_t>(p)], f.data(), f.size()) == static_cast<ssize_t>(f.size())) {
                    ++t_.framesWritten;
                    t_.frameBytesWritten += f.size();
                }
            }
            ++n;
            std::this_thread::sleep_for(std::chrono::milliseconds(FRAME_EVERY_MS));
        }
    }
    // Each churn port in turn: closed, then opened anew; a fresh open starts
    // with nothing of what came while it was closed.
    void churn() {
        int p = PORTS - CHURN + 1;
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 / CHURN));
            std::lock_guard<std::mutex> lk(mu_);
            int& fd = fds_[static_cast<size_t>(p)];
            close(fd);
            got_[static_cast<size_t>(p)].clear();
            fd = openRaw(path(p), true);
            ++t_.reopens;
            p = p == PORTS ? PORTS - CHURN + 1 : p + 1;
        }
    }

    const TempDir& dir_;
    Totals& t_;
    std::mutex mu_;
    std::vector<uint32_t> lastSeq_;
    std::vector<int> fds_;
    std::vector<std::string> got_;
    std::atomic<bool> stop_{false}, writing_{true};
    std::thread reader_, writer_, churner_;
};

// The DTUs: two UDP sockets of ours (two endpoints), logons, data at a
// steady rate, and the frames the manager sends them, checked.
class Dtus {
public:
    Dtus(uint16_t managerPort, Totals& t) : t_(t), side_(DTUS, 0), seq_(DTUS, 0) {
        for (int& fd : fds_) {
            fd = boundUdp(0);
            int big = 8 << 20;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
            sockaddr_in sa = VDIPAddress(127, 0, 0, 1, managerPort).ToSockaddr();
            connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        }
        for (int i = 0; i < DTUS; ++i) logon(i);
        receiver_ = std::thread([this] { receive(); });
        sender_ = std::thread([this] { send(); });
    }
    ~Dtus() {
        stop_ = true;
        sender_.join();
        receiver_.join();
        for (int fd : fds_) close(fd);
    }

private:
    void logon(int i) {
        const auto p = encodeLinkPacket(devNo(i), DtuLogon);
        (void)!::send(fds_[side_[static_cast<size_t>(i)]], p.data(), p.size(), 0);
    }
    void send() {
        const auto t0 = Steady::now();
        uint64_t sent = 0;
        int next = 0, moveFrom = 0;
        auto lastMove = Steady::now();
        while (!stop_) {
            if (secondsSince(lastMove) >= MOVE_EVERY_S) {
                lastMove = Steady::now();
                for (int k = 0; k < DTUS / 10; ++k, moveFrom = (moveFrom + 1) % DTUS) {
                    side_[static_cast<size_t>(moveFrom)] ^= 1;
                    logon(moveFrom);
                    ++t_.moves;
                }
            }
            const uint64_t due = static_cast<uint64_t>(dataPerSecond * secondsSince(t0));
            for (; sent < due; ++sent, next = (next + 1) % DTUS) {
                const size_t i = static_cast<size_t>(next);
                const std::string body = payload(next, ++seq_[i]);
                const auto p = encodeLinkPacket(devNo(next), DtuData, reinterpret_cast<const uint8_t*>(body.data()),
                                                body.size());
                if (::send(fds_[side_[i]], p.data(), p.size(), 0) != static_cast<ssize_t>(p.size())) --seq_[i];
                else if (steady(portOf(next))) t_.steadyExpected += PAYLOAD;
                ++t_.sentToPorts;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void receive() {
        uint8_t buf[2048];
        while (!stop_) {
            pollfd ps[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
            if (poll(ps, 2, 50) <= 0) continue;
            for (const pollfd& p : ps) {
                if (!(p.revents & POLLIN)) continue;
                const ssize_t n = recv(p.fd, buf, sizeof buf, 0);
                LinkPacket lp;
                if (n <= 0 || parseLinkPacket(buf, static_cast<size_t>(n), lp) != Parsed::Complete) continue;
                if (lp.type != DtuData) continue;
                // Frame "F<port>:<led>:<n>" for LED l goes to the DTU with that LED on that port.
                const std::string body(reinterpret_cast<const char*>(lp.body), lp.bodyLen);
                int port = 0, led = 0;
                const size_t at = body.find('F');
                const int i = std::atoi(std::string(lp.devNo).c_str() + 1) - 10000;
                if (at == std::string::npos || std::sscanf(body.c_str() + at, "F%2d:%2d:", &port, &led) != 2 ||
                    port != portOf(i) || led != ledOf(i)) {
                    ++t_.bad;
                    continue;
                }
                t_.frameBytesGot += lp.bodyLen;
            }
        }
    }

    Totals& t_;
    int fds_[2] = {-1, -1};
    std::vector<int> side_;
    std::vector<uint32_t> seq_;
    std::atomic<bool> stop_{false};
    std::thread sender_, receiver_;
};

// socat under one port's load: frames written to its terminal come back
// from the echo, whole.
class SocatYardstick {
public:
    explicit SocatYardstick(const TempDir& dir) : socat_(dir.file("socat-pty"), echo_.port) {
        if (!socat_.ready()) return;
        fd_ = openRaw(socat_.link, true);
        t_ = std::thread([this] { run(); });
    }
    ~SocatYardstick() {
        stop_ = true;
        if (t_.joinable()) t_.join();
        if (fd_ >= 0) close(fd_);
    }
    pid_t pid() const { return socat_.pid; }
    uint64_t sent() const { return sent_; }
    uint64_t got() const { return got_; }

private:
    void run() {
        char buf[65536];
        uint32_t n = 0;
        auto next = Steady::now();
        while (!stop_) {
            if (Steady::now() >= next) {
                char data[24];
                std::snprintf(data, sizeof data, "F01:01:%010u", n++);
                const std::string f = kestrel(1, data);
                if (::write(fd_, f.data(), f.size()) == static_cast<ssize_t>(f.size())) sent_ += f.size();
                next += std::chrono::milliseconds(FRAME_EVERY_MS);
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) {
                const ssize_t r = ::read(fd_, buf, sizeof buf);
                if (r > 0) got_ += static_cast<uint64_t>(r);
            }
        }
    }
    UdpEcho echo_;
    Socat socat_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> sent_{0}, got_{0};
    std::thread t_;
};

struct Sample {
    double minute;
    long rssKb, socatRssKb;
    int fds, threads;
};

int openFds(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
        ++n;
    return n;
}

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}
}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3600.0;
    if (argc > 2) dataPerSecond = std::atof(argv[2]);
    if (seconds < SAMPLE_EVERY_S || dataPerSecond <= 0) {
        std::fprintf(stderr, "usage: bench_soak [seconds (at least %d) [datagrams per second]]\n", SAMPLE_EVERY_S);
        return 2;
    }
    TempDir dir;
    const uint16_t udpPort = freeUdpPort();
    dir.write("Config.xml", configText(udpPort));
    ManagerProcess manager(dir);
    manager.start();
    if (!eventually([&] { return std::filesystem::exists(dir.file("ports/COM" + std::to_string(PORTS))) &&
                                 udpPortTaken(udpPort); },
                    30000)) {
        std::fprintf(stderr, "the manager did not start:\n%s", manager.log().c_str());
        return 1;
    }
    const pid_t pid = pidOf(dir.file("vsp-manager"));
    Totals t;
    auto programs = std::make_unique<Programs>(dir, t);  // the ports are open before any data
    auto dtus = std::make_unique<Dtus>(udpPort, t);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the logons are in
    programs->startWriting();
    auto socat = std::make_unique<SocatYardstick>(dir);
    std::printf("soak: %d ports (%d of them reopened in turn, each once a second), %d DTUs on two endpoints, "
                "%.0f datagrams/s to the ports, a frame every %d ms on each of %d ports, "
                "a tenth of the DTUs moving every %d s; %.0f s\n",
                PORTS, CHURN, DTUS, dataPerSecond, FRAME_EVERY_MS, PORTS - CHURN, MOVE_EVERY_S, seconds);
    std::printf("minute  manager RSS KB  fds  threads  socat RSS KB\n");
    std::fflush(stdout);
    std::vector<Sample> samples;
    const auto t0 = Steady::now();
    while (secondsSince(t0) < seconds) {
        std::this_thread::sleep_for(std::chrono::seconds(SAMPLE_EVERY_S));
        Sample s{secondsSince(t0) / 60, statusKb(pid, "VmRSS"), statusKb(socat->pid(), "VmRSS"), openFds(pid),
                 static_cast<int>(statusKb(pid, "Threads"))};
        samples.push_back(s);
        if (samples.size() % 6 == 0 || secondsSince(t0) >= seconds) {
            std::printf("%6.1f  %14ld  %3d  %7d  %12ld\n", s.minute, s.rssKb, s.fds, s.threads, s.socatRssKb);
            std::fflush(stdout);
        }
    }
    programs->stopWriting();  // what is on its way to the DTUs arrives
    std::this_thread::sleep_for(std::chrono::seconds(2));
    dtus.reset();  // what is on its way to the ports arrives
    std::this_thread::sleep_for(std::chrono::seconds(2));
    programs.reset();
    socat.reset();
    const auto [status, rc] = shell(std::string(VSP_MANAGER_BIN) + " --dir " + dir.path + " status");
    (void)rc;
    manager.terminate();

    std::vector<double> x, rss, socatRss;
    for (size_t i = samples.size() / 2; i < samples.size(); ++i) {
        x.push_back(samples[i].minute);
        rss.push_back(static_cast<double>(samples[i].rssKb));
        socatRss.push_back(static_cast<double>(samples[i].socatRssKb));
    }
    const Sample& first = samples.front();
    const Sample& last = samples.back();
    std::printf("RSS %ld -> %ld KB; slope over the last half: manager %.2f KB/min, socat %.2f KB/min\n",
                first.rssKb, last.rssKb, slope(x, rss), slope(x, socatRss));
    std::printf("descriptors %d -> %d, threads %d -> %d\n", first.fds, last.fds, first.threads, last.threads);
    std::printf("to the steady ports: %llu of %llu bytes, %llu datagrams missing; to the reopened ports: %llu bytes; "
                "%llu reopens\n",
                static_cast<unsigned long long>(t.steadyGot.load()),
                static_cast<unsigned long long>(t.steadyExpected.load()),
                static_cast<unsigned long long>(t.steadyMissing.load()),
                static_cast<unsigned long long>(t.churnGot.load()), static_cast<unsigned long long>(t.reopens.load()));
    std::printf("to the DTUs: %llu of %llu frame bytes (%llu frames); %llu DTU moves; bad pieces %llu\n",
                static_cast<unsigned long long>(t.frameBytesGot.load()),
                static_cast<unsigned long long>(t.frameBytesWritten.load()),
                static_cast<unsigned long long>(t.framesWritten.load()), static_cast<unsigned long long>(t.moves.load()),
                static_cast<unsigned long long>(t.bad.load()));
    std::printf("manager status:\n%s", status.c_str());
    const bool whole = t.bad == 0 && t.steadyGot == t.steadyExpected && t.frameBytesGot == t.frameBytesWritten;
    std::printf("%s\n", whole ? "every byte accounted for" : "BYTES LOST OR WRONG");
    return whole ? 0 : 1;
}
