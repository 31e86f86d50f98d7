#include "health/MetricsText.h"

#include <cinttypes>
#include <cstdio>

namespace {
void sample(std::string& out, const char* name, const std::string& labels, uint64_t v) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += std::to_string(v);
    out += '\n';
}

void sample(std::string& out, const char* name, const std::string& labels, double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += buf;
    out += '\n';
}

std::string dtuLabels(const LinkTotals& d) {
    return "device=\"" + labelValue(d.devNo) + "\",port=\"COM" + std::to_string(d.port) + "\"";
}

std::string portLabels(const PortMetrics& p) { return "port=\"COM" + std::to_string(p.port) + "\""; }

// The drops each way can have: every one exported from 0, so that a rate
// sees the first.
struct DropSeries {
    DropWay way;
    DropReason reason;
};
const DropSeries DROP_SERIES[] = {
    {DropWay::FromDtu, DropReason::Offline},     {DropWay::FromDtu, DropReason::NotSelected},
    {DropWay::FromDtu, DropReason::NotOpen},     {DropWay::FromDtu, DropReason::SlowProgram},
    {DropWay::FromDtu, DropReason::Stranger},    {DropWay::FromDtu, DropReason::Late},
    {DropWay::FromDtu, DropReason::Duplicate},   {DropWay::ToDtu, DropReason::Offline},
    {DropWay::ToDtu, DropReason::NotSelected},   {DropWay::ToDtu, DropReason::SendFailed},
};

using Dtu = const LinkTotals&;
using Port = const PortMetrics&;
using Fleet = const FleetMetrics&;

// A family: its name, type and help, and what it says of a DTU, a port or
// the whole manager (one of the three).
struct Family {
    const char* name;
    const char* type;
    const char* help;
    void (*dtu)(std::string&, const char*, Dtu);
    void (*port)(std::string&, const char*, Port);
    void (*fleet)(std::string&, const char*, Fleet);
};

#define DTU_VALUE(expr) [](std::string& o, const char* n, Dtu d) { sample(o, n, dtuLabels(d), static_cast<uint64_t>(expr)); }, nullptr, nullptr
#define PORT_VALUE(expr) nullptr, [](std::string& o, const char* n, Port p) { sample(o, n, portLabels(p), static_cast<uint64_t>(expr)); }, nullptr
#define FLEET_VALUE(expr) nullptr, nullptr, [](std::string& o, const char* n, Fleet f) { sample(o, n, std::string(), expr); }

