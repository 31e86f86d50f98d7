// A poller that opens the port for every request, as polling scripts and
// many SCADA drivers do: open, 115200 baud, write a Kestrel frame, wait for
// the echoing DTU's answer, close. With 500 extra processes holding 40
// descriptors each, measured:
//  - cycles per second as fast as they go, and the CPU of the manager (or of
//    socat, the same cycle through its PTY and a UDP echo) per cycle;
//  - the manager's and socat's share of a core at 20 cycles a second.
// Every answer is checked byte for byte.
// Usage: bench_open_close [cycles] [seconds at 20/s] [extra processes]
//        (default 2000, 10, 500)
#include <termios.h>

#include <cstdio>
#include <string>

#include "BenchSupport.h"
#include "support/BusyMachine.h"
#include "tools/DtuSim.h"

using namespace bench;

namespace {
struct Figures {
    int cycles = 0, wrong = 0;
    double seconds = 0, cpu = 0;
};

bool cycle(const std::string& path, int i) {
    const std::string req = kestrel(1, "request " + std::to_string(i));
    int fd = openRaw(path, true);
    if (fd < 0) return false;
    termios t{};
    tcgetattr(fd, &t);
    cfsetspeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
    bool ok = write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size());
    std::string got;
    char buf[256];
    while (ok && got.size() < req.size()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) break;
        ssize_t k = read(fd, buf, sizeof buf);
        if (k > 0) got.append(buf, static_cast<size_t>(k));
    }
    close(fd);
    return got == req;
}

// `n` cycles, at `perSecond` (0: as fast as they go); `pid` is whose CPU counts.
Figures run(const std::string& path, pid_t pid, int n, double perSecond) {
    Figures f;
    const double cpu0 = cpuSeconds(pid);
    const auto t0 = Steady::now();
    for (int i = 0; i < n; ++i) {
        if (perSecond > 0) std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<int64_t>(i * 1e6 / perSecond)));
        f.wrong += !cycle(path, i);
        ++f.cycles;
    }
    f.seconds = secondsSince(t0);
    f.cpu = cpuSeconds(pid) - cpu0;
    return f;
}

void print(const char* who, const Figures& fast, const Figures& paced) {
    std::printf("  %-8s %7.0f cycles/s, %6.1f CPU us per cycle; at 20/s: %5.2f %% of a core; wrong answers %d of %d\n",
                who, fast.cycles / fast.seconds, fast.cpu / fast.cycles * 1e6, paced.cpu / paced.seconds * 100,
                fast.wrong + paced.wrong, fast.cycles + paced.cycles);
}
}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int pacedSeconds = argc > 2 ? std::atoi(argv[2]) : 10;
    const int extra = argc > 3 ? std::atoi(argv[3]) : 500;
    BusyMachine busy(extra, 40);

    OnePortManager m({"P1"});
    if (!m.start()) return 1;
    auto dtu = m.echoDtu("P1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t mp = pidOf(m.dir.file("vsp-manager"));
    run(m.portPath(), mp, 50, 0);  // warm up
    const Figures mFast = run(m.portPath(), mp, n, 0);
    const Figures mPaced = run(m.portPath(), mp, pacedSeconds * 20, 20);

    TempDir dir;
    UdpEcho echo;
    Socat socat(dir.file("socat-pty"), echo.port);
    if (!socat.ready()) return 1;
    run(socat.link, socat.pid, 50, 0);
    const Figures sFast = run(socat.link, socat.pid, n, 0);
    const Figures sPaced = run(socat.link, socat.pid, pacedSeconds * 20, 20);

    std::printf("Open, 115200 baud, a Kestrel frame to an echoing DTU and back, close; %d extra processes of 40 descriptors\n",
                extra);
    print("manager", mFast, mPaced);
    print("socat", sFast, sPaced);
    if (sFast.cycles && mFast.cycles)
        std::printf("  ratio manager/socat: cycles/s %.2f, CPU per cycle %.2f\n",
                    (mFast.cycles / mFast.seconds) / (sFast.cycles / sFast.seconds),
                    (mFast.cpu / mFast.cycles) / std::max(1e-9, sFast.cpu / sFast.cycles));
    return 0;
}
