// Reading Config.xml at start-up with every check, and saving it.
#include "app/ConfigCodec.h"
#include "app/Manager.h"
#include "net/LogLine.h"

// Any result but Loaded is fatal. The cause goes out first, then one of two messages chosen by
// whether the file could not be written, then terminate(). The result is returned either way so
// the caller can stop.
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

// readSys returns null on success and the message to show otherwise, so nothing reaches net_
// unless every Sys check passed. An empty title keeps the current caption.
bool Manager::readSettings() {
    config::SysSpec sys;
    if (const char* text = config::readSys(config_.root(), sys)) {
        error(text);
        terminate();
        return false;
    }
    net_.udpPort = sys.udpPort;
    net_.tcpPort = sys.tcpPort;
    net_.netMode = sys.mode;
    net_.setCredentials(sys.user, sys.password);
    if (!sys.title.empty()) caption = sys.title;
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
        // A port that fails to open is reported but is not fatal. Its DTUs are still read and its
        // unit clashes still checked; only the line gap and Modbus settings are skipped.
        if (!openPort(p.port, p.net, p.app, p.ser)) {
            reportCause("COM" + std::to_string(p.port), ports_.lastError());
            error("Create port error, please check!");
        } else {
            ports_.setLineGap(p.port, p.lineGap);
            ports_.setModbus(p.port, p.modbus);
        }
        if (!readDtus(port.dtus, p.port)) return false;
        std::string clashes;
        {
            RegGuard g(reg_);
            clashes = reg_.unitClashes(g, p.port);
        }
        if (!clashes.empty()) logLine(clashes + "\n");
    }
    return true;
}

bool Manager::readDtus(const std::vector<config::StoredDtu>& dtus, int n) {
    // Only a DTU without a number or with an out-of-range value stops start-up. A stray child and
    // a failed createDtu are reported, and the loop goes on.
    for (const config::StoredDtu& d : dtus) {
        switch (d.kind) {
        case config::StoredDtu::Kind::NotDtu:
            error("Config.xml format error, please check!");
            continue;
        case config::StoredDtu::Kind::NoNumber:
        case config::StoredDtu::Kind::OutOfRange:
            error("Config.xml value error, please check!");
            terminate();
            return false;
        case config::StoredDtu::Kind::Dtu:
            if (!createDtu(n, d.spec.devNo, d.spec.addr, d.spec.leds, d.spec.comment, d.spec.selected))
                error("Create dtu error, please check!");
        }
    }
    return true;
}

bool Manager::saveConfig() {
    bool ok = config_.save();
    if (!ok) {
        reportCause(config_.where(), config_.lastError());
        msg_.show("Can not write config.xml, please check!", "Error", MsgIcon::Error, MsgButtons::Ok);
        terminate();
    }
    return ok;
}
