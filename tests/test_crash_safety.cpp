// The manager where the disk fills up or the manager itself dies: the last
// good Config.xml survives, and no link to a port outlives its manager or
// leads, after it, to another program's terminal.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/BridgeFixture.h"
#include "support/ManagerProcess.h"
#include "support/Shell.h"
#include "support/SmallFileSystem.h"
#include "shell/ShellCommands.h"
#include "shell/SingleInstance.h"

namespace {
const uid_t NOBODY = 65534;

std::string command(const std::string& folder, const std::string& args) {
    return shell(std::string(VSP_MANAGER_BIN) + " --dir " + folder + " " + args + " 2>&1").first;
}

// The device numbers `list` shows.
std::vector<std::string> listed(const std::string& folder) {
    std::istringstream in(command(folder, "list"));
    std::vector<std::string> out;
    std::string line;
    std::getline(in, line);  // the heads
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) out.push_back(line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
    }
    return out;
}
}  // namespace

// The disk fills up (a small tmpfs, or a file-size limit) while DTUs are
// created one by one, with the file replaced or written in place (the file
// of root, group nobody, 0664; the manager runs as nobody). The save that
// finds no room ends the manager with its message, and the file on disk is
// the last one saved: the next start has every DTU made before it.
TEST(CrashSafety, AFullDiskDuringSavesKeepsTheLastGoodFile) {
    struct Case {
        const char* what;
        bool tmpfs;    // else a size limit
        bool inPlace;  // else replaced
    };
    const Case cases[] = {{"tmpfs, replaced", true, false}, {"tmpfs, in place", true, true},
                          {"size limit, replaced", false, false}, {"size limit, in place", false, true}};
    const bool root = geteuid() == 0;
    for (const Case& c : cases) {
        if ((c.tmpfs || c.inPlace) && !root) continue;  // a mount, a second user
        SCOPED_TRACE(c.what);
        TempDir run, rerun, top;
        const std::string data = top.file("data");
        ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
        ASSERT_EQ(chmod(top.path.c_str(), 0755), 0);
        std::optional<SmallFileSystem> small;
        if (c.tmpfs) {
            small.emplace(data, 256);
            ASSERT_TRUE(small->mounted) << std::strerror(errno);
        }
        std::string dtus;
        for (int i = 0; i < 169; ++i) dtus += dtuXml("E" + std::to_string(1000 + i));
        const std::string config = data + "/Config.xml";
        std::ofstream(config) << sysLine("udpport=\"" + std::to_string(freeUdpPort()) +
                                         "\" tcpport=\"\" mode=\"0\" usr=\"fleet\" pwd=\"secret\"") +
                                     portXml(3, 0, 1, dtus) + "</VSPConfig>";
        {
            ConfigStore asSaved(config);  // so that the limit leaves room for a few DTUs
            ASSERT_EQ(asSaved.load(), LoadResult::Loaded);
            ASSERT_TRUE(asSaved.save());
        }
        const off_t size = std::filesystem::file_size(config);
        if (c.inPlace) {
            ASSERT_EQ(chmod(run.path.c_str(), 0755), 0);
            ASSERT_EQ(chown(data.c_str(), NOBODY, NOBODY), 0);
            ASSERT_EQ(chown(config.c_str(), 0, NOBODY), 0);
            ASSERT_EQ(chmod(config.c_str(), 0664), 0);
        }
        const ino_t inode = std::filesystem::exists(config) ? [&] {
            struct stat st {};
            stat(config.c_str(), &st);
            return st.st_ino;
        }() : 0;
        ManagerProcess m(run);
        m.start("", {"--headless", "--dir", data}, [&] {
            if (!c.tmpfs) {
                const struct rlimit limit {static_cast<rlim_t>(size) + 300, RLIM_INFINITY};
                setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (c.inPlace && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(99);
        });
        ASSERT_TRUE(eventually([&] { return m.out().find("vsp-manager: folder") != std::string::npos; }, 10000))
            << m.log();
        if (c.tmpfs) fill(top.file("data/filler"));
        std::vector<std::string> made;
        std::string said;
        for (int i = 0; i < 300 && said.empty(); ++i) {
            const std::string devNo = "N" + std::to_string(i);
            const std::string out = command(data, "create COM3 " + devNo);
            if (out.find("Can not write config.xml") != std::string::npos) said = out;
            else if (out.empty()) made.push_back(devNo);
            else ADD_FAILURE() << out;
        }
        ASSERT_FALSE(said.empty()) << "no save failed";
        std::printf("%s: %zu DTUs made before the save that found no room\n", c.what, made.size());
        EXPECT_NE(m.wait(10000), -1) << "the manager did not end";
        if (c.tmpfs) std::filesystem::remove(top.file("data/filler"));
        EXPECT_FALSE(std::filesystem::exists(config + ".tmp"));
        EXPECT_FALSE(std::filesystem::exists(config + ".saving"));
        if (c.inPlace) {
            struct stat st {};
            ASSERT_EQ(stat(config.c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, inode);
            EXPECT_EQ(st.st_uid, 0u);
        }
        // Started again without a limit: every DTU saved is there.
        ManagerProcess again(rerun);
        again.start("", {"--headless", "--dir", data});
        ASSERT_TRUE(eventually([&] { return again.out().find("vsp-manager: folder") != std::string::npos; }, 10000))
            << again.log();
        const std::vector<std::string> now = listed(data);
        EXPECT_EQ(now.size(), 169 + made.size()) << again.log();
        for (const std::string& devNo : made) EXPECT_NE(std::find(now.begin(), now.end(), devNo), now.end()) << devNo;
        EXPECT_EQ(again.terminate(), 0);
    }
}

// Killed with SIGKILL, the manager leaves no link to a terminal: they are
// gone at once, while a new pseudo-terminal (likely given a number a port
// had) is opened; a new start on the folder makes its ports again.
TEST(CrashSafety, NoLinkOutlivesAKilledManager) {
    TempDir run, rerun, data;
    data.write("Config.xml", sysLine("udpport=\"" + std::to_string(freeUdpPort()) +
                                     "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                 portXml(3, 0, 1, dtuXml("K1")) + portXml(4, 0, 1, dtuXml("K2")) + "</VSPConfig>");
    const std::string links[] = {data.file("ports/COM3"), data.file("ports/COM4")};
    auto target = [](const std::string& link) {
        std::error_code ec;
        return std::filesystem::read_symlink(link, ec).string();
    };
    ManagerProcess m(run);
    m.start("", {"--headless", "--dir", data.path});
    ASSERT_TRUE(eventually([&] { return !target(links[0]).empty() && !target(links[1]).empty(); }, 10000)) << m.log();
    EXPECT_EQ(m.terminate(10000, SIGKILL), 128 + SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    const int pty = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(pty, 0);
    ASSERT_EQ(grantpt(pty) | unlockpt(pty), 0);
    const std::string mine = ptsname(pty);
    EXPECT_TRUE(eventually([&] { return target(links[0]).empty() && target(links[1]).empty(); }, 5000))
        << links[0] << " -> " << target(links[0]) << " (a new terminal: " << mine << ")";
    std::printf("links gone %.1f ms after the kill\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed).count());
    ManagerProcess again(rerun);
    again.start("", {"--headless", "--dir", data.path});
    EXPECT_TRUE(eventually([&] { return !target(links[0]).empty() && !target(links[1]).empty(); }, 10000))
        << again.log();
    for (const std::string& link : links) EXPECT_NE(target(link), mine);
    EXPECT_EQ(again.terminate(), 0);
    close(pty);
}

namespace {
std::string linkTarget(const std::string& link) {
    std::error_code ec;
    return std::filesystem::read_symlink(link, ec).string();
}

// The guardian's pid as `status` names it; 0 when it names none.
pid_t guardianPid(const std::string& folder) {
    const std::string out = command(folder, "status");
    const size_t at = out.find("link guardian\tpid ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(out.c_str() + at + 18));
}

bool folderFree(const std::string& folder) {
    return shell("flock -n " + folder + "/.vsp-manager.lock true").second == 0;
}

// Terminals of another program: new pseudo-terminals held open, which take
// the lowest numbers free, so a number a port had is among them.
struct Strangers {
    explicit Strangers(int n) {
        for (int i = 0; i < n; ++i) {
            const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) break;
            fds.push_back(fd);
            paths.push_back(ptsname(fd));
        }
    }
    ~Strangers() {
        for (int fd : fds) close(fd);
    }
    bool holds(const std::string& path) const { return std::find(paths.begin(), paths.end(), path) != paths.end(); }
    std::vector<int> fds;
    std::vector<std::string> paths;
};
}  // namespace

namespace {
// Whether bytes written through `link` reach one of the strangers'
// terminals: opened (if it leads anywhere still), a probe written, each
// stranger's master read.
bool reachesAStranger(const std::string& link, const Strangers& strangers) {
    const int fd = open(link.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string probe = "a probe through " + link;
    const bool written = write(fd, probe.data(), probe.size()) == static_cast<ssize_t>(probe.size());
    close(fd);
    bool reached = false;
    for (int master : strangers.fds) {
        std::string got;
        pollfd p{master, POLLIN, 0};
        for (char buf[512]; poll(&p, 1, written ? 200 : 0) > 0 && (p.revents & POLLIN);) {
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        reached |= got.find(probe) != std::string::npos;
    }
    return reached;
}

// Whether the link leads to a terminal that can be opened now.
bool opens(const std::string& link) {
    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// The folder holds the instance the terminals come from: a devpts of its
// own, not the system's /dev/pts. Its device number, 0 when it is not.
dev_t instanceAt(const std::string& dir) {
    struct statfs fs{};
    struct stat st{}, pts{};
    if (statfs(dir.c_str(), &fs) != 0 || fs.f_type != DEVPTS_SUPER_MAGIC || stat(dir.c_str(), &st) != 0 ||
        stat("/dev/pts", &pts) != 0 || st.st_dev == pts.st_dev)
        return 0;
    return st.st_dev;
}
}  // namespace

// The guardian and the manager both killed with SIGKILL, in either order,
// the second after a random pause (half of them within the first one's
// reaction, a millisecond): no link is left that leads to another program's
// terminal. The test opens such terminals at once to catch it, by their
// names and by bytes written through each link left. Links alone cannot
// promise it; the ports' terminals from an instance of the manager's own
// can: no other program is given one, and they vanish with their masters.
TEST(CrashSafety, KillingTheGuardianAndTheManagerLeavesNoLinkToAStrangersTerminal) {
    if (geteuid() != 0) GTEST_SKIP() << "--private-terminals mounts a devpts instance, which takes root";
    constexpr int ROUNDS = 20;
    TempDir run, data;
    data.write("Config.xml", sysLine("udpport=\"" + std::to_string(freeUdpPort()) +
                                     "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                 portXml(3, 0, 1, dtuXml("G1")) + portXml(4, 0, 1, dtuXml("G2")) + "</VSPConfig>");
    const std::string links[] = {data.file("ports/COM3"), data.file("ports/COM4")};
    const std::string terminals = data.file("terminals/");
    std::srand(static_cast<unsigned>(time(nullptr)));
    ManagerProcess m(run);
    int left = 0, dangling = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(eventually([&] { return folderFree(data.path); }, 10000));
        m.start("", {"--headless", "--dir", data.path, "--private-terminals"});
        ASSERT_TRUE(eventually([&] {
            return linkTarget(links[0]).rfind(terminals, 0) == 0 && linkTarget(links[1]).rfind(terminals, 0) == 0;
        }, 10000)) << m.log();
        pid_t guardian = 0;
        ASSERT_TRUE(eventually([&] { return (guardian = guardianPid(data.path)) > 0; }, 10000)) << m.log();
        const bool guardianFirst = round % 2 == 0;
        const int pauseUs = round % 4 < 2 ? std::rand() % 1000 : std::rand() % 20000;
        if (guardianFirst) {
            ASSERT_EQ(kill(guardian, SIGKILL), 0);
            usleep(static_cast<useconds_t>(pauseUs));
            EXPECT_EQ(m.terminate(10000, SIGKILL), 128 + SIGKILL);
        } else {
            ASSERT_EQ(kill(m.pid(), SIGKILL), 0);
            usleep(static_cast<useconds_t>(pauseUs));
            kill(guardian, SIGKILL);  // it may have ended already
            EXPECT_EQ(m.wait(), 128 + SIGKILL);
        }
        ASSERT_TRUE(eventually([&] { return folderFree(data.path); }, 10000));
        const Strangers strangers(8);
        ASSERT_EQ(strangers.fds.size(), 8u);
        const std::string order = std::string(guardianFirst ? "guardian" : "manager") + " killed first, the other " +
                                  std::to_string(pauseUs) + " us later";
        for (const std::string& link : links) {
            const std::string to = linkTarget(link);
            if (to.empty()) continue;
            ++left;
            EXPECT_FALSE(strangers.holds(to)) << link << " -> " << to << " (" << order << ")";
            EXPECT_FALSE(reachesAStranger(link, strangers)) << link << " -> " << to << " (" << order << ")";
            // Its terminal is gone with the last copy of its master.
            const bool gone = eventually([&] { return !opens(link); }, 5000);
            dangling += gone;
            EXPECT_TRUE(gone) << link << " -> " << to << " still opens (" << order << ")";
        }
    }
    std::printf("%d links left of %d after the kills, %d of them leading nowhere\n", left, 2 * ROUNDS, dangling);
    // The stop's own clean-up: the links and the instance go.
    EXPECT_EQ(shell(std::string(VSP_MANAGER_BIN) + " --dir " + data.path + " --remove-stale-links").second, 0);
    EXPECT_EQ(linkTarget(links[0]) + linkTarget(links[1]), "");
    EXPECT_EQ(mountsUnder(data.path), std::vector<std::string>{});
}

// A port under --private-terminals carries bytes both ways through its link
// into the instance, its terminal open to the ports' group; a manager killed
// leaves the instance mounted, and the next start takes that one again
// rather than mounting another over it; a clean end leaves no mount in the
// folder and no link.
TEST(CrashSafety, PrivateTerminalsCarryBytesAndAreTakenAgainAfterAKill) {
    if (geteuid() != 0) GTEST_SKIP() << "--private-terminals mounts a devpts instance, which takes root";
    group* dialout = getgrnam("dialout");
    ASSERT_NE(dialout, nullptr);
    TempDir run, data;
    const uint16_t udp = freeUdpPort();
    data.write("Config.xml", sysLine("udpport=\"" + std::to_string(udp) + "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                 portXml(3, 0, 1, dtuXml("P1")) + "</VSPConfig>");
    const std::string link = data.file("ports/COM3"), terminals = data.file("terminals");
    DtuSimOptions o;
    o.devNo = "P1";
    o.peer = VDIPAddress(127, 0, 0, 1, udp);
    DtuSim dtu(o);
    ASSERT_TRUE(dtu.start());
    ManagerProcess m(run);
    dev_t first = 0;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "mounted" : "taken again");
        m.start("", {"--headless", "--dir", data.path, "--private-terminals", "--port-group", "dialout", "--port-mode",
                     "0660"});
        ASSERT_TRUE(eventually([&] { return linkTarget(link).rfind(terminals + "/", 0) == 0; }, 10000)) << m.log();
        const dev_t instance = instanceAt(terminals);
        ASSERT_NE(instance, 0u) << "no devpts instance of its own at " << terminals;
        if (start == 0) first = instance;
        EXPECT_EQ(instance, first);
        EXPECT_EQ(mountsUnder(data.path), std::vector<std::string>{terminals});
        struct stat st{};
        ASSERT_EQ(stat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(st.st_gid, dialout->gr_gid);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        // Bytes both ways, each by value.
        SerialProgram prog(link);
        ASSERT_GE(prog.fd, 0) << std::strerror(errno);
        ASSERT_TRUE(eventually([&] {
            dtu.logon();
            return command(data.path, "list").find("COM3\tP1\tyes") != std::string::npos;
        }, 5000)) << command(data.path, "list");
        const std::string up = "to the DTU through terminal " + linkTarget(link);
        const size_t before = dtu.data().size();
        prog.write(up);
        ASSERT_TRUE(dtu.waitData(before + up.size(), 3000));
        const std::vector<uint8_t> got = dtu.data();
        EXPECT_EQ(std::string(got.begin() + static_cast<long>(before), got.end()), up);
        const std::string down = "to the program, start " + std::to_string(start);
        dtu.sendData(reinterpret_cast<const uint8_t*>(down.data()), down.size());
        EXPECT_EQ(prog.read(down.size()), down);
        if (start == 0) {
            EXPECT_EQ(m.terminate(10000, SIGKILL), 128 + SIGKILL);
            ASSERT_TRUE(eventually([&] { return folderFree(data.path); }, 10000));
            EXPECT_EQ(instanceAt(terminals), first) << "the instance went with a killed manager";
        }
    }
    EXPECT_EQ(m.terminate(), 0) << m.log();
    EXPECT_EQ(linkTarget(link), "");
    EXPECT_EQ(mountsUnder(data.path), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(terminals));
}

// Where the instance cannot be had the manager does not start, and says so
// in one line naming the folder and the cause: as a user who may not mount,
// with a file or a link in the folder's place, with the system's /dev/pts
// bound there. Nothing is left behind but what the test put there.
TEST(CrashSafety, PrivateTerminalsThatCannotBeHadStopTheStart) {
    struct Case {
        const char* what;
        const char* cause;
        std::function<bool(const std::string&)> prepare;  // the folder of the terminals; false: not here
        bool asNobody;
    };
    const bool root = geteuid() == 0;
    const Case cases[] = {
        {"a user who may not mount", "mount devpts: Operation not permitted", [](const std::string&) { return true; }, root},
        {"a file in its place", "not a folder", [](const std::string& dir) {
             std::ofstream(dir) << "x";
             return true;
         }, false},
        {"a link to /dev/pts in its place", "not a folder",
         [](const std::string& dir) { return symlink("/dev/pts", dir.c_str()) == 0; }, false},
        {"the system's /dev/pts bound there", "the system's /dev/pts is mounted there",
         [root](const std::string& dir) {
             return root && mkdir(dir.c_str(), 0755) == 0 && mount("/dev/pts", dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir run, data;
        ASSERT_EQ(chmod(run.path.c_str(), 0755), 0);
        data.write("Config.xml", sysLine("udpport=\"" + std::to_string(freeUdpPort()) +
                                         "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                     portXml(3, 0, 1, dtuXml("N1")) + "</VSPConfig>");
        const std::string terminals = data.file("terminals");
        if (!c.prepare(terminals)) continue;
        if (c.asNobody) {
            ASSERT_EQ(chown(data.path.c_str(), NOBODY, NOBODY), 0);
            ASSERT_EQ(chown(data.file("Config.xml").c_str(), NOBODY, NOBODY), 0);
        }
        const std::vector<std::string> mounts = mountsUnder(data.path);
        ManagerProcess m(run);
        m.start("", {"--headless", "--dir", data.path, "--private-terminals"}, [&] {
            if (c.asNobody && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(99);
        });
        EXPECT_EQ(m.wait(10000), 1) << m.log();
        const std::string log = m.log();
        EXPECT_EQ(log.rfind("vsp-manager: --private-terminals: " + terminals + ": ", 0), 0u) << log;
        EXPECT_NE(log.find(c.cause), std::string::npos) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_FALSE(std::filesystem::exists(data.file("ports/COM3")));
        EXPECT_EQ(mountsUnder(data.path), mounts);
    }
}

// A stopped guardian (SIGSTOP) is as good as dead once it takes nothing for
// a while: 1,000 link changes later the manager still answers `list` and
// ends on SIGTERM; a new guardian took over and no link outlives the end.
TEST(CrashSafety, AStoppedGuardianNeitherHoldsTheManagerNorLeavesItUnguarded) {
    TempDir run, data;
    data.write("Config.xml", sysLine("udpport=\"" + std::to_string(freeUdpPort()) +
                                     "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                 portXml(3, 0, 1, dtuXml("S0")) + "</VSPConfig>");
    ManagerProcess m(run);
    m.start("", {"--headless", "--dir", data.path});
    ASSERT_TRUE(eventually([&] { return !linkTarget(data.file("ports/COM3")).empty(); }, 10000)) << m.log();
    pid_t stopped = 0;
    ASSERT_TRUE(eventually([&] { return (stopped = guardianPid(data.path)) > 0; }, 10000)) << m.log();
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    // 1,000 link changes: 500 ports made and removed, one at a time, each
    // command on the manager's socket as the shell sends it.
    auto ask = [&](const std::vector<std::string>& args) {
        std::string bytes;
        ShellReply r;
        if (SingleInstance::request(data.path, encodeRequest(args), &bytes) != SingleInstance::Reach::Answered ||
            !decodeReply(bytes, r))
            return std::string("no answer");
        return r.out + r.err;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int changes = 0;
    for (int i = 0; changes < 1000 && std::chrono::steady_clock::now() < until; ++i) {
        const std::string dtu = "T" + std::to_string(i);
        ASSERT_EQ(ask({"create", "COM" + std::to_string(10 + i % 80), dtu}), "");
        ASSERT_EQ(ask({"delete", dtu}), "");
        changes += 2;
    }
    EXPECT_EQ(changes, 1000);
    EXPECT_NE(command(data.path, "list").find("\tS0\t"), std::string::npos);
    // Given up 2 s after it last took something, however fast the changes came.
    pid_t now = 0;
    EXPECT_TRUE(eventually([&] { return (now = guardianPid(data.path)) > 0 && now != stopped; }, 10000));
    EXPECT_NE(m.log().find("vsp-manager: the ports' link guardian (pid " + std::to_string(stopped) + ") took nothing for 2 s;"
                           " its links were removed, and pid "),
              std::string::npos)
        << m.log();
    EXPECT_TRUE(eventually([&] { return kill(stopped, 0) != 0; }));  // killed: it cannot wake to act on what it was told
    EXPECT_EQ(linkTarget(data.file("ports/COM3")).rfind("/dev/pts/", 0), 0u);
    EXPECT_EQ(m.terminate(10000), 0);
    EXPECT_TRUE(eventually([&] { return linkTarget(data.file("ports/COM3")).empty(); }, 5000));
}

// A link left in ports/ by a run that ended (its port since removed from
// Config.xml) is removed at start, whether it leads into /dev/pts or into
// the folder's own terminals (--private-terminals); what is not a link of
// ours (another link, a file) is left alone.
TEST(CrashSafety, EveryStartRemovesTheStaleLinksOfPortsConfiguredOrNot) {
    TempDir run, data;
    data.write("Config.xml", sysLine("udpport=\"" + std::to_string(freeUdpPort()) +
                                     "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                 portXml(3, 0, 1, dtuXml("R1")) + "</VSPConfig>");
    ASSERT_EQ(mkdir(data.file("ports").c_str(), 0755), 0);
    const Strangers stranger(1);  // a live terminal of another program
    ASSERT_EQ(symlink(stranger.paths.at(0).c_str(), data.file("ports/COM9").c_str()), 0);  // unconfigured
    ASSERT_EQ(symlink("/dev/pts/999", data.file("ports/COM3").c_str()), 0);               // configured
    ASSERT_EQ(symlink(data.file("terminals/7").c_str(), data.file("ports/COM8").c_str()), 0);  // into our own instance
    ASSERT_EQ(symlink("/etc/hostname", data.file("ports/notes").c_str()), 0);
    data.write("ports/README", "x");
    ManagerProcess m(run);
    m.start("", {"--headless", "--dir", data.path});
    ASSERT_TRUE(eventually([&] { return command(data.path, "status").find("folder\t") == 0; }, 10000)) << m.log();
    EXPECT_EQ(linkTarget(data.file("ports/COM9")), "");
    EXPECT_NE(linkTarget(data.file("ports/COM3")), "/dev/pts/999");
    EXPECT_EQ(linkTarget(data.file("ports/COM3")).rfind("/dev/pts/", 0), 0u);
    EXPECT_EQ(linkTarget(data.file("ports/notes")), "/etc/hostname");
    EXPECT_EQ(data.read("ports/README"), "x");
    EXPECT_EQ(linkTarget(data.file("ports/COM8")), "");
    for (const char* name : {"COM3", "COM8", "COM9"})
        EXPECT_NE(m.log().find("vsp-manager: " + data.path + "/ports/" + name + ": a link left by a manager that ended, removed\n"),
                  std::string::npos)
            << m.log();
    EXPECT_EQ(m.terminate(), 0);
}
