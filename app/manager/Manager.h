#pragma once
// The controller of the whole manager, free of any window toolkit: a facade
// over the collaborators that each do one job (registry, Config.xml,
// network, relay session, ports, dispatch), keeping the operation names the
// window knows. The window drives it from its own thread and names DTUs by
// id; the socket worker and the port readers call in.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config/ConfigCodec.h"
#include "app/config/ConfigStore.h"
#include "app/dispatch/Dispatcher.h"
#include "app/manager/Messages.h"
#include "app/network/Uplink.h"
#include "app/manager/Outcome.h"
#include "app/modbus/ModbusLinks.h"
#include "app/ports/PortTable.h"
#include "app/relay/LinkEvents.h"
#include "app/relay/RelaySession.h"
#include "app/registry/Registry.h"
#include "app/traffic/TrafficHub.h"
#include "app/traffic/TrafficMonitor.h"
#include "app/view/MainView.h"
#include "link/Mgmt.h"
#include "net/Clock.h"

struct ManagerOptions {
    std::string cfgFileName;      // the executable's folder + "/Config.xml"
    std::string relayHost;        // resolved at start-up; empty: not looked up
    std::string relayBuiltinIp;   // used when relayHost does not resolve
    PortMaker makePort;
    SocketFactory makeSocket;     // empty: the system's sockets
    NameLookup lookup;            // empty: the system's resolver
    // How long bytes of the relay's stream that could begin a header wait at
    // most for what decides them (0: the relay's keep-alive interval), and
    // whether the manager asks the relay for an answer meanwhile.
    int relayStreamHoldMs = 0;
    bool relayStreamAsk = true;
    // This run's UDP port instead of Config.xml's (a user's manager beside
    // the service); the file keeps its own.
    std::optional<uint16_t> udpPort;
};

// What the properties dialog hands back when it closes with "Ok".
struct PropResult {
    bool protoChanged = false;
    SerProto proto = SerProto::Unknow;
    bool fieldsChanged = false;
    std::string devNo, ledNums, comment;
    bool lineGapChanged = false;
    bool lineGap = false;  // bursts end at the line's speed
    bool modbusChanged = false;
    bool modbus = false;  // Modbus RTU requests cut at once, routed by unit id
};

// What the settings dialog hands back when it closes with "Ok".
struct SettingsInput {
    std::string localPort;
    NetMode mode = NetMode::Direct;
    std::string userName, password;
    // The shell names each port; the dialog's one field is the port in use.
    // A UDP port 0: none, Relay mode over TCP.
    std::optional<uint16_t> udpPort{}, tcpPort{};
};

// A DTU as the properties dialog shows it.
struct DtuView {
    DtuId id = 0;
    int portNo = 0;
    std::string devNo, ledNums, comment;
    bool lineGap = false;  // of its port
    bool modbus = false;   // of its port
    SerProto serProto = SerProto::Unknow;  // of its port
};

class Manager : public TCommLink, public LinkSource {
public:
    Manager(MessageSink& msg, Clock& clock, ManagerOptions opts);
    ~Manager() override;

    // --- start-up and shutdown (window thread)
    void FormCreate();
    bool initNetwork();
    bool mnuExitClick();  // true: the program may end
    void FormDestroy();   // closes every port, stops the network; safe twice

    // --- registry (window thread); takes the lock itself
    // Takes the DTU and its row out; the port closes with its last DTU.
    void removeDtu(DtuId id);

    // --- Config.xml
    LoadResult loadConfig();  // shows the message of a failure
    bool readSettings();
    bool readPorts();
    // The DTUs of one stored port element, into the open port n; Fatal when
    // the element cannot be read on.
    Outcome readDtus(const std::vector<config::StoredDtu>& dtus, int n);
    Outcome saveConfig();  // Fatal when it cannot be written: the program ends
    // Someone else changed the file since our last load or save.
    bool configChangedOnDisk() { return config_.changedOnDisk(); }
    // Applies the file as it is now, as the window's operations would; a file
    // with errors is refused with the load's messages, and nothing changes.
    Outcome reloadConfig();

    // --- ports
    bool openPort(int n, NetProto netProto, AppProto appProto, SerProto serProto) {
        return ports_.openPort(n, netProto, appProto, serProto);
    }
    void closePort(int n) { ports_.closePort(n); }
    bool portOpen(int n) const { return ports_.portOpen(n); }
    bool portInUse(int n) const { return ports_.portInUse(n); }
    SerProto portSerProto(int n) const { return ports_.portSerProto(n); }
    bool portLineGap(int n) const { return ports_.portLineGap(n); }
    bool portModbus(int n) const { return ports_.portModbus(n); }
    std::vector<PortTable::PortState> portStates() const { return ports_.portStates(); }
    PortTable::PortState portState(int n) const { return ports_.portState(n); }

    // --- Modbus: the routes, the DTUs' outstanding requests and answers, the
    // gateway's way in (gateway/, from its thread)
    ModbusLinks& modbus() { return modbus_; }

