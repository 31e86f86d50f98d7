// Round trip of a Kestrel frame: serial program -> manager -> DTU (echo) ->
// manager -> serial program, with the history kept and the metrics scraped
// once a second, and with neither (--no-history, no metrics), against the
// same trip through socat's PTY <-> UDP bridge and through a reference
// bridge of our own, each with a UDP echo: all four in the same run,
// interleaved in rounds.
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
    // The clock starts before the write, so each time includes the write call as well as the
    // echo's way back.
    auto t0 = Steady::now();
    if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return -1;
    std::string got;
    char buf[4096];
    while (got.size() < frame.size()) {
        pollfd p{fd, POLLIN, 0};
        // Each wait allows one second, so a trip fails after a second passes with no new byte,
        // however many bytes came before.
        if (poll(&p, 1, 1000) <= 0) return -1;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
    }
    // The loop stops once at least the frame's size has arrived, so a read that brings extra bytes
    // also makes the trip fail here.
    if (got != frame) return -1;
    return std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
}

// Times are in microseconds, and lost counts trips that failed; with no successful trip both times
// are 0.
struct Stats {
    double median, p99;
    int lost;
};

std::vector<double> measure(int fd, const std::string& frame, int n, int& lost) {
    std::vector<double> us;
    // Warm-up trips run on every call, once per path in each round, and their failures are not
    // added to lost.
    for (int i = 0; i < 50; ++i) trip(fd, frame);  // warm up
    for (int i = 0; i < n; ++i) {
        double t = trip(fd, frame);
        if (t < 0) {
            ++lost;
            // Whatever input is still waiting is dropped, so late bytes of a failed trip do not
            // show up in the next trip's answer.
            tcflush(fd, TCIFLUSH);
        } else {
            us.push_back(t);
        }
    }
    return us;
}

// The vector is taken by value, so sorting leaves the caller's samples as they were.
Stats stats(std::vector<double> us, int lost) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return {0, 0, lost};
    // With 2000 samples the median is element 1000 and p99 is element 1980; the min keeps p99 in
    // range for very small counts, e.g. a single sample gives index 0 for both.
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], lost};
}

// The reference: the leanest pseudo-terminal-to-UDP bridge, a process of
// its own that sends each read of the terminal as one datagram and writes
// each datagram back, blocking in one poll. The design's physical limit.
struct ReferenceBridge {
    // The master side is opened here and the symlink names its slave, which openRaw opens later
    // through link.
    ReferenceBridge(const std::string& path, uint16_t peer) : link(path) {
        const int pty = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(pty);
        unlockpt(pty);
        termios t{};
        tcgetattr(pty, &t);
        cfmakeraw(&t);
        tcsetattr(pty, TCSANOW, &t);
        if (symlink(ptsname(pty), path.c_str()) != 0) std::perror("reference bridge: symlink");
        pid = fork();
        // The child never leaves this loop; only the SIGTERM sent by the destructor ends it.
        if (pid == 0) {
            const int udp = boundUdp(0);
            const sockaddr_in to = VDIPAddress(127, 0, 0, 1, peer).ToSockaddr();
            // Connecting the UDP socket lets send go without an address and lets recv take
            // datagrams only from the echo's port.
            connect(udp, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            char buf[65536];
            pollfd p[2] = {{pty, POLLIN, 0}, {udp, POLLIN, 0}};
            for (;;) {
                if (poll(p, 2, -1) < 0) continue;
                if (p[0].revents & POLLIN)
                    if (const ssize_t n = read(pty, buf, sizeof buf); n > 0) (void)!send(udp, buf, static_cast<size_t>(n), 0);
                if (p[1].revents & POLLIN)
                    if (const ssize_t n = recv(udp, buf, sizeof buf, 0); n > 0) (void)!write(pty, buf, static_cast<size_t>(n));
            }
        }
        // The parent drops its copy of the master, so only the child holds it.
        close(pty);
    }
    ~ReferenceBridge() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        unlink(link.c_str());
    }
    std::string link;
    pid_t pid;
};

