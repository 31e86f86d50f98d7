#include "program/MetricsServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "app/manager/Manager.h"
#include "health/FleetHealth.h"

namespace {
uint64_t nowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
}  // namespace

MetricsServer::Client::Client(int fd, MetricsConnection::Snapshot s, uint64_t now)
    : conn(fd, std::move(s), now), readable(fd, QSocketNotifier::Read), writable(fd, QSocketNotifier::Write) {}

MetricsServer::MetricsServer(Manager& core, FleetHealth& health, QObject* parent)
    : QObject(parent), core_(core), health_(health) {
    connect(&sweeper_, &QTimer::timeout, this, [this] {
        std::vector<int> fds;
        for (const auto& [fd, c] : clients_) fds.push_back(fd);
        for (int fd : fds) {
            clients_.at(fd)->conn.expire(nowMs());
            settle(fd);
        }
    });
    sweeper_.setInterval(1000);
}

MetricsServer::~MetricsServer() {
    listener_.reset();
    clients_.clear();
    if (fd_ >= 0) close(fd_);
}

bool MetricsServer::listen(const std::string& where, std::string& error) {
    VDIPAddress at;
    const bool portOnly = where.find(':') == std::string::npos;
    if (!at.Parse(portOnly ? "127.0.0.1:" + where : where) || at.Port() == 0) {
        error = "--metrics takes [ADDRESS:]PORT, such as 9470 or 0.0.0.0:9470";
        return false;
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in sa = at.ToSockaddr();
    if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0) {
        error = "metrics " + at.ToText() + ": " + std::strerror(errno);
        return false;
    }
    listener_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(listener_.get(), &QSocketNotifier::activated, this, [this] { acceptAll(); });
    return true;
}

std::unique_ptr<MetricsText> MetricsServer::snapshot() {
    std::vector<PortMetrics> ports;
    std::vector<ModbusMetrics> modbus;
    const std::vector<PortTable::PortState> states = core_.portStates();
    core_.withRows([&](const ConstRows& rows, const std::vector<int>& groups) {
        for (int g : groups) {
            const PortTable::PortState& s = states[static_cast<size_t>(g)];
            ports.push_back({g, false, s.dropped, s.unopened, s.unrouted});
        }
        // The DTUs of Modbus ports, each from 0: a rate sees its first request.
        for (const Row* row : rows) {
            if (!row->dtu || row->groupId <= 0 || row->groupId >= PORT_COUNT || !states[static_cast<size_t>(row->groupId)].modbus)
                continue;
            const ModbusState& m = row->dtu->modbus;
            modbus.push_back({row->dtu->devNo, row->groupId, m.histogram(), m.gwRequests, m.gwAnswered, m.gwTimedOut,
                              m.gwBusy});
        }
    });
    for (PortMetrics& p : ports) p.inUse = core_.portInUse(p.port);
    FleetMetrics fleet;
    fleet.historyEventsLost = health_.lostEvents();
    fleet.historyWriteFailures = health_.writeFailures();
    fleet.socketUp = core_.hasSocket() && core_.socketFault().empty();
    if (core_.netMode() != NetMode::Direct) fleet.relayUp = core_.relayLoggedOn();
    fleet.process = ProcessFigures::read();
    std::vector<std::pair<std::string, GatewayCounts>> masters;
    if (auto gateway = core_.modbus().sink()) masters = gateway->byMasterAddress();
    return std::make_unique<MetricsText>(health_.totals(), std::move(ports), fleet, std::move(modbus), std::move(masters));
}

void MetricsServer::acceptAll() {
    for (;;) {
        const int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                listener_->setEnabled(false);
                QTimer::singleShot(100, this, [this] { listener_->setEnabled(true); });
            }
            return;
        }
        if (clients_.size() >= MAX_CONNECTIONS && !makeRoom()) {
            close(fd);
            continue;
        }
        auto c = std::make_unique<Client>(fd, [this] { return snapshot(); }, nowMs());
        connect(&c->readable, &QSocketNotifier::activated, this, [this, fd] {
            if (auto it = clients_.find(fd); it != clients_.end()) it->second->conn.readSome(nowMs());
            settle(fd);
        });
        connect(&c->writable, &QSocketNotifier::activated, this, [this, fd] {
            if (auto it = clients_.find(fd); it != clients_.end()) it->second->conn.writeSome();
            settle(fd);
        });
        clients_[fd] = std::move(c);
        if (!sweeper_.isActive()) sweeper_.start();
        settle(fd);
    }
}

bool MetricsServer::makeRoom() {
    // A slow or silent client must not shut out a prompt one: the one that
    // has waited longest without a whole request gives up its slot.
    auto oldest = clients_.end();
    for (auto it = clients_.begin(); it != clients_.end(); ++it)
        if (it->second->conn.state() == MetricsConnection::State::Reading &&
            (oldest == clients_.end() || it->second->conn.sinceMs() < oldest->second->conn.sinceMs()))
            oldest = it;
    if (oldest == clients_.end()) return false;
    oldest->second->conn.drop();
    settle(oldest->first);
    return true;
}

void MetricsServer::settle(int fd) {
    const auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Client& c = *it->second;
    const MetricsConnection::State s = c.conn.state();
    if (s == MetricsConnection::State::Done) {
        // Freed after this event: its notifier may be the one calling.
        c.readable.setEnabled(false);
        c.writable.setEnabled(false);
        gone_.push_back(std::move(it->second));
        clients_.erase(it);
        if (clients_.empty()) sweeper_.stop();
        QTimer::singleShot(0, this, [this] { gone_.clear(); });
        return;
    }
    c.readable.setEnabled(s == MetricsConnection::State::Reading);
    c.writable.setEnabled(s == MetricsConnection::State::Writing);
}
