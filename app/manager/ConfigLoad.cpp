// Reading Config.xml at start-up with every check, and saving it.
#include "app/config/ConfigCodec.h"
#include "app/manager/Manager.h"
#include "net/LogLine.h"

// Any result other than Loaded is treated as fatal: the place and last error are reported, the
// message is shown, terminate is called, and the failing result is still returned so the caller
// can stop. fileNote is set before the check, so it is filled in even when loading fails.
LoadResult Manager::loadConfig() {
    LoadResult r = config_.load();
    view_.fileNote = config_.modeNote();
    if (r == LoadResult::Loaded) return r;
    // CannotWrite gets the write message, and every other failure gets the load message.
    const char* text = r == LoadResult::CannotWrite ? "Can't write config.xml, please check!"
                                                    : "Can't load config.xml, please check!";
    reportCause(config_.where(), config_.lastError());
    error(text);
    terminate();
    return r;
}

// readSys returns null on success and an error text on failure, and that failure ends start-up.
bool Manager::readSettings() {
    config::SysSpec sys;
    if (const char* text = config::readSys(config_.root(), sys)) {
        error(text);
        terminate();
        return false;
    }
    // A UDP port given in the options wins over the file's value, while the TCP port always comes
    // from the file.
    net_.udpPort = opts_.udpPort.value_or(sys.udpPort);
    net_.tcpPort = sys.tcpPort;
    net_.setMode(sys.mode);
    net_.setCredentials(sys.user, sys.password);
    // An empty title leaves the current caption as it is.
    if (!sys.title.empty()) view_.caption = sys.title;
    return true;
}

// An invalid port element stops the whole read and terminates. A port that fails to open is only
// reported, and its DTUs are still read and the loop goes on.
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
        // This runs even when openPort failed, and only a Fatal outcome (a DTU without a number)
        // stops the remaining ports.
        const Outcome dtus = readDtus(port.dtus, p.port);
        tell(msg_, dtus);
        if (dtus.kind == Ending::Fatal) return false;
        std::string clashes;
        {
            RegGuard g(reg_);
            clashes = reg_.unitClashes(g, p.port);
        }
        // The clash text is taken under the registry lock but logged after the lock is released.
        if (!clashes.empty()) logLine(clashes + "\n");
    }
    return true;
}

// NotDtu and a failed create each add Failed and skip to the next entry. NoNumber terminates and
// returns at once, so the DTUs after it are never made.
Outcome Manager::readDtus(const std::vector<config::StoredDtu>& dtus, int n) {
    Outcome o;
    for (const config::StoredDtu& d : dtus) {
        switch (d.kind) {
        case config::StoredDtu::Kind::NotDtu:
            o.add(Ending::Failed, "Config.xml format error, please check!", "Error", MsgIcon::None);
            continue;
        case config::StoredDtu::Kind::NoNumber:
            terminate();
            return o.add(Ending::Fatal, "Config.xml value error, please check!", "Error", MsgIcon::None);
        case config::StoredDtu::Kind::Dtu:
            if (!createDtu(n, d.spec.devNo, d.spec.addr, d.spec.leds, d.spec.comment, d.spec.selected)) {
                o.add(Ending::Failed, "Create dtu error, please check!", "Error", MsgIcon::None);
                continue;
            }
            // A file that loaded before still loads: the number is left out.
            if (!d.over.empty())
                o.add(Ending::Done,
                      "Config.xml: DTU " + d.spec.devNo + " lists LED number " + d.over +
                          ", above 255; it is ignored, and kept in the file until the DTU is edited",
                      "Warning", MsgIcon::Warning);
        }
    }
    // When every entry succeeds, the outcome stays empty.
    return o;
}

// While holdSaves_ is set, nothing is written and an empty outcome is returned.
Outcome Manager::saveConfig() {
    Outcome o;
    if (holdSaves_) return o;
    // A hand edit since our last load or save is never overwritten: what was
    // just done runs, and is saved once the file is taken in.
    if (config_.changedOnDisk())
        return o.add(Ending::Failed,
                     "Config.xml was changed by someone else since the manager read it, so it was not "
                     "overwritten; this change holds until the manager ends. Reload the file (File, Reload "
                     "Config.xml in the window; vsp-manager reload; or SIGHUP), then make the change again.",
                     "Error", MsgIcon::Error);
    // Only a failed write is fatal: the cause is kept in the outcome, reported, and terminate is
    // called.
    if (config_.save()) return o;
    o.cause = config_.lastError();
    reportCause(config_.where(), o.cause);
    terminate();
    return o.add(Ending::Fatal, "Can not write config.xml, please check!", "Error", MsgIcon::Error);
}