    // --- link protocol
    void OnOpen(VDAsyncSocket* sock) override {
        if (sock && sock->RelayStream()) dispatch_.newStream(sock);
    }
    // A relay takes a new connection for a new session: the logon comes
    // first on each, so that it knows us (and we learn its keep-alive)
    // before any query or data.
    void OnConnected(VDAsyncSocket* sock) override {
        if (sock && sock->RelayStream() && net_.mode() != NetMode::Direct) relay_.sendRelayLogon(sock);
    }
    void OnReceive(VDAsyncSocket* sock, const VDIPAddress* from, const uint8_t* data, uint32_t len) override {
        if (sock && sock->RelayStream())
            dispatch_.dispatchStream(sock, *from, data, len);
        else
            dispatch_.dispatchPacket(*from, data, len, false, true);
    }
    void OnBatchEnd(VDAsyncSocket*) override { dispatch_.endBatch(); }
    int IdleAfterMs(VDAsyncSocket* sock) override {
        return sock && sock->RelayStream() ? dispatch_.streamWaitMs(sock) : -1;
    }
    void OnIdle(VDAsyncSocket* sock) override { dispatch_.streamIdle(sock); }
    void OnClose(VDAsyncSocket* sock) override {
        if (sock && sock->RelayStream()) dispatch_.endStream(sock);
    }
    void dispatchPacket(const VDIPAddress& from, const uint8_t* data, uint32_t len) {
        dispatch_.dispatchPacket(from, data, len);
    }
    void sendRelayLogon() { relay_.sendRelayLogon(); }
    void TimerLogonTOTimer();
    void TimerRuningTimer() {
        showSocketState();
        relay_.TimerRuningTimer();
        drops_.tick();
        dispatch_.flushMoves();
        events_.flush();
    }
    // Sends one management request to the DTU and counts it: bytes sent, 0
    // when nothing could go, or the socket's failure value.
    int sendToDtu(DtuId id, const uint8_t* data, int len);
    // The management channel the dispatch hands answers to has one owner:
    // a dialog or the shell takes it for a wait of `waitSeconds` unless
    // another still waits (false: busy), and keeps it until released.
    bool claimMgmt(const std::shared_ptr<MgmtChannel>& ch, int waitSeconds = 0) {
        ch->until = clock_.tickMs() + static_cast<uint64_t>(waitSeconds) * 1000u + 100u;
        return dispatch_.claimMgmt(ch, clock_.tickMs());
    }
    void releaseMgmt(const MgmtChannel* ch) { dispatch_.releaseMgmt(ch); }
    // The properties dialog: its channel hears answers while nobody else waits.
    // The shell's `state` may borrow the channel meanwhile: it comes back.
    void attachMgmtListener(const std::shared_ptr<MgmtChannel>& ch) {
        mgmtListener_ = true;
        ch->until = clock_.tickMs();
        dispatch_.setMgmtListener(ch, clock_.tickMs());
    }
    void detachMgmtListener(const MgmtChannel* ch) {
        dispatch_.clearMgmtListener(ch);
        mgmtListener_ = false;
    }
    bool mgmtListenerAttached() const { return mgmtListener_; }
    // The settings dialog: its "Ok" would overwrite what the shell set meanwhile.
    void settingsFormOpen(bool open) { settingsFormOpen_ = open; }
    bool settingsFormOpen() const { return settingsFormOpen_; }

    // --- window actions on rows (window thread); each says how it ended and
    // leaves the telling to the caller
    Outcome setChecked(DtuId id, bool checked);  // reports the change like the list does
    // Stores a port's network or application protocol; a port's reader takes
    // them when the port is opened, at the next start. Refused, with nothing
    // to tell, when the port is not in Config.xml.
    Outcome storeLinkProtocols(int port, std::optional<NetProto> net, std::optional<AppProto> app);
    void VSPListViewClick(DtuId id);
    Outcome BtnSelectAllClick(DtuId first);  // refused on a port of no protocol
    Outcome BtnDeselectAllClick(DtuId first);
    Outcome saveSelection();
    Outcome BtnSaveSelectClick();
    // Exists, with its id, when a row has that device number (to be selected).
    Outcome btnCreatePortDtuClick(const std::string& devNo, int comNumber, const std::string& comment);
    // Asks "Are you sure?" first; Refused when the answer is no.
    Outcome BtnDelDtuClick(const std::vector<DtuId>& selected);
    Outcome deleteDtus(const std::vector<DtuId>& selected);  // without asking
    Outcome applyEdit(DtuId id, const PropResult& r);
    Outcome applySettings(const SettingsInput& in);

