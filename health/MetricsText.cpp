#include "health/MetricsText.h"

#include <cstdio>

namespace {
// Names as Prometheus recommends: the vsp_ prefix, the unit in the name,
// counters ending in _total.
struct Family {
    const char* name;
    const char* type;
    const char* help;
    bool perPort;
};
const Family FAMILIES[] = {
    {"vsp_dtu_online", "gauge", "1 while the DTU is on line", false},
    {"vsp_dtu_transmit_bytes_total", "counter", "Bytes sent to the DTU", false},
    {"vsp_dtu_receive_bytes_total", "counter", "Bytes received from the DTU", false},
    {"vsp_dtu_transmit_datagrams_total", "counter", "Datagrams sent to the DTU", false},
    {"vsp_dtu_receive_datagrams_total", "counter", "Datagrams received from the DTU", false},
    {"vsp_dtu_logons_total", "counter", "Logons of the DTU", false},
    {"vsp_dtu_endpoint_changes_total", "counter", "Logons of the on-line DTU from a new address or port", false},
    {"vsp_dtu_dropped_datagrams_total", "counter",
     "Datagrams of the DTU dropped, by direction and reason (only those that happened)", false},
    {"vsp_port_in_use", "gauge", "1 while a program has the port open", true},
    {"vsp_port_dropped_bytes_total", "counter", "Bytes of DTUs the port's program did not get, by reason", true},
    {"vsp_port_unrouted_requests_total", "counter", "Modbus requests for a unit no DTU of the port serves", true},
    {"vsp_history_events_lost_total", "counter", "Link events that came too fast to be kept in the history", true},
    {"vsp_history_write_failures_total", "counter", "Writes of the history that failed (kept and tried again)", true},
};
constexpr size_t FLEET_FAMILIES = 2;  // the last ones: one sample for the whole manager
constexpr size_t FAMILY_COUNT = sizeof FAMILIES / sizeof FAMILIES[0];

std::string dtuLabels(const LinkTotals& d) {
    return "device=\"" + labelValue(d.devNo) + "\",port=\"COM" + std::to_string(d.port) + "\"";
}

void sample(std::string& out, const char* name, const std::string& labels, uint64_t v) {
    out += name;
    if (!labels.empty()) out += "{" + labels + "}";
    out += ' ';
    out += std::to_string(v);
    out += '\n';
}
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

MetricsText::MetricsText(std::vector<LinkTotals> dtus, std::vector<PortMetrics> ports, uint64_t historyEventsLost,
                         uint64_t historyWriteFailures)
    : dtus_(std::move(dtus)), ports_(std::move(ports)), fleet_{historyEventsLost, historyWriteFailures} {}

bool MetricsText::next(std::string& out, size_t max) {
    while (family_ < FAMILY_COUNT && out.size() < max) {
        const Family& f = FAMILIES[family_];
        if (item_ == 0) out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type + "\n";
        const bool fleet = family_ >= FAMILY_COUNT - FLEET_FAMILIES;
        const size_t count = fleet ? 1 : f.perPort ? ports_.size() : dtus_.size();
        for (; item_ < count && out.size() < max; ++item_) {
            if (!f.perPort) {
                const LinkTotals& d = dtus_[item_];
                const std::string labels = dtuLabels(d);
                const uint64_t values[] = {d.online, d.txBytes, d.rxBytes, d.txDatagrams, d.rxDatagrams, d.logons, d.moves};
                if (family_ < 7) {
                    sample(out, f.name, labels, values[family_]);
                    continue;
                }
                for (size_t w = 0; w < DROP_WAYS; ++w)
                    for (size_t r = 0; r < DROP_REASONS; ++r)
                        if (const uint64_t n = d.drops.n[w][r])
                            sample(out, f.name,
                                   labels + ",direction=\"" + (w ? "to_dtu" : "from_dtu") + "\",reason=\"" +
                                       dropReasonLabel(static_cast<DropReason>(r)) + "\"",
                                   n);
                continue;
            }
            if (fleet) {
                sample(out, f.name, "", fleet_[family_ - (FAMILY_COUNT - FLEET_FAMILIES)]);
                continue;
            }
            const PortMetrics& p = ports_[item_];
            const std::string labels = "port=\"COM" + std::to_string(p.port) + "\"";
            if (family_ == 8) sample(out, f.name, labels, p.inUse);
            if (family_ == 9) {
                sample(out, f.name, labels + ",reason=\"" + dropReasonLabel(DropReason::SlowProgram) + "\"",
                       p.slowProgramBytes);
                sample(out, f.name, labels + ",reason=\"" + dropReasonLabel(DropReason::NotOpen) + "\"", p.notOpenBytes);
            }
            if (family_ == 10) sample(out, f.name, labels, p.unroutedRequests);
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
