// The manager as a service: without any display, in a folder of its choice,
// its ports open to a group, and driven from the shell.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include <pugixml.hpp>

#include "shell/SingleInstance.h"
#include "shell/ShellConnection.h"
#include "support/BridgeFixture.h"
#include "support/Background.h"
#include "support/BusyMachine.h"
#include "support/Frames.h"
#include "support/ManagerProcess.h"
#include "support/ModbusMeter.h"
#include "support/Shell.h"
#include "support/UdpQueue.h"

namespace {

// What an ordinary service gets: no display of any kind.
void noDisplay() {
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(v);
}

struct Service {
    enum class Log { None, Serial };  // Serial: with --serial-log
    // `port`: its UDP port (0: a free one).
    // `inChild`: runs in the manager's process before the program.
    explicit Service(const std::string& ports, std::vector<std::string> extra = {}, uint16_t port = 0,
                     Log log = Log::None, const std::function<void()>& inChild = nullptr)
        : udpPort(port ? port : freeUdpPort()), manager(dir) {
        if (log == Log::Serial) extra.insert(extra.end(), {"--serial-log", dir.file("serial.log")});
        data.write("Config.xml", sysLine("udpport=\"" + std::to_string(udpPort) +
                                         "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                     ports + "</VSPConfig>");
        extra.insert(extra.begin(), {"--dir", data.path});
        manager.start("", extra, [&] {
            noDisplay();
            if (inChild) inChild();
        });
        started = eventually([&] { return manager.out().find("vsp-manager: folder") != std::string::npos; }, 10000);
    }
    // With Log::Serial: the hex of each line of the serial log that says what
    // `port` gave its program.
    std::vector<std::string> serialRx(const std::string& port) const {
        std::ifstream log(dir.file("serial.log"));
        std::vector<std::string> out;
        const std::string mark = " " + port + " rx ";
        for (std::string line; std::getline(log, line);)
            if (const size_t at = line.find(mark); at != std::string::npos) out.push_back(line.substr(at + mark.size()));
        return out;
    }
    // `vsp-manager ARGS` as a user types it; "2>&1" keeps its messages.
    // `input`: one line on its standard input.
    std::pair<std::string, int> command(const std::string& args, const std::string& input = "") {
        const std::string feed = input.empty() ? "" : "printf '%s\\n' '" + input + "' | ";
        return shell(feed + VSP_MANAGER_BIN + " --dir " + data.path + " " + args + " 2>&1");
    }
    // The cell under `header` in the first row of `list` for `device`.
    std::string cell(const std::string& device, const std::string& header) {
        std::istringstream in(command("list").first);
        std::string line, field;
        std::vector<std::string> heads;
        std::getline(in, line);
        for (std::istringstream h(line); std::getline(h, field, '\t');) heads.push_back(field);
        const size_t col = std::find(heads.begin(), heads.end(), header) - heads.begin();
        while (std::getline(in, line)) {
            std::vector<std::string> cells;
            for (std::istringstream r(line); std::getline(r, field, '\t');) cells.push_back(field);
            if (cells.size() > col && cells[1] == device) return cells[col];
        }
        return "";
    }
    // Logs the DTU on until `list` shows it on line on its port.
    bool onLine(DtuSim& d, const std::string& devNo, int port = 3) {
        return eventually([&] {
            d.logon();
            return command("list").first.find("COM" + std::to_string(port) + "\t" + devNo + "\tyes") !=
                   std::string::npos;
        }, 5000);
    }
    DtuSim& dtu(const std::string& devNo, uint8_t rssi = 20) {
        DtuSimOptions o;
        o.devNo = devNo;
        o.peer = VDIPAddress(127, 0, 0, 1, udpPort);
        o.echo = true;
        o.rssi = rssi;
        sims.push_back(std::make_unique<DtuSim>(o));
        sims.back()->start();
        return *sims.back();
    }
    TempDir dir, data;
    uint16_t udpPort;
    ManagerProcess manager;
    bool started = false;
    std::vector<std::unique_ptr<DtuSim>> sims;
};
}  // namespace

TEST(Service, WithoutADisplayItBridgesAndEndsOnSigterm) {
    Service s(portXml(3, 0, 1, dtuXml("H1")));
    ASSERT_TRUE(s.started) << s.manager.log();
    // The folder and each port's path, for the user's serial program.
    EXPECT_NE(s.manager.out().find("COM3: " + s.data.file("ports/COM3")), std::string::npos) << s.manager.out();
    DtuSim& d = s.dtu("H1");
    auto prog = std::make_unique<SerialProgram>(s.data.file("ports/COM3"));
    ASSERT_TRUE(s.onLine(d, "H1"));
    prog->write("to the DTU and back");
    EXPECT_EQ(prog->read(19), "to the DTU and back");
    prog.reset();
    EXPECT_EQ(s.manager.terminate(), 0);
    EXPECT_FALSE(std::filesystem::exists(s.data.file("ports/COM3")));
}

TEST(Service, CommandsFromTheShell) {
    std::string com3 = portXml(3, 0, 1, dtuXml("C1"));
    com3.insert(com3.find(" cmt="), " linegap=\"1\"");
    Service s(com3);
    ASSERT_TRUE(s.started) << s.manager.log();
    auto [list, rc] = s.command("list");
    EXPECT_EQ(rc, 0);
    EXPECT_NE(list.find("COM3\tC1\tno\t0.0.0.0:0"), std::string::npos) << list;  // not on line yet
    EXPECT_EQ(list.substr(0, list.find('\n')).substr(list.find("SELECTED")), "SELECTED\tLINE GAP\tDROPPED\tNOT OPEN\tMODBUS\tUNROUTED\tRTT MEDIAN\tRTT P99\tGATEWAY");
    EXPECT_EQ(list.substr(list.size() - 24), "\tyes\tyes\t0\t0\tno\t0\t-\t-\t-\n") << list;  // selected; bursts at line speed; no drops
    EXPECT_NE(s.command("list --json").first.find("\"selected\": true, \"lineGap\": true, \"dropped\": 0, \"notOpen\": 0, \"modbus\": false, \"unrouted\": 0, \"drops\": {\"fromDtu\": {\"offline\": 0, "
                                                     "\"notSelected\": 0, \"notOpen\": 0, \"slowProgram\": 0, \"unrouted\": 0, "
                                                     "\"stranger\": 0, \"cut\": 0, \"late\": 0, \"duplicate\": 0, \"sendFailed\": 0}, \"toDtu\": {\"offline\": 0"),
              std::string::npos);
    auto [status, src] = s.command("status");
    EXPECT_EQ(src, 0);
    const passwd* me = getpwuid(geteuid());
    EXPECT_EQ(status.substr(0, status.find("pid\t")), "folder\t" + s.data.path + "\n");
    EXPECT_NE(status.find("\nuser\t" + std::string(me->pw_name) + "\nport\t" + std::to_string(s.udpPort) +
                          "\nsocket\tlistening\nmode\tDirect\nrelay\t-\nstate\tReady\nstranger relay packets\t0\n"),
              std::string::npos)
        << status;
    DtuSim& d = s.dtu("C1", 77);
    ASSERT_TRUE(eventually([&] {
        d.logon();
        return s.command("list --json").first.find("\"device\": \"C1\", \"online\": true") != std::string::npos;
    }, 5000));

    EXPECT_EQ(s.command("state C1"), std::make_pair(std::string("RSSI 77\n"), 0));
    EXPECT_EQ(s.command("restart C1").second, 0);
    EXPECT_TRUE(eventually([&] { return d.restarts() == 1; }));
    // The history says what became of each: the state read answered, the restart sent.
    EXPECT_TRUE(eventually([&] {
        const std::string h = s.command("history C1").first;
        return h.find("\tstate-read\tanswered\t") != std::string::npos && h.find("\trestart\tsent\t") != std::string::npos;
    })) << s.command("history C1").first;

    EXPECT_EQ(s.command("create COM5 N5 --comment 'from the shell'").second, 0);
    EXPECT_TRUE(std::filesystem::exists(s.data.file("ports/COM5")));
    std::string cfg = s.data.read("Config.xml");
    EXPECT_NE(cfg.find("id=\"N5\""), std::string::npos);
    EXPECT_NE(cfg.find("cmt=\"from the shell\""), std::string::npos);
    EXPECT_EQ(s.command("deselect N5").second, 0);
    EXPECT_EQ(s.command("save-select").second, 0);
    EXPECT_NE(s.data.read("Config.xml").find("id=\"N5\" ip=\"\" cmt=\"from the shell\" devids=\"\" sel=\"0\""),
              std::string::npos);
    // A tab and a line break in a comment leave list one line of equal columns per DTU.
    EXPECT_EQ(s.command("create COM5 N6 --comment \"$(printf 'two\\tcols\\nand lines')\"").second, 0);
    const std::string listed = s.command("list").first;
    EXPECT_NE(listed.find("\ttwo\\tcols\\nand lines\t"), std::string::npos) << listed;
    std::istringstream lines(listed);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 17) << line;
    EXPECT_EQ(s.command("delete N6").second, 0);
    EXPECT_EQ(s.command("delete N5").second, 0);
    EXPECT_FALSE(std::filesystem::exists(s.data.file("ports/COM5")));
    EXPECT_EQ(s.data.read("Config.xml").find("N5"), std::string::npos);

