// The receive dispatch, fed packets directly: what each kind of packet does
// to the DTU record and the port in each mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <cstring>
#include <thread>

#include "shell/ShellCommands.h"
#include "app/manager/MgmtCommands.h"
#include "link/LinkProtocol.h"
#include "support/BridgeFixture.h"
#include "support/Stderr.h"

namespace {
std::string packet(const std::string& devNo, uint8_t type, const std::string& body = "") {
    return str(encodeLinkPacket(devNo, type, reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}
// A RelayDtuState; `wire` is the address and port as they travel.
std::string relayState(const std::string& devNo, const char (&wire)[7], int64_t lastLogon = 0) {
    RelayDtuStatePkt st;
    st.devNo = devNo;
    std::memcpy(st.wire, wire, 6);
    st.lastLogon = lastLogon;
    return str(encodeRelayDtuState(st));
}
constexpr char NO_WIRE[7] = "\0\0\0\0\0\0";

struct DispatchFixture : ::testing::Test {
    DispatchFixture() {
        f.core->openPort(3, NetProto::Socket, AppProto::LinkHeader, SerProto::Unknow);
        dtu = ManagerProbe(*f.core).createDtu(3, "D1", "", "", "", true);
        port = f.port("COM3");
        ManagerProbe(*f.core).net().relayAddr = relay;
    }
    void send(const std::string& p, const VDIPAddress& from) {
        f.core->dispatchPacket(from, reinterpret_cast<const uint8_t*>(p.data()), static_cast<uint32_t>(p.size()));
    }
    void logon() {
        send(packet("D1", DtuLogon), dtuAddr);
        ASSERT_TRUE(dtu->online);
    }
    CoreFixture f;
    _tagDTU* dtu;
    std::shared_ptr<FakePort> port;
    VDIPAddress dtuAddr{10, 0, 0, 9, 4000};
    VDIPAddress relay{192, 0, 2, 1, 21012};
};
}  // namespace

TEST_F(DispatchFixture, LogonTakesAddressTimeAndCount) {
    send(packet("D1", DtuLogon, "xyz"), dtuAddr);
    EXPECT_TRUE(dtu->online);
    EXPECT_EQ(dtu->rxBytes, 19u);
    EXPECT_EQ(dtu->lastLogon, f.clock.now.load());
    EXPECT_TRUE(dtu->addr == dtuAddr);
}

TEST_F(DispatchFixture, MalformedPacketsChangeNothing) {
    send(packet("D1", DtuLogon).substr(0, 15), dtuAddr);      // too short
    send(std::string(15, 'A') + std::string(1, '\0'), dtuAddr);  // no NUL in the number
    send(packet("NOBODY", DtuLogon), dtuAddr);
    EXPECT_FALSE(dtu->online);
    EXPECT_EQ(dtu->rxBytes, 0u);
}

TEST_F(DispatchFixture, DataRules) {
    send(packet("D1", DtuData, "early"), dtuAddr);  // off line: counted, dropped
    EXPECT_EQ(dtu->rxBytes, 21u);
    EXPECT_EQ(port->written(), "");
    logon();
    f.clock.advanceSeconds(5);
    send(packet("D1", DtuData), dtuAddr);  // empty payload: nothing written, time refreshed
    EXPECT_EQ(dtu->rxBytes, 53u);
    EXPECT_EQ(dtu->lastLogon, f.clock.now.load());
    send(packet("D1", DtuData, "other-port"), VDIPAddress(10, 0, 0, 9, 4001));
    EXPECT_EQ(dtu->rxBytes, 79u);
    EXPECT_EQ(port->written(), "");
    send(packet("D1", DtuData, "ok"), dtuAddr);
    EXPECT_EQ(port->written(), "ok");
    send(packet("D1", RelayDtuData, "relayed"), dtuAddr);  // not in Direct mode, not counted
    EXPECT_EQ(dtu->rxBytes, 97u);
    f.core->setChecked(dtu->listItem->seq, false);
    dtu->selected = false;
    send(packet("D1", DtuData, "unsel"), dtuAddr);
    EXPECT_EQ(port->written(), "ok");
}

TEST_F(DispatchFixture, RelayModeTakesDataFromTheRelayAndDropsLogon) {
    ManagerProbe(*f.core).net().setMode(NetMode::Relay);
    send(packet("D1", DtuLogon), dtuAddr);
    EXPECT_FALSE(dtu->online);
    EXPECT_EQ(dtu->rxBytes, 0u);
    send(relayState("D1", "\x0a\x00\x00\x09\x0f\xa0"), relay);
    EXPECT_TRUE(dtu->online);
    EXPECT_EQ(dtu->addr.ToText(), "10.0.0.9:4000");
    send(packet("D1", DtuData, "a"), relay);
    send(packet("D1", RelayDtuData, "b"), relay);
    EXPECT_EQ(port->written(), "ab");
}

struct DroppedCase {
    NetMode mode;
    uint8_t type;
};
class DroppedInMode : public DispatchFixture, public ::testing::WithParamInterface<DroppedCase> {};

// Relay packets that the mode has no use for change nothing.
TEST_P(DroppedInMode, ChangesNothing) {
    logon();
    ManagerProbe(*f.core).net().setMode(GetParam().mode);
    const uint32_t rx = dtu->rxBytes;
    const std::string addr = dtu->addr.ToText();
    // As a state packet it puts the DTU at 10.0.0.9:4000; as data it carries "xy".
    send(packet("D1", GetParam().type, std::string("\x0a\x00\x00\x09\x0f\xa0", 6) + std::string(8, 'x')), relay);
    EXPECT_EQ(dtu->rxBytes, rx);
    EXPECT_EQ(dtu->addr.ToText(), addr);
    EXPECT_TRUE(dtu->online);
    EXPECT_EQ(port->written(), "");
}

INSTANTIATE_TEST_SUITE_P(Relay, DroppedInMode,
                         ::testing::Values(DroppedCase{NetMode::FastRelay, RelayDtuData}, DroppedCase{NetMode::Direct, RelayDtuData},
                                           DroppedCase{NetMode::Direct, RelayDtuState}));

TEST_F(DispatchFixture, RelayDtuStateOffLineKeepsOrTakesTime) {
    ManagerProbe(*f.core).net().setMode(NetMode::FastRelay);
    logon();
    int64_t before = dtu->lastLogon;
    send(relayState("D1", NO_WIRE), relay);
    EXPECT_FALSE(dtu->online);
    EXPECT_EQ(dtu->lastLogon, before);  // zero FILETIME: unchanged
    EXPECT_EQ(dtu->addr.ToText(), "0.0.0.0:0");
    const int64_t ft = (int64_t{1} << 32) | 0x10;
    send(relayState("D1", NO_WIRE, ft), relay);
    EXPECT_EQ(dtu->lastLogon, ft);
    send(relayState("D1", NO_WIRE).substr(0, 29), relay);  // 29 bytes: ignored
    EXPECT_EQ(dtu->lastLogon, (int64_t{1} << 32) | 0x10);
}

TEST_F(DispatchFixture, RelayLogonAnswer) {
    auto answer = [&](uint16_t version, uint16_t keep) {
        send(str(encodeRelayLogonAnswer({version, keep})), relay);
    };
    answer(300, 70);  // Direct mode: dropped
    EXPECT_EQ(ManagerProbe(*f.core).relay().serverVersion, 0);
    ManagerProbe(*f.core).net().setMode(NetMode::FastRelay);
    answer(256, 0);
    EXPECT_EQ(ManagerProbe(*f.core).relay().serverVersion, 256);
    EXPECT_FALSE(ManagerProbe(*f.core).relay().logonOk);
    answer(257, 70);
    EXPECT_TRUE(ManagerProbe(*f.core).relay().logonOk);
    EXPECT_EQ(ManagerProbe(*f.core).relay().keepAliveTicks, 20);
    answer(257, 1);
    EXPECT_EQ(ManagerProbe(*f.core).relay().keepAliveTicks, -3);
}

TEST_F(DispatchFixture, ManagementResponsesGoToTheOpenDialog) {
    logon();
    uint32_t rx = dtu->rxBytes;
    send(packet("D1", 0x84, std::string(72, 'r')), dtuAddr);  // no dialog: dropped, not counted
    EXPECT_EQ(dtu->rxBytes, rx);
    f.core->openPort(4, NetProto::Socket, AppProto::LinkHeader, SerProto::Unknow);
    _tagDTU* other = ManagerProbe(*f.core).createDtu(4, "D2", "", "", "", true);
    auto ch = std::make_shared<MgmtChannel>(other->listItem->seq);
    EXPECT_TRUE(f.core->claimMgmt(ch));
    send(packet("D1", 0x84, std::string(72, 'r')), dtuAddr);  // for another DTU
    EXPECT_EQ(dtu->rxBytes, rx);
    ch = std::make_shared<MgmtChannel>(dtu->listItem->seq);
    EXPECT_TRUE(f.core->claimMgmt(ch));
    send(packet("D1", 0x84, std::string(72, 'r')), dtuAddr);  // counted although nobody waits
    EXPECT_EQ(dtu->rxBytes, rx + 88);
    EXPECT_EQ(dtu->listItem->shown.rx, rx + 88);
    EXPECT_EQ(ch->respLen, 0);
    ch->begin();
    send(packet("D1", 0x99, std::string(1900, 'L')), dtuAddr);  // longer than the buffer
    EXPECT_FALSE(ch->waiting());
    EXPECT_EQ(ch->respLen, 1900);  // the real length: no command takes it for a good answer
    EXPECT_EQ(ch->ioBuf[MGMT_BUF_SIZE - 1], 'L');
    f.core->releaseMgmt(nullptr);
}

TEST_F(DispatchFixture, ClosingTheDialogWhileAnswersArriveIsSafe) {
    logon();
    std::atomic<bool> done{false};
    std::thread answers([&] {
        std::string p = packet("D1", 0x84, std::string(72, 'a'));
        while (!done) send(p, dtuAddr);
    });
    int taken = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < end) {
        auto ch = std::make_shared<MgmtChannel>(dtu->listItem->seq);
        ch->begin();
        EXPECT_TRUE(f.core->claimMgmt(ch));
        std::this_thread::yield();
        f.core->releaseMgmt(nullptr);
        if (!ch->waiting()) ++taken;
        ch.reset();  // the dialog goes; a delivery in progress keeps its own reference
    }
    done = true;
    answers.join();
    EXPECT_GT(taken, 0);
    EXPECT_GT(dtu->rxBytes, 16u);
}

struct StrangerCase {
    NetMode mode;
    uint8_t type;
};
class StrangerRelayPacket : public DispatchFixture, public ::testing::WithParamInterface<StrangerCase> {};

// A relay packet from anyone but the relay (another host, or the relay's
// host on another port) changes nothing; the same packet from the relay does.
TEST_P(StrangerRelayPacket, IsDroppedWhileTheRelaysOwnFlows) {
    ManagerProbe(*f.core).net().setMode(GetParam().mode);
    const uint8_t type = GetParam().type;
    // As a state it puts D1 on line at 10.0.0.9:4000; as data it carries bytes; as a logon answer it accepts.
    std::string p = packet("D1", type, std::string("\x0a\x00\x00\x09\x0f\xa0", 6) + std::string(8, 'x'));
    if (type == RelayDtuData) {
        send(relayState("D1", "\x0a\x00\x00\x09\x0f\xa0"), relay);  // on line through the relay
        ASSERT_TRUE(dtu->online);
    }
    const uint32_t rx = dtu->rxBytes;
    for (const VDIPAddress& stranger : {VDIPAddress(203, 0, 113, 5, 21012), VDIPAddress(192, 0, 2, 1, 21013)}) {
        send(p, stranger);
        EXPECT_EQ(dtu->rxBytes, rx);
        EXPECT_EQ(port->written(), "");
        EXPECT_FALSE(ManagerProbe(*f.core).relay().logonOk);
        EXPECT_EQ(dtu->online, type == RelayDtuData);
    }
    send(p, relay);
    EXPECT_EQ(ManagerProbe(*f.core).relay().logonOk, type == RelayLogonAnswer);
    EXPECT_EQ(dtu->addr.ToText(), type == RelayDtuState || type == RelayDtuData ? "10.0.0.9:4000" : "0.0.0.0:0");
    EXPECT_EQ(port->written().size(), type == RelayDtuData ? 14u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Relay, StrangerRelayPacket,
                         ::testing::Values(StrangerCase{NetMode::FastRelay, RelayLogonAnswer}, StrangerCase{NetMode::Relay, RelayLogonAnswer},
                                           StrangerCase{NetMode::FastRelay, RelayDtuState}, StrangerCase{NetMode::Relay, RelayDtuState},
                                           StrangerCase{NetMode::Relay, RelayDtuData}));

// A relay that answers from elsewhere (NAT, another address) is named on
// stderr, once a minute per sender, and every such packet is counted.
TEST_F(DispatchFixture, StrangerRelaySendersAreNamedOnceAMinuteAndCounted) {
    ManagerProbe(*f.core).net().setMode(NetMode::Relay);
    const std::string p = relayState("D1", "\x0a\x00\x00\x09\x0f\xa0");
    const VDIPAddress nat(192, 0, 2, 1, 40000), other(203, 0, 113, 5, 21012);
    const std::string natLine = "vsp-manager: relay packet from 192.0.2.1:40000 ignored: the relay is 192.0.2.1:21012\n";
    const std::string otherLine = "vsp-manager: relay packet from 203.0.113.5:21012 ignored: the relay is 192.0.2.1:21012\n";
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) send(p, nat);
    send(p, other);
    f.clock.skipMs += 59000;
    send(p, nat);
    f.clock.skipMs += 1000;
    send(p, nat);
    EXPECT_EQ(capturedStderr(), natLine + otherLine + natLine);
    EXPECT_EQ(f.core->strangerRelayPackets(), 6u);
    EXPECT_FALSE(dtu->online);
    // In Direct mode there is no relay to be mistaken for: dropped without a word.
    ManagerProbe(*f.core).net().setMode(NetMode::Direct);
    ::testing::internal::CaptureStderr();
    send(p, VDIPAddress(198, 51, 100, 7, 1));
    EXPECT_EQ(capturedStderr(), "");
    EXPECT_EQ(f.core->strangerRelayPackets(), 6u);
}

// In Relay mode a plain DtuData counts only from the relay or from the DTU's
// own endpoint: someone who guesses a device number cannot write into its port.
TEST_F(DispatchFixture, RelayModeTakesDtuDataOnlyFromTheRelayOrTheDtu) {
    ManagerProbe(*f.core).net().setMode(NetMode::Relay);
    send(relayState("D1", "\x0a\x00\x00\x09\x0f\xa0"), relay);  // on line at 10.0.0.9:4000
    ASSERT_TRUE(dtu->online);
    logFlush(5000);  // its on-line line is out before the capture
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) send(packet("D1", DtuData, "evil"), VDIPAddress(203, 0, 113, 66, 4000));
    EXPECT_EQ(port->written(), "");
    EXPECT_EQ(f.core->strangerDtuData(), 3u);  // dropped and counted, named once
    EXPECT_EQ(capturedStderr(),
              "vsp-manager: data for DTU D1 from 203.0.113.66:4000 ignored: the DTU is at 10.0.0.9:4000\n");
    send(packet("D1", DtuData, "good"), relay);
    send(packet("D1", DtuData, "mine"), VDIPAddress(10, 0, 0, 9, 4000));
    EXPECT_EQ(port->written(), "goodmine");
    EXPECT_EQ(f.core->strangerDtuData(), 3u);
}

