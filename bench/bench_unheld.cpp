// Ports nobody holds while their DTUs send: 99 ports, one DTU each, 10
// datagrams a second per DTU, on a machine with 500 extra processes of 40
// descriptors. Every datagram must be dropped and counted (nobody listens);
// the figure is the manager's share of a core, beside 99 socat bridges (one
// per port, as a user without the manager would run) under the same load.
// Usage: bench_unheld [seconds] [extra processes]   (default 30, 500)
#include <cstdio>
#include <set>
#include <string>

#include "BenchSupport.h"
#include "support/BusyMachine.h"
#include "support/Shell.h"

using namespace bench;

namespace {
constexpr int PORTS = 99;
constexpr double PER_DTU = 10;

std::string devNo(int p) { return "UH" + std::to_string(p); }

// The share of a core the processes took while `load` ran.
template <class F>
double shareOfCore(const std::vector<pid_t>& pids, F load) {
    double c0 = 0, c1 = 0;
    for (pid_t p : pids) c0 += cpuSeconds(p);
    const auto t0 = Steady::now();
    load();
    const double secs = secondsSince(t0);
    for (pid_t p : pids) c1 += cpuSeconds(p);
    return 100.0 * (c1 - c0) / secs;
}
}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int extra = argc > 2 ? std::atoi(argv[2]) : 500;
    BusyMachine busy(extra, 40);

    TempDir dir;
    const uint16_t udpPort = freeUdpPort();
    std::string ports;
    for (int p = 1; p <= PORTS; ++p) ports += portXml(p, 2, 1, dtuXml(devNo(p), "1"));
    dir.write("Config.xml",
              sysLine("udpport=\"" + std::to_string(udpPort) + "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") + ports +
                  "</VSPConfig>");
    ManagerProcess manager{dir};
    manager.start("", {});
    if (!eventually([&] { return std::filesystem::exists(dir.file("ports/COM99")) && udpPortTaken(udpPort); }, 10000)) {
        std::fprintf(stderr, "the manager did not start:\n%s", manager.log().c_str());
        return 1;
    }
    const pid_t mp = pidOf(dir.file("vsp-manager"));
    Fleet fleet(VDIPAddress(127, 0, 0, 1, udpPort));
    std::vector<std::string> devNos;
    std::vector<std::vector<uint8_t>> data;
    for (int p = 1; p <= PORTS; ++p) {
        devNos.push_back(devNo(p));
        const std::string body = letters(64, static_cast<size_t>(p));
        data.push_back(encodeLinkPacket(devNo(p), DtuData, reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    }
    fleet.logon(devNos);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t total = static_cast<size_t>(PORTS * PER_DTU * seconds);
    size_t sent = 0;
    const double mShare = shareOfCore({mp}, [&] { sent = fleet.paced(data, PORTS * PER_DTU, total); });
    // Each port's bytes appear on each of its rows (one DTU a port here),
    // and each DTU's datagrams in its drops.
    const std::string list = shell(std::string(VSP_MANAGER_BIN) + " --dir " + dir.path + " list --json").first;
    size_t notOpen = 0, dtuNotOpen = 0;
    auto sum = [&](const std::string& key, size_t& into) {
        for (size_t at = 0; (at = list.find(key, at)) != std::string::npos;) {
            at += key.size();
            into += std::stoull(list.substr(at));
        }
    };
    sum("\"lineGap\": false, \"dropped\": 0, \"notOpen\": ", notOpen);
    sum("\"notSelected\": 0, \"notOpen\": ", dtuNotOpen);

    // socat: one bridge per port, each sent the same datagrams at the same rate.
    TempDir sdir;
    const int peer = boundUdp(0);
    const uint16_t peerPort = boundPort(peer);
    std::vector<std::unique_ptr<Socat>> socats;
    std::vector<pid_t> spids;
    std::vector<sockaddr_in> to;
    std::set<uint16_t> taken{udpPort, peerPort};
    for (int p = 1; p <= PORTS; ++p) {
        uint16_t local = freeUdpPort();
        while (!taken.insert(local).second) local = freeUdpPort();
        socats.push_back(std::make_unique<Socat>(sdir.file("COM" + std::to_string(p)), peerPort, local));
        spids.push_back(socats.back()->pid);
        to.push_back(VDIPAddress(127, 0, 0, 1, local).ToSockaddr());
    }
    for (auto& s : socats)
        if (!s->ready()) return 1;
    const double sShare = shareOfCore(spids, [&] {
        const std::string payload = letters(80);
        const auto t0 = Steady::now();
        for (size_t i = 0; i < total; ++i) {
            sendto(peer, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to[i % PORTS]),
                   sizeof(sockaddr_in));
            std::this_thread::sleep_until(t0 + std::chrono::microseconds(static_cast<int64_t>(i / (PORTS * PER_DTU) * 1e6)));
        }
    });
    close(peer);

    std::printf("%d ports nobody holds, %.0f datagrams/s to each, %d s, %d extra processes of 40 descriptors\n", PORTS,
                PER_DTU, seconds, extra);
    std::printf("  manager: %.2f %% of a core; %zu datagrams sent, %zu bytes counted as not open (of %zu), %zu datagrams by their DTUs\n",
                mShare, sent, notOpen, sent * 64, dtuNotOpen);
    std::printf("  socat (99 bridges): %.2f %% of a core\n", sShare);
    std::printf("  ratio manager/socat: %.2f\n", mShare / std::max(1e-9, sShare));
    return notOpen == sent * 64 && dtuNotOpen == sent ? 0 : 2;
}
