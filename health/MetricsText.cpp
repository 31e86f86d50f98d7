/*
 * Renders a snapshot of the fleet as Prometheus text. FAMILIES is a table of metric families: each
 * names whose items it covers and holds a function that writes the samples for one item.
 * MetricsText::next walks that table with a cursor of family and item, so the text can be produced
 * a piece at a time and resumed where it stopped. all() renders everything in one go, and
 * labelValue escapes any text placed in a label.
 */
#include "health/MetricsText.h"

#include <cinttypes>
#include <cstdio>

namespace {
// Writes one sample line, name{labels} value, and leaves out the braces when there are no labels.
void sample(std::string& out, const char* name, const std::string& labels, uint64_t v) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += std::to_string(v);
    out += '\n';
}

// Floating values are written with three decimals, e.g. 1234.5678 becomes 1234.568.
void sample(std::string& out, const char* name, const std::string& labels, double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += buf;
    out += '\n';
}

// The device number is escaped and the port number gets the prefix COM: devNo A1 on port 3 gives
// device="A1",port="COM3".
std::string deviceLabels(const std::string& devNo, int port) {
    return "device=\"" + labelValue(devNo) + "\",port=\"COM" + std::to_string(port) + "\"";
}
std::string dtuLabels(const LinkTotals& d) { return deviceLabels(d.devNo, d.port); }

std::string portLabels(const PortMetrics& p) { return "port=\"COM" + std::to_string(p.port) + "\""; }

std::string modbusLabels(const ModbusMetrics& d) { return deviceLabels(d.devNo, d.port); }

// The drops each way can have: every one exported from 0, so that a rate
// sees the first.
struct DropSeries {
    DropWay way;
    DropReason reason;
};
// Seven reasons from the DTU and three toward it make ten series per DTU, each written even when
// it is zero.
const DropSeries DROP_SERIES[] = {
    {DropWay::FromDtu, DropReason::Offline},     {DropWay::FromDtu, DropReason::NotSelected},
    {DropWay::FromDtu, DropReason::NotOpen},     {DropWay::FromDtu, DropReason::SlowProgram},
    {DropWay::FromDtu, DropReason::Stranger},    {DropWay::FromDtu, DropReason::Late},
    {DropWay::FromDtu, DropReason::Duplicate},   {DropWay::ToDtu, DropReason::Offline},
    {DropWay::ToDtu, DropReason::NotSelected},   {DropWay::ToDtu, DropReason::SendFailed},
};

// Whose samples a family gives: one set per DTU, per port, per DTU of a
// Modbus port, per gateway master address, or one for the whole manager.
enum class Scope { Dtu, Port, Modbus, Master, Fleet };

// emit writes the samples for the item at index i of the list that scope names.
struct Family {
    const char* name;
    const char* type;
    const char* help;
    Scope scope;
    void (*emit)(std::string& out, const char* name, const MetricsText& m, size_t i);
};

// Each macro supplies the scope and an emitter that takes the i-th item of that scope's list and
// writes one integer sample of expr. expr can refer to that item as d or p.
#define DTU_VALUE(expr)                                                           \
    Scope::Dtu, [](std::string& o, const char* n, const MetricsText& m, size_t i) { \
        const LinkTotals& d = m.dtus()[i];                                        \
        sample(o, n, dtuLabels(d), static_cast<uint64_t>(expr));                  \
    }
#define PORT_VALUE(expr)                                                           \
    Scope::Port, [](std::string& o, const char* n, const MetricsText& m, size_t i) { \
        const PortMetrics& p = m.ports()[i];                                       \
        sample(o, n, portLabels(p), static_cast<uint64_t>(expr));                  \
    }
#define MODBUS_VALUE(expr)                                                           \
    Scope::Modbus, [](std::string& o, const char* n, const MetricsText& m, size_t i) { \
        const ModbusMetrics& d = m.modbus()[i];                                      \
        sample(o, n, modbusLabels(d), static_cast<uint64_t>(expr));                  \
    }
