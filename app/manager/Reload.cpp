// Taking in a Config.xml that someone else changed (by hand, a copy, a
// package upgrade): checked whole first, then what changed is applied as the
// window's operations would apply it, without writing the file back.
#include <map>
#include <algorithm>

#include "app/config/ConfigCodec.h"
#include "app/manager/Manager.h"
#include "net/LogLine.h"

namespace {
struct Wanted {
    config::PortSpec spec;  // of the port's first element, as start-up takes it
    std::map<std::string, config::DtuSpec> dtus;
    std::vector<std::string> order;  // the DTUs in file order
};

// The load's own messages, each once, for a file start-up would not take whole.
std::vector<std::string> faults(pugi::xml_node root, std::map<int, Wanted>& out) {
    std::vector<std::string> said;
    auto say = [&](const std::string& text) {
        if (std::find(said.begin(), said.end(), text) == said.end()) said.push_back(text);
    };
    config::SysSpec sys;
    if (const char* text = config::readSys(root, sys)) say(text);
    for (const config::StoredPort& port : config::readPorts(root)) {
        if (!port.valid) {
            say("Config.xml value error, please check!");
            continue;
        }
        Wanted& w = out.try_emplace(port.spec.port, Wanted{port.spec, {}, {}}).first->second;
        for (const config::StoredDtu& d : port.dtus) {
            if (d.kind == config::StoredDtu::Kind::NotDtu) say("Config.xml format error, please check!");
            if (d.kind == config::StoredDtu::Kind::NoNumber)
                say("Config.xml value error, please check!");
            if (d.kind != config::StoredDtu::Kind::Dtu) continue;
            if (d.spec.devNo.size() > DEVNO_MAX) say("Create dtu error, please check!");
            if (w.dtus.emplace(d.spec.devNo, d.spec).second) w.order.push_back(d.spec.devNo);
        }
    }
    return said;
}

const config::DtuSpec* find(std::map<int, Wanted>& ports, int n, const std::string& devNo) {
    const auto port = ports.find(n);
    if (port == ports.end()) return nullptr;
    const auto it = port->second.dtus.find(devNo);
    return it == port->second.dtus.end() ? nullptr : &it->second;
}

std::string counted(int n, const char* what) { return std::to_string(n) + " " + what; }
}  // namespace

