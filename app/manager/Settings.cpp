// Applying the settings dialog: port (socket made again at once), mode
// (every on-line DTU taken off line) and relay credentials.
#include "app/config/ConfigCodec.h"
#include "app/manager/Manager.h"

Outcome Manager::applySettings(const SettingsInput& in) {
    int p = strToIntDef(in.localPort.c_str(), INT32_MIN);
    if (p == INT32_MIN) return Outcome::refused(notAnInteger(in.localPort));
    uint16_t udp = net_.udpPort, tcp = net_.tcpPort;
    if (p > 0 && p < 65535) (udp != 0 ? udp : tcp) = static_cast<uint16_t>(p);
    if (in.udpPort) udp = *in.udpPort;
    if (in.tcpPort) tcp = *in.tcpPort;
    // Leaving Direct keeps nothing of a relay; staying in it takes no credentials.
    std::string user = in.userName, pwd = in.password;
    if (in.mode == NetMode::Direct) {
        net_.credentials(user, pwd);
        if (net_.mode() != NetMode::Direct) user = pwd = "";
    }
    const pugi::xml_node doc = config_.root();
    if (udp != net_.udpPort) config::setLocalPort(doc, true, udp);
    if (tcp != net_.tcpPort) config::setLocalPort(doc, false, tcp);
    if (in.mode != net_.mode()) config::setMode(doc, in.mode);
    std::string oldUser, oldPwd;
    net_.credentials(oldUser, oldPwd);
    if (user != oldUser) config::setUser(doc, user);
    if (pwd != oldPwd) config::setPassword(doc, pwd);
    return changeNetwork(udp, tcp, in.mode, user, pwd) ? saveConfig() : Outcome{};
}

bool Manager::changeNetwork(uint16_t udp, uint16_t tcp, NetMode m, const std::string& user, const std::string& pwd) {
    bool changed = false;
    bool rebind = udp != net_.udpPort || tcp != net_.tcpPort;
    if (rebind) {
        net_.udpPort = udp;
        net_.tcpPort = tcp;
        changed = true;
    }
    if (m != net_.mode()) {
        RegGuard g(reg_);
        for (auto& row : reg_.rows(g)) {
            _tagDTU* dtu = row->dtu;
            if (!dtu) continue;
            if (dtu->online) relay_.takeOffLine(g, *row, LinkCause::ModeChange, "the network mode changed");
            dtu->changed();  // the next tick looks at every row in the new mode
        }
        // Without a UDP port the socket is the stream to the relay, or none.
        rebind = rebind || udp == 0;
        net_.setMode(m);
        changed = true;
    }
    if (rebind) {
        net_.stopNetwork();
        net_.startNetwork();
    }
    std::string oldUser, oldPwd;
    net_.credentials(oldUser, oldPwd);
    if (user != oldUser || pwd != oldPwd) {
        net_.setCredentials(user, pwd);
        changed = true;
    }
    return changed;
}

SettingsInput Manager::settings() const {
    std::string user, pwd;
    net_.credentials(user, pwd);
    return {std::to_string(net_.udpPort != 0 ? net_.udpPort : net_.tcpPort), net_.mode(), user, pwd, {}, {}};
}