// A scraper as Prometheus is: GET /metrics once a second, read to the end.
class Scraper {
public:
    // Each scrape opens a new connection, and the waits between scrapes are cut into 100 ms steps
    // so the destructor's stop is noticed within about 0.1 s.
    explicit Scraper(uint16_t port) : thread_([this, port] {
        while (!stop_) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
                // Connection: close makes the server end the reply by closing, which is what ends
                // the read loop below at end of file.
                const char req[] = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
                (void)!write(fd, req, sizeof req - 1);
                char buf[65536];
                size_t got = 0;
                for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) got += static_cast<size_t>(r);
                // Only connections that returned at least one byte are counted.
                if (got > 0) ++scrapes;
            }
            close(fd);
            for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }) {}
    ~Scraper() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<int> scrapes{0};

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    constexpr int ROUNDS = 10;
    const std::string frame = kestrel(1, letters(64));
    const uint16_t metricsPort = freePort(SOCK_STREAM);

    OnePortManager on({"B1"}), off({"B1"});
    if (!on.start({"--metrics", std::to_string(metricsPort)}) || !off.start({"--no-history"})) return 1;
    auto onDtu = on.echoDtu("B1");
    auto offDtu = off.echoDtu("B1");
    UdpEcho echo;
    Socat socat(on.dir.file("socat-pty"), echo.port);
    if (!socat.ready()) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    UdpEcho refEcho;
    ReferenceBridge reference(on.dir.file("reference-pty"), refEcho.port);
    // The order manager on, manager off, socat, reference is kept in us, lost and the stats below.
    const int fds[4] = {openRaw(on.portPath()), openRaw(off.portPath()), openRaw(socat.link), openRaw(reference.link)};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Scraper scraper(metricsPort);
    std::vector<double> us[4];
    int lost[4] = {};
    // Each round measures all four paths in turn, n / ROUNDS trips each (200 by default), so a
    // change in machine load during the run falls on every path alike.
    for (int r = 0; r < ROUNDS; ++r)
        for (int k = 0; k < 4; ++k) {
            const std::vector<double> got = measure(fds[k], frame, n / ROUNDS, lost[k]);
            us[k].insert(us[k].end(), got.begin(), got.end());
        }
    for (int fd : fds) close(fd);
    // The figures are computed while both managers still run; terminate is called only afterwards.
    const Stats mgr = stats(us[0], lost[0]), bare = stats(us[1], lost[1]), soc = stats(us[2], lost[2]),
                ref = stats(us[3], lost[3]);
    on.manager.terminate();
    off.manager.terminate();

    std::printf("Round trip of a %zu-byte Kestrel frame, %d trips each in %d interleaved rounds (every byte checked)\n",
                frame.size(), n, ROUNDS);
    std::printf("  manager, history on, metrics scraped each second (%d scrapes): median %.1f us, p99 %.1f us, lost or wrong %d\n",
                scraper.scrapes.load(), mgr.median, mgr.p99, mgr.lost);
    std::printf("  manager, --no-history, no metrics:                      median %.1f us, p99 %.1f us, lost or wrong %d\n",
                bare.median, bare.p99, bare.lost);
    std::printf("  socat (PTY -> UDP -> echo -> UDP -> PTY):                median %.1f us, p99 %.1f us, lost or wrong %d\n",
                soc.median, soc.p99, soc.lost);
    std::printf("  reference bridge (PTY -> UDP -> echo -> UDP -> PTY):     median %.1f us, p99 %.1f us, lost or wrong %d\n",
                ref.median, ref.p99, ref.lost);
    // Both times come from the same sorted samples, so a median above 0 also means p99 is above 0.
    if (ref.median > 0)
        std::printf("  ratio manager (on)/reference: median %.2f, p99 %.2f\n", mgr.median / ref.median, mgr.p99 / ref.p99);
    if (bare.median > 0)
        std::printf("  ratio on/off: median %.3f, p99 %.3f\n", mgr.median / bare.median, mgr.p99 / bare.p99);
    if (soc.median > 0)
        std::printf("  ratio manager (on)/socat: median %.2f, p99 %.2f\n", mgr.median / soc.median, mgr.p99 / soc.p99);
    return 0;
}