Outcome Manager::reloadConfig() {
    Outcome o;
    ConfigStore::Fresh fresh;
    if (!config_.readFresh(fresh)) {
        o.cause = config_.lastError();
        if (o.cause) reportCause(config_.where(), o.cause);
        o.add(Ending::Failed, "Can't load config.xml, please check!", "Error", MsgIcon::None);
        return o.add(Ending::Failed, "Config.xml was not reloaded; nothing changed", "Error", MsgIcon::None);
    }
    if (!config_.modeNote().empty()) view_.fileNote = config_.modeNote();
    std::map<int, Wanted> want, had;
    const std::vector<std::string> said = faults(fresh.doc.document_element(), want);
    if (!said.empty()) {
        for (const std::string& text : said) o.add(Ending::Failed, text, "Error", MsgIcon::None);
        return o.add(Ending::Failed, "Config.xml was not reloaded; nothing changed", "Error", MsgIcon::None);
    }
    faults(config_.root(), had);  // what we held: the file as last loaded or saved
    config::SysSpec sys, was;
    config::readSys(fresh.doc.document_element(), sys);
    config::readSys(config_.root(), was);
    // Only what the file changed: a port chosen for this run (--udp-port) stays.
    std::string user, pwd;
    net_.credentials(user, pwd);
    if (sys.user != was.user || sys.password != was.password) {
        user = sys.user;
        pwd = sys.password;
    }
    const uint16_t udp = sys.udpPort != was.udpPort ? sys.udpPort : net_.udpPort;
    const uint16_t tcp = sys.tcpPort != was.tcpPort ? sys.tcpPort : net_.tcpPort;
    const NetMode mode = sys.mode != was.mode ? sys.mode : net_.mode();
    config_.adopt(fresh);
    holdSaves_ = true;  // the operations below bring us to the file: nothing to write
    int closed = 0;

    for (int n = 1; n < PORT_COUNT; ++n) closed += portOpen(n) && !want.count(n);
    // The DTUs that run now, by port and number.
    std::map<std::pair<int, std::string>, DtuId> running;
    withRows([&](const ConstRows& rows, const std::vector<int>&) {
        for (const Row* row : rows)
            if (row->dtu) running[{row->groupId, row->dtu->devNo}] = row->seq;
    });
    int removed = 0, added = 0, edited = 0, opened = 0;
    // What goes is taken out last: a DTU renamed or moved is added first, so
    // its port never closes under the program that holds it.
    std::vector<DtuId> going;
    for (auto it = running.begin(); it != running.end();) {
        if (find(want, it->first.first, it->first.second)) {
            ++it;
            continue;
        }
        going.push_back(it->second);
        it = running.erase(it);
    }
    const bool netChanged = changeNetwork(udp, tcp, mode, user, pwd);
    std::vector<std::pair<int, std::string>> chosen;  // added with sel="1"

    for (auto& [n, w] : want) {
        if (!portOpen(n)) {
            if (!openPort(n, w.spec.net, w.spec.app, w.spec.ser)) {
                reportCause("COM" + std::to_string(n), ports_.lastError());
                o.add(Ending::Failed, "Create port error, please check!", "Error", MsgIcon::None);
                continue;
            }
            ports_.setLineGap(n, w.spec.lineGap);
            ports_.setModbus(n, w.spec.modbus);
            ++opened;
        }
        // The port's protocol, line gap and Modbus cutting go through one of
        // its DTUs, as the properties dialog sets them.
        PropResult portChange;
        if (const auto old = had.find(n); old != had.end()) {
            const config::PortSpec& was = old->second.spec;
            portChange.protoChanged = was.ser != w.spec.ser;
            portChange.proto = w.spec.ser;
            portChange.lineGapChanged = was.lineGap != w.spec.lineGap;
            portChange.lineGap = w.spec.lineGap;
            portChange.modbusChanged = was.modbus != w.spec.modbus;
            portChange.modbus = w.spec.modbus;
        }
        bool portDone = !portChange.protoChanged && !portChange.lineGapChanged && !portChange.modbusChanged;
        std::vector<config::StoredDtu> fresh;
        for (const std::string& devNo : w.order) {
            const config::DtuSpec& d = w.dtus[devNo];
            const auto run = running.find({n, devNo});
            if (run == running.end()) {
                fresh.push_back({config::StoredDtu::Kind::Dtu, d, config::storedLedAbove(d.leds)});
                continue;
            }
            const DtuId id = run->second;
            PropResult change = portDone ? PropResult{} : portChange;
            portDone = true;
            const config::DtuSpec* was = find(had, n, devNo);
            if (was && (was->leds != d.leds || was->comment != d.comment)) {
                const DtuView view = dtuView(id);
                change.fieldsChanged = true;
                change.devNo = view.devNo;
                change.ledNums = was->leds != d.leds ? d.leds : view.ledNums;
                change.comment = d.comment;
            }
            if (change.fieldsChanged || change.protoChanged || change.lineGapChanged || change.modbusChanged)
                o.then(applyEdit(id, change));
            const bool selection = was && was->selected != d.selected;
            if (selection) setChecked(id, d.selected);
            const bool address = was && was->addr != d.addr;
            if (address) setFixedAddress(id, d.addr);
            edited += change.fieldsChanged || selection || address;
        }
        if (!portDone) {  // no DTU of it ran: set as opening it would have
            {
                RegGuard g(reg_);
                reg_.port(g, n).serProto = w.spec.ser;
            }
            ports_.setLineGap(n, w.spec.lineGap);
            ports_.setModbus(n, w.spec.modbus);
        }
        o.then(readDtus(fresh, n));
        added += static_cast<int>(fresh.size());
        for (const config::StoredDtu& d : fresh)
            if (d.spec.selected) chosen.emplace_back(n, d.spec.devNo);
    }
    for (DtuId id : going) removeDtu(id);  // a port closes with its last DTU
    removed = static_cast<int>(going.size());
    // An Unknow port serves one DTU: one that came in place of the selected
    // one is selected once that has gone.
    std::vector<DtuId> select;
    withRows([&](const ConstRows& rows, const std::vector<int>&) {
        for (const Row* row : rows)
            if (row->dtu && !row->checked &&
                std::find(chosen.begin(), chosen.end(), std::pair<int, std::string>(row->groupId, row->dtu->devNo)) !=
                    chosen.end())
                select.push_back(row->seq);
    });
    for (DtuId id : select) setChecked(id, true);
    for (int n = 1; n < PORT_COUNT; ++n)
        if (portOpen(n) && !want.count(n)) {
            closePort(n);
            RegGuard g(reg_);
            reg_.removeGroup(g, n);
        }
    holdSaves_ = false;
    {
        RegGuard g(reg_);
        reg_.rowsChanged(g);
    }
    const std::string summary = "Config.xml reloaded: " + counted(opened, "ports opened") + ", " +
                                counted(closed, "closed") + "; " + counted(added, "DTUs added") + ", " +
                                counted(edited, "edited") + ", " + counted(removed, "removed") +
                                (netChanged ? "; network settings applied" : "");
    logLine(summary + "\n");
    return o.add(Ending::Done, summary, "Ok", MsgIcon::None);
}

void Manager::setFixedAddress(DtuId id, const std::string& text) {
    RegGuard g(reg_);
    Row* row = reg_.row(g, id);
    if (!row || !row->dtu) return;
    _tagDTU* d = row->dtu;
    VDIPAddress a;
    d->fixedAddr = a.Parse(text);
    if (d->fixedAddr) d->addr = a;
    row->shown.on = d->fixedAddr || d->online;
    row->shown.addr = d->addr;
    d->changed();
    reg_.rowsChanged(g);
}