    EXPECT_NE(s.command("state --help").first.find("usage: vsp-manager"), std::string::npos);

    TempDir wine;
    wine.write("system.reg", "");  // a prefix Wine has made
    auto [mapped, mrc] = s.command("wine-map " + wine.path);
    EXPECT_EQ(mrc, 0) << mapped;
    char target[PATH_MAX] = {};
    ASSERT_GT(readlink(wine.file("dosdevices/com3").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), s.data.file("ports/COM3"));
    EXPECT_EQ(s.manager.terminate(), 0);
}

// What the shell refuses, it says why, with status 2 for what was typed
// wrong and 1 for what the manager refuses, and Config.xml stays as it was.
TEST(Service, ShellRefusalsSayWhyAndChangeNothing) {
    Service s(portXml(3, 0, 1, dtuXml("C1") + dtuXml("C2")));
    ASSERT_TRUE(s.started) << s.manager.log();
    const std::string before = s.data.read("Config.xml");
    struct Case {
        std::string args, said;
        int status;
    };
    const Case cases[] = {
        {"create COM5 ''", "vsp-manager create: a device number cannot be empty\n", 2},
        {"create COM5 123456789012345",
         "vsp-manager create: a device number has at most 14 bytes (123456789012345 has 15)\n", 2},
        {"create COM5 \"$(printf 'bad\\nline')\"", "vsp-manager create: a device number cannot hold control characters\n", 2},
        {"create COM5 \"$(printf 'a\\tb')\"", "vsp-manager create: a device number cannot hold control characters\n", 2},
        {"create COM5 \"$(printf 'x\\377')\"", "vsp-manager create: a device number is UTF-8 text\n", 2},
        {"create COM5 N1 --comment \"$(printf 'x\\001y')\"", "vsp-manager create: a comment cannot hold control characters\n", 2},
        {"create COM5", "vsp-manager create: wrong arguments\nusage: vsp-manager create COMn DEVICE [--comment T]   a DTU (and its port when new)\n", 2},
        {"create COM300 X", "vsp-manager create: no port COM300 (COM1 to COM254)\n", 2},
        {"create COM3 C1", "vsp-manager create: C1 exists already\n", 1},
        {"frobnicate", "vsp-manager: unknown command frobnicate (vsp-manager --help lists them)\n", 2},
        {"delete NOBODY", "vsp-manager delete: no DTU has the device number NOBODY (vsp-manager list shows them)\n", 1},
        {"set-dtu C1 --id C2", "vsp-manager set-dtu: C2 exists already\n", 1},
        {"set-dtu C1 --id ''", "vsp-manager set-dtu: a device number cannot be empty\n", 2},
        {"set-dtu C1 --leds 1,x", "vsp-manager set-dtu: LED numbers are digits separated by commas\n", 2},
        {"set-dtu C1 --colour red", "vsp-manager set-dtu: bad option --colour\nusage: vsp-manager set-dtu DEVICE [--id NEW] [--leds LIST] [--comment T]\n"
                                     "                                     as the properties dialog edits a DTU\n", 2},
        {"set-port COM3 --protocol morse", "vsp-manager set-port: bad --protocol morse\n", 2},
        {"set-port COM9 --protocol kestrel", "vsp-manager set-port: COM9 has no DTU\n", 1},
    };
    for (const Case& c : cases) {
        auto [said, status] = s.command(c.args);
        EXPECT_EQ(status, c.status) << c.args;
        EXPECT_EQ(said.substr(0, c.said.size()), c.said) << c.args;
        EXPECT_EQ(s.data.read("Config.xml"), before) << c.args;
    }
    EXPECT_EQ(s.manager.terminate(), 0);
    // A command's help, and an unknown command, need no manager.
    for (const char* cmd : {"create", "set-port", "set-dtu", "wine-map"}) {
        auto [said, status] = s.command(std::string(cmd) + " --help");
        EXPECT_EQ(status, 0) << cmd;
        EXPECT_EQ(said.rfind(std::string("usage: vsp-manager ") + cmd, 0), 0u) << said;
    }
    EXPECT_EQ(s.command("frobnicate").second, 2);
}

// LED numbers 0-255, and unit ids 0-247 on a Modbus port, as the dialog's
// field takes them: refused with status 2 and the file untouched, never
// wrapped; a unit two DTUs of a No-Ack Modbus port list is said.
TEST(Service, ShellChecksTheRangeOfLedNumbersAndUnitIds) {
    std::string modbus = portXml(4, 1, 1, dtuXml("M1", "1") + dtuXml("M2"));
    modbus.insert(modbus.find(" cmt="), " modbus=\"1\"");
    Service s(portXml(3, 2, 1, dtuXml("K1", "1")) + modbus);
    ASSERT_TRUE(s.started) << s.manager.log();
    struct Case {
        std::string args, said;
        int status;
        std::string cell;  // the LEDS cell after it
    };
    const Case cases[] = {
        {"set-dtu K1 --leds 99999999999", "vsp-manager set-dtu: LED numbers are 0 to 255 (99999999999 is not)\n", 2, "1"},
        {"set-dtu K1 --leds 2,256", "vsp-manager set-dtu: LED numbers are 0 to 255 (256 is not)\n", 2, "1"},
        {"set-dtu K1 --leds 2,255", "", 0, "2,255"},
        {"set-dtu M2 --leds 248", "vsp-manager set-dtu: unit ids are 0 to 247 on a Modbus port (248 is not)\n", 2, ""},
        {"set-dtu M2 --leds 255", "vsp-manager set-dtu: unit ids are 0 to 247 on a Modbus port (255 is not)\n", 2, ""},
        {"set-dtu M2 --leds 247", "", 0, "247"},
        {"set-dtu M2 --leds 1,5",
         "COM4: units listed by more than one DTU, each of which gets their requests: 1 (M1, M2)\n", 0, "1,5"},
    };
    for (const Case& c : cases) {
        const std::string before = s.data.read("Config.xml");
        auto [said, status] = s.command(c.args);
        EXPECT_EQ(status, c.status) << c.args;
        EXPECT_EQ(said, c.said) << c.args;
        if (c.status != 0) {
            EXPECT_EQ(s.data.read("Config.xml"), before) << c.args;
        }
        EXPECT_EQ(s.cell(c.args.substr(8, 2), "LEDS"), c.cell) << c.args;
    }
    EXPECT_EQ(s.manager.terminate(), 0);
}

// set-port and set-dtu change a port and a DTU as the properties dialog
// does: the same LED numbers, the same file, the same refusals.
TEST(Service, SetPortAndSetDtuEditAsTheDialogDoes) {
    Service s(portXml(3, 0, 1, dtuXml("E1", "2")));
    ASSERT_TRUE(s.started) << s.manager.log();
    EXPECT_EQ(s.command("set-port COM3 --protocol Kestrel --linegap on"), std::make_pair(std::string(), 0));
    std::string cfg = s.data.read("Config.xml");
    EXPECT_NE(cfg.find("serproto=\"2\""), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("linegap=\"1\""), std::string::npos) << cfg;
    EXPECT_EQ(s.cell("E1", "LEDS"), "2");  // a controller port routes by the stored numbers, and shows them
    EXPECT_EQ(s.command("set-dtu E1 --leds 7,3,3 --comment 'by shell' --id E9").second, 0);
    EXPECT_EQ(s.cell("E9", "LEDS"), "7,3,3");  // kept as typed, as the dialog keeps it
    EXPECT_EQ(s.cell("E9", "COMMENT"), "by shell");
    cfg = s.data.read("Config.xml");
    EXPECT_NE(cfg.find("<DTU id=\"E9\" ip=\"\" cmt=\"by shell\" devids=\"7,3,3\" sel=\"1\" />"), std::string::npos) << cfg;
    EXPECT_EQ(s.command("set-port COM3 --protocol 0 --modbus on --linegap off").second, 0);
    cfg = s.data.read("Config.xml");
    EXPECT_NE(cfg.find("serproto=\"0\""), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("modbus=\"1\""), std::string::npos) << cfg;
    EXPECT_EQ(cfg.find("linegap"), std::string::npos) << cfg;
    EXPECT_EQ(s.cell("E9", "MODBUS"), "yes");
    EXPECT_EQ(s.cell("E9", "SELECTED"), "no");  // Unknow unchecks its DTUs, as in the dialog
    // What the dialog does not set is stored for the next start, and said so.
    EXPECT_EQ(s.command("set-port COM3 --net-protocol 1 --app-protocol 0"),
              std::make_pair(std::string("COM3: the network and application protocols take effect at the next start\n"), 0));
    cfg = s.data.read("Config.xml");
    EXPECT_NE(cfg.find("netproto=\"1\" appproto=\"0\""), std::string::npos) << cfg;
    EXPECT_EQ(s.command("set-port COM3 --app-protocol 3").second, 2);
    EXPECT_EQ(s.data.read("Config.xml"), cfg);
    EXPECT_EQ(s.manager.terminate(), 0);
}

TEST(Service, WhatASlowProgramHadNoRoomForIsCountedInList) {
    Service s(portXml(3, 0, 1, dtuXml("S1")) + portXml(4, 0, 1, dtuXml("S2")), {}, 0, Service::Log::Serial);
    ASSERT_TRUE(s.started) << s.manager.log();
    DtuSim& d = s.dtu("S1");
    auto prog = std::make_unique<SerialProgram>(s.data.file("ports/COM3"));
    ASSERT_TRUE(s.onLine(d, "S1"));
    // 6 MB while the program reads nothing: past the port's 4 MiB queue.
    constexpr size_t DATAGRAMS = 6000, SIZE = 1000;
    const std::string chunk(SIZE, 'x');
    for (size_t i = 0; i < DATAGRAMS; ++i) {
        d.sendData(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        // The manager empties its socket long before the kernel would turn one away.
        if (i % 500 == 499) {
            ASSERT_TRUE(eventually([&] { return udpQueue(s.udpPort).waiting == 0; }, 20000)) << i;
        }
    }
    EXPECT_EQ(udpQueue(s.udpPort).drops, 0u);
    // A logon behind the last datagram: once it is seen, all before it has been dealt with.
    ASSERT_TRUE(s.onLine(s.dtu("S2"), "S2", 4));
    const uint64_t dropped = std::strtoull(s.cell("S1", "DROPPED").c_str(), nullptr, 10);
    ASSERT_GT(dropped, 0u);
    EXPECT_EQ(dropped % 1000, 0u);  // whole datagrams only
    // The program reads every byte that was not counted, and the burst of
    // drops ends with one line saying how much.
    const std::string got = prog->read(DATAGRAMS * SIZE - dropped, 60000);
    EXPECT_EQ(got.size(), DATAGRAMS * SIZE - dropped);
    EXPECT_TRUE(eventually([&] { return s.manager.log().find("datagrams (") != std::string::npos; }));
    EXPECT_NE(s.manager.log().find("datagrams (" + std::to_string(dropped) + " bytes) from its DTUs dropped"),
              std::string::npos) << s.manager.log();
    prog.reset();
    EXPECT_EQ(s.manager.terminate(), 0);
    // The serial log shows what the program was given, not what was dropped.
    size_t given = 0;
    for (const std::string& hex : s.serialRx("COM3")) given += (hex.size() + 1) / 3;
    EXPECT_EQ(given, got.size());
}

// Standard error on a pipe that is full and that nobody reads (a terminal
// paused with Ctrl+S) while a stranger's logons move a DTU back and forth:
// another DTU's data still flows both ways, and SIGTERM ends the manager.
TEST(Service, AStalledStandardErrorHoldsNeitherDataNorTheEnd) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    fcntl(err[1], F_SETPIPE_SZ, 4096);
    fcntl(err[1], F_SETFL, O_NONBLOCK);
    const std::string fill(4096, 'x');
    while (::write(err[1], fill.data(), fill.size()) > 0) {
    }
    fcntl(err[1], F_SETFL, 0);  // the manager's writes would block
    Service s(portXml(3, 0, 1, dtuXml("G1")) + portXml(4, 0, 1, dtuXml("M1")), {}, 0, Service::Log::None,
              [&] { dup2(err[1], 2); });
    close(err[1]);
    ASSERT_TRUE(s.started) << s.manager.out();
    ASSERT_TRUE(s.onLine(s.dtu("G1"), "G1", 3));
    SerialProgram prog(s.data.file("ports/COM3"));
    int spoofer[2] = {socket(AF_INET, SOCK_DGRAM, 0), socket(AF_INET, SOCK_DGRAM, 0)};
    const sockaddr_in to = VDIPAddress(127, 0, 0, 1, s.udpPort).ToSockaddr();
    const auto logon = encodeLinkPacket("M1", DtuLogon);
    for (int round = 0; round < 20; ++round) {
        for (int k = 0; k < 200; ++k)  // each logon moves M1: a line each, were they not summarised
            sendto(spoofer[k % 2], logon.data(), logon.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        const std::string ping = "ping " + std::to_string(round);
        prog.write(ping);
        EXPECT_EQ(prog.read(ping.size()), ping) << round;
    }
    for (int fd : spoofer) close(fd);
    EXPECT_EQ(s.manager.terminate(10000), 0);
    close(err[0]);
}

TEST(Service, AnotherUserIsRefusedAndNoManagerIsSaid) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Service s(portXml(3, 0, 1, dtuXml("U1")));
    ASSERT_TRUE(s.started) << s.manager.log();
    auto [said, rc] = shell("setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(VSP_MANAGER_BIN) +
                            " --dir " + s.data.path + " list 2>&1");
    EXPECT_EQ(rc, 77) << said;
    EXPECT_NE(said.find("only the manager's own user"), std::string::npos) << said;
    EXPECT_EQ(s.manager.terminate(), 0);
    auto [none, nrc] = s.command("list");
    EXPECT_EQ(nrc, 1);
    EXPECT_EQ(none, "vsp-manager: no manager is running for " + s.data.path + "\n");
}

namespace {
// A connection to the manager's command socket that sends `bytes` and then
// holds, as a stalled or dripping shell would.
int holdingClient(const std::string& folder, const std::string& bytes = {}) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string path = folder + "/" + SingleInstance::SOCKET_FILE;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    if (!bytes.empty()) (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return fd;
}
bool answered(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}
}  // namespace

// Shells that stall mid-command hold nobody: a command is answered while
// they still wait for their deadline, a flood of silent shells that takes
// every slot gives way to a prompt one, and the manager ends at once on
// SIGTERM.
TEST(Service, StalledShellsHoldNeitherCommandsNorTheEnd) {
    Service s(portXml(3, 0, 1, dtuXml("C1")));
    ASSERT_TRUE(s.started) << s.manager.log();
    // Before, each stalled shell held the loop for its whole deadline, one
    // after another. A stall of the machine longer than the deadline is
    // tried again.
    bool heldNobody = false;
    for (int attempt = 0; attempt < 3 && !heldNobody; ++attempt) {
        std::vector<int> stalled;
        for (int i = 0; i < 8; ++i) stalled.push_back(holdingClient(s.data.path, "li"));
        auto [out, rc] = s.command("list");
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find("C1"), std::string::npos) << out;
        heldNobody = !answered(stalled.back());
        // Each is answered once it ends its request; then the manager holds none of them.
        for (int fd : stalled) {
            shutdown(fd, SHUT_WR);
            char buf[256];
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, 5000) == 1 && ::read(fd, buf, sizeof buf) > 0) {
            }
            close(fd);
        }
    }
    EXPECT_TRUE(heldNobody);
    // Every slot taken by a client that never sends its command: a prompt
    // one is served all the same, in the place of the one that has waited
    // longest, which is let go; the others stay.
    std::vector<int> flood;
    for (size_t i = 0; i < ShellConnection::MAX_CONNECTIONS; ++i) {
        flood.push_back(holdingClient(s.data.path));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // an order of arrival
    }
    const auto lastCame = std::chrono::steady_clock::now();
    auto [out, rc] = s.command("list");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("C1"), std::string::npos) << out;
    EXPECT_TRUE(answered(flood.front()));  // let go: its end of the socket is closed
    // The last is still waited for, unless the machine stalled past its deadline.
    if (std::chrono::steady_clock::now() - lastCame <
        std::chrono::milliseconds(ShellConnection::REQUEST_DEADLINE_MS * 8 / 10)) {
        EXPECT_FALSE(answered(flood.back()));
    }
    for (int fd : flood) close(fd);
    const int last = holdingClient(s.data.path, "l");
    EXPECT_EQ(s.manager.terminate(3000), 0) << s.manager.log();
    close(last);
}

