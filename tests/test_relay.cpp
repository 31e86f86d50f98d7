// The relay modes end to end, with vsp-relaysim's and vsp-dtusim's code:
// Relay over TCP on loopback in-process, and Fast Relay and Relay over UDP
// with the real manager program on a test host of its own.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>

#include "app/traffic/TrafficFiles.h"
#include "link/LinkProtocol.h"
#include "net/VDTCPCSocket.h"
#include "support/BridgeFixture.h"
#include "support/Frames.h"
#include "support/ManagerProcess.h"
#include "support/TestNet.h"
#include "shell/ShellCommands.h"
#include "tools/RelaySim.h"

namespace {

// A manager core in Relay mode over TCP, with no UDP port, and a relay on loopback.
struct TcpRelayFixture {
    // `serProto` 2: a Kestrel port, its DTU with LED 4.
    explicit TcpRelayFixture(uint16_t version = 1, uint16_t keepAlive = 13, const std::string& managerPwd = "secret",
                             int serProto = 0, const std::string& morePorts = "")
        : port(freePort(SOCK_STREAM)) {
        RelaySimOptions ro;
        ro.port = port;
        ro.bindIp = "127.0.0.1";
        ro.user = "alice";
        ro.password = "secret";
        ro.version = version;
        ro.keepAlive = keepAlive;
        relay = std::make_unique<RelaySim>(ro);
        EXPECT_TRUE(relay->start());
        dir.write("Config.xml", sysLine("udpport=\"\" tcpport=\"" + std::to_string(port) +
                                        "\" mode=\"2\" usr=\"alice\" pwd=\"" + managerPwd + "\"") +
                                    portXml(5, serProto, 1, dtuXml("R1", serProto ? "4" : "")) + morePorts +
                                    "</VSPConfig>");
        core = startedManager(dir, msgs, clock);
    }
    ~TcpRelayFixture() {
        core->FormDestroy();
        dtu.reset();
        more.clear();
        relay.reset();
    }
    // Drives the logon timer as the window would, until the relay has answered.
    bool logOn() {
        return eventually([&] {
            core->TimerLogonTOTimer();
            return core->view().runTimer;
        }, 8000);
    }
    DtuSim& startDtu(const std::string& devNo = "R1") {
        DtuSimOptions o;
        o.devNo = devNo;
        o.peer = VDIPAddress(127, 0, 0, 1, port);
        auto& d = devNo == "R1" ? dtu : more.emplace_back();
        d = std::make_unique<DtuSim>(o);
        d->start();
        d->logon();
        return *d;
    }
    _tagDTU* record() {
        return findDtu(*core, "R1");
    }
    uint16_t port;
    TempDir dir;
    FakeMessages msgs;
    FakeClock clock;
    std::unique_ptr<RelaySim> relay;
    std::unique_ptr<DtuSim> dtu;
    std::vector<std::unique_ptr<DtuSim>> more;
    std::unique_ptr<Manager> core;
};
}  // namespace

TEST(RelayTcp, DataFlowsThroughTheRelayAndResumesAfterARestart) {
    TcpRelayFixture f;
    ASSERT_TRUE(f.logOn());
    EXPECT_EQ(f.core->view().statusText, "Connect to server OK!");
    EXPECT_EQ(ManagerProbe(*f.core).relay().keepAliveTicks, 1);
    DtuSim& dtu = f.startDtu();
    ASSERT_TRUE(eventually([&] { return f.record()->online.load(); }));  // the relay reported it
    SerialProgram prog(f.dir.file("ports/COM5"));
    ASSERT_TRUE(eventually([&] { return f.core->portInUse(5); }));
    prog.write("to-dtu");
    ASSERT_TRUE(dtu.waitData(6, 3000));
    EXPECT_EQ(str(dtu.data()), "to-dtu");
    EXPECT_TRUE(eventually([&] { return f.record()->txBytes == 32u + 6u; }));  // 47 + n bytes count as 32 + n
    dtu.sendData(reinterpret_cast<const uint8_t*>("from-dtu"), 8);
    EXPECT_EQ(prog.read(8), "from-dtu");

    f.relay->stop();  // the relay goes away and comes back
    ASSERT_TRUE(f.relay->start());
    ASSERT_TRUE(eventually([&] {
        f.core->TimerRuningTimer();  // keep-alive queries tell the relay where we are
        return f.relay->managerOverTcp() && f.relay->counts().queries > 0;
    }, 8000));
    prog.write("again");
    ASSERT_TRUE(dtu.waitData(11, 3000));
    EXPECT_EQ(str(dtu.data()), "to-dtuagain");
    dtu.sendData(reinterpret_cast<const uint8_t*>("back"), 4);
    EXPECT_EQ(prog.read(4), "back");
}