// Names as Prometheus recommends: the vsp_ prefix, base units in the name,
// counters ending in _total.
const Family FAMILIES[] = {
    {"vsp_dtu_online", "gauge", "1 while the DTU is on line", DTU_VALUE(d.online)},
    {"vsp_dtu_transmit_bytes_total", "counter", "Bytes sent to the DTU", DTU_VALUE(d.txBytes)},
    {"vsp_dtu_receive_bytes_total", "counter", "Bytes received from the DTU", DTU_VALUE(d.rxBytes)},
    {"vsp_dtu_transmit_datagrams_total", "counter", "Datagrams sent to the DTU", DTU_VALUE(d.txDatagrams)},
    {"vsp_dtu_receive_datagrams_total", "counter", "Datagrams received from the DTU", DTU_VALUE(d.rxDatagrams)},
    {"vsp_dtu_logons_total", "counter", "Logons of the DTU", DTU_VALUE(d.logons)},
    {"vsp_dtu_reconnects_total", "counter",
     "Times the DTU came back on line after its link was lost (not its first logon, nor one after the manager restarted)",
     DTU_VALUE(d.reconnects)},
    {"vsp_dtu_endpoint_changes_total", "counter", "Logons of the on-line DTU from a new address or port",
     DTU_VALUE(d.moves)},
    {"vsp_dtu_last_logon_timestamp_seconds", "gauge", "When the DTU last logged on (a former run's, until it logs on)",
     [](std::string& o, const char* n, Dtu d) {
         if (d.lastLogonMs) sample(o, n, dtuLabels(d), static_cast<double>(d.lastLogonMs) / 1000);
     },
     nullptr, nullptr},
    {"vsp_dtu_rssi", "gauge", "The DTU's signal strength as last read (its state)",
     [](std::string& o, const char* n, Dtu d) {
         if (d.rssi >= 0) sample(o, n, dtuLabels(d), static_cast<uint64_t>(d.rssi));
     },
     nullptr, nullptr},
    {"vsp_dtu_dropped_datagrams_total", "counter", "Datagrams of the DTU dropped, by direction and reason",
     [](std::string& o, const char* n, Dtu d) {
         const std::string labels = dtuLabels(d);
         for (const DropSeries& s : DROP_SERIES)
             sample(o, n,
                    labels + ",direction=\"" + (s.way == DropWay::ToDtu ? "to_dtu" : "from_dtu") + "\",reason=\"" +
                        dropReasonLabel(s.reason) + "\"",
                    d.drops.n[static_cast<size_t>(s.way)][static_cast<size_t>(s.reason)]);
     },
     nullptr, nullptr},
    {"vsp_port_in_use", "gauge", "1 while a program has the port open", PORT_VALUE(p.inUse)},
    {"vsp_port_dropped_bytes_total", "counter", "Bytes of DTUs the port's program did not get, by reason", nullptr,
     [](std::string& o, const char* n, Port p) {
         sample(o, n, portLabels(p) + ",reason=\"" + dropReasonLabel(DropReason::SlowProgram) + "\"", p.slowProgramBytes);
         sample(o, n, portLabels(p) + ",reason=\"" + dropReasonLabel(DropReason::NotOpen) + "\"", p.notOpenBytes);
     },
     nullptr},
    {"vsp_port_unrouted_requests_total", "counter", "Modbus requests for a unit no DTU of the port serves",
     PORT_VALUE(p.unroutedRequests)},
    {"vsp_socket_up", "gauge", "1 while the manager's socket stands (UDP, or the relay's stream)",
     FLEET_VALUE(static_cast<uint64_t>(f.socketUp))},
    {"vsp_relay_up", "gauge", "1 while the manager is logged on to the relay (Relay and Fast Relay modes only)", nullptr,
     nullptr,
     [](std::string& o, const char* n, Fleet f) {
         if (f.relayUp >= 0) sample(o, n, std::string(), static_cast<uint64_t>(f.relayUp));
     }},
    {"vsp_history_events_lost_total", "counter", "Link events that came too fast to be kept in the history",
     FLEET_VALUE(f.historyEventsLost)},
    {"vsp_history_write_failures_total", "counter", "Writes of the history that failed (kept and tried again)",
     FLEET_VALUE(f.historyWriteFailures)},
    {"vsp_build_info", "gauge", "The manager's version, always 1", nullptr, nullptr,
     [](std::string& o, const char* n, Fleet) { sample(o, n, "version=\"" VSP_VERSION "\"", uint64_t{1}); }},
    {"process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds",
     FLEET_VALUE(f.process.cpuSeconds)},
    {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes", FLEET_VALUE(f.process.residentBytes)},
    {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes", FLEET_VALUE(f.process.virtualBytes)},
    {"process_open_fds", "gauge", "Number of open file descriptors", FLEET_VALUE(f.process.openFds)},
    {"process_max_fds", "gauge", "Maximum number of open file descriptors", FLEET_VALUE(f.process.maxFds)},
    {"process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds",
     FLEET_VALUE(f.process.startTimeSeconds)},
};
#undef DTU_VALUE
#undef PORT_VALUE
#undef FLEET_VALUE
constexpr size_t FAMILY_COUNT = sizeof FAMILIES / sizeof FAMILIES[0];
}  // namespace

std::string labelValue(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

MetricsText::MetricsText(std::vector<LinkTotals> dtus, std::vector<PortMetrics> ports, FleetMetrics fleet)
    : dtus_(std::move(dtus)), ports_(std::move(ports)), fleet_(fleet) {}

bool MetricsText::next(std::string& out, size_t max) {
    while (family_ < FAMILY_COUNT && out.size() < max) {
        const Family& f = FAMILIES[family_];
        if (item_ == 0) out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n";
        const size_t count = f.dtu ? dtus_.size() : f.port ? ports_.size() : 1;
        for (; item_ < count && out.size() < max; ++item_) {
            if (f.dtu) f.dtu(out, f.name, dtus_[item_]);
            else if (f.port) f.port(out, f.name, ports_[item_]);
            else f.fleet(out, f.name, fleet_);
        }
        if (item_ < count) return true;
        ++family_;
        item_ = 0;
    }
    return family_ < FAMILY_COUNT;
}

std::string MetricsText::all() {
    std::string out;
    while (next(out, SIZE_MAX)) {
    }
    return out;
}
