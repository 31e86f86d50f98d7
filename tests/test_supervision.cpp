// The once-a-second supervision and the relay logon timer, on a clock the
// test moves, with the socket in memory: every tick is checked by what it
// sent, without waiting for anything.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <map>

#include "net/VDUDPSocket.h"

#include "link/LinkProtocol.h"
#include "support/BridgeFixture.h"
#include "support/Stderr.h"

namespace {
std::string kinds(const std::vector<MemSocket::Sent>& packets) {
    std::string out;
    for (auto& s : packets) {
        if (!out.empty()) out += " ";
        RelayPacket r;
        auto* p = reinterpret_cast<const uint8_t*>(s.bytes.data());
        if (parseRelayPacket(p, s.bytes.size(), r) != Parsed::Complete) {
            out += "?";
            continue;
        }
        out += r.type == RelayLogon ? "L" : r.type == RelayQuery ? "Q:" + std::string(r.devNo) : "?";
    }
    return out;
}

struct SupervisionFixture : CoreFixture {
    explicit SupervisionFixture(int mode, const std::string& dtus)
        : CoreFixture(sysLine("udpport=\"21012\" tcpport=\"\" mode=\"" + std::to_string(mode) +
                              "\" usr=\"user\" pwd=\"pass\"") +
                          portXml(3, 0, 1, dtus) + "</VSPConfig>",
                      /*memoryNet=*/true) {
        core->FormCreate();
        EXPECT_FALSE(core->view().endRequested);
        sock().take();
    }
    MemSocket& sock() { return *sockets.back(); }
    void logon(const std::string& devNo) {
        sock().deliver(VDIPAddress(127, 0, 0, 1, 9), str(encodeLinkPacket(devNo, DtuLogon)));
    }
    void relayState(const std::string& devNo, bool online) {
        RelayDtuStatePkt st;
        st.devNo = devNo;
        if (online) std::memcpy(st.wire, "\x7f\x00\x00\x01\x00\x09", 6);
        sock().deliver(ManagerProbe(*core).net().relayAddr, str(encodeRelayDtuState(st)));
    }
    std::string tick(int n = 1) {
        std::vector<MemSocket::Sent> all;
        for (int i = 0; i < n; ++i) {
            core->TimerRuningTimer();
            EXPECT_TRUE(ManagerProbe(*core).relay().waitPaced(5000));
            for (auto& p : sock().take()) all.push_back(p);
        }
        return kinds(all);
    }
    std::vector<MemSocket::Sent> sent() { return sock().take(); }
    const Row* rowOf(const std::string& id) { return row(id); }
};
}  // namespace

TEST(Supervision, DirectModeTimesOutAfter120SecondsAndSendsNothing) {
    SupervisionFixture f(0, dtuXml("A") + "<DTU id=\"F\" ip=\"10.1.1.1:700\" cmt=\"\" devids=\"\" sel=\"1\"/>");
    EXPECT_EQ(logonText(f.rowOf("A")->shown.logon), "0000-00-00 00:00:00");
    f.logon("A");
    f.logon("F");
    EXPECT_EQ(f.tick(), "");
    const Row* a = f.rowOf("A");
    EXPECT_TRUE(a->shown.on);
    EXPECT_EQ(a->shown.addr.ToText(), "127.0.0.1:9");
    EXPECT_EQ(logonText(a->shown.logon), fileTimeText(f.clock.now));
    EXPECT_EQ(a->shown.rx, 16u);
    f.clock.advanceSeconds(119);
    f.tick();
    EXPECT_TRUE(a->shown.on);
    f.clock.advanceSeconds(2);
    EXPECT_EQ(f.tick(), "");
    EXPECT_FALSE(a->shown.on);
    EXPECT_EQ(a->shown.addr.ToText(), "0.0.0.0:0");
    EXPECT_FALSE(a->dtu->online);
    EXPECT_EQ(a->dtu->addr.ToText(), "0.0.0.0:0");
    EXPECT_TRUE(f.rowOf("F")->shown.on);  // a fixed address never times out
    f.clock.advanceSeconds(100000);
    EXPECT_EQ(f.tick(30), "");
    EXPECT_TRUE(f.rowOf("F")->shown.on);
}