TEST_F(DispatchFixture, NoRelayEndpointTakesNoRelayPacket) {
    ManagerProbe(*f.core).net().setMode(NetMode::Relay);
    ManagerProbe(*f.core).net().relayAddr = VDIPAddress();
    send(relayState("D1", "\x0a\x00\x00\x09\x0f\xa0"), VDIPAddress());
    EXPECT_FALSE(dtu->online);
}

// Over the stream to the relay every packet is the relay's, whatever sender the socket names.
TEST(DispatchStream, RelayStreamPacketsAreTheRelays) {
    CoreFixture f(sysLine("udpport=\"\" tcpport=\"5000\" mode=\"2\" usr=\"u\" pwd=\"p\"") +
                      portXml(3, 0, 1, dtuXml("S1")) + "</VSPConfig>",
                  /*memoryNet=*/true);
    f.core->FormCreate();
    ASSERT_EQ(f.sockets.size(), 1u);
    ASSERT_TRUE(f.sockets[0]->RelayStream());
    RelayDtuStatePkt st;
    st.devNo = "S1";
    std::memcpy(st.wire, "\x0a\x00\x00\x09\x0f\xa0", 6);
    f.sockets[0]->deliver(VDIPAddress(203, 0, 113, 5, 1), str(encodeRelayDtuState(st)));
    EXPECT_TRUE(findDtu(*f.core, "S1")->online);
}