// There is no cast here, so the type of expr chooses between the integer sample and the
// three-decimal one.
#define FLEET_VALUE(expr)                                                                     \
    Scope::Fleet, [](std::string& o, const char* n, const MetricsText& m, size_t) { \
        const FleetMetrics& f = m.fleet();                                                    \
        sample(o, n, std::string(), expr);                                                    \
    }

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
     Scope::Dtu,
     [](std::string& o, const char* n, const MetricsText& m, size_t i) {
         const LinkTotals& d = m.dtus()[i];
         // Left out while no logon time is known. Milliseconds become seconds, e.g. 1234567 ms is
         // written 1234.567.
         if (d.lastLogonMs) sample(o, n, dtuLabels(d), static_cast<double>(d.lastLogonMs) / 1000);
     }},
    {"vsp_dtu_rssi", "gauge", "The DTU's signal strength as last read (its state)", Scope::Dtu,
     [](std::string& o, const char* n, const MetricsText& m, size_t i) {
         const LinkTotals& d = m.dtus()[i];
         // A negative rssi is left out rather than exported.
         if (d.rssi >= 0) sample(o, n, dtuLabels(d), static_cast<uint64_t>(d.rssi));
     }},
    {"vsp_dtu_dropped_datagrams_total", "counter", "Datagrams of the DTU dropped, by direction and reason", Scope::Dtu,
     [](std::string& o, const char* n, const MetricsText& m, size_t i) {
         const LinkTotals& d = m.dtus()[i];
         const std::string labels = dtuLabels(d);
         // Each sample carries the DTU's labels plus direction and reason; its count is read from
         // drops.n, indexed by way and then by reason.
         for (const DropSeries& s : DROP_SERIES)
             sample(o, n,
                    labels + ",direction=\"" + (s.way == DropWay::ToDtu ? "to_dtu" : "from_dtu") + "\",reason=\"" +
                        dropReasonLabel(s.reason) + "\"",
                    d.drops.n[static_cast<size_t>(s.way)][static_cast<size_t>(s.reason)]);
     }},
    {"vsp_dtu_modbus_round_trip_seconds", "histogram",
     "Time from a Modbus request leaving for the DTU to its answer (every writer's)", Scope::Modbus,
     [](std::string& o, const char* n, const MetricsText& m, size_t i) {
         const ModbusMetrics& d = m.modbus()[i];
         const std::string labels = modbusLabels(d), name = n;
         uint64_t below = 0;
         // Counts are stored per bucket, but Prometheus wants them cumulative, so `below` adds
         // each bucket to those before it. Bounds in microseconds become seconds in le, e.g.
         // 250000 is written "0.25" by %g.
         for (size_t b = 0; b < RoundTrip::BOUNDS_US.size(); ++b) {
             below += d.roundTrips.counts[b];
             char le[24];
             std::snprintf(le, sizeof le, "%g", static_cast<double>(RoundTrip::BOUNDS_US[b]) / 1e6);
             sample(o, (name + "_bucket").c_str(), labels + ",le=\"" + le + "\"", below);
         }
         const uint64_t count = d.roundTrips.count();
         // The +Inf bucket and _count both take count(), the total of all round trips; _sum is
         // sumUs in seconds.
         sample(o, (name + "_bucket").c_str(), labels + ",le=\"+Inf\"", count);
         sample(o, (name + "_sum").c_str(), labels, static_cast<double>(d.roundTrips.sumUs) / 1e6);
         sample(o, (name + "_count").c_str(), labels, count);
     }},
    {"vsp_dtu_gateway_requests_total", "counter", "Requests of the Modbus TCP gateway's masters to the DTU",
     MODBUS_VALUE(d.gwRequests)},
    {"vsp_dtu_gateway_answered_total", "counter", "Gateway requests the DTU answered", MODBUS_VALUE(d.gwAnswered)},
    {"vsp_dtu_gateway_timeouts_total", "counter", "Gateway requests the DTU did not answer in time (0x0B)",
     MODBUS_VALUE(d.gwTimedOut)},
    {"vsp_dtu_gateway_busy_total", "counter", "Gateway requests refused with a full queue for the DTU (0x06)",
     MODBUS_VALUE(d.gwBusy)},
    {"vsp_port_in_use", "gauge", "1 while a program has the port open", PORT_VALUE(p.inUse)},
    {"vsp_port_dropped_bytes_total", "counter", "Bytes of DTUs the port's program did not get, by reason", Scope::Port,
     [](std::string& o, const char* n, const MetricsText& m, size_t i) {
         const PortMetrics& p = m.ports()[i];
         // Two series per port, one for each reason its program can miss DTU bytes.
         sample(o, n, portLabels(p) + ",reason=\"" + dropReasonLabel(DropReason::SlowProgram) + "\"", p.slowProgramBytes);
         sample(o, n, portLabels(p) + ",reason=\"" + dropReasonLabel(DropReason::NotOpen) + "\"", p.notOpenBytes);
     }},
    {"vsp_port_unrouted_requests_total", "counter", "Modbus requests for a unit no DTU of the port serves",
     PORT_VALUE(p.unroutedRequests)},
    {"vsp_gateway_master_requests_total", "counter",
     "Requests of the gateway's masters by address, by how they ended (requests: all of them)", Scope::Master,
     [](std::string& o, const char* n, const MetricsText& m, size_t i) {
         const auto& [address, c] = m.masters()[i];
         // Each master gives eight series: its escaped address in the master label, and how the
         // request ended in outcome.
         const std::string labels = "master=\"" + labelValue(address) + "\",outcome=\"";
         const std::pair<const char*, uint64_t> outcomes[] = {
             {"requests", c.requests},        {"answered", c.answered}, {"timed_out", c.timedOut},
             {"no_path", c.noPath},           {"busy", c.busy},         {"send_failed", c.sendFailed},
             {"broadcast", c.broadcast},      {"abandoned", c.abandoned}};
         for (const auto& [outcome, v] : outcomes) sample(o, n, labels + outcome + "\"", v);
     }},
    {"vsp_socket_up", "gauge", "1 while the manager's socket stands (UDP, or the relay's stream)",
     FLEET_VALUE(static_cast<uint64_t>(f.socketUp))},
    {"vsp_relay_up", "gauge", "1 while the manager is logged on to the relay (Relay and Fast Relay modes only)",
     Scope::Fleet,
     [](std::string& o, const char* n, const MetricsText& m, size_t) {
         // A negative relayUp writes no sample. The fleet scope still counts one item, so the HELP
         // and TYPE lines appear anyway.
         if (m.fleet().relayUp >= 0) sample(o, n, std::string(), static_cast<uint64_t>(m.fleet().relayUp));
     }},
    {"vsp_history_events_lost_total", "counter", "Link events that came too fast to be kept in the history",
     FLEET_VALUE(f.historyEventsLost)},
    {"vsp_history_write_failures_total", "counter", "Writes of the history that failed (kept and tried again)",
     FLEET_VALUE(f.historyWriteFailures)},
    {"vsp_build_info", "gauge", "The manager's version, always 1", Scope::Fleet,
     [](std::string& o, const char* n, const MetricsText&, size_t) {
         // VSP_VERSION joins the label text as an adjacent string literal; the value is always 1.
         sample(o, n, "version=\"" VSP_VERSION "\"", uint64_t{1});
     }},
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
#undef MODBUS_VALUE
#undef FLEET_VALUE
constexpr size_t FAMILY_COUNT = sizeof FAMILIES / sizeof FAMILIES[0];