// Thousands of DTUs on line, a few of them silent: each goes off line on the
// first tick more than 120 s after its last logon, whichever way that logon
// came, and no other row changes.
TEST(Supervision, EachTimeOutComesOnItsOwnTickAmongThousands) {
    constexpr int N = 3000;
    std::string dtus;
    for (int i = 0; i < N; ++i) dtus += dtuXml("T" + std::to_string(i));
    dtus += "<DTU id=\"F\" ip=\"10.1.1.1:700\" cmt=\"\" devids=\"\" sel=\"1\"/>";
    SupervisionFixture f(0, dtus);
    const int64_t start = f.clock.now;
    // The second of each DTU's last logon: every DTU at 0 and again at 30,
    // but for the silent ones; a few log on later.
    std::map<int, int> last;
    for (int i = 0; i < N; ++i) last[i] = 30;
    for (int i : {0, 17, 1234, 2999}) last[i] = 0;
    last[5] = 100;
    last[6] = 150;
    last[7] = 151;  // at the tick its older logon would have timed out
    std::vector<const Row*> rows;
    for (int i = 0; i < N; ++i) rows.push_back(f.rowOf("T" + std::to_string(i)));
    std::map<int, int> offAt;  // DTU -> the tick that took it off line
    constexpr int END = 290;
    for (int t = 0; t <= END; ++t) {
        f.clock.now = start + t * FILETIME_PER_SECOND;
        for (int i = 0; i < N; ++i)
            if (t == 0 || (t <= last[i] && (t == 30 || t == last[i]))) f.logon("T" + std::to_string(i));
        std::vector<bool> before;
        for (const Row* r : rows) before.push_back(r->shown.on);
        ASSERT_EQ(f.tick(), "");
        for (int i = 0; i < N; ++i) {
            if (t == 0) {
                ASSERT_TRUE(rows[static_cast<size_t>(i)]->shown.on) << i;
            } else if (before[static_cast<size_t>(i)] && !rows[static_cast<size_t>(i)]->shown.on) {
                offAt[i] = t;
                ASSERT_FALSE(rows[static_cast<size_t>(i)]->dtu->online) << i;
            }
        }
    }
    ASSERT_EQ(offAt.size(), static_cast<size_t>(N));
    for (int i = 0; i < N; ++i) ASSERT_EQ(offAt[i], last[i] + 121) << i;
    EXPECT_TRUE(f.rowOf("F")->shown.on);
}

// The relay may say a DTU went off line with a logon time earlier than the
// one the list shows: in Fast Relay mode the row times out by that time.
TEST(Supervision, AnEarlierLogonFromTheRelayTimesOutAtOnce) {
    SupervisionFixture f(1, dtuXml("A") + dtuXml("B"));
    ManagerProbe(*f.core).relay().keepAliveTicks = 1000;
    f.logon("A");
    f.logon("B");
    f.tick();
    f.clock.advanceSeconds(60);
    f.tick();
    RelayDtuStatePkt st;
    st.devNo = "A";
    st.lastLogon = f.clock.now - 200 * FILETIME_PER_SECOND;
    f.sock().deliver(ManagerProbe(*f.core).net().relayAddr, str(encodeRelayDtuState(st)));
    f.clock.advanceSeconds(1);
    f.tick();
    EXPECT_FALSE(f.rowOf("A")->shown.on);
    EXPECT_TRUE(f.rowOf("B")->shown.on);
}

// The counters of an on-line row follow its record at every tick; a row
// that comes on line shows its Tx Bytes from the next tick on.
TEST(Supervision, CountersOfOnLineRowsFollowEachTick) {
    SupervisionFixture f(0, dtuXml("A"));
    f.logon("A");
    const DtuId id = f.rowOf("A")->seq;
    const uint8_t req[16] = {'A'};
    ASSERT_EQ(f.core->sendToDtu(id, req, 16), 16);
    f.tick();
    const Row* a = f.rowOf("A");
    EXPECT_TRUE(a->shown.on);
    EXPECT_EQ(a->shown.rx, 16u);
    EXPECT_EQ(a->shown.tx, 0u);
    f.tick();
    EXPECT_EQ(a->shown.tx, 16u);
    f.sock().deliver(VDIPAddress(127, 0, 0, 1, 9), str(encodeLinkPacket("A", DtuData, req, 4)));
    ASSERT_EQ(f.core->sendToDtu(id, req, 10), 10);
    EXPECT_EQ(a->shown.rx, 16u);
    f.tick();
    EXPECT_EQ(a->shown.rx, 16u + 20);
    EXPECT_EQ(a->shown.tx, 26u);
    EXPECT_EQ(logonText(a->shown.logon), fileTimeText(f.clock.now));
}