// Every move of an on-line DTU is one line on stderr; a first logon or a
// logon from where it already is says nothing.
TEST_F(DispatchFixture, MovesOfAnOnLineDtuAreReported) {
    ::testing::internal::CaptureStderr();
    send(packet("D1", DtuLogon), dtuAddr);
    send(packet("D1", DtuLogon), dtuAddr);
    send(packet("D1", DtuLogon), VDIPAddress(10, 0, 0, 10, 4000));
    EXPECT_EQ(capturedStderr(), "vsp-manager: DTU D1 on line at 10.0.0.9:4000 (logon)\n"
                                "vsp-manager: DTU D1 moved from 10.0.0.9:4000 to 10.0.0.10:4000\n");
    EXPECT_EQ(dtu->addr.ToText(), "10.0.0.10:4000");  // NAT rebinding still works
    // A flood of moves (spoofed logons) is named five times a minute, then counted.
    ::testing::internal::CaptureStderr();
    for (uint16_t p = 1; p <= 12; ++p) send(packet("D1", DtuLogon), VDIPAddress(10, 0, 0, 10, static_cast<uint16_t>(4000 + p)));
    f.clock.skipMs += 60000;
    send(packet("D1", DtuLogon), dtuAddr);
    const std::string said = capturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 6) << said;  // four more named, the count, the next
    EXPECT_NE(said.find("vsp-manager: and 8 more DTU moves in the last minute\nvsp-manager: DTU D1 moved from 10.0.0.10:4012 to 10.0.0.9:4000\n"),
              std::string::npos) << said;
}