TEST(Service, PortsForAGroupAndTheUsersFolderWhenTheProgramsIsReadOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    group* dialout = getgrnam("dialout");
    ASSERT_NE(dialout, nullptr);
    {
        Service s(portXml(4, 0, 1, dtuXml("G1")), {"--port-group", "dialout", "--port-mode", "0660"});
        ASSERT_TRUE(s.started) << s.manager.log();
        struct stat st{};
        ASSERT_EQ(stat(s.data.file("ports/COM4").c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, dialout->gr_gid);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(s.manager.terminate(), 0);
    }
    // Installed where the user cannot write: the data go to $XDG_DATA_HOME.
    TempDir install, home;
    ASSERT_EQ(chmod(install.path.c_str(), 0755), 0);
    ASSERT_EQ(chown(home.path.c_str(), 65534, 65534), 0);
    ManagerProcess m(install);
    ASSERT_EQ(chmod(install.file("vsp-manager").c_str(), 0755), 0);
    m.start("", {"--headless"}, [&] {
        setenv("XDG_DATA_HOME", home.path.c_str(), 1);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    });
    EXPECT_TRUE(eventually([&] { return m.out().find("vsp-manager: folder " + home.file("vsp-manager")) != std::string::npos; },
                           10000))
        << m.log();
    EXPECT_TRUE(std::filesystem::exists(home.file("vsp-manager/Config.xml")));
    EXPECT_FALSE(std::filesystem::exists(install.file("Config.xml")));
    EXPECT_EQ(m.terminate(), 0);
}

namespace {
// As a polling script does for every request: open, 115200 baud, write,
// wait for the answer, close. The requests that got their own answer back.
int pollEach(const std::string& path, const std::vector<std::string>& requests) {
    int answered = 0;
    for (const std::string& req : requests) {
        SerialProgram prog(path);
        termios t{};
        tcgetattr(prog.fd, &t);
        cfsetspeed(&t, B115200);
        tcsetattr(prog.fd, TCSANOW, &t);
        prog.write(req);
        answered += prog.read(req.size(), 2000) == req;
    }
    return answered;
}
}  // namespace

// The answer may come back before the manager has looked at who opened the
// port: it reaches the program all the same, on a machine with hundreds of
// processes, whether bursts end at line speed or frames leave at once.
TEST(Service, EveryAnswerReachesAProgramThatOpensForEachRequest) {
    std::string com3 = portXml(3, 0, 1, dtuXml("U3"));
    com3.insert(com3.find(" cmt="), " linegap=\"1\"");
    Service s(com3 + portXml(4, 2, 1, dtuXml("K4", "1")));
    ASSERT_TRUE(s.started) << s.manager.log();
    ASSERT_TRUE(s.onLine(s.dtu("U3"), "U3", 3));
    ASSERT_TRUE(s.onLine(s.dtu("K4"), "K4", 4));
    BusyMachine busy(300, 40);
    constexpr int CYCLES = 200;
    std::vector<std::string> modbus, frames;
    for (int i = 0; i < CYCLES; ++i) {
        char req[9];
        std::snprintf(req, sizeof req, "\x01\x03%06d", i);  // 8 bytes, as a Modbus read request
        modbus.emplace_back(req, 8);
        frames.push_back(kestrel(1, "frame " + std::to_string(i)));
    }
    EXPECT_EQ(pollEach(s.data.file("ports/COM3"), modbus), CYCLES);
    EXPECT_EQ(pollEach(s.data.file("ports/COM4"), frames), CYCLES);
    // And with pyserial, as a Python poller would.
    s.data.write("poll.py",
                 "import serial\n"
                 "ok = 0\n"
                 "for i in range(100):\n"
                 "    s = serial.Serial('" + s.data.file("ports/COM3") + "', 115200, timeout=2)\n"
                 "    req = b'\\x01\\x03' + b'%06d' % i\n"
                 "    s.write(req)\n"
                 "    ok += s.read(8) == req\n"
                 "    s.close()\n"
                 "print(ok)\n");
    EXPECT_EQ(shell("/usr/bin/python3 " + s.data.file("poll.py")).first, "100\n");
    EXPECT_EQ(s.cell("U3", "NOT OPEN"), "0");
    EXPECT_EQ(s.cell("K4", "NOT OPEN"), "0");
    EXPECT_EQ(s.manager.terminate(), 0);
}

// What a DTU sends while no program has the port open is dropped, counted
// and said once the port is opened again; the next program never gets it,
// and the serial log does not show it as given.
TEST(Service, WhatComesWhileThePortIsClosedIsCountedAndNotReplayed) {
    Service s(portXml(3, 0, 1, dtuXml("N1")), {}, 0, Service::Log::Serial);
    ASSERT_TRUE(s.started) << s.manager.log();
    DtuSim& d = s.dtu("N1");
    ASSERT_TRUE(s.onLine(d, "N1"));
    for (const char* stale : {"early", "later"}) d.sendData(reinterpret_cast<const uint8_t*>(stale), 5);
    ASSERT_TRUE(eventually([&] { return s.cell("N1", "NOT OPEN") == "10"; })) << s.command("list").first;
    EXPECT_NE(s.command("list --json").first.find("\"notOpen\": 10, "), std::string::npos);
    SerialProgram prog(s.data.file("ports/COM3"));
    EXPECT_TRUE(eventually([&] {
        return s.manager.log().find("COM3: 2 datagrams (10 bytes) from its DTUs dropped: no program had the port open") !=
               std::string::npos;
    })) << s.manager.log();
    d.sendData(reinterpret_cast<const uint8_t*>("live"), 4);
    EXPECT_EQ(prog.read(4), "live");  // nothing of before, and the new data
    EXPECT_EQ(s.cell("N1", "NOT OPEN"), "10");
    EXPECT_EQ(s.manager.terminate(), 0);
    EXPECT_EQ(s.serialRx("COM3"), std::vector<std::string>{"6C 69 76 65"});  // "live" alone
}

namespace {
// A meter as the field has it: a pymodbus RTU slave on the serial side of a
// simulated DTU that logs on to the manager.
struct Meter {
    Meter(Service& s, const std::string& devNo, int unit) : s_(s), name_(devNo) {
        const std::string tty = s.dir.file("tty-" + devNo);
        s.dir.write("slave-" + devNo + ".py", modbusMeterScript(tty, unit));
        s.dir.write("dtu-" + devNo + ".sh", "exec " + std::string(VSP_DTUSIM_BIN) + " --id " + devNo +
                                               " --manager 127.0.0.1:" + std::to_string(s.udpPort) +
                                               " --stdin --logon-every 1\n");
        // The DTU's serial side is a terminal where the slave listens.
        dtu_ = std::make_unique<Background>("socat PTY,link=" + tty + ",raw,echo=0 EXEC:'sh " +
                                            s.dir.file("dtu-" + devNo + ".sh") + "'");
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(tty); }, 5000));
        slave_ = std::make_unique<Background>("/usr/bin/python3 " + s.dir.file("slave-" + devNo + ".py") + " 2>" +
                                              s.dir.file("slave-" + devNo + ".log"));
        EXPECT_TRUE(eventually([&] { return s.command("list").first.find("\t" + devNo + "\tyes") != std::string::npos; },
                               5000));
    }
    std::string log() const { return s_.dir.read("slave-" + name_ + ".log"); }