// A DTU whose record goes off line is one line on stderr, saying why; one
// that was off line already says nothing.
TEST(Supervision, GoingOffLineIsOneLineOnStderr) {
    struct Case {
        const char* name;
        int mode;
        std::function<void(SupervisionFixture&)> takeOff;
        const char* said;
    };
    const Case cases[] = {
        {"time-out", 0, [](SupervisionFixture& f) { f.clock.advanceSeconds(121); },
         "vsp-manager: DTU A off line: no logon for 120 s\n"},
        {"relay", 2, [](SupervisionFixture& f) { f.relayState("A", false); },
         "vsp-manager: DTU A off line: the relay says it is off line\n"},
        {"fast relay", 1, [](SupervisionFixture& f) { f.relayState("A", false); },
         "vsp-manager: DTU A off line: the relay says it is off line\n"},
        {"mode", 0, [](SupervisionFixture& f) { f.core->applySettings({"21012", NetMode::FastRelay, "u", "p"}); },
         "vsp-manager: DTU A off line: the network mode changed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisionFixture f(c.mode, dtuXml("A") + dtuXml("B"));
        ManagerProbe(*f.core).relay().keepAliveTicks = 1000;
        c.mode == 2 ? f.relayState("A", true) : f.logon("A");
        f.tick();
        logFlush(5000);  // its on-line line is out before the capture
        ::testing::internal::CaptureStderr();
        c.takeOff(f);
        f.tick(2);
        // Fast Relay: the record is off line, the row times out later, unsaid.
        if (c.mode == 1) {
            f.clock.advanceSeconds(121);
            f.tick();
        }
        EXPECT_EQ(capturedStderr(), c.said);
        EXPECT_FALSE(f.rowOf("A")->shown.on);
        EXPECT_FALSE(f.rowOf("A")->dtu->online);
    }
}

// Many DTUs off line at once: five are named in a minute, the others
// counted in one line once the minute is over, also when nothing follows.
TEST(Supervision, OffLineLinesAreFoldedByTheMinute) {
    std::string dtus;
    for (int i = 0; i < 8; ++i) dtus += dtuXml("M" + std::to_string(i));
    SupervisionFixture f(0, dtus);
    for (int i = 0; i < 8; ++i) f.logon("M" + std::to_string(i));
    f.tick();
    logFlush(5000);
    ::testing::internal::CaptureStderr();
    f.clock.advanceSeconds(121);
    f.tick();
    f.clock.skipMs += 50000;
    f.tick();
    std::string said = capturedStderr();
    EXPECT_EQ(said, "vsp-manager: DTU M0 off line: no logon for 120 s\n"
                    "vsp-manager: DTU M1 off line: no logon for 120 s\n"
                    "vsp-manager: DTU M2 off line: no logon for 120 s\n"
                    "vsp-manager: DTU M3 off line: no logon for 120 s\n"
                    "vsp-manager: DTU M4 off line: no logon for 120 s\n");
    ::testing::internal::CaptureStderr();
    f.clock.skipMs += 10000;
    f.tick(3);
    // The eight came on line together as well: five named, three counted.
    EXPECT_EQ(capturedStderr(), "vsp-manager: and 3 more DTUs on line in the last minute\n"
                                "vsp-manager: and 3 more DTUs off line in the last minute\n");
    // A new minute names again.
    ::testing::internal::CaptureStderr();
    f.logon("M0");
    f.tick();
    f.clock.advanceSeconds(121);
    f.tick();
    EXPECT_EQ(capturedStderr(), "vsp-manager: DTU M0 on line at 127.0.0.1:9 (logon)\n"
                                "vsp-manager: DTU M0 off line: no logon for 120 s\n");
}

// On line by its fixed address before any logon: no time, never 1601-01-01.
TEST(Supervision, NeverLoggedOnShowsNoTime) {
    SupervisionFixture f(0, "<DTU id=\"F\" ip=\"10.1.1.1:700\" cmt=\"\" devids=\"\" sel=\"1\"/>");
    f.tick();
    EXPECT_TRUE(f.rowOf("F")->shown.on);
    EXPECT_EQ(logonText(f.rowOf("F")->shown.logon), "0000-00-00 00:00:00");
}

TEST(Supervision, FastRelayQueriesOffLineDtuFourTimesPerPeriod) {
    SupervisionFixture f(1, dtuXml("A"));
    ManagerProbe(*f.core).relay().keepAliveTicks = 1000;
    EXPECT_EQ(f.tick(12), "Q:A Q:A Q:A Q:A");  // on the even ticks 2, 4, 6, 8
    f.logon("A");
    f.tick();
    f.clock.advanceSeconds(121);
    EXPECT_EQ(f.tick(12), "Q:A Q:A Q:A Q:A");  // timed out: a new series starts
}

// A relay with an ordinary receive buffer keeps up only when the queries of
// one tick leave at least 1 ms apart, as they leave the socket.
TEST(Supervision, RelayQueriesOfATickLeaveAtLeastOneMillisecondApart) {
    std::string dtus;
    for (int i = 0; i < 8; ++i) dtus += dtuXml("S" + std::to_string(i));
    SupervisionFixture f(1, dtus);
    ManagerProbe(*f.core).relay().keepAliveTicks = 1000;
    f.core->TimerRuningTimer();
    f.core->TimerRuningTimer();  // the even tick queries every off-line DTU
    ASSERT_TRUE(ManagerProbe(*f.core).relay().waitPaced(5000));
    const std::vector<MemSocket::Sent> sent = f.sent();
    ASSERT_EQ(sent.size(), 8u);
    for (size_t i = 1; i < sent.size(); ++i)
        EXPECT_GE(sent[i].at - sent[i - 1].at, std::chrono::milliseconds(1)) << i;
}

TEST(Supervision, FastRelayKeepAliveIsALogonEvery21Ticks) {
    SupervisionFixture f(1, dtuXml("A") + dtuXml("B"));
    ManagerProbe(*f.core).relay().keepAliveTicks = 20;
    f.logon("A");
    f.logon("B");
    f.tick();  // rows show on line
    ManagerProbe(*f.core).relay().relayTicks = 0;
    std::string sent = f.tick(20);
    EXPECT_EQ(sent, "");
    EXPECT_EQ(f.tick(), "L");
    EXPECT_EQ(f.tick(20), "");
    EXPECT_EQ(f.tick(), "L");
}

TEST(Supervision, RelayModeKeepAliveQueriesEveryOnLineDtu) {
    SupervisionFixture f(2, dtuXml("A") + dtuXml("B") + dtuXml("C"));
    ManagerProbe(*f.core).relay().keepAliveTicks = 4;
    for (auto id : {"A", "B", "C"}) f.relayState(id, true);
    f.tick();
    ManagerProbe(*f.core).relay().relayTicks = 0;
    EXPECT_EQ(f.tick(4), "");
    EXPECT_EQ(f.tick(), "Q:A Q:B Q:C");  // no logon
    f.relayState("B", false);
    f.tick();
    EXPECT_FALSE(f.rowOf("B")->shown.on);
}

TEST(Supervision, CredentialsAreInEveryRelayPacket) {
    SupervisionFixture f(1, dtuXml("A"));
    ManagerProbe(*f.core).relay().keepAliveTicks = 1000;
    ManagerProbe(*f.core).relay().relayTicks = 1;
    f.core->TimerRuningTimer();
    ASSERT_TRUE(ManagerProbe(*f.core).relay().waitPaced(5000));
    auto packets = f.sent();
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_EQ(packets[0].bytes.size(), 47u);
    EXPECT_EQ(packets[0].to, ManagerProbe(*f.core).net().relayAddr);
    RelayPacket r;
    ASSERT_EQ(parseRelayPacket(reinterpret_cast<const uint8_t*>(packets[0].bytes.data()), 47, r), Parsed::Complete);
    EXPECT_EQ(r.user, "user");
    EXPECT_EQ(r.pwd, "pass");
}

TEST(RelayLogon, RepeatsEveryFourTicksUntilAnswered) {
    SupervisionFixture f(1, dtuXml("A"));
    std::string sent;
    for (int i = 0; i < 12; ++i) {
        f.core->TimerLogonTOTimer();
        sent += std::to_string(i + 1) + ":" + kinds(f.sent()) + " ";
    }
    EXPECT_EQ(sent, "1: 2: 3: 4:L 5: 6: 7: 8:L 9: 10: 11: 12:L ");
    ManagerProbe(*f.core).relay().logonOk = true;
    ManagerProbe(*f.core).relay().serverVersion = 256;
    f.core->TimerLogonTOTimer();
    EXPECT_FALSE(f.core->view().logonTimer);
    EXPECT_TRUE(f.core->view().runTimer);
    EXPECT_EQ(f.core->view().statusText, "Connect to server OK!");
}

TEST(RelayLogon, TooNewRelayGetsNothingMore) {
    SupervisionFixture f(2, dtuXml("A"));
    ManagerProbe(*f.core).relay().logonOk = true;
    ManagerProbe(*f.core).relay().serverVersion = 257;
    f.core->TimerLogonTOTimer();
    ASSERT_EQ(f.msgs.shown.size(), 1u);
    EXPECT_EQ(f.msgs.shown[0].caption, "Version incompatible");
    EXPECT_EQ(f.msgs.shown[0].text.rfind("Old version! Please use newer program, download URL:\r\n ", 0), 0u);
    EXPECT_EQ(f.msgs.shown[0].icon, MsgIcon::Warning);
    EXPECT_FALSE(f.core->view().runTimer);
    f.core->sendRelayLogon();
    f.tick(30);
    EXPECT_TRUE(f.sent().empty());
}

namespace {
// The manager's UDP socket on 127.0.0.1 only, so that a relay of ours can
// listen on 127.0.0.2 with the same port, as relays share the manager's.
struct LoopbackUdp : VDUDPSocket {
    void Start() override {
        localAddr = VDIPAddress(127, 0, 0, 1, localAddr.Port());
        VDUDPSocket::Start();
    }
};

// A relay on loopback that only listens: each datagram with the kernel's
// receive time, taken as the sender hands it to loopback.
class WireRelay {
public:
    struct Got {
        int64_t ns;
        uint8_t type;
        std::string devNo;
    };
    explicit WireRelay(uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        int on = 1, buf = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        sockaddr_in sa = VDIPAddress(127, 0, 0, 2, port).ToSockaddr();
        bound = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        t_ = std::thread([this] { run(); });
    }
    ~WireRelay() {
        stop_ = true;
        t_.join();
        close(fd_);
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(mu_);
        return got_.size();
    }
    std::vector<Got> got() {
        std::lock_guard<std::mutex> lk(mu_);
        return got_;
    }
    bool pending() {
        int n = 0;
        ioctl(fd_, FIONREAD, &n);
        return n > 0;
    }
    bool bound = false;

private:
    void run() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            uint8_t data[2048];
            char ctl[256];
            iovec iov{data, sizeof data};
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = ctl;
            m.msg_controllen = sizeof ctl;
            const ssize_t n = recvmsg(fd_, &m, MSG_DONTWAIT);
            if (n <= 0) continue;
            Got g{-1, 0, {}};
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                    timespec ts;
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    g.ns = ts.tv_sec * 1000000000LL + ts.tv_nsec;
                }
            RelayPacket r;
            if (parseRelayPacket(data, static_cast<size_t>(n), r) == Parsed::Complete) {
                g.type = r.type;
                g.devNo = std::string(r.devNo);
            }
            std::lock_guard<std::mutex> lk(mu_);
            got_.push_back(std::move(g));
        }
    }
    int fd_;
    std::mutex mu_;
    std::vector<Got> got_;
    std::atomic<bool> stop_{false};
    std::thread t_;
};

