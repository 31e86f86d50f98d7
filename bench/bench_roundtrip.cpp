// Round trip of a Kestrel frame: serial program -> manager -> DTU (echo) ->
// manager -> serial program, against the same trip through socat's
// PTY <-> UDP bridge and a UDP echo, on this machine in the same run.
#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "tools/DtuSim.h"

using namespace bench;

namespace {
// Writes the frame, reads until it came back whole; microseconds, or -1.
double trip(int fd, const std::string& frame) {
    auto t0 = Steady::now();
    if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return -1;
    std::string got;
    char buf[4096];
    while (got.size() < frame.size()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return -1;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    if (got != frame) return -1;
    return std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
}

struct Stats {
    double median, p99;
    int lost;
};

Stats measure(int fd, const std::string& frame, int n) {
    std::vector<double> us;
    int lost = 0;
    for (int i = 0; i < 50; ++i) trip(fd, frame);  // warm up
    for (int i = 0; i < n; ++i) {
        double t = trip(fd, frame);
        if (t < 0) {
            ++lost;
            tcflush(fd, TCIFLUSH);
        } else {
            us.push_back(t);
        }
    }
    std::sort(us.begin(), us.end());
    if (us.empty()) return {0, 0, lost};
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], lost};
}
}  // namespace

// One GET of the metrics, read to the end.
void scrape(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        const char req[] = "GET /metrics HTTP/1.1\r\n\r\n";
        (void)!write(fd, req, sizeof req - 1);
        char buf[4096];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    }
    close(fd);
}

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    const std::string frame = kestrel(1, letters(64));

    // The manager with its history and a metrics endpoint scraped every
    // 100 ms, and without either (--no-history), one after the other.
    auto run = [&](bool health) {
        OnePortManager m({"B1"});
        const std::string metrics = std::to_string(freePort(SOCK_STREAM));
        if (!m.start(health ? std::vector<std::string>{"--metrics", metrics} : std::vector<std::string>{"--no-history"}))
            std::exit(1);
        auto dtu = m.echoDtu("B1");
        std::atomic<bool> done{false};
        std::thread scraper([&] {
            while (health && !done) {
                scrape(static_cast<uint16_t>(std::stoi(metrics)));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int fd = openRaw(m.portPath());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Stats s = measure(fd, frame, n);
        close(fd);
        done = true;
        scraper.join();
        m.manager.terminate();
        return s;
    };
    Stats plain = run(false);
    Stats mgr = run(true);

    UdpEcho echo;
    TempDir socatDir;
    Socat socat(socatDir.file("socat-pty"), echo.port);
    if (!socat.ready()) return 1;
    int sfd = openRaw(socat.link);
    Stats soc = measure(sfd, frame, n);
    close(sfd);

    std::printf("Round trip of a %zu-byte Kestrel frame, %d trips each (every byte checked)\n", frame.size(), n);
    std::printf("  manager (PTY -> UDP -> DTU echo -> UDP -> PTY): median %.1f us, p99 %.1f us, lost or wrong %d\n",
                mgr.median, mgr.p99, mgr.lost);
    std::printf("  manager without history and metrics (--no-history): median %.1f us, p99 %.1f us, lost or wrong %d\n",
                plain.median, plain.p99, plain.lost);
    if (plain.median > 0)
        std::printf("  ratio with/without history and metrics: median %.2f, p99 %.2f\n", mgr.median / plain.median,
                    mgr.p99 / plain.p99);
    std::printf("  socat   (PTY -> UDP -> echo     -> UDP -> PTY): median %.1f us, p99 %.1f us, lost or wrong %d\n",
                soc.median, soc.p99, soc.lost);
    if (soc.median > 0) std::printf("  ratio manager/socat: median %.2f, p99 %.2f\n", mgr.median / soc.median, mgr.p99 / soc.p99);
    return 0;
}