// A time from the wire outside what a FILETIME can show is not stored, and
// the supervision's arithmetic holds for any stored time.
TEST_F(DispatchFixture, WireTimesAreBounded) {
    ManagerProbe(*f.core).net().setMode(NetMode::FastRelay);
    logon();
    const int64_t kept = dtu->lastLogon;
    for (int64_t ft : {int64_t(-1), INT64_MIN, FILETIME_LAST + 1, INT64_MAX}) {
        send(relayState("D1", NO_WIRE, ft), relay);
        EXPECT_EQ(dtu->lastLogon, kept) << ft;
    }
    send(relayState("D1", NO_WIRE, FILETIME_LAST), relay);
    EXPECT_EQ(dtu->lastLogon, FILETIME_LAST);
    f.core->TimerRuningTimer();  // a last logon in the future never times out
    EXPECT_EQ(dtu->lastLogon, FILETIME_LAST);
}

// An empty answer to Save Configuration is judged by the request's first
// byte, the device number's first character, whatever an earlier answer left.
TEST_F(DispatchFixture, EmptySaveAnswerIsJudgedByTheDeviceNumber) {
    logon();
    const std::vector<std::string> answers = {packet("D1", DtuGetConfig, std::string(DTU_CONFIG_SIZE, '\0')),
                                              packet("D1", DtuSetConfig)};
    size_t next = 0;
    MgmtCommands cmds(*f.core, dtu->listItem->seq, [&] {
        if (next < answers.size()) send(answers[next++], dtuAddr);
        return true;
    });
    EXPECT_TRUE(f.core->claimMgmt(cmds.channel()));
    ASSERT_EQ(cmds.getOrSaveConfig(1, 0, "1024", "10.0.0.1:21012"), MgmtCommands::Outcome::Done);  // read
    EXPECT_EQ(cmds.getOrSaveConfig(1, 0, "1024", "10.0.0.1:21012"), MgmtCommands::Outcome::Done);  // saved
    EXPECT_EQ(texts(cmds.told()), std::vector<std::string>{"Save configuration sucessfully!"});
    f.core->releaseMgmt(nullptr);
}