// The number of items a scope has in this snapshot. The fleet always has one, so fleet families
// always print their header.
size_t itemsOf(Scope s, const MetricsText& m) {
    switch (s) {
    case Scope::Dtu: return m.dtus().size();
    case Scope::Port: return m.ports().size();
    case Scope::Modbus: return m.modbus().size();
    case Scope::Master: return m.masters().size();
    case Scope::Fleet: return 1;
    }
    // Reached only for a value outside the enum's cases.
    return 0;
}
}  // namespace

// Backslash, double quote and newline are escaped as the Prometheus text format requires in label
// values, e.g. a"b becomes a\"b. All other bytes pass through unchanged.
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

// The snapshot's lists are moved into the object, so the text does not change however long the
// answer takes to send.
MetricsText::MetricsText(std::vector<LinkTotals> dtus, std::vector<PortMetrics> ports, FleetMetrics fleet,
                         std::vector<ModbusMetrics> modbus, std::vector<std::pair<std::string, GatewayCounts>> masters)
    : dtus_(std::move(dtus)),
      ports_(std::move(ports)),
      fleet_(fleet),
      modbus_(std::move(modbus)),
      masters_(std::move(masters)) {}

// Appends to out until it holds at least max bytes or the table is done, and returns true while
// anything is left. The limit is checked before each item, so out can pass max by one item's lines
// plus a header.
bool MetricsText::next(std::string& out, size_t max) {
    while (family_ < FAMILY_COUNT && out.size() < max) {
        const Family& f = FAMILIES[family_];
        const size_t count = itemsOf(f.scope, *this);
        // A family with nothing to say says nothing (no gateway, no Modbus port).
        if (item_ == 0 && count > 0)
            out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n";
        for (; item_ < count && out.size() < max; ++item_) f.emit(out, f.name, *this, item_);
        // Stopped partway through a family: item_ keeps the place for the next call.
        if (item_ < count) return true;
        ++family_;
        item_ = 0;
    }
    // out may have filled just as a family ended; the cursor then already points at the next
    // family, so the result says whether any remain.
    return family_ < FAMILY_COUNT;
}

std::string MetricsText::all() {
    std::string out;
    // SIZE_MAX never fills, so the first call renders everything; the loop only consumes the
    // return value.
    while (next(out, SIZE_MAX)) {
    }
    return out;
}