private:
    Service& s_;
    std::string name_;
    std::unique_ptr<Background> dtu_, slave_;
};

bool modbusToolsMissing() {
    return shell("command -v mbpoll && /usr/bin/python3 -c 'import pymodbus, serial_asyncio'").second != 0;
}
}  // namespace

// As a SCADA script polls a meter: one mbpoll run per request (open, request,
// answer, close) through the port to a pymodbus RTU slave behind a simulated
// DTU, on a machine with hundreds of processes; every value comes back.
TEST(Service, MbpollOneRunPerRequestGetsEveryAnswer) {
    if (modbusToolsMissing()) GTEST_SKIP() << "mbpoll or pymodbus missing (scripts/deps.sh installs them)";
    std::string com7 = portXml(7, 0, 1, dtuXml("M1"));
    com7.insert(com7.find(" cmt="), " linegap=\"1\"");
    Service s(com7);
    ASSERT_TRUE(s.started) << s.manager.log();
    Meter meter(s, "M1", 1);
    BusyMachine busy(300, 40);
    const std::string poll = "mbpoll -m rtu -a 1 -b 115200 -P none -t 4 -r 3 -c 2 -1 -o 2 " + s.data.file("ports/COM7");
    ASSERT_TRUE(eventually([&] { return shell(poll).first.find("[3]: \t103") != std::string::npos; }, 10000))
        << shell(poll + " 2>&1").first << meter.log();  // the slave is up
    int answered = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string out = shell(poll).first;
        answered += out.find("[3]: \t103") != std::string::npos && out.find("[4]: \t104") != std::string::npos;
    }
    EXPECT_EQ(answered, 100);
    EXPECT_EQ(s.cell("M1", "NOT OPEN"), "0");
    EXPECT_EQ(s.manager.terminate(), 0);
}

