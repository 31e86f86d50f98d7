// Windows programs under Wine on the manager's ports: wine-map makes a new
// prefix (once the wine server has written it) with its COM links, and a
// Win32 serial program's bytes go through a DTU and back; without Wine on
// the PATH, wine-map is refused and leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/BridgeFixture.h"
#include "support/ManagerProcess.h"
#include "support/Shell.h"

namespace {
// A headless manager with COM7 and its DTU W1, which echoes.
struct WithPort {
    WithPort() : udp(freeUdpPort()), manager(run) {
        data.write("Config.xml", sysLine("udpport=\"" + std::to_string(udp) + "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") +
                                     portXml(7, 0, 1, dtuXml("W1")) + "</VSPConfig>");
        manager.start("", {"--headless", "--dir", data.path});
        started = eventually([&] { return manager.out().find("vsp-manager: folder") != std::string::npos; }, 10000);
    }
    std::pair<std::string, int> command(const std::string& args) {
        return shell(std::string(VSP_MANAGER_BIN) + " --dir " + data.path + " " + args + " 2>&1");
    }
    bool dtuOnLine() {
        DtuSimOptions o;
        o.devNo = "W1";
        o.peer = VDIPAddress(127, 0, 0, 1, udp);
        o.echo = true;
        dtu = std::make_unique<DtuSim>(o);
        dtu->start();
        return eventually([&] {
            dtu->logon();
            return command("list").first.find("COM7\tW1\tyes") != std::string::npos;
        }, 5000);
    }
    TempDir run, data, home;
    uint16_t udp;
    ManagerProcess manager;
    bool started = false;
    std::unique_ptr<DtuSim> dtu;
};

bool wineInstalled() { return shell("command -v wineboot >/dev/null 2>&1").second == 0; }
}  // namespace

// A PATH that holds a shell and nothing else hides Wine, wherever it is
// installed (on a merged /usr, /bin is /usr/bin).
TEST(Wine, WithoutWineAFreshPrefixIsRefusedAndLeavesNothing) {
    WithPort m;
    ASSERT_TRUE(m.started) << m.manager.log();
    TempDir bin;
    ASSERT_EQ(symlink("/bin/sh", bin.file("sh").c_str()), 0);
    const std::string path = "env PATH=" + bin.path + " ";
    ASSERT_NE(shell(path + "/bin/sh -c 'command -v wineboot' 2>&1").second, 0) << "Wine is not hidden";
    const std::string prefix = m.home.file("fresh-prefix");
    auto [said, status] = shell(path + VSP_MANAGER_BIN + " --dir " + m.data.path + " wine-map " + prefix + " 2>&1");
    EXPECT_EQ(status, 1) << said;
    EXPECT_NE(said.find("is not a Wine prefix yet, and Wine is not installed here"), std::string::npos) << said;
    EXPECT_NE(said.find("WINEPREFIX=" + prefix + " wineboot --init"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(prefix));
    EXPECT_EQ(m.manager.terminate(), 0);
}

// The prefix wine-map makes works at once: a Win32 program (CreateFile,
// SetCommState, WriteFile, ReadFile on COM7) gets its line back through
// the DTU.
TEST(Wine, AWindowsProgramOnAFreshPrefixGetsItsEchoThroughADtu) {
    if (!wineInstalled() || std::string(COMECHO_EXE).empty())
        GTEST_SKIP() << "needs Wine and the MinGW compiler (scripts/deps.sh installs both)";
    WithPort m;
    ASSERT_TRUE(m.started) << m.manager.log();
    ASSERT_TRUE(m.dtuOnLine()) << m.manager.log();
    const std::string prefix = m.home.file("fresh-prefix");
    auto [made, rc] = m.command("wine-map " + prefix);
    ASSERT_EQ(rc, 0) << made;
    EXPECT_TRUE(std::filesystem::exists(prefix + "/system.reg"));
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(prefix + "/dosdevices/com7", ec).string(), m.data.file("ports/COM7"));
    const std::string env = "WINEPREFIX=" + prefix + " WINEDEBUG=-all ";
    auto [echo, erc] = shell(env + "timeout 300 wine " + COMECHO_EXE + " COM7 2>&1");
    EXPECT_EQ(erc, 0) << echo;
    EXPECT_NE(echo.find("echo: hello from win32"), std::string::npos) << echo;
    shell(env + "wineserver -k 2>&1; " + env + "wineserver -w 2>&1");
    EXPECT_EQ(m.manager.terminate(), 0);
}
