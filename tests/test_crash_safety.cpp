// The manager where the disk fills up or the manager itself dies: the last
// good Config.xml survives, and no link to a port outlives its manager.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/BridgeFixture.h"
#include "support/ManagerProcess.h"
#include "support/Shell.h"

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

// Writes until the file system has no room left (as root: root's reserve too).
void fill(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    for (char one = 'x'; write(fd, &one, 1) == 1;) {
    }
    close(fd);
}

// A tmpfs of `kb` KiB on `dir`, seen by this thread and the processes it
// starts, gone with the object.
struct SmallFileSystem {
    SmallFileSystem(const std::string& dir, int kb) : dir(dir) {
        static const bool ownNamespace =
            unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        const std::string options = "size=" + std::to_string(kb) + "k,mode=0755";
        mounted = ownNamespace && mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted) umount2(dir.c_str(), MNT_DETACH);
    }
    std::string dir;
    bool mounted = false;
};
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