// A multi-drop line: three meters, each behind its own DTU, polled through
// one Modbus port by unit id, one mbpoll run per request. Every answer is
// its meter's, and each DTU got exactly the requests for its unit.
TEST(Service, ModbusPortRoutesEachRequestToItsMetersDtu) {
    if (modbusToolsMissing()) GTEST_SKIP() << "mbpoll or pymodbus missing (scripts/deps.sh installs them)";
    std::string com7 = portXml(7, 1, 1, dtuXml("R1", "1") + dtuXml("R2", "2") + dtuXml("R3", "3"));
    com7.insert(com7.find(" cmt="), " modbus=\"1\"");
    Service s(com7);
    ASSERT_TRUE(s.started) << s.manager.log();
    std::vector<std::unique_ptr<Meter>> meters;
    for (int unit = 1; unit <= 3; ++unit) meters.push_back(std::make_unique<Meter>(s, "R" + std::to_string(unit), unit));
    auto poll = [&](int unit) {
        return shell("mbpoll -m rtu -a " + std::to_string(unit) + " -b 115200 -P none -t 4 -r 3 -c 2 -1 -o 2 " +
                     s.data.file("ports/COM7")).first;
    };
    auto right = [](const std::string& out, int unit) {
        return out.find("[3]: \t" + std::to_string(100 * unit + 3)) != std::string::npos &&
               out.find("[4]: \t" + std::to_string(100 * unit + 4)) != std::string::npos;
    };
    int sent[4] = {};  // requests per unit
    for (int unit = 1; unit <= 3; ++unit)
        ASSERT_TRUE(eventually([&] { return ++sent[unit], right(poll(unit), unit); }, 10000))
            << s.command("list").first << s.manager.log() << meters[unit - 1]->log();  // up
    int answered = 0;
    const int rounds = 30;
    for (int i = 0; i < rounds; ++i)
        for (int unit = 1; unit <= 3; ++unit) answered += right(poll(unit), unit);
    EXPECT_EQ(answered, 3 * rounds);
    // 8 bytes a request and the 16-byte link header, to its own DTU only (the
    // list's counters follow once a second).
    for (int unit = 1; unit <= 3; ++unit) {
        const std::string devNo = "R" + std::to_string(unit);
        const std::string want = std::to_string(24 * (sent[unit] + rounds));
        EXPECT_TRUE(eventually([&] { return s.cell(devNo, "TX") == want; }, 3000)) << devNo << " " << s.cell(devNo, "TX");
    }
    EXPECT_EQ(s.cell("R1", "UNROUTED"), "0");
    EXPECT_EQ(s.manager.terminate(), 0);
}