    // --- reading (any thread): f runs under the registry lock
    template <class F> void withRows(F f) {
        RegGuard g(reg_);
        f(ConstRows(reg_.rows(g)), reg_.groups(g));
    }
    // Reads the rows only when they changed since `seen`, which follows.
    template <class F> bool rowsSince(uint64_t& seen, F f) {
        RegGuard g(reg_);
        if (reg_.rowsGen(g) == seen) return false;
        seen = reg_.rowsGen(g);
        f(ConstRows(reg_.rows(g)), reg_.groups(g));
        return true;
    }
    // The DTU with that number (the first in port order), or 0.
    DtuId findDtu(const std::string& devNo);
    // A copy of the row (its record pointer cleared); an empty caption when gone.
    Row rowCopy(DtuId id);
    DtuView dtuView(DtuId id);
    std::shared_ptr<VDAsyncSocket> socket() const { return net_.socket(); }
    MessageSink& messages() { return msg_; }

    // --- what the window shows; window thread only
    const MainView& view() const { return view_; }

    // --- traffic: the monitor's view, the capture file and the serial log
    std::unique_ptr<TrafficMonitor> openMonitor() { return std::make_unique<TrafficMonitor>(traffic_, reg_); }
    void setCapture(std::unique_ptr<RecordFile> f) { traffic_.setCapture(std::move(f)); }
    void setSerialLog(std::unique_ptr<RecordFile> f) { traffic_.setSerialLog(std::move(f)); }

    // --- network settings as the settings dialog shows them
    SettingsInput settings() const;
    NetMode netMode() const { return net_.mode(); }
    uint16_t udpPort() const { return net_.udpPort; }  // 0: none
    uint16_t tcpPort() const { return net_.tcpPort; }
    const VDIPAddress& relayAddress() const { return net_.relayAddr; }
    // Why the socket is not listening ("udp 21012: bind: ...; trying again"), or empty.
    std::string socketFault() const { return net_.socketFault(); }
    bool hasSocket() const { return net_.socket() != nullptr; }
    // Logged on to a relay that speaks our version.
    bool relayLoggedOn() const { return relay_.logonOk && !net_.relayRefused; }
    // "listening", "connected", "connecting"; empty without a socket.
    std::string socketState() const {
        const auto s = net_.socket();
        return s ? s->StateWord() : "";
    }
    // Why a DTU's data was dropped, each way, since it was made; all DTUs' with 0.
    DropTotals dtuDrops(DtuId id);
    // Relay packets dropped because another endpoint sent them.
    uint64_t strangerRelayPackets() const { return dispatch_.strangerPackets(); }
    uint64_t strangerDtuData() const { return dispatch_.strangerData(); }
    RelayStreamCutter::Counts relayStreamCounts() { return dispatch_.streamCounts(); }
    uint64_t relayStreamQueries() const { return dispatch_.streamQueries(); }

    // --- the fleet's health (see LinkSource)
    void setLinkEventSink(LinkEventSink* s) override { events_.setSink(s); }
    bool sampleLinks(uint64_t& seen, const std::function<void(LinkSample&&)>& f) override;
    void seedLastLogons(const std::unordered_map<std::string, int64_t>& lastLogons) override;
    // A management command's end, for the history.
    void noteAction(DtuId id, LinkEventKind kind, LinkCause outcome, int32_t value = -1);

private:
    friend class ManagerProbe;  // the tests' look inside
    friend class ConfigReload;  // reloadConfig's steps (Reload.cpp)
    // A new DTU with its row; null when the number does not fit or the port is not open.
    _tagDTU* createDtu(int portNo, const std::string& devNo, const std::string& addrText,
                       const std::string& ledText, const std::string& comment, bool sel);
    void terminate() { view_.endRequested = true; }
    // The running side of a settings change (socket, mode, credentials);
    // true when anything changed.
    bool changeNetwork(uint16_t udp, uint16_t tcp, NetMode mode, const std::string& user, const std::string& pwd);
    bool holdSaves_ = false;  // a reload: the file is already what we hold
    // A DTU's fixed address ("" for none), as a reload finds it changed.
    void setFixedAddress(DtuId id, const std::string& text);
    static LinkSample linkSample(const Row& row);
    // The status bar says why the socket is not listening, and what it said before once it is.
    void showSocketState();
    bool socketFaultShown_ = false;
    std::string statusBeforeFault_;
    void error(const std::string& text) { msg_.show(text, "Error", MsgIcon::None, MsgButtons::Ok); }

    MessageSink& msg_;
    Clock& clock_;
    ManagerOptions opts_;
    ConfigStore config_;
    TrafficHub traffic_;  // before the network and the ports, which tap into it
    Registry reg_;
    DropLog drops_{clock_};  // before the ports and the dispatch, which count drops
    LinkEvents events_{clock_};  // before the supervision and the dispatch, which tell it
    Uplink net_;
    RelaySession relay_;
    ModbusLinks modbus_{reg_, net_, clock_, drops_};  // before the ports and the dispatch, which use it
    PortTable ports_;
    Dispatcher dispatch_;
    MainView view_;
    bool destroyed_ = false;
    bool mgmtListener_ = false;
    bool settingsFormOpen_ = false;
};