// Two DTUs sending at once through the relay: however the manager's reads
// join or split their packets on the stream, each port gets its own DTU's
// bytes, all of them, in order.
TEST(RelayTcp, JoinedAndSplitPacketsReachTheirOwnPorts) {
    TcpRelayFixture f(1, 13, "secret", 0, portXml(6, 0, 1, dtuXml("R2")));
    ASSERT_TRUE(f.logOn());
    DtuSim* dtus[2] = {&f.startDtu("R1"), &f.startDtu("R2")};
    ASSERT_TRUE(eventually([&] { return f.record()->online.load() && findDtu(*f.core, "R2")->online.load(); }));
    constexpr size_t PIECE = 1024, PIECES = 64;
    std::string sent[2];
    std::mt19937 rng(7);
    for (std::string& s : sent)
        for (size_t i = 0; i < PIECE * PIECES; ++i) s.push_back(static_cast<char>(rng()));
    std::string got[2];
    std::thread readers[2];
    for (int i = 0; i < 2; ++i)
        readers[i] = std::thread([&, i] {
            SerialProgram prog(f.dir.file("ports/COM" + std::to_string(5 + i)));
            got[i] = prog.read(sent[i].size(), 20000);
        });
    ASSERT_TRUE(eventually([&] { return f.core->portInUse(5) && f.core->portInUse(6); }));
    const int before = f.relay->counts().dtuData;
    for (size_t k = 0; k < PIECES; ++k) {
        for (int i = 0; i < 2; ++i)
            dtus[i]->sendData(reinterpret_cast<const uint8_t*>(sent[i].data() + k * PIECE), PIECE);
        // The relay has both pieces before the next two: none is lost on its way in.
        ASSERT_TRUE(eventually([&] { return f.relay->counts().dtuData == before + 2 * static_cast<int>(k + 1); }, 10000)) << k;
    }
    for (std::thread& t : readers) t.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i].size(), sent[i].size()) << i;
        EXPECT_TRUE(got[i] == sent[i]) << i;
    }
}

