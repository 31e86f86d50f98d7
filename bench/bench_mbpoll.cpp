// mbpoll as a SCADA script runs it, one run per request (open, request,
// answer, close), to pymodbus RTU meters. Through the manager: a Modbus port,
// each meter behind its own simulated DTU, requests routed by unit id.
// Beside it in the same run: the same meter behind a plain socat UDP tunnel
// (a pseudo-terminal on each end). Every answer's values are checked.
// Usage: bench_mbpoll [runs]   (default 200; the three-meter poll makes 300)
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "support/Background.h"
#include "support/ModbusMeter.h"

using namespace bench;

namespace {
// A pymodbus slave of `unit` on the terminal `tty` (holding registers from 100 times the unit up).
std::unique_ptr<Background> meter(const TempDir& dir, const std::string& tty, int unit) {
    const std::string script = dir.file("meter" + std::to_string(unit) + ".py");
    dir.write("meter" + std::to_string(unit) + ".py", modbusMeterScript(tty, unit));
    return std::make_unique<Background>("exec /usr/bin/python3 " + script + " 2>/dev/null");
}

// One mbpoll run: its wall time in microseconds, or -1 when the values were wrong.
double poll(const std::string& port, int unit) {
    const std::string cmd = "mbpoll -m rtu -a " + std::to_string(unit) +
                            " -b 115200 -P none -t 4 -r 3 -c 2 -1 -o 2 " + port + " 2>/dev/null";
    const auto t0 = Steady::now();
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    const double us = std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
    const bool right = out.find("[3]: \t" + std::to_string(100 * unit + 3)) != std::string::npos &&
                       out.find("[4]: \t" + std::to_string(100 * unit + 4)) != std::string::npos;
    return right ? us : -1;
}

struct Runs {
    std::vector<double> us;
    int wrong = 0;
    double median() {
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        return us[us.size() / 2];
    }
};

bool waitUp(const std::string& port, int unit) {
    if (eventually([&] { return poll(port, unit) >= 0; }, 15000)) return true;
    std::fprintf(stderr, "no answer from unit %d through %s\n", unit, port.c_str());
    return false;
}
}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 200;
    if (system("command -v mbpoll >/dev/null && /usr/bin/python3 -c 'import pymodbus, serial_asyncio'") != 0) {
        std::fprintf(stderr, "mbpoll or pymodbus missing (scripts/deps.sh installs them)\n");
        return 1;
    }
    TempDir dir;
    // The manager: one No-Ack Modbus port, three meters, each behind its own DTU.
    OnePortManager m({"B1", "B2", "B3"}, 0, 1, false, true);
    if (!m.start()) return 1;
    std::vector<std::unique_ptr<Background>> dtus, meters;
    for (int unit = 1; unit <= 3; ++unit) {
        const std::string tty = dir.file("dtu" + std::to_string(unit)), sh = dir.file("dtu" + std::to_string(unit) + ".sh");
        // socat takes a colon for its own: the simulator's line is a script.
        dir.write("dtu" + std::to_string(unit) + ".sh", "exec " + std::string(VSP_DTUSIM_BIN) + " --id B" +
                                                            std::to_string(unit) + " --manager 127.0.0.1:" +
                                                            std::to_string(m.udpPort) + " --stdin --logon-every 1\n");
        dtus.push_back(std::make_unique<Background>("exec socat PTY,link=" + tty + ",raw,echo=0 EXEC:'sh " + sh + "'"));
        if (!eventually([&] { return std::filesystem::exists(tty); }, 5000)) return 1;
        meters.push_back(meter(dir, tty, unit));
    }
    // socat: a tunnel of two pseudo-terminals over UDP to a fourth meter (unit 1).
    const uint16_t tunnel = freeUdpPort();
    Background far("exec socat PTY,link=" + dir.file("far") + ",raw,echo=0 UDP-LISTEN:" + std::to_string(tunnel) +
                   ",bind=127.0.0.1");
    if (!eventually([&] { return std::filesystem::exists(dir.file("far")); }, 5000)) return 1;
    meters.push_back(meter(dir, dir.file("far"), 1));
    Background near("exec socat PTY,link=" + dir.file("near") + ",raw,echo=0 UDP:127.0.0.1:" + std::to_string(tunnel));
    if (!eventually([&] { return std::filesystem::exists(dir.file("near")); }, 5000)) return 1;

    const std::string port = m.portPath();
    for (int unit = 1; unit <= 3; ++unit)
        if (!waitUp(port, unit)) return 1;
    if (!waitUp(dir.file("near"), 1)) return 1;

    // Alternating, so that the machine's moods fall on both alike.
    Runs manager, socat;
    for (int i = 0; i < n; ++i) {
        const double a = poll(port, 1), b = poll(dir.file("near"), 1);
        if (a < 0) ++manager.wrong; else manager.us.push_back(a);
        if (b < 0) ++socat.wrong; else socat.us.push_back(b);
    }
    // Three meters on one port, by unit id.
    int right = 0;
    for (int i = 0; i < 100; ++i)
        for (int unit = 1; unit <= 3; ++unit) right += poll(port, unit) >= 0;

    const double mm = manager.median(), sm = socat.median();
    std::printf("mbpoll, one run per request (read 2 holding registers), %d runs each, values checked\n", n);
    std::printf("  manager (Modbus port, meter behind a DTU): median %8.1f us, wrong or lost %d\n", mm, manager.wrong);
    std::printf("  socat UDP tunnel (meter behind it):        median %8.1f us, wrong or lost %d\n", sm, socat.wrong);
    std::printf("  manager - socat median: %+.1f us (ratio %.3f)\n", mm - sm, sm > 0 ? mm / sm : 0);
    std::printf("three meters on one port, 300 requests by unit id: %d answered right\n", right);
    return manager.wrong || socat.wrong || right != 300;
}
