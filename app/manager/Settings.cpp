// Applying the settings dialog: port (socket made again at once), mode
// (every on-line DTU taken off line) and relay credentials.
#include "app/config/ConfigCodec.h"
#include "app/manager/Manager.h"

Outcome Manager::applySettings(const SettingsInput& in) {
    int p = strToIntDef(in.localPort.c_str(), INT32_MIN);
    if (p == INT32_MIN) return Outcome::refused(notAnInteger(in.localPort));
    const pugi::xml_node doc = config_.root();
    bool changed = false;
    int inUse = net_.udpPort != 0 ? net_.udpPort : net_.tcpPort;
    if (p > 0 && p < 65535 && p != inUse) {
        if (net_.udpPort == 0) {
            net_.tcpPort = static_cast<uint16_t>(p);
        } else {
            net_.udpPort = static_cast<uint16_t>(p);
        }
        config::setLocalPort(doc, net_.udpPort != 0, static_cast<uint16_t>(p));
        net_.stopNetwork();
        net_.startNetwork();
        changed = true;
    }
    const NetMode m = in.mode;
    if (m != net_.mode()) {
        RegGuard g(reg_);
        for (auto& row : reg_.rows(g)) {
            _tagDTU* dtu = row->dtu;
            if (!dtu) continue;
            if (dtu->online) relay_.takeOffLine(g, *row, LinkCause::ModeChange, "the network mode changed");
            dtu->changed();  // the next tick looks at every row in the new mode
        }
        net_.setMode(m);
        config::setMode(doc, m);
        if (m == NetMode::Direct) {
            net_.setCredentials("", "");
            config::setUser(doc, "");
            config::setPassword(doc, "");
        }
        changed = true;
    }
    if (net_.mode() != NetMode::Direct) {
        std::string user, pwd;
        net_.credentials(user, pwd);
        if (in.userName != user || in.password != pwd) {
            if (in.userName != user) config::setUser(doc, in.userName);
            if (in.password != pwd) config::setPassword(doc, in.password);
            net_.setCredentials(in.userName, in.password);
            changed = true;
        }
    }
    return changed ? saveConfig() : Outcome{};
}

SettingsInput Manager::settings() const {
    std::string user, pwd;
    net_.credentials(user, pwd);
    return {std::to_string(net_.udpPort != 0 ? net_.udpPort : net_.tcpPort), net_.mode(), user, pwd};
}