namespace {
// The manager in Relay mode over TCP against a relay played by the test on
// loopback, which writes the stream byte for byte as each case needs. A
// stream that could go on waits a minute, so that only the bytes decide.
struct ScriptedRelayFixture {
    ScriptedRelayFixture() : port(freePort(SOCK_STREAM)) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa = VDIPAddress(127, 0, 0, 1, port).ToSockaddr();
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        dir.write("Config.xml", sysLine("udpport=\"\" tcpport=\"" + std::to_string(port) +
                                        "\" mode=\"2\" usr=\"alice\" pwd=\"secret\"") +
                                    portXml(5, 0, 1, dtuXml("R1")) + portXml(6, 0, 1, dtuXml("R2")) + "</VSPConfig>");
        core = startedManager(dir, msgs, clock, 60000);
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 8000) == 1) client = accept(listener, nullptr, nullptr);
        EXPECT_GE(client, 0);
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~ScriptedRelayFixture() {
        core->FormDestroy();
        if (client >= 0) close(client);
        if (listener >= 0) close(listener);
    }
    void write(const std::string& bytes) {
        ASSERT_EQ(send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // The relay's logon answer, as given, then the timer sees it.
    bool logOn(const std::string& answer) {
        write(answer);
        return eventually([&] {
            core->TimerLogonTOTimer();
            return core->view().runTimer;
        }, 8000);
    }
    bool online(const char* devNo) { return findDtu(*core, devNo)->online.load(); }
    // The manager's next packet to the relay: its type and the number it
    // names ("" for a logon); type 0 when none came within `ms`.
    std::pair<uint8_t, std::string> fromManager(int ms = 8000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (got.size() >= static_cast<size_t>(CREDENTIAL_SIZE)) {
                const size_t size = got[15] == RelayLogon ? CREDENTIAL_SIZE : RELAY_DTU_HEADER;
                RelayPacket r;
                if (got.size() >= size && parseRelayPacket(reinterpret_cast<const uint8_t*>(got.data()), size, r) ==
                                              Parsed::Complete) {
                    std::pair<uint8_t, std::string> out{r.type, std::string(r.devNo)};
                    got.erase(0, size);
                    return out;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{client, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {0, ""};
            char buf[512];
            const ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0) return {0, ""};
            got.append(buf, static_cast<size_t>(n));
        }
    }
    std::string got;  // from the manager, not yet taken
    uint16_t port;
    int listener = -1, client = -1;
    TempDir dir;
    FakeMessages msgs;
    FakeClock clock;
    std::unique_ptr<Manager> core;
};

std::string relayState(const std::string& devNo) {
    RelayDtuStatePkt st;
    st.devNo = devNo;
    std::memcpy(st.wire, "\x0a\x00\x00\x09\x0f\xa0", 6);
    return str(encodeRelayDtuState(st));
}
std::string relayData(const std::string& devNo, const std::string& body) {
    return str(encodeLinkPacket(devNo, RelayDtuData, reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}
std::string logonAnswer() { return str(encodeRelayLogonAnswer({1, 13})); }
// A header whose bytes after the NUL are not zero, as the protocol allows.
std::string dirty(std::string packet, const std::string& devNo) {
    for (size_t i = devNo.size() + 1; i < DEVNO_FIELD; ++i) packet[i] = static_cast<char>(0x80 + 7 * i);
    return packet;
}

// Both DTUs on line, both ports open by their programs.
struct TwoPorts {
    explicit TwoPorts(ScriptedRelayFixture& f) : a(f.dir.file("ports/COM5")), b(f.dir.file("ports/COM6")) {
        EXPECT_TRUE(f.logOn(logonAnswer()));
        f.write(relayState("R1") + relayState("R2"));
        EXPECT_TRUE(eventually([&] { return f.online("R1") && f.online("R2"); }));
        EXPECT_TRUE(eventually([&] { return f.core->portInUse(5) && f.core->portInUse(6); }));
    }
    // Every byte each port got, up to a last packet that marks the end:
    // more bytes than sent, or others, would show.
    void expectExactly(ScriptedRelayFixture& f, const std::string& wantA, const std::string& wantB) {
        f.write(relayData("R1", "#") + relayData("R2", "#") + relayState("R1"));
        EXPECT_EQ(a.read(wantA.size() + 1, 10000), wantA + "#");
        EXPECT_EQ(b.read(wantB.size() + 1, 10000), wantB + "#");
    }
    SerialProgram a, b;
};
}  // namespace

// Every type is a packet of its own: a management answer, a logon, a notice
// the manager does not know, right after A's data, reach nobody's port: a
// relay sending 200 of A's packets, every other one followed by one of B's.
TEST(RelayTcpStream, OtherTypesAfterDataStayOutOfThePorts) {
    ScriptedRelayFixture f;
    TwoPorts ports(f);
    const uint8_t types[] = {0x14, DtuLogon, 0xE2, 0x7F, DtuGetState | ANSWER_FLAG};
    std::string stream, wantA;
    for (int i = 0; i < 200; ++i) {
        const std::string data = "A" + std::to_string(i) + "|";
        stream += relayData("R1", data);
        wantA += data;
        if (i % 2) stream += str(encodeLinkPacket("R2", types[i % 5], reinterpret_cast<const uint8_t*>("B-answer-bytes"), 14));
    }
    for (size_t at = 0; at < stream.size(); at += 700) f.write(stream.substr(at, 700));
    ports.expectExactly(f, wantA, "");
    EXPECT_EQ(f.core->relayStreamCounts().dropped, 0u);
}

// Bytes after the NUL are not significant: with every header carrying such
// bytes, each DTU's bytes reach its own port and no other.
TEST(RelayTcpStream, BytesAfterTheNulAreNotSignificant) {
    ScriptedRelayFixture f;
    TwoPorts ports(f);
    std::string stream, wantA, wantB;
    for (int i = 0; i < 100; ++i) {
        const std::string da = "a" + std::to_string(i), db = "b" + std::to_string(i);
        stream += dirty(relayData("R1", da), "R1") + dirty(relayData("R2", db), "R2");
        wantA += da;
        wantB += db;
    }
    for (size_t at = 0; at < stream.size(); at += 333) f.write(stream.substr(at, 333));
    ports.expectExactly(f, wantA, wantB);
    EXPECT_EQ(f.core->relayStreamCounts().stalled, 0u);
}

// A pause inside B's header, as a retransmission makes one, moves no byte:
// 40 ms, 250 ms and 1 s, in B's number, at its NUL, after it and before
// its type byte.
TEST(RelayTcpStream, PausesInsideAHeaderMoveNoByte) {
    ScriptedRelayFixture f;
    TwoPorts ports(f);
    std::string wantA, wantB;
    for (int pauseMs : {40, 250, 1000})
        for (size_t at : {1u, 2u, 9u, 15u}) {
            const std::string da = "from-A:" + std::to_string(pauseMs), db = "from-B:" + std::to_string(at);
            const std::string b = dirty(relayData("R2", db), "R2");
            f.write(relayData("R1", da) + b.substr(0, at));
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            f.write(b.substr(at));
            wantA += da;
            wantB += db;
        }
    ports.expectExactly(f, wantA, wantB);
    EXPECT_EQ(f.core->relayStreamCounts().stalled, 0u);
}

// Data whose end could begin a device number waits; the manager asks the
// relay about a DTU, and the answer, coming behind, hands it on.
TEST(RelayTcpStream, TheRelaysAnswerDecidesWhatWaits) {
    ScriptedRelayFixture f;
    TwoPorts ports(f);
    while (f.fromManager(200).first) {
    }  // the logon and whatever went before
    f.write(relayData("R1", "ends-in-R"));
    const auto asked = f.fromManager();
    EXPECT_EQ(asked.first, RelayQuery);
    ASSERT_FALSE(asked.second.empty());
    f.write(relayState(asked.second));
    EXPECT_EQ(ports.a.read(9, 10000), "ends-in-R");
    EXPECT_GE(f.core->relayStreamQueries(), 1u);
    ports.expectExactly(f, "", "");
}

// A relay takes each new connection as a new session: the logon comes first
// on every one, not only at start-up.
TEST(RelayTcpStream, EachNewConnectionLogsOnAtOnce) {
    ScriptedRelayFixture f;
    EXPECT_EQ(f.fromManager().first, RelayLogon);
    ASSERT_TRUE(f.logOn(logonAnswer()));
    close(f.client);  // the relay drops the connection; the manager connects anew
    pollfd p{f.listener, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 8000), 1);
    f.client = accept(f.listener, nullptr, nullptr);
    f.got.clear();
    EXPECT_EQ(f.fromManager().first, RelayLogon);
    const auto status = [&] { return ShellCommands(*f.core, "", [] { return true; }).run({"status"}).out; };
    EXPECT_TRUE(eventually([&] { return status().find("\nsocket\tconnected\n") != std::string::npos; })) << status();
    close(f.client);  // gone, and not taken back at once: the shell says so
    close(f.listener);
    f.client = f.listener = -1;
    EXPECT_TRUE(eventually([&] { return status().find("\nsocket\tconnecting\n") != std::string::npos; })) << status();
}

// A logon answer longer than its 20 bytes ends where the DTU state behind it
// begins: the DTU comes on line.
TEST(RelayTcpStream, LongLogonAnswerLeavesTheStateBehindIt) {
    ScriptedRelayFixture f;
    ASSERT_TRUE(f.logOn(logonAnswer() + std::string(4, '\0') + relayState("R1")));
    EXPECT_TRUE(eventually([&] { return f.online("R1"); }));
}

// A DTU state longer than its 30 bytes ends where the data behind it begins:
// the data arrives whole.
TEST(RelayTcpStream, LongDtuStateLeavesTheDataBehindIt) {
    ScriptedRelayFixture f;
    ASSERT_TRUE(f.logOn(logonAnswer()));
    f.write(relayState("R1"));
    ASSERT_TRUE(eventually([&] { return f.online("R1"); }));
    SerialProgram prog(f.dir.file("ports/COM5"));
    ASSERT_TRUE(eventually([&] { return f.core->portInUse(5); }));
    f.write(relayState("R1") + "\x01\x02" + relayData("R1", "payload") + relayState("R2"));
    EXPECT_EQ(prog.read(7), "payload");
}

// A's packet and the first bytes of B's header in one read, with nothing
// behind them; the rest of B's packet in the next: no byte of B reaches A's
// port, and B's data reaches B's. An unknown DTU's packet right behind A's
// is dropped and counted, not written into A's port.
TEST(RelayTcpStream, EachDtuGetsOnlyItsOwnBytes) {
    ScriptedRelayFixture f;
    ASSERT_TRUE(f.logOn(logonAnswer()));
    f.write(relayState("R1") + relayState("R2"));
    ASSERT_TRUE(eventually([&] { return f.online("R1") && f.online("R2"); }));
    SerialProgram progA(f.dir.file("ports/COM5")), progB(f.dir.file("ports/COM6"));
    ASSERT_TRUE(eventually([&] { return f.core->portInUse(5) && f.core->portInUse(6); }));
    TrafficHub& tap = ManagerProbe(*f.core).traffic();
    tap.setMonitor(true);

    const std::string b = relayData("R2", "from-B");
    const std::string first = relayData("R1", "from-A") + b.substr(0, 7);
    f.write(first);
    // The manager has read exactly these bytes before the rest is sent.
    std::vector<TapRecord> seen;
    ASSERT_TRUE(eventually([&] {
        tap.drainMonitor(seen);
        return std::any_of(seen.begin(), seen.end(),
                           [&](const TapRecord& r) { return r.dir == TapDir::Rx && str(r.bytes) == first; });
    }));
    f.write(b.substr(7) + relayData("R1", "|") + relayData("Z9", "not-yours") + relayData("R1", "end") +
            relayState("R2"));
    EXPECT_EQ(progA.read(10), "from-A|end");
    EXPECT_EQ(progB.read(6), "from-B");
    const RelayStreamCutter::Counts counts = f.core->relayStreamCounts();
    EXPECT_EQ(counts.unknown, 1u);
    EXPECT_EQ(counts.unknownBytes, 25u);
    EXPECT_EQ(counts.stalled, 0u);
    EXPECT_EQ(counts.dropped, 0u);
}

TEST(RelayTcp, TooNewRelayIsRefused) {
    TcpRelayFixture f(257, 13, "secret", 2);
    // The tap sees every send as it is made: none there, none went.
    TrafficHub& tap = ManagerProbe(*f.core).traffic();
    tap.setMonitor(true);
    auto sends = [&] {
        std::vector<TapRecord> seen;
        tap.drainMonitor(seen);
        return std::count_if(seen.begin(), seen.end(), [](const TapRecord& r) { return r.dir == TapDir::Tx; });
    };
    // The serial log has a line once the port's reader has taken the program's bytes.
    std::string error;
    f.core->setSerialLog(openSerialLog(f.dir.file("serial.log"), error));
    ASSERT_TRUE(eventually([&] {
        f.core->TimerLogonTOTimer();
        return !f.core->view().logonTimer;
    }, 8000));
    EXPECT_EQ(f.msgs.texts().size(), 1u);
    EXPECT_EQ(f.msgs.shown[0].caption, "Version incompatible");
    EXPECT_FALSE(f.core->view().runTimer);
    sends();  // the logons before the answer
    for (int i = 0; i < 10; ++i) f.core->TimerRuningTimer();
    f.core->sendRelayLogon();
    ASSERT_TRUE(ManagerProbe(*f.core).relay().waitPaced(5000));
    EXPECT_EQ(sends(), 0);
    // Nor does serial data: the relay still reports the DTU, the port keeps its data.
    f.startDtu();
    ASSERT_TRUE(eventually([&] { return f.record()->online.load(); }));
    SerialProgram prog(f.dir.file("ports/COM5"));
    ASSERT_TRUE(eventually([&] { return f.core->portInUse(5); }));
    const std::string frame = kestrel(4, "not-for-you");
    prog.write(frame);
    // A whole frame is tried in the reader's pass that read it, and closing
    // the port waits for that pass.
    ASSERT_TRUE(eventually([&] { return f.dir.read("serial.log").find(" COM5 tx ") != std::string::npos; }));
    f.core->closePort(5);
    EXPECT_EQ(sends(), 0);
    EXPECT_EQ(f.relay->counts().data, 0);
    EXPECT_EQ(f.record()->txBytes, 0u);
}

TEST(RelayTcp, KeepAliveZeroLeavesTheLogonUnacknowledged) {
    TcpRelayFixture f(1, 0);
    ASSERT_TRUE(eventually([&] {
        f.core->TimerLogonTOTimer();
        return f.relay->counts().logons >= 2;  // repeated: the answer did not count
    }, 12000));
    EXPECT_FALSE(ManagerProbe(*f.core).relay().logonOk);
    EXPECT_EQ(ManagerProbe(*f.core).relay().serverVersion, 1);
    EXPECT_EQ(f.core->view().statusText, "Connecting to server ...");
}

TEST(RelayTcp, WrongPasswordIsRejectedByTheRelay) {
    TcpRelayFixture f(1, 13, "wrong");
    EXPECT_TRUE(eventually([&] {
        f.core->TimerLogonTOTimer();  // repeats the logon once the connection stands
        return f.relay->counts().rejected > 0;
    }));
    EXPECT_FALSE(ManagerProbe(*f.core).relay().logonOk);
}

namespace {
// The real manager in one namespace, relay and DTU in the other.
struct HostsFixture {
    explicit HostsFixture(int mode) {
        if (!net.ok) return;
        dir.write("Config.xml", sysLine("udpport=\"21012\" tcpport=\"\" mode=\"" + std::to_string(mode) +
                                        "\" usr=\"bob\" pwd=\"pw\"") +
                                    portXml(5, 0, 1, dtuXml("H1")) + "</VSPConfig>");
        net.inside(net.relay, [&] {
            RelaySimOptions ro;
            ro.user = "bob";
            ro.password = "pw";
            ro.keepAlive = 13;  // a keep-alive every other second
            relay = std::make_unique<RelaySim>(ro);
            relayUp = relay->start();
            DtuSimOptions o;
            o.devNo = "H1";
            o.peer = VDIPAddress(127, 0, 0, 1, 21012);
            dtu = std::make_unique<DtuSim>(o);
            dtu->start();
            dtu->logon();
        });
        manager = std::make_unique<ManagerProcess>(dir);
        manager->start(net.manager);
    }
    ~HostsFixture() {
        manager.reset();
        dtu.reset();
        relay.reset();
    }
    TestNet net;
    TempDir dir;
    std::unique_ptr<RelaySim> relay;
    std::unique_ptr<DtuSim> dtu;
    std::unique_ptr<ManagerProcess> manager;
    bool relayUp = false;
};
}  // namespace

TEST(RelayHosts, FastRelayConnectsTheDtuDirectly) {
    HostsFixture f(1);
    if (!f.net.ok) GTEST_SKIP() << "no test hosts: " << f.net.why;
    ASSERT_TRUE(f.relayUp);
    // The manager found the relay by its name, from its own host, and logged
    // on at start-up (the logon timer's first repetition comes after 4 s).
    ASSERT_TRUE(eventually([&] { return f.relay->counts().logons > 0; }, 3000)) << f.manager->log();
    EXPECT_EQ(f.relay->lastManager().ToText(), f.net.managerIp + ":21012");
    ASSERT_TRUE(eventually([&] { return f.relay->counts().connects > 0; }, 8000));
    ASSERT_TRUE(eventually([&] { return f.dtu->target().ToText() == f.net.managerIp + ":21012"; }));
    SerialProgram prog(f.dir.file("ports/COM5"));
    int dataBefore = f.relay->counts().data;
    // The DTU's logon reaches the manager directly; the row goes on line within a tick.
    ASSERT_TRUE(eventually([&] {
        prog.write("x");
        return f.dtu->waitData(1, 200);
    }, 8000));
    prog.write("direct");
    ASSERT_TRUE(eventually([&] { return str(f.dtu->data()).find("direct") != std::string::npos; }));
    f.dtu->sendData(reinterpret_cast<const uint8_t*>("reply"), 5);
    EXPECT_NE(prog.read(5).find("reply"), std::string::npos);
    EXPECT_EQ(f.relay->counts().data, dataBefore);  // none of it went through the relay
    EXPECT_EQ(f.manager->terminate(), 0);
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("ports/COM5")));
}

