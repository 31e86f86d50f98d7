// The real programs: the manager's first start, single instance, ports for a
// serial program (pyserial) and the orderly end on SIGTERM; the DTU simulator
// fed from a pipe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "shell/ShellConnection.h"
#include "shell/SingleInstance.h"
#include "link/LinkProtocol.h"
#include "net/LogLine.h"
#include "support/BridgeFixture.h"
#include "support/ManagerProcess.h"
#include "support/Shell.h"

namespace {
const char DEFAULT_BYTES[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<VSPConfig>\r\n"
    "<Sys udpport=\"21012\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\" />\r\n</VSPConfig>";

std::string run(const std::string& cmd) { return shell(cmd).first; }
}  // namespace

TEST(Process, FirstStartWritesTheDefaultAndASecondCopyOnTheFolderLeaves) {
    TempDir dir;
    ManagerProcess first(dir);
    first.start();
    ASSERT_TRUE(eventually([&] { return dir.read("Config.xml").size() == sizeof DEFAULT_BYTES - 1; }, 10000));
    EXPECT_EQ(dir.read("Config.xml"), DEFAULT_BYTES);
    ASSERT_TRUE(eventually([&] { return first.out().find("vsp-manager: folder") != std::string::npos; }, 10000));
    TempDir other;
    ManagerProcess second(other);
    second.start("", {"--dir", dir.path});
    EXPECT_EQ(second.wait(5000), 255);  // at once, without a window of its own
    const std::string said = second.log();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("already running for " + dir.path + "; its window is brought to the front."), std::string::npos)
        << said;
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.terminate(), 0);
}