// Modbus TCP masters through the gateway (on a port the system chose):
// mbpoll -m tcp and a pymodbus TCP client, to three pymodbus RTU meters each
// behind its own DTU, by unit id; every value right, and the shell shows the
// counts per master and per DTU.
TEST(Service, ModbusTcpMastersReachTheMetersThroughTheGateway) {
    if (modbusToolsMissing()) GTEST_SKIP() << "mbpoll or pymodbus missing (scripts/deps.sh installs them)";
    std::string com7 = portXml(7, 1, 1, dtuXml("T1", "1") + dtuXml("T2", "2") + dtuXml("T3", "3"));
    com7.insert(com7.find(" cmt="), " modbus=\"1\"");
    Service s(com7, {"--modbus-tcp", "127.0.0.1:0"});
    ASSERT_TRUE(s.started) << s.manager.log();
    std::vector<std::unique_ptr<Meter>> meters;
    for (int unit = 1; unit <= 3; ++unit) meters.push_back(std::make_unique<Meter>(s, "T" + std::to_string(unit), unit));
    const std::string status = s.command("status").first;
    const size_t at = status.find("modbus tcp\t127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << status;
    const std::string port = status.substr(at + 21, status.find('\n', at) - at - 21);
    auto poll = [&](int unit) {
        return shell("mbpoll -m tcp -a " + std::to_string(unit) + " -p " + port + " -t 4 -r 3 -c 2 -1 -o 2 127.0.0.1").first;
    };
    auto right = [](const std::string& out, int unit) {
        return out.find("[3]: \t" + std::to_string(100 * unit + 3)) != std::string::npos &&
               out.find("[4]: \t" + std::to_string(100 * unit + 4)) != std::string::npos;
    };
    for (int unit = 1; unit <= 3; ++unit)
        ASSERT_TRUE(eventually([&] { return right(poll(unit), unit); }, 10000)) << poll(unit) << s.manager.log();  // up
    int answered = 0;
    for (int i = 0; i < 10; ++i)
        for (int unit = 1; unit <= 3; ++unit) answered += right(poll(unit), unit);
    EXPECT_EQ(answered, 30);
    // One pymodbus client, one connection, many reads of every meter (address a holds 100 * unit + a + 1);
    // a unit nobody serves is 0x0A.
    s.dir.write("client.py",
                "import sys\n"
                "from pymodbus.client import ModbusTcpClient\n"
                "c = ModbusTcpClient('127.0.0.1', port=" + port + ", timeout=5)\n"
                "assert c.connect()\n"
                "right = 0\n"
                "for i in range(50):\n"
                "    for unit in (1, 2, 3):\n"
                "        r = c.read_holding_registers(i % 90, 5, slave=unit)\n"
                "        right += not r.isError() and r.registers == [100 * unit + i % 90 + 1 + k for k in range(5)]\n"
                "r = c.read_holding_registers(0, 1, slave=9)\n"
                "print(right, r.isError() and r.exception_code)\n");
    EXPECT_EQ(shell("/usr/bin/python3 " + s.dir.file("client.py") + " 2>&1").first, "150 10\n");
    const std::string after = s.command("status").first;
    // Every master has gone: mbpoll's runs and the client, each request answered but the one to unit 9.
    const size_t gone = after.find("modbus tcp masters gone\t");
    ASSERT_NE(gone, std::string::npos) << after;
    unsigned long requests = 0, answers = 0;
    ASSERT_EQ(std::sscanf(after.c_str() + gone, "modbus tcp masters gone\t%lu requests, %lu answered, 0 timed out, 1 no path, 0 busy",
                          &requests, &answers), 2) << after;
    EXPECT_EQ(answers + 1, requests);
    EXPECT_NE(after.find(" answered, 0 timed out, 1 no path, 0 busy, 0 send failed, 0 broadcast, 0 abandoned\n", gone), std::string::npos) << after;
    EXPECT_NE(s.command("list --json").first.find("\"gateway\": {\"requests\": "), std::string::npos);
    // The same figures in `status --json`, as numbers, in groups of their own.
    s.dir.write("status.json", s.command("status --json").first);
    s.dir.write("status_types.py",
                "import json, sys\n"
                "d = json.load(open(sys.argv[1]))\n"
                "g = d['modbusTcpMastersGone']\n"
                "ints = [d['pid'], d['port'], d['relayStreamJoined'], g['requests'], g['answered'], g['noPath'],\n"
                "        d['dropped']['fromDtu']['late'], d['dropped']['toDtu']['sendFailed'],\n"
                "        d['historyEventsLost'], d['historyWriteFailures']]\n"
                "print(all(type(v) is int for v in ints), g['requests'] - g['answered'], g['noPath'],\n"
                "      d['modbusTcpMasters'], d['relay'], d['mode'], d['modbusTcp'].startswith('127.0.0.1:'),\n"
                "      d['history'].endswith('/history.db'))\n");
    EXPECT_EQ(shell("/usr/bin/python3 " + s.dir.file("status_types.py") + " " + s.dir.file("status.json") + " 2>&1").first,
              "True 1 1 [] None Direct True True\n")
        << s.dir.read("status.json");
    EXPECT_EQ(s.manager.terminate(), 0);
}

// Two managers of two folders at once (a service's and a user's): each
// command reaches its own; a second start on a folder names it and leaves.
TEST(Service, ManagersOfTwoFoldersRunSideBySide) {
    Service a(portXml(3, 0, 1, dtuXml("A1")), {"--headless"});
    Service b(portXml(3, 0, 1, dtuXml("B1")));
    ASSERT_TRUE(a.started) << a.manager.log();
    ASSERT_TRUE(b.started) << b.manager.log();
    const std::string listA = a.command("list").first, listB = b.command("list").first;
    EXPECT_NE(listA.find("COM3\tA1\t"), std::string::npos) << listA;
    EXPECT_EQ(listA.find("B1"), std::string::npos) << listA;
    EXPECT_NE(listB.find("COM3\tB1\t"), std::string::npos) << listB;
    EXPECT_EQ(listB.find("A1"), std::string::npos) << listB;
    // A second start on a's folder: refused, the folder named, the way to reach it said.
    TempDir other;
    ManagerProcess again(other);
    again.start("", {"--dir", a.data.path, "--headless"});
    EXPECT_EQ(again.wait(5000), 255);
    EXPECT_EQ(again.log(), "A Vardo Mobile Virtual Serial Port Manager is already running for " + a.data.path +
                               ", without a window; vsp-manager --dir " + a.data.path + " COMMAND controls it.\n");
    EXPECT_EQ(a.manager.terminate(), 0);
    EXPECT_EQ(b.manager.terminate(), 0);
}

// Its UDP port held by another program: one line, the status says why, and
// the socket comes up once the port is free.
TEST(Service, AFailedBindIsSaidOnceAndTheSocketComesUpWhenThePortIsFree) {
    const uint16_t port = freeUdpPort();
    const int squatter = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // not inherited by the manager
    sockaddr_in sa = VDIPAddress(0u, port).ToSockaddr();
    ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    Service s(portXml(3, 0, 1, dtuXml("F1")), {"--headless"}, port);
    ASSERT_TRUE(s.started) << s.manager.log();
    const std::string line = "udp " + std::to_string(port) + ": bind: Address already in use; trying again\n";
    // The status names who holds it: this test's process.
    const std::string held = "udp " + std::to_string(port) + ": bind: Address already in use (held by test_service (user root, pid " +
                             std::to_string(getpid()) + ")); trying again\n";
    ASSERT_TRUE(eventually([&] { return s.command("status").first.find("socket\t" + held) != std::string::npos; }, 5000))
        << s.command("status").first;
    ASSERT_TRUE(eventually([&] { return s.manager.log().find(line) != std::string::npos; }));
    EXPECT_TRUE(eventually([&] {  // the status bar says it too
        return s.command("status").first.find("state\t" + held) != std::string::npos;
    }));
    close(squatter);
    ASSERT_TRUE(eventually([&] { return s.command("status").first.find("socket\tlistening") != std::string::npos; }, 5000))
        << s.command("status").first << s.manager.log();
    const std::string log = s.manager.log();
    size_t said = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++said;
    EXPECT_EQ(said, 1u) << log;
    EXPECT_NE(log.find("udp " + std::to_string(port) + ": ready\n"), std::string::npos) << log;
    DtuSim& d = s.dtu("F1");
    EXPECT_TRUE(eventually([&] {
        d.logon();
        return s.command("list").first.find("COM3\tF1\tyes") != std::string::npos;
    }, 5000));
    EXPECT_EQ(s.manager.terminate(), 0);
}

namespace {
// A value of `status` ("mode", "port", "pid" ...).
std::string statusOf(Service& s, const std::string& name) {
    const std::string out = s.command("status").first, key = name + "\t";
    const size_t at = out.find("\n" + key);
    if (at == std::string::npos) return "";
    const size_t from = at + 1 + key.size();
    return out.substr(from, out.find('\n', from) - from);
}

std::string sysAttr(const TempDir& dir, const char* name) {
    pugi::xml_document doc;
    doc.load_file(dir.file("Config.xml").c_str());
    return doc.document_element().child("Sys").attribute(name).value();
}
}  // namespace

// The settings dialog's apply from the shell: each mode, the credentials
// from standard input or a file (never the command line), the dialog's
// limits, and a new UDP port taken at once.
TEST(Service, SetNetAppliesTheSettingsAsTheDialogDoes) {
    Service s(portXml(3, 0, 1, dtuXml("N1")), {"--headless"});
    ASSERT_TRUE(s.started) << s.manager.log();
    auto [fast, frc] = s.command("set-net --mode fast-relay --user fleet --password-file /dev/stdin", "secret");
    EXPECT_EQ(frc, 0) << fast;
    EXPECT_EQ(statusOf(s, "mode"), "Fast Relay");
    EXPECT_EQ(sysAttr(s.data, "mode"), "1");
    EXPECT_EQ(sysAttr(s.data, "usr"), "fleet");
    EXPECT_EQ(sysAttr(s.data, "pwd"), "secret");
    auto [relay, rrc] = s.command("set-net --mode relay --password-stdin", "other");
    EXPECT_EQ(rrc, 0) << relay;
    EXPECT_EQ(statusOf(s, "mode"), "Relay");
    EXPECT_EQ(sysAttr(s.data, "mode"), "2");
    EXPECT_EQ(sysAttr(s.data, "usr"), "fleet");  // kept: only the password was given
    EXPECT_EQ(sysAttr(s.data, "pwd"), "other");
    // Back to Direct: the relay's credentials go, as with the dialog.
    EXPECT_EQ(s.command("set-net --mode direct").second, 0);
    EXPECT_EQ(statusOf(s, "mode"), "Direct");
    EXPECT_EQ(sysAttr(s.data, "usr"), "");
    EXPECT_EQ(sysAttr(s.data, "pwd"), "");

    const std::string before = s.data.read("Config.xml");
    const struct {
        const char* args;
        const char* says;
    } refused[] = {
        {"set-net --mode relay --password secret", "never from the command line"},
        {"set-net --mode relay --password-data secret", "never from the command line"},
        {"set-net --mode direct --user fleet", "Direct mode takes no relay user or password"},
        {"set-net --udp-port 65535", "bad --udp-port 65535"},
        {"set-net --udp-port 12ab", "bad --udp-port 12ab"},
        {"set-net --mode fast-relay --user sixteen-bytes-xx", "the user is at most 15 bytes"},
        {"set-net --mode relay --password-stdin", "the password is at most 16 bytes"},
        {"set-net --mode fast-relay --udp-port 0", "without a UDP port only Relay mode works"},
        {"set-net --mode relay --udp-port 0", "needs the relay's port"},
        {"set-net --mode bridge", "bad --mode bridge"},
    };
    for (const auto& c : refused) {
        auto [said, rc] = s.command(c.args, "seventeen-bytes-x");
        EXPECT_EQ(rc, 2) << c.args << ": " << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.args << ": " << said;
    }
    EXPECT_EQ(s.data.read("Config.xml"), before);

    // A new UDP port: the socket is made again at once and the old port is free.
    const uint16_t old = s.udpPort, moved = freeUdpPort();
    auto [rebound, brc] = s.command("set-net --udp-port " + std::to_string(moved));
    EXPECT_EQ(brc, 0) << rebound;
    EXPECT_EQ(rebound, "mode Direct, udp port " + std::to_string(moved) + ", tcp port none\n");
    EXPECT_EQ(statusOf(s, "port"), std::to_string(moved));
    EXPECT_EQ(sysAttr(s.data, "udpport"), std::to_string(moved));
    ASSERT_TRUE(eventually([&] { return statusOf(s, "socket") == "listening"; }));
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = VDIPAddress(0u, old).ToSockaddr();
    EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << "the old port is still held";
    close(probe);
    s.udpPort = moved;
    DtuSim& d = s.dtu("N1");
    EXPECT_TRUE(s.onLine(d, "N1"));
    EXPECT_EQ(s.manager.terminate(), 0);
}

namespace {
// Replaces `from` with `to` in the file, as an editor saves it (a new file
// renamed over the old one, or the same file written again).
void handEdit(const TempDir& dir, const std::string& from, const std::string& to, bool inPlace = false) {
    std::string text = dir.read("Config.xml");
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << text;
    text.replace(at, from.size(), to);
    if (inPlace) {
        std::ofstream(dir.file("Config.xml"), std::ios::binary | std::ios::trunc) << text;
        return;
    }
    dir.write("Config.xml.edit", text);
    ASSERT_EQ(rename(dir.file("Config.xml.edit").c_str(), dir.file("Config.xml").c_str()), 0);
}
}  // namespace

// Config.xml edited by hand while the service runs: the next change from
// the shell takes the edit in first (ports, DTUs and settings as the
// window's operations apply them) and saves both; a file with errors is
// refused with the load's message, nothing changes and nothing is
// overwritten; SIGHUP takes an edit in as `reload` does.
TEST(Service, AHandEditIsTakenInAndNeverOverwritten) {
    std::string com3 = portXml(3, 0, 1, dtuXml("E1") + dtuXml("E2", "", false));
    Service s(com3, {"--headless"});
    ASSERT_TRUE(s.started) << s.manager.log();
    SerialProgram held(s.data.file("ports/COM3"));  // a program that keeps its port through every change
    handEdit(s.data, "mode=\"0\" usr=\"\"", "mode=\"2\" usr=\"fleet\"");
    handEdit(s.data, "<DTU id=\"E2\" ip=\"\" cmt=\"\"", "<DTU id=\"E2\" ip=\"\" cmt=\"by hand\"", true);
    handEdit(s.data, "</VSPConfig>", portXml(4, 2, 1, dtuXml("F1", "1,2")) + "</VSPConfig>");
    handEdit(s.data, dtuXml("E1"), dtuXml("E3"));  // renamed: the port stays open
    auto [made, rc] = s.command("create COM5 G1");
    EXPECT_EQ(rc, 0) << made;
    const std::string file = s.data.read("Config.xml");
    for (const char* kept : {"mode=\"2\" usr=\"fleet\"", "cmt=\"by hand\"", "port=\"4\"", "id=\"F1\"", "id=\"E3\"",
                             "id=\"G1\""})
        EXPECT_NE(file.find(kept), std::string::npos) << kept << " in " << file;
    EXPECT_EQ(file.find("id=\"E1\""), std::string::npos) << file;
    EXPECT_EQ(statusOf(s, "mode"), "Relay");
    EXPECT_EQ(s.cell("E2", "COMMENT"), "by hand");
    EXPECT_EQ(s.cell("E3", "SELECTED"), "yes");  // in place of E1, selected as the file says
    EXPECT_EQ(s.cell("F1", "LEDS"), "1,2");
    EXPECT_TRUE(std::filesystem::exists(s.data.file("ports/COM4")));
    struct stat heldSt{}, linkSt{};  // the same terminal: never closed under its program
    ASSERT_EQ(fstat(held.fd, &heldSt), 0);
    ASSERT_EQ(stat(s.data.file("ports/COM3").c_str(), &linkSt), 0);
    EXPECT_EQ(heldSt.st_rdev, linkSt.st_rdev);
    EXPECT_EQ(::write(held.fd, "x", 1), 1);

    // A file start-up would refuse: refused whole, by the shell and by SIGHUP.
    handEdit(s.data, "port=\"4\" netproto=\"0\"", "port=\"4\" netproto=\"7\"");
    const std::string bad = s.data.read("Config.xml");
    auto [refused, brc] = s.command("create COM6 G2");
    EXPECT_EQ(brc, 1) << refused;
    EXPECT_NE(refused.find("Config.xml value error, please check!"), std::string::npos) << refused;
    EXPECT_NE(refused.find("nothing was done"), std::string::npos) << refused;
    EXPECT_EQ(s.cell("G2", "DEVICE"), "");
    EXPECT_EQ(s.command("reload").second, 1);
    EXPECT_EQ(s.data.read("Config.xml"), bad);  // not overwritten
    EXPECT_EQ(s.cell("F1", "LEDS"), "1,2");     // the running state kept

    // Fixed, and taken in by SIGHUP: F1's port goes, E2 goes.
    const size_t from = bad.find("<CommPort port=\"4\""), to = bad.find("</CommPort>", from) + 11;
    handEdit(s.data, bad.substr(from, to - from), "");
    handEdit(s.data, "<DTU id=\"E2\"", "<Gone id=\"E2\"");  // not a DTU: a format error
    auto [format, frc] = s.command("reload");
    EXPECT_EQ(frc, 1);
    EXPECT_NE(format.find("Config.xml format error, please check!"), std::string::npos) << format;
    handEdit(s.data, "<Gone id=\"E2\"", "<DTU id=\"E4\"");
    ASSERT_EQ(kill(std::stoi(statusOf(s, "pid")), SIGHUP), 0);
    EXPECT_TRUE(eventually([&] { return s.cell("E4", "DEVICE") == "E4"; })) << s.manager.log();
    EXPECT_EQ(s.cell("F1", "DEVICE"), "");
    EXPECT_EQ(s.cell("E2", "DEVICE"), "");
    EXPECT_FALSE(std::filesystem::exists(s.data.file("ports/COM4")));
    EXPECT_NE(s.manager.log().find("Config.xml reloaded: 0 ports opened, 1 closed; 1 DTUs added"), std::string::npos)
        << s.manager.log();
    EXPECT_EQ(s.manager.terminate(), 0);
}

namespace {
// A group and a user in it, made for one test and taken away after it.
struct LookingUser {
    std::string name = "vspl" + std::to_string(getpid()), group = "vspg" + std::to_string(getpid());
    bool made = false;
    LookingUser() {
        shell("userdel " + name + " >/dev/null 2>&1; groupdel " + group + " >/dev/null 2>&1");
        made = shell("groupadd " + group + " && useradd -M -N -g nogroup -G " + group + " " + name).second == 0;
    }
    ~LookingUser() { shell("userdel " + name + " >/dev/null 2>&1; groupdel " + group + " >/dev/null 2>&1"); }
    // `vsp-manager ARGS` as this user, with the groups the system gives it.
    std::pair<std::string, int> run(const Service& s, const std::string& args, bool inGroup = true) const {
        const std::string who = inGroup ? "--init-groups" : "--clear-groups";
        return shell("setpriv --reuid=" + name + " --regid=nogroup " + who + " " + VSP_MANAGER_BIN + " --dir " +
                     s.data.path + " " + args + " 2>&1");
    }
};
}  // namespace

// The ports' group may look (list, status, ports) and nothing more; a user
// outside it may not even look.
TEST(Service, ThePortsGroupMayLookButNotChange) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user and a group";
    LookingUser u;
    if (!u.made) GTEST_SKIP() << "useradd/groupadd are not available here";
    Service s(portXml(3, 0, 1, dtuXml("L1")), {"--headless", "--port-group", u.group, "--port-mode", "0660"});
    ASSERT_TRUE(s.started) << s.manager.log();
    ASSERT_EQ(chmod(s.data.path.c_str(), 0711), 0);  // as the package makes the service's folder
    for (const char* looks : {"list", "list --json", "status", "status --json", "ports"}) {
        auto [said, rc] = u.run(s, looks);
        EXPECT_EQ(rc, 0) << looks << ": " << said;
        EXPECT_NE(said.find(std::string(looks).find("list") == 0 ? "L1" : s.data.path), std::string::npos)
            << looks << ": " << said;
    }
    const std::string before = s.data.read("Config.xml");
    for (const char* changes : {"create COM4 L2", "delete L1", "set-net --udp-port 9", "reload", "state L1",
                                "save-select", "select L1"}) {
        auto [said, rc] = u.run(s, changes);
        EXPECT_EQ(rc, 77) << changes << ": " << said;
        EXPECT_NE(said.find("may only look"), std::string::npos) << changes << ": " << said;
    }
    EXPECT_EQ(s.data.read("Config.xml"), before);
    EXPECT_EQ(s.cell("L2", "DEVICE"), "");
    auto [outside, orc] = u.run(s, "list", false);
    EXPECT_EQ(orc, 77) << outside;
    EXPECT_EQ(s.manager.terminate(), 0);
}

