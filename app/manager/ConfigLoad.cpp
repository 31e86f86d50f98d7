// Reading Config.xml at start-up with every check, and saving it.
#include "app/config/ConfigCodec.h"
#include "app/manager/Manager.h"
#include "net/LogLine.h"

LoadResult Manager::loadConfig() {
    LoadResult r = config_.load();
    if (r == LoadResult::Loaded) return r;
    const char* text = r == LoadResult::CannotWrite ? "Can't write config.xml, please check!"
                                                    : "Can't load config.xml, please check!";
    reportCause(config_.where(), config_.lastError());
    error(text);
    terminate();
    return r;
}

bool Manager::readSettings() {
    config::SysSpec sys;
    if (const char* text = config::readSys(config_.root(), sys)) {
        error(text);
        terminate();
        return false;
    }
    net_.udpPort = sys.udpPort;
    net_.tcpPort = sys.tcpPort;
    net_.setMode(sys.mode);
    net_.setCredentials(sys.user, sys.password);
    if (!sys.title.empty()) view_.caption = sys.title;
    return true;
}

bool Manager::readPorts() {
    for (const config::StoredPort& port : config::readPorts(config_.root())) {
        if (!port.valid) {
            error("Config.xml value error, please check!");
            terminate();
            return false;
        }
        const config::PortSpec& p = port.spec;
        if (!openPort(p.port, p.net, p.app, p.ser)) {
            reportCause("COM" + std::to_string(p.port), ports_.lastError());
            error("Create port error, please check!");
        } else {
            ports_.setLineGap(p.port, p.lineGap);
            ports_.setModbus(p.port, p.modbus);
        }
        const Outcome dtus = readDtus(port.dtus, p.port);
        tell(msg_, dtus);
        if (dtus.kind == Ending::Fatal) return false;
        std::string clashes;
        {
            RegGuard g(reg_);
            clashes = reg_.unitClashes(g, p.port);
        }
        if (!clashes.empty()) logLine(clashes + "\n");
    }
    return true;
}

Outcome Manager::readDtus(const std::vector<config::StoredDtu>& dtus, int n) {
    Outcome o;
    for (const config::StoredDtu& d : dtus) {
        switch (d.kind) {
        case config::StoredDtu::Kind::NotDtu:
            o.add(Ending::Failed, "Config.xml format error, please check!", "Error", MsgIcon::None);
            continue;
        case config::StoredDtu::Kind::NoNumber:
        case config::StoredDtu::Kind::OutOfRange:
            terminate();
            return o.add(Ending::Fatal, "Config.xml value error, please check!", "Error", MsgIcon::None);
        case config::StoredDtu::Kind::Dtu:
            if (!createDtu(n, d.spec.devNo, d.spec.addr, d.spec.leds, d.spec.comment, d.spec.selected))
                o.add(Ending::Failed, "Create dtu error, please check!", "Error", MsgIcon::None);
        }
    }
    return o;
}

Outcome Manager::saveConfig() {
    Outcome o;
    if (config_.save()) return o;
    o.cause = config_.lastError();
    reportCause(config_.where(), o.cause);
    terminate();
    return o.add(Ending::Fatal, "Can not write config.xml, please check!", "Error", MsgIcon::Error);
}