TEST(Process, PortsServeASerialProgramAndGoAwayOnSigterm) {
    TempDir dir;
    uint16_t port = freeUdpPort();
    dir.write("Config.xml", sysLine("udpport=\"" + std::to_string(port) + "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                portXml(3, 0, 1, dtuXml("P3")) + portXml(12, 0, 1, dtuXml("P12")) + "</VSPConfig>");
    ManagerProcess m(dir);
    m.start();
    ASSERT_TRUE(eventually([&] {
        return std::filesystem::exists(dir.file("ports/COM3")) && std::filesystem::exists(dir.file("ports/COM12"));
    }, 10000)) << m.log();
    // The DTU simulator as users run it, echoing what it gets.
    pid_t sim = fork();
    if (sim == 0) {
        std::string mgr = "127.0.0.1:" + std::to_string(port);
        execl(VSP_DTUSIM_BIN, "vsp-dtusim", "--id", "P12", "--manager", mgr.c_str(), "--echo", "--quiet",
              "--logon-every", "1", nullptr);
        _exit(127);
    }
    // pyserial writes through COM12; the simulated DTU echoes it back.
    const std::string script =
        "import serial, time\n"
        "s = serial.Serial('" + dir.file("ports/COM12") + "', 9600, timeout=0.2)\n"
        "got = b''\n"
        "for i in range(50):\n"
        "    s.write(b'ping')\n"
        "    got += s.read(64)\n"
        "    if b'ping' in got: break\n"
        "print('echo' if b'ping' in got else 'none')\n"
        "s.close()\n"
        "s = serial.Serial('" + dir.file("ports/COM3") + "', 9600, timeout=0.1)\n"
        "s.close()\n";
    dir.write("talk.py", script);  // not serial.py: that would hide the module
    EXPECT_EQ(run("/usr/bin/python3 " + dir.file("talk.py")), "echo\n");  // Debian's python3-serial
    kill(sim, SIGTERM);
    waitpid(sim, nullptr, 0);
    EXPECT_EQ(m.terminate(), 0) << m.log();
    EXPECT_FALSE(std::filesystem::exists(dir.file("ports/COM3")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("ports/COM12")));
}

// A start-up message box holds its own event loop; a stop signal there ends
// the manager, not just the box, with the ports closed and their links removed.
TEST(Process, StopSignalDuringAStartUpBoxEndsTheManager) {
    for (int sig : {SIGTERM, SIGINT}) {
        TempDir dir;
        dir.write("Config.xml", sysLine("udpport=\"" + std::to_string(freeUdpPort()) + "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                    portXml(3, 0, 1, dtuXml("123456789012345")) + "</VSPConfig>");
        ManagerProcess m(dir);
        m.start();
        // The box is up once its line is written; the port was opened before it.
        ASSERT_TRUE(eventually([&] { return m.log().find("Create dtu error, please check!") != std::string::npos; },
                               10000)) << m.log();
        ASSERT_TRUE(std::filesystem::exists(dir.file("ports/COM3")));
        EXPECT_EQ(m.terminate(10000, sig), 0) << sig << m.log();
        EXPECT_FALSE(std::filesystem::exists(dir.file("ports/COM3"))) << sig;
    }
}

TEST(Process, SimulatorsExplainThemselves) {
    for (const char* bin : {VSP_DTUSIM_BIN, VSP_RELAYSIM_BIN}) {
        EXPECT_NE(run(std::string(bin) + " --help").find("Usage: "), std::string::npos) << bin;
        EXPECT_NE(run(std::string(bin) + " --bogus 2>&1; echo rc=$?").find("rc=2"), std::string::npos) << bin;
    }
    EXPECT_NE(run(std::string(VSP_DTUSIM_BIN) + " --id 123456789012345 2>&1; echo rc=$?").find("rc=2"), std::string::npos);
}

TEST(SingleInstance, OneManagerPerFolderAndASecondCopyWakesIt) {
    TempDir dir, other, empty;
    SingleInstance holder(dir.path);
    ASSERT_TRUE(holder.acquired()) << holder.error().text();
    bool allowed = false;
    EXPECT_EQ(holder.accept(allowed), -1);
    SingleInstance second(dir.path);
    EXPECT_FALSE(second.acquired());
    EXPECT_TRUE(second.heldByAnother());
    SingleInstance beside(other.path);  // another folder: side by side
    EXPECT_TRUE(beside.acquired());
    EXPECT_EQ(SingleInstance::request(dir.path, "", nullptr), SingleInstance::Reach::Answered);
    pollfd p{holder.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    {
        const int fd = holder.accept(allowed);
        ShellConnection c(fd, allowed, 0);
        EXPECT_GE(c.fd(), 0);
        EXPECT_TRUE(allowed);  // our own user
        EXPECT_EQ(c.readSome(0), ShellConnection::State::Ready);
        EXPECT_TRUE(c.request().empty());  // an empty request: show yourself
    }
    EXPECT_EQ(holder.accept(allowed), -1);
    EXPECT_EQ(SingleInstance::request(empty.path, "", nullptr), SingleInstance::Reach::NoManager);
    struct stat st{};
    ASSERT_EQ(stat(dir.file(SingleInstance::SOCKET_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // no other user can connect
}

// A folder too long for a socket address still has its manager.
TEST(SingleInstance, LongFolder) {
    TempDir dir;
    const std::string deep = dir.path + "/" + std::string(100, 'd');
    ASSERT_TRUE(std::filesystem::create_directory(deep));
    SingleInstance holder(deep);
    ASSERT_TRUE(holder.acquired()) << holder.error().text();
    EXPECT_EQ(SingleInstance::request(deep, "x", nullptr), SingleInstance::Reach::Answered);
}

namespace {
// A shell's end of the manager's socket, and the manager's end of it.
struct ControlPair {
    ControlPair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return;
        shell = sv[0];
        manager = sv[1];
    }
    ~ControlPair() { close(shell); }
    // The answer the manager's end has sent.
    bool reply(ShellReply& r) {
        char buf[4096];
        for (ssize_t n; (n = recv(shell, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
        return decodeReply(got, r);
    }
    int shell = -1, manager = -1;
    std::string got;
};
}  // namespace

// Each way a client can fail to send or take its command, judged on the
// manager's clock: cut off at one deadline however it drips, refused before
// it is read, refused when too long, given up when it never reads.
TEST(ShellConnection, ClientsThatDripStallOrFloodAreCutOff) {
    using State = ShellConnection::State;
    {
        ControlPair p;
        ShellConnection c(p.manager, true, 1000);
        for (uint64_t t = 1000; t < 1000 + ShellConnection::REQUEST_DEADLINE_MS; t += 200) {
            ASSERT_EQ(send(p.shell, "l", 1, MSG_NOSIGNAL), 1);
            EXPECT_EQ(c.readSome(t), State::Reading);
            EXPECT_EQ(c.expire(t), State::Reading);
        }
        EXPECT_EQ(c.expire(1000 + ShellConnection::REQUEST_DEADLINE_MS), State::Done);
        ShellReply r;
        ASSERT_TRUE(p.reply(r));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "vsp-manager: the command did not arrive whole within a second\n");
    }
    {
        ControlPair p;
        ASSERT_EQ(send(p.shell, "list", 4, MSG_NOSIGNAL), 4);
        ShellConnection c(p.manager, false, 0);
        EXPECT_EQ(c.state(), State::Done);
        EXPECT_TRUE(c.request().empty());  // nothing of a stranger is read
        ShellReply r;
        ASSERT_TRUE(p.reply(r));
        EXPECT_EQ(r.status, 77);
    }
    {
        ControlPair p;
        ShellConnection c(p.manager, true, 0);
        const std::string big(ShellConnection::MAX_REQUEST + 1, 'x');
        size_t sent = 0;
        while (c.state() == State::Reading) {
            const ssize_t n = send(p.shell, big.data() + sent, big.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
            c.readSome(0);
        }
        EXPECT_EQ(c.state(), State::Done);
        ShellReply r;
        ASSERT_TRUE(p.reply(r));
        EXPECT_EQ(r.err, "vsp-manager: the command is too long\n");
    }
    {
        ControlPair p;
        ShellConnection c(p.manager, true, 0);
        ASSERT_EQ(shutdown(p.shell, SHUT_WR), 0);
        ASSERT_EQ(c.readSome(0), State::Ready);
        ShellReply big;
        big.out.assign(4 << 20, 'r');  // more than the socket holds; the shell never reads
        EXPECT_EQ(c.answer(big, 10), State::Writing);
        EXPECT_EQ(c.writeSome(), State::Writing);
        EXPECT_EQ(c.expire(10 + ShellConnection::REPLY_DEADLINE_MS - 1), State::Writing);
        EXPECT_EQ(c.expire(10 + ShellConnection::REPLY_DEADLINE_MS), State::Done);
    }
}

namespace {
// The simulator fed by a pipe; its logons counted where they arrive.
struct PipedDtuSim {
    explicit PipedDtuSim(const std::string& extra) : port(freeUdpPort()) {
        sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = VDIPAddress(127, 0, 0, 1, port).ToSockaddr();
        bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[0], 0);
            close(fds[1]);
            const std::string cmd = std::string(VSP_DTUSIM_BIN) + " --id L1 --manager 127.0.0.1:" +
                                    std::to_string(port) + " --quiet --stdin --logon-every 1 " + extra + " 2>/dev/null";
            execl("/bin/sh", "sh", "-c", ("exec " + cmd).c_str(), nullptr);
            _exit(127);
        }
        close(fds[0]);
        in = fds[1];
    }
    ~PipedDtuSim() {
        if (in >= 0) close(in);
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(sock);
    }
    int logons() {
        uint8_t buf[2048];
        for (ssize_t n; (n = recv(sock, buf, sizeof buf, 0)) >= 0;)
            if (n == LINK_HEADER_SIZE && buf[15] == DtuLogon) ++seen;
        return seen;
    }
    // Its exit status once it has ended, or -1.
    int status() {
        int st = 0;
        if (!ended && waitpid(pid, &st, WNOHANG) == pid) {
            ended = true;
            code = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        }
        return ended ? code : -1;
    }
    uint16_t port;
    int sock = -1, in = -1, seen = 0, code = -1;
    pid_t pid = -1;
    bool ended = false;
};
}  // namespace

// Data every 20 ms for 3 s: the logons keep their one-second period, as
// the manager sees them; the simulator ends with its input, or with
// --stay goes on logging on.
TEST(Process, DtuSimLogsOnByTheClockAndEndsWithItsInput) {
    for (bool stay : {false, true}) {
        PipedDtuSim sim(stay ? "--stay" : "");
        // Time is the input: the period is measured from the first logon, so
        // that a slow start of the process is not counted.
        ASSERT_TRUE(eventually([&] { return sim.logons() >= 1; }, 10000)) << stay;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            ASSERT_EQ(write(sim.in, "data", 4), 4);
            usleep(20 * 1000);
        }
        const int during = sim.logons();
        EXPECT_GE(during, 2) << stay;
        EXPECT_LE(during, 5) << stay;  // the first, and one a second
        close(sim.in);
        sim.in = -1;
        if (stay) {
            EXPECT_TRUE(eventually([&] { return sim.logons() > during; }, 5000));
            EXPECT_EQ(sim.status(), -1);
        } else {
            EXPECT_TRUE(eventually([&] { return sim.status() >= 0; }, 5000));
            EXPECT_EQ(sim.status(), 0);
        }
    }
}

// Standard error on a pipe nobody reads (a terminal paused with Ctrl+S):
// queuing a line never waits, what the queue cannot hold is counted, and
// once the pipe moves every line is either written or counted.
TEST(LogLine, AStalledStandardErrorHoldsNobody) {
    int err[2], done[2];
    ASSERT_EQ(pipe(err), 0);
    ASSERT_EQ(pipe(done), 0);
    fcntl(err[1], F_SETPIPE_SZ, 4096);
    const int lines = 5000;
    const pid_t child = fork();
    if (child == 0) {
        dup2(err[1], 2);
        for (int i = 0; i < lines; ++i) logLine("line " + std::to_string(i) + "\n");
        (void)!write(done[1], "q", 1);  // queued them all without waiting
        logFlush(10000);
        _exit(0);
    }
    close(err[1]);
    close(done[1]);
    pollfd p{done[0], POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1);  // the pipe is full long before, and nobody reads it yet
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    close(err[0]);
    close(done[0]);
    int written = 0, dropped = 0, last = -1;
    bool inOrder = true;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("line ", 0) == 0) {
            const int i = std::stoi(line.substr(5));
            inOrder = inOrder && i > last;
            last = i;
            ++written;
        } else if (line.find(" lines for standard error dropped: it was not being read") != std::string::npos) {
            dropped += std::stoi(line.substr(line.find(": ") + 2));
        }
    }
    EXPECT_TRUE(inOrder);
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(written + dropped, lines) << out.substr(0, 300);
}