TEST(RelayHosts, RelayOverUdpCarriesDataAndSurvivesARelayRestart) {
    HostsFixture f(2);
    if (!f.net.ok) GTEST_SKIP() << "no test hosts: " << f.net.why;
    ASSERT_TRUE(f.relayUp);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(f.dir.file("ports/COM5")); }));
    SerialProgram prog(f.dir.file("ports/COM5"));
    ASSERT_TRUE(eventually([&] {
        prog.write("r");
        return f.dtu->waitData(1, 200);
    }, 10000)) << f.manager->log();
    EXPECT_GT(f.relay->counts().data, 0);
    f.dtu->sendData(reinterpret_cast<const uint8_t*>("up"), 2);
    EXPECT_NE(prog.read(2).find("up"), std::string::npos);

    f.net.inside(f.net.relay, [&] {
        f.relay->stop();
        f.relayUp = f.relay->start();
    });
    ASSERT_TRUE(f.relayUp);
    size_t had = f.dtu->data().size();
    ASSERT_TRUE(eventually([&] {
        prog.write("s");
        return f.dtu->waitData(had + 1, 200);
    }, 10000));
    f.dtu->sendData(reinterpret_cast<const uint8_t*>("again"), 5);
    EXPECT_NE(prog.read(5).find("again"), std::string::npos);
    EXPECT_EQ(f.manager->terminate(), 0);
}