TEST(FileTime, AfterIsExactAtTheExtremes) {
    const int64_t limit = 120 * FILETIME_PER_SECOND;
    EXPECT_TRUE(fileTimeAfter(INT64_MAX, INT64_MIN, limit));
    EXPECT_FALSE(fileTimeAfter(INT64_MIN, INT64_MAX, limit));
    EXPECT_FALSE(fileTimeAfter(limit, 0, limit));
    EXPECT_TRUE(fileTimeAfter(limit + 1, 0, limit));
    EXPECT_FALSE(fileTimeAfter(0, 0, limit));
}

namespace {
// A core with one Unknow port, COM3, and a way to hand it datagrams as if
// they came from `from`: what the management channel's tests share.
struct MgmtCore {
    MgmtCore() : core(window, clock, options()) {
        core.openPort(3, NetProto::Socket, AppProto::LinkHeader, SerProto::Unknow);
    }
    static ManagerOptions options() {
        ManagerOptions o;
        o.makePort = [] { return std::make_shared<FakePort>(); };
        return o;
    }
    _tagDTU* dtu(const std::string& devNo) { return ManagerProbe(core).createDtu(3, devNo, "", "", "", true); }
    void send(const std::string& p, const VDIPAddress& from) {
        core.dispatchPacket(from, reinterpret_cast<const uint8_t*>(p.data()), static_cast<uint32_t>(p.size()));
    }
    FakeMessages window;
    FakeClock clock;
    Manager core;
};
}  // namespace

