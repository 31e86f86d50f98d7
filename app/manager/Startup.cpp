// Start-up sequence, exit and shutdown.
#include <arpa/inet.h>
#include <unistd.h>

#include "app/manager/Manager.h"
#include "net/LogLine.h"

// A registry change turns on saving of the selection, and without a socket maker in the options
// the system socket is used.
Manager::Manager(MessageSink& msg, Clock& clock, ManagerOptions opts)
    : msg_(msg),
      clock_(clock),
      opts_(std::move(opts)),
      config_(opts_.cfgFileName),
      reg_([this] { view_.saveSelectEnabled = true; }),
      net_(opts_.makeSocket ? opts_.makeSocket : SocketFactory(makeSystemSocket), *this),
      relay_(reg_, net_, clock_, events_),
      ports_(reg_, net_, clock_, drops_, modbus_, opts_.makePort),
      dispatch_(reg_, net_, relay_, clock_, drops_, events_, modbus_) {
    // inet_pton writes nothing when the built-in string is not a dotted IPv4 address, so relayIp
    // then keeps its earlier value.
    inet_pton(AF_INET, opts_.relayBuiltinIp.c_str(), net_.relayIp);
    net_.tap = &traffic_;
    dispatch_.setStreamWait(opts_.relayStreamHoldMs, opts_.relayStreamAsk);
}

Manager::~Manager() { FormDestroy(); }

// A gethostname failure is both reported and shown, and returns false so that FormCreate
// terminates.
bool Manager::initNetwork() {
    char host[256] = {};
    if (gethostname(host, 255) != 0) {
        reportCause("gethostname", SysError::last("gethostname"));
        msg_.show("Error: gethostname()", "VAZevuvo VSP Manager", MsgIcon::Warning, MsgButtons::Ok);
        return false;
    }
    // A relay host name overrides the built-in address only when the lookup succeeds; a failed
    // lookup keeps the built-in address.
    if (!opts_.relayHost.empty()) {
        NameLookup lookup = opts_.lookup ? opts_.lookup : NameLookup(systemLookup);
        uint8_t ip[4];
        if (lookup(opts_.relayHost, ip)) std::copy(ip, ip + 4, net_.relayIp);
    }
    return true;
}

// Only a network failure terminates; a failed config, settings or ports step just returns. The
// later steps are then skipped, including the socket start or the check hook.
void Manager::FormCreate() {
    if (!initNetwork()) return terminate();
    if (loadConfig() != LoadResult::Loaded) return;
    if (!readSettings()) return;
    if (net_.mode() != NetMode::Direct) {
        const uint8_t* ip = net_.relayIp;
        // The relay is reached on the UDP port when one is set, otherwise on the TCP port: udpPort
        // 0 and tcpPort 5000 give ip:5000.
        net_.relayAddr = VDIPAddress(ip[0], ip[1], ip[2], ip[3], net_.udpPort != 0 ? net_.udpPort : net_.tcpPort);
    }
    net_.startNetwork();
    if (net_.mode() == NetMode::Direct) {
        view_.runTimer = true;
    } else {
        view_.statusText = "Connecting to server ...";
        relay_.sendRelayLogon();
        view_.logonTimer = true;
    }
    if (!readPorts()) return;
    RegGuard g(reg_);
    reg_.installCheckHook(g);
}

// Runs on each logon tick and shows the socket fault in place of the status, restoring the old
// status once the fault clears.
void Manager::showSocketState() {
    const std::string fault = net_.socketFault();
    if (!fault.empty()) {
        // Saved only on the first faulty tick, so later ticks do not save the fault text as the
        // status to restore.
        if (!socketFaultShown_) statusBeforeFault_ = view_.statusText;
        if (const std::string by = net_.holder(); !socketFaultShown_ && !by.empty())
            logLine("vsp-manager: udp " + std::to_string(net_.udpPort) + " is held by " + by +
                    "; this manager may take another: vsp-manager set-net --udp-port N, or --udp-port N at start\n");
        view_.statusText = fault;
        socketFaultShown_ = true;
    } else if (socketFaultShown_) {
        view_.statusText = statusBeforeFault_;
        socketFaultShown_ = false;
    }
}

void Manager::TimerLogonTOTimer() {
    showSocketState();
    switch (relay_.TimerLogonTOTimer()) {
    case RelaySession::LogonTick::Waiting:
        return;
    case RelaySession::LogonTick::Refused:
        view_.logonTimer = false;
        msg_.show(std::string("Old version! Please use newer program, download URL:\r\n ") + VSP_DOWNLOAD_URL,
                  "Version incompatible", MsgIcon::Warning, MsgButtons::Ok);
        return;
    case RelaySession::LogonTick::Accepted:
        view_.logonTimer = false;
        view_.statusText = "Connect to server OK!";
        view_.runTimer = true;
        return;
    }
}

// The question is asked once for each port in use, and any answer other than Yes cancels the exit.
bool Manager::mnuExitClick() {
    for (int n = 0; n < PORT_COUNT; ++n) {
        if (portInUse(n) &&
            msg_.show("Are you sure you want delete all virtual serial ports?", "Warning", MsgIcon::Warning,
                      MsgButtons::YesNo) != MsgAnswer::Yes)
            return false;
    }
    terminate();
    return true;
}

void Manager::FormDestroy() {
    // destroyed_ makes a second call a no-op, for example the destructor after an explicit
    // FormDestroy.
    if (destroyed_) return;
    destroyed_ = true;
    // Readers first (they send through the socket), then the socket.
    releaseMgmt(nullptr);
    for (int n = 0; n < PORT_COUNT; ++n) closePort(n);
    relay_.stop();
    net_.stopNetwork();
    // The files are finished here: the process may end without destructors.
    traffic_.setCapture(nullptr);
    traffic_.setSerialLog(nullptr);
}
