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

// reloadConfig's steps, in order, and what they share.
class ConfigReload {
public:
    explicit ConfigReload(Manager& m) : m_(m) {}
    Outcome run();

private:
    bool read();            // the file, checked whole: false (o_ says why) when it cannot be taken
    // The network settings as the file has them where it changed them, as
    // they run elsewhere (a port chosen for this run with --udp-port stays).
    struct Net {
        std::string user, pwd;
        uint16_t udp = 0, tcp = 0;
        NetMode mode = NetMode::Direct;
    };
    Net fileNetwork() const;
    void takeStock();       // what runs now, and what of it goes
    void applyPort(int n, Wanted& w);
    // How a port's protocol, line gap and Modbus cutting changed.
    PropResult portChange(int n, const Wanted& w) const;
    void finish();          // what went taken out, the chosen selected, the ports left closed

    Manager& m_;
    Outcome o_;
    ConfigStore::Fresh fresh_;
    std::map<int, Wanted> want_, had_;
    // The DTUs that run now, by port and number, and those to take out last.
    std::map<std::pair<int, std::string>, DtuId> running_;
    std::vector<DtuId> going_;
    std::vector<std::pair<int, std::string>> chosen_;  // added with sel="1"
    int opened_ = 0, closed_ = 0, added_ = 0, edited_ = 0, removed_ = 0;
    bool netChanged_ = false;
};

Outcome Manager::reloadConfig() { return ConfigReload(*this).run(); }

Outcome ConfigReload::run() {
    if (!read()) return o_;
    const Net net = fileNetwork();
    m_.config_.adopt(fresh_);
    m_.holdSaves_ = true;  // the operations below bring us to the file: nothing to write
    takeStock();
    netChanged_ = m_.changeNetwork(net.udp, net.tcp, net.mode, net.user, net.pwd);
    for (auto& [n, w] : want_) applyPort(n, w);
    finish();
    const std::string summary = "Config.xml reloaded: " + counted(opened_, "ports opened") + ", " +
                                counted(closed_, "closed") + "; " + counted(added_, "DTUs added") + ", " +
                                counted(edited_, "edited") + ", " + counted(removed_, "removed") +
                                (netChanged_ ? "; network settings applied" : "");
    logLine(summary + "\n");
    return o_.add(Ending::Done, summary, "Ok", MsgIcon::None);
}

bool ConfigReload::read() {
    if (!m_.config_.readFresh(fresh_)) {
        o_.cause = m_.config_.lastError();
        if (o_.cause) reportCause(m_.config_.where(), o_.cause);
        o_.add(Ending::Failed, "Can't load config.xml, please check!", "Error", MsgIcon::None);
        o_.add(Ending::Failed, "Config.xml was not reloaded; nothing changed", "Error", MsgIcon::None);
        return false;
    }
    if (!m_.config_.modeNote().empty()) m_.view_.fileNote = m_.config_.modeNote();
    const std::vector<std::string> said = faults(fresh_.doc.document_element(), want_);
    if (!said.empty()) {
        for (const std::string& text : said) o_.add(Ending::Failed, text, "Error", MsgIcon::None);
        o_.add(Ending::Failed, "Config.xml was not reloaded; nothing changed", "Error", MsgIcon::None);
        return false;
    }
    faults(m_.config_.root(), had_);  // what we held: the file as last loaded or saved
    return true;
}

ConfigReload::Net ConfigReload::fileNetwork() const {
    config::SysSpec sys, was;
    config::readSys(fresh_.doc.document_element(), sys);
    config::readSys(m_.config_.root(), was);
    Net net;
    m_.net_.credentials(net.user, net.pwd);
    if (sys.user != was.user || sys.password != was.password) {
        net.user = sys.user;
        net.pwd = sys.password;
    }
    net.udp = sys.udpPort != was.udpPort ? sys.udpPort : m_.net_.udpPort;
    net.tcp = sys.tcpPort != was.tcpPort ? sys.tcpPort : m_.net_.tcpPort;
    net.mode = sys.mode != was.mode ? sys.mode : m_.net_.mode();
    return net;
}

void ConfigReload::takeStock() {
    for (int n = 1; n < PORT_COUNT; ++n) closed_ += m_.portOpen(n) && !want_.count(n);
    m_.withRows([&](const ConstRows& rows, const std::vector<int>&) {
        for (const Row* row : rows)
            if (row->dtu) running_[{row->groupId, row->dtu->devNo}] = row->seq;
    });
    // What goes is taken out last: a DTU renamed or moved is added first, so
    // its port never closes under the program that holds it.
    for (auto it = running_.begin(); it != running_.end();) {
        if (find(want_, it->first.first, it->first.second)) {
            ++it;
            continue;
        }
        going_.push_back(it->second);
        it = running_.erase(it);
    }
}