// Relay over TCP between two test hosts: when the path is cut, the manager
// finds the silent connection dead by itself, and makes a new one once the
// relay can be reached again.
TEST(RelayHosts, TcpLinkIsMadeAnewAfterACut) {
    TestNet net;
    if (!net.ok) GTEST_SKIP() << "no test hosts: " << net.why;
    const uint16_t port = 21013;
    std::unique_ptr<RelaySim> relay;
    bool up = false;
    net.inside(net.relay, [&] {
        RelaySimOptions ro;
        ro.port = port;
        ro.user = "alice";
        ro.password = "secret";
        relay = std::make_unique<RelaySim>(ro);
        up = relay->start();
    });
    ASSERT_TRUE(up);
    TempDir dir;
    dir.write("Config.xml", sysLine("udpport=\"\" tcpport=\"" + std::to_string(port) +
                                    "\" mode=\"2\" usr=\"alice\" pwd=\"secret\"") + "</VSPConfig>");
    FakeMessages msgs;
    FakeClock clock;
    std::unique_ptr<Manager> core;
    net.inside(net.manager, [&] {  // the socket's worker is made here, so it stays on the manager's host
        ManagerOptions o;
        o.cfgFileName = dir.file("Config.xml");
        o.relayBuiltinIp = net.relayIp;
        o.makePort = [] { return std::make_shared<FakePort>(); };
        core = std::make_unique<Manager>(msgs, clock, o);
        core->FormCreate();
    });
    auto tcp = std::dynamic_pointer_cast<VDTCPCSocket>(core->socket());
    ASSERT_TRUE(tcp);
    ASSERT_TRUE(eventually([&] {
        core->sendRelayLogon();
        return relay->counts().logons > 0;
    }, 10000));

    net.cut(true);
    // Nothing is sent: only the connection's own probes can find it dead.
    ASSERT_TRUE(eventually([&] { return !tcp->Connected(); }, 30000));
    const int logons = relay->counts().logons;
    net.cut(false);
    EXPECT_TRUE(eventually([&] {
        core->sendRelayLogon();
        return relay->counts().logons > logons;
    }, 30000));
    tcp.reset();
    core->FormDestroy();
    relay.reset();
}

TEST(FastRelay, DtuStateOpensThePathWithOneByteStraightToTheDtu) {
    BridgeFixture f(portXml(3, 1, 1, dtuXml("F1")), 1, "u", "p");
    DtuSim& sim = f.sim("F1");
    // The relay (here: nobody listens) reports the DTU at the simulator's endpoint.
    RelayDtuStatePkt st;
    st.devNo = "F1";
    const uint8_t wire[6] = {127, 0, 0, 1, static_cast<uint8_t>(sim.localPort() >> 8),
                             static_cast<uint8_t>(sim.localPort() & 255)};
    std::memcpy(st.wire, wire, 6);
    std::vector<uint8_t> p = encodeRelayDtuState(st);
    f.core->dispatchPacket(ManagerProbe(*f.core).net().relayAddr, p.data(), static_cast<uint32_t>(p.size()));
    EXPECT_TRUE(eventually([&] { return sim.hellos() == 1; }));
    EXPECT_EQ(sim.packetsReceived(), 0u);
}
