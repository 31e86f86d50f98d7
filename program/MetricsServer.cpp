/*
 * Serves the metrics endpoint. listen opens a non-blocking TCP socket and gives it to a
 * ConnectionPump that accepts at most MAX_CONNECTIONS and wraps each in a MetricsConnection. A
 * connection calls snapshot for its body, which collects per-port, per-DTU Modbus, fleet and
 * gateway figures from the Manager and FleetHealth into a MetricsText.
 */
#include "program/MetricsServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "app/manager/Manager.h"
#include "health/FleetHealth.h"
#include "net/ListenAddress.h"

MetricsServer::MetricsServer(Manager& core, FleetHealth& health, Clock& clock, QObject* parent)
    : QObject(parent), core_(core), health_(health), clock_(clock) {}

MetricsServer::~MetricsServer() {
    // The pump is removed before fd_ is closed, so it never uses a closed descriptor.
    pump_.reset();
    if (fd_ >= 0) close(fd_);
}

bool MetricsServer::listen(const std::string& where, std::string& error) {
    VDIPAddress at;
    if (!parseListenAddress(where, at)) {
        error = "--metrics takes [ADDRESS:]PORT, such as 9470 or 0.0.0.0:9470, not " + where;
        return false;
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = at.ToSockaddr();
    socklen_t len = sizeof sa;
    // fd_ < 0 is tested here as well; the error text then carries errno from whichever step
    // failed.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        error = "metrics " + at.ToText() + ": " + std::strerror(errno);
        return false;
    }
    at_ = VDIPAddress::FromSockaddr(sa);
    pump_ = std::make_unique<ConnectionPump<MetricsConnection>>(
        clock_, fd_, MAX_CONNECTIONS, 1000,
        ConnectionPump<MetricsConnection>::Hooks{
            [this] { return accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); },
            [this](int fd, uint64_t now) { return std::make_unique<MetricsConnection>(fd, [this] { return snapshot(); }, now); },
            [](int fd) { close(fd); },
            nullptr},
        this);
    return true;
}

std::unique_ptr<MetricsText> MetricsServer::snapshot() {
    std::vector<PortMetrics> ports;
    std::vector<ModbusMetrics> modbus;
    // Taken before withRows and indexed by port number, so states must cover every number in
    // groups.
    const std::vector<PortTable::PortState> states = core_.portStates();
    core_.withRows([&](const ConstRows& rows, const std::vector<int>& groups) {
        for (int g : groups) {
            const PortTable::PortState& s = states[static_cast<size_t>(g)];
            ports.push_back({g, false, s.dropped, s.unopened, s.unrouted});
        }
        // The DTUs of Modbus ports, each from 0: a rate sees its first request.
        for (const Row* row : rows) {
            // Skips rows without a DTU, rows whose groupId lies outside 1 to PORT_COUNT-1, and
            // rows on non-Modbus ports; the bound keeps the states index in range.
            if (!row->dtu || row->groupId <= 0 || row->groupId >= PORT_COUNT || !states[static_cast<size_t>(row->groupId)].modbus)
                continue;
            const ModbusState& m = row->dtu->modbus;
            modbus.push_back({row->dtu->devNo, row->groupId, m.histogram(), m.gwRequests, m.gwAnswered, m.gwTimedOut,
                              m.gwBusy});
        }
    });
    // Filled in after withRows returns, outside its callback.
    for (PortMetrics& p : ports) p.inUse = core_.portInUse(p.port);
    FleetMetrics fleet;
    fleet.historyEventsLost = health_.lostEvents();
    fleet.historyWriteFailures = health_.writeFailures();
    fleet.socketUp = core_.hasSocket() && core_.socketFault().empty();
    // In Direct mode relayUp keeps its default.
    if (core_.netMode() != NetMode::Direct) fleet.relayUp = core_.relayLoggedOn();
    fleet.process = ProcessFigures::read();
    std::vector<std::pair<std::string, GatewayCounts>> masters;
    // Gateway counts per master are included only when the Modbus sink exists.
    if (auto gateway = core_.modbus().sink()) masters = gateway->byMasterAddress();
    return std::make_unique<MetricsText>(health_.totals(), std::move(ports), fleet, std::move(modbus), std::move(masters));
}