// A user's manager beside the service on the same UDP port: who holds it
// (the other manager's folder and user) is said, and the user's manager
// takes another port, from the shell or for one run.
TEST(Service, AUdpPortHeldByAnotherManagerNamesItAndAnotherCanBeChosen) {
    Service service(portXml(3, 0, 1, dtuXml("S1")), {"--headless"});
    ASSERT_TRUE(service.started) << service.manager.log();
    ASSERT_TRUE(eventually([&] { return statusOf(service, "socket") == "listening"; }));
    const std::string holder = "(held by the vsp-manager of " + service.data.path + " (user root, pid " +
                               statusOf(service, "pid") + "))";
    Service mine(portXml(3, 0, 1, dtuXml("M1")), {"--headless"}, service.udpPort);
    ASSERT_TRUE(mine.started) << mine.manager.log();
    EXPECT_TRUE(eventually([&] { return statusOf(mine, "socket").find(holder) != std::string::npos; }))
        << statusOf(mine, "socket");
    EXPECT_TRUE(eventually([&] { return mine.manager.log().find("set-net --udp-port N") != std::string::npos; }))
        << mine.manager.log();
    const uint16_t other = freeUdpPort();
    EXPECT_EQ(mine.command("set-net --udp-port " + std::to_string(other)).second, 0);
    EXPECT_TRUE(eventually([&] { return statusOf(mine, "socket") == "listening"; })) << statusOf(mine, "socket");
    EXPECT_EQ(sysAttr(mine.data, "udpport"), std::to_string(other));

    // For one run: the file keeps its port, and a save leaves it so.
    const uint16_t once = freeUdpPort();
    Service run(portXml(3, 0, 1, dtuXml("R1")), {"--headless", "--udp-port", std::to_string(once)}, service.udpPort);
    ASSERT_TRUE(run.started) << run.manager.log();
    EXPECT_EQ(statusOf(run, "port"), std::to_string(once));
    EXPECT_TRUE(eventually([&] { return statusOf(run, "socket") == "listening"; })) << statusOf(run, "socket");
    EXPECT_EQ(run.command("create COM4 R2").second, 0);
    EXPECT_EQ(sysAttr(run.data, "udpport"), std::to_string(service.udpPort));
    for (Service* s : {&run, &mine, &service}) EXPECT_EQ(s->manager.terminate(), 0);
}