PropResult ConfigReload::portChange(int n, const Wanted& w) const {
    PropResult change;
    if (const auto old = had_.find(n); old != had_.end()) {
        const config::PortSpec& was = old->second.spec;
        change.protoChanged = was.ser != w.spec.ser;
        change.proto = w.spec.ser;
        change.lineGapChanged = was.lineGap != w.spec.lineGap;
        change.lineGap = w.spec.lineGap;
        change.modbusChanged = was.modbus != w.spec.modbus;
        change.modbus = w.spec.modbus;
    }
    return change;
}

void ConfigReload::applyPort(int n, Wanted& w) {
    if (!m_.portOpen(n)) {
        if (!m_.openPort(n, w.spec.net, w.spec.app, w.spec.ser)) {
            reportCause("COM" + std::to_string(n), m_.ports_.lastError());
            o_.add(Ending::Failed, "Create port error, please check!", "Error", MsgIcon::None);
            return;
        }
        m_.ports_.setLineGap(n, w.spec.lineGap);
        m_.ports_.setModbus(n, w.spec.modbus);
        ++opened_;
    }
    // The port's protocol, line gap and Modbus cutting go through one of
    // its DTUs, as the properties dialog sets them.
    const PropResult port = portChange(n, w);
    bool portDone = !port.protoChanged && !port.lineGapChanged && !port.modbusChanged;
    std::vector<config::StoredDtu> fresh;
    for (const std::string& devNo : w.order) {
        const config::DtuSpec& d = w.dtus[devNo];
        const auto run = running_.find({n, devNo});
        if (run == running_.end()) {
            fresh.push_back({config::StoredDtu::Kind::Dtu, d, config::storedLedAbove(d.leds)});
            continue;
        }
        const DtuId id = run->second;
        PropResult change = portDone ? PropResult{} : port;
        portDone = true;
        const config::DtuSpec* was = find(had_, n, devNo);
        if (was && (was->leds != d.leds || was->comment != d.comment)) {
            const DtuView view = m_.dtuView(id);
            change.fieldsChanged = true;
            change.devNo = view.devNo;
            change.ledNums = was->leds != d.leds ? d.leds : view.ledNums;
            change.comment = d.comment;
        }
        if (change.fieldsChanged || change.protoChanged || change.lineGapChanged || change.modbusChanged)
            o_.then(m_.applyEdit(id, change));
        const bool selection = was && was->selected != d.selected;
        if (selection) m_.setChecked(id, d.selected);
        const bool address = was && was->addr != d.addr;
        if (address) m_.setFixedAddress(id, d.addr);
        edited_ += change.fieldsChanged || selection || address;
    }
    if (!portDone) {  // no DTU of it ran: set as opening it would have
        {
            RegGuard g(m_.reg_);
            m_.reg_.port(g, n).serProto = w.spec.ser;
        }
        m_.ports_.setLineGap(n, w.spec.lineGap);
        m_.ports_.setModbus(n, w.spec.modbus);
    }
    o_.then(m_.readDtus(fresh, n));
    added_ += static_cast<int>(fresh.size());
    for (const config::StoredDtu& d : fresh)
        if (d.spec.selected) chosen_.emplace_back(n, d.spec.devNo);
}

void ConfigReload::finish() {
    for (DtuId id : going_) m_.removeDtu(id);  // a port closes with its last DTU
    removed_ = static_cast<int>(going_.size());
    // An Unknow port serves one DTU: one that came in place of the selected
    // one is selected once that has gone.
    std::vector<DtuId> select;
    m_.withRows([&](const ConstRows& rows, const std::vector<int>&) {
        for (const Row* row : rows)
            if (row->dtu && !row->checked &&
                std::find(chosen_.begin(), chosen_.end(), std::pair<int, std::string>(row->groupId, row->dtu->devNo)) !=
                    chosen_.end())
                select.push_back(row->seq);
    });
    for (DtuId id : select) m_.setChecked(id, true);
    for (int n = 1; n < PORT_COUNT; ++n)
        if (m_.portOpen(n) && !want_.count(n)) {
            m_.closePort(n);
            RegGuard g(m_.reg_);
            m_.reg_.removeGroup(g, n);
        }
    m_.holdSaves_ = false;
    RegGuard g(m_.reg_);
    m_.reg_.rowsChanged(g);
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