struct Fleet {
    int mode;  // 1 Fast Relay, 2 Relay
    int dtus;
};

class RelayQueriesOnTheWire : public ::testing::TestWithParam<Fleet> {};
}  // namespace

// Thousands of off-line DTUs: a round of queries takes seconds, longer than
// a tick. Ticks during a round add only the DTUs already asked, so every DTU
// is asked exactly once a round, every query reaches the wire 1 ms after the
// one before, and queryCount counts what went out. In Relay mode half the
// DTUs are on line and are asked by the keep-alive of the same ticks.
TEST_P(RelayQueriesOnTheWire, EveryDtuOnceARoundOneMillisecondApart) {
    const Fleet fleet = GetParam();
    const uint16_t port = freeUdpPort();
    WireRelay relay(port);
    ASSERT_TRUE(relay.bound);
    TempDir dir;
    std::string dtus;
    for (int i = 0; i < fleet.dtus; ++i) dtus += dtuXml("W" + std::to_string(i));
    dir.write("Config.xml", sysLine("udpport=\"" + std::to_string(port) + "\" tcpport=\"\" mode=\"" +
                                    std::to_string(fleet.mode) + "\" usr=\"user\" pwd=\"pass\"") +
                                portXml(3, 0, 1, dtus) + "</VSPConfig>");
    FakeMessages msgs;
    FakeClock clock;
    ManagerOptions o;
    o.cfgFileName = dir.file("Config.xml");
    o.relayBuiltinIp = "127.0.0.2";
    o.lookup = [](const std::string&, uint8_t*) { return false; };
    o.makePort = [] { return std::make_shared<FakePort>(); };
    o.makeSocket = [](const SocketSpec&) { return std::make_shared<LoopbackUdp>(); };
    Manager core(msgs, clock, o);
    core.FormCreate();
    ASSERT_FALSE(core.view().endRequested);
    ManagerProbe probe(core);
    ASSERT_TRUE(eventually([&] { return core.socket() && core.socket()->IsOpen(); }));
    ASSERT_TRUE(eventually([&] { return relay.count() == 1; }));  // the start-up logon
    const bool relayMode = fleet.mode == 2;
    probe.relay().keepAliveTicks = relayMode ? 1 : 1000;  // Relay: a keep-alive every second tick
    std::vector<_tagDTU*> records;
    for (int i = 0; i < fleet.dtus; ++i) records.push_back(findDtu(core, "W" + std::to_string(i)));
    if (relayMode)
        for (int i = 0; i < fleet.dtus; i += 2) {
            records[static_cast<size_t>(i)]->online = true;
            records[static_cast<size_t>(i)]->changed();
        }
    const size_t n = static_cast<size_t>(fleet.dtus);
    core.TimerRuningTimer();
    core.TimerRuningTimer();  // an even tick: round 1
    ASSERT_TRUE(eventually([&] { return relay.count() > 1 + n / 2; }, 60000));
    core.TimerRuningTimer();
    core.TimerRuningTimer();  // round 2, while round 1 is still going out
    ASSERT_TRUE(probe.relay().waitPaced(120000));
    // A marker behind the last query, from the same socket: all before it is in.
    uint8_t mark[CREDENTIAL_SIZE];
    encodeCredentials(mark, RelayLogon, "user", "pass");
    core.socket()->SendTo(probe.net().relayAddr, mark, CREDENTIAL_SIZE);
    ASSERT_TRUE(eventually([&] { return !relay.got().empty() && relay.got().back().type == RelayLogon; }, 10000));
    core.FormDestroy();

    std::vector<WireRelay::Got> got = relay.got();
    got.erase(got.begin());  // the start-up logon
    got.pop_back();          // the marker
    ASSERT_GT(got.size(), n + n / 2);
    ASSERT_LE(got.size(), 2 * n);
    std::map<std::string, int> asked;
    for (size_t k = 0; k < got.size(); ++k) {
        ASSERT_EQ(got[k].type, RelayQuery) << k;
        // Round 1 asks every DTU once; round 2 those whose query of round 1
        // had gone before it began, each once again.
        ASSERT_EQ(++asked[got[k].devNo], k < n ? 1 : 2) << k;
    }
    ASSERT_EQ(asked.size(), n);
    // Off-line DTUs count the queries that went; in Relay mode the on-line
    // half is asked by the keep-alive, which counts nothing.
    for (int i = 0; i < fleet.dtus; ++i)
        ASSERT_EQ(records[static_cast<size_t>(i)]->queryCount, relayMode && i % 2 == 0 ? 0 : asked["W" + std::to_string(i)])
            << i;
    int64_t closest = INT64_MAX;
    for (size_t k = 1; k < got.size(); ++k) {
        ASSERT_GE(got[k].ns, 0);
        closest = std::min(closest, got[k].ns - got[k - 1].ns);
    }
    EXPECT_GE(closest, 950000);  // 1 ms, less what the stamp's place in the kernel may differ
}

INSTANTIATE_TEST_SUITE_P(Fleets, RelayQueriesOnTheWire,
                         ::testing::Values(Fleet{1, 3000}, Fleet{1, 10000}, Fleet{2, 3000}, Fleet{2, 10000}),
                         [](const auto& info) {
                             return std::string(info.param.mode == 1 ? "FastRelay" : "RelayKeepAlive") +
                                    std::to_string(info.param.dtus);
                         });