// The smaller points of the shell: status as JSON, every command in the
// help, a missing DTU and an off-line one said as such.
// Each option's value follows it or is joined to it with `=`; a bad value is
// refused the same either way, before anything starts.
TEST(Service, OptionsTakeTheirValuesEitherWay) {
    const std::string bin = VSP_MANAGER_BIN;
    const struct {
        const char* args;
        const char* says;
    } cases[] = {
        {"--udp-port 0", "vsp-manager: --udp-port takes 1 to 65534\n"},
        {"--udp-port=0", "vsp-manager: --udp-port takes 1 to 65534\n"},
        {"--headless --modbus-timeout=600001", "vsp-manager: --modbus-timeout takes milliseconds, 1 to 600000\n"},
        {"--history-days=0 --headless", "vsp-manager: --history-days takes a whole number (1 to 3650 days)\n"},
        {"--port-mode=9", "vsp-manager: --port-mode takes an octal mode such as 0660\n"},
        {"--port-group=no-such-group-here", "vsp-manager: no group no-such-group-here\n"},
    };
    for (const auto& c : cases) {
        auto [said, rc] = shell(bin + " " + c.args + " 2>&1");
        EXPECT_EQ(rc, 2) << c.args;
        EXPECT_EQ(said, c.says) << c.args;
    }
    for (const char* args : {"--dir", "--bogus", "--headless stray"}) {
        auto [said, rc] = shell(bin + " " + args + " 2>&1");
        EXPECT_EQ(rc, 2) << args;
        EXPECT_EQ(said.rfind("vsp-manager: ", 0), 0u) << said;
        EXPECT_NE(said.find("Usage: vsp-manager"), std::string::npos) << said;
    }
    // A command's folder given either way.
    TempDir none;
    for (const std::string& dir : {"--dir " + none.path, "--dir=" + none.path}) {
        auto [said, rc] = shell(bin + " " + dir + " list 2>&1");
        EXPECT_NE(said.find(none.path), std::string::npos) << dir << ": " << said;
    }
}

TEST(Service, ShellSaysWhatItMeans) {
    Service s(portXml(3, 0, 1, dtuXml("W1")), {"--headless"});
    ASSERT_TRUE(s.started) << s.manager.log();
    auto [json, jrc] = s.command("status --json");
    EXPECT_EQ(jrc, 0) << json;
    auto [parsed, prc] = shell("printf '%s' '" + json + "' | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                                                        "print(d[\"folder\"], d[\"pid\"] > 0, d[\"mode\"])'");
    EXPECT_EQ(prc, 0) << json;
    EXPECT_EQ(parsed, s.data.path + " True Direct\n") << json;
    auto [help, hrc] = shell(std::string(VSP_MANAGER_BIN) + " --help");
    EXPECT_EQ(hrc, 0);
    for (const char* cmd : {" status,", " ports,", " set-net,", " reload,", " history,", " stats,"})
        EXPECT_NE(help.find(cmd), std::string::npos) << cmd << " in " << help;
    const struct {
        const char* args;
        const char* says;
    } cases[] = {
        {"set-dtu NOPE --comment x", "vsp-manager set-dtu: no DTU has the device number NOPE (vsp-manager list shows them)\n"},
        {"delete NOPE", "vsp-manager delete: no DTU has the device number NOPE (vsp-manager list shows them)\n"},
        {"state W1", "vsp-manager state: DTU W1 is off line (not logged on, or no logon for 120 s): nothing was sent\n"},
        {"restart W1", "vsp-manager restart: DTU W1 is off line (not logged on, or no logon for 120 s): nothing was sent\n"},
    };
    for (const auto& c : cases) {
        auto [said, rc] = s.command(c.args);
        EXPECT_EQ(rc, 1) << c.args;
        EXPECT_EQ(said, c.says) << c.args;
    }
    DtuSim& d = s.dtu("W1");
    ASSERT_TRUE(s.onLine(d, "W1"));
    auto [state, src] = s.command("state W1");
    EXPECT_EQ(src, 0) << state;
    EXPECT_EQ(state, "RSSI 20\n");
    EXPECT_EQ(s.manager.terminate(), 0);
}