// The management channel has one owner while it waits: a second claimant,
// the shell's `state` or the properties dialog (opened during the wait or
// not), is told it is busy, and the first still gets its answer.
TEST(ManagementChannel, SecondClaimantIsBusyAndTheFirstGetsItsAnswer) {
    MgmtCore m;
    Manager& core = m.core;
    FakeMessages& window = m.window;
    _tagDTU* dtu = m.dtu("D1");
    const VDIPAddress dtuAddr(10, 0, 0, 9, 4000);
    auto send = [&](const std::string& p, const VDIPAddress& from) { m.send(p, from); };
    send(packet("D1", DtuLogon), dtuAddr);
    const DtuStatePkt st = makeDtuState(77);
    const std::string answer = packet("D1", 0x84, std::string(reinterpret_cast<const char*>(st.raw), DTU_STATE_SIZE));
    const std::string busy = "Another command is waiting for a DTU's answer, please retry!";
    const DtuId id = dtu->listItem->seq;
    for (bool shellFirst : {true, false}) {
        SCOPED_TRACE(shellFirst ? "the shell waits" : "the dialog waits");
        window.shown.clear();
        MgmtCommands::Outcome second = MgmtCommands::Outcome::Done;
        ShellReply shellSecond;
        int polls = 0;
        std::unique_ptr<MgmtCommands> dialog;
        // The first claimant's wait: the second comes, then the answer.
        auto firstPump = [&] {
            if (++polls == 1) {
                if (shellFirst) {
                    dialog = std::make_unique<MgmtCommands>(core, id, [] { return true; });
                    core.attachMgmtListener(dialog->channel());
                    second = dialog->getState(3);
                } else {
                    shellSecond = ShellCommands(core, "", [] { return true; }).run({"state", "D1"});
                }
            }
            if (polls == 2) send(answer, dtuAddr);
            return true;
        };
        if (shellFirst) {
            const ShellReply r = ShellCommands(core, "", firstPump).run({"state", "D1"});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "RSSI 77\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(second, MgmtCommands::Outcome::Busy);
            EXPECT_EQ(texts(dialog->told()), std::vector<std::string>{busy});  // for the dialog's box
            EXPECT_EQ(dialog->told().kind, Ending::Busy);
            EXPECT_TRUE(window.shown.empty());
            core.detachMgmtListener(dialog->channel().get());
        } else {
            MgmtCommands first(core, id, firstPump);
            EXPECT_EQ(first.getState(3), MgmtCommands::Outcome::Done);
            EXPECT_EQ(first.rssi(), 77);
            EXPECT_EQ(shellSecond.status, 75);
            EXPECT_EQ(shellSecond.err, busy + "\n");
            EXPECT_TRUE(window.shown.empty());
        }
        // Once the wait is over the channel is free again.
        MgmtCommands later(core, id, [&] {
            send(answer, dtuAddr);
            return true;
        });
        EXPECT_EQ(later.getState(1), MgmtCommands::Outcome::Done);
    }
}

// The shell's `state` for DTU B borrows the channel of the dialog open on
// DTU A and gives it back: A's answers that nobody asked for are counted in
// the dialog again, before and after, and B's meanwhile went to the shell.
TEST(ManagementChannel, TheShellGivesTheDialogsChannelBack) {
    MgmtCore m;
    Manager& core = m.core;
    _tagDTU* a = m.dtu("DA");
    _tagDTU* b = m.dtu("DB");
    const VDIPAddress atA(10, 0, 0, 9, 4000), atB(10, 0, 0, 10, 4000);
    auto send = [&](const std::string& p, const VDIPAddress& from) { m.send(p, from); };
    send(packet("DA", DtuLogon), atA);
    send(packet("DB", DtuLogon), atB);
    const DtuStatePkt st = makeDtuState(55);
    const std::string stateOf = std::string(reinterpret_cast<const char*>(st.raw), DTU_STATE_SIZE);
    const std::string unasked = packet("DA", 0x14, "notice");
    MgmtCommands dialog(core, a->listItem->seq, [] { return true; });
    core.attachMgmtListener(dialog.channel());
    const uint32_t start = a->rxBytes;
    send(unasked, atA);
    EXPECT_EQ(a->rxBytes, start + unasked.size());
    const ShellReply r = ShellCommands(core, "", [&] {
                             send(packet("DB", 0x84, stateOf), atB);
                             return true;
                         }).run({"state", "DB"});
    EXPECT_EQ(r.out, "RSSI 55\n");
    EXPECT_EQ(r.status, 0);
    send(unasked, atA);  // the dialog hears A again
    EXPECT_EQ(a->rxBytes, start + 2 * unasked.size());
    const uint32_t bBefore = b->rxBytes;
    send(packet("DB", 0x14, "not-shown"), atB);  // B is not the dialog's
    EXPECT_EQ(b->rxBytes, bBefore);
    core.detachMgmtListener(dialog.channel().get());
    send(unasked, atA);  // closed: nobody counts it
    EXPECT_EQ(a->rxBytes, start + 2 * unasked.size());
}
