/*
 * Names whoever holds a UDP port, for the socket-fault message. The kernel's UDP tables give the
 * bound socket's inode and owner uid, and each process's descriptors are searched for that socket.
 * A holder that also keeps a manager lock file open is named by that lock's folder, any other
 * holder by its command name. When no readable process holds the socket, a lone manager of the
 * same user is named from its command line; otherwise only the user is given. The result is empty
 * when nothing is bound to the port.
 */
#include "app/network/PortHolder.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>


namespace {
// The lock file every manager holds open in its folder (SingleInstance's).
constexpr const char* LOCK_FILE = ".vsp-manager.lock";

struct Socket {
    unsigned long inode = 0;
    uid_t uid = 0;
    bool found = false;
};

// The port is the hex after the last colon of the local address: "0100007F:1F90" gives 0x1F90,
// which is 8080. A match with inode 0 is kept, but the search goes on for one with a nonzero
// inode.
Socket boundSocket(uint16_t port) {
    Socket s;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr;
            unsigned long uid = 0, timeout = 0, inode = 0;
            // Lines that do not parse into all ten fields are skipped.
            if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos || std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
            s = {inode, static_cast<uid_t>(uid), true};
            if (inode) return s;
        }
    }
    return s;
}

std::string userName(uid_t uid) {
    const passwd* pw = getpwuid(uid);
    return pw ? pw->pw_name : std::to_string(uid);
}

std::string link(const std::string& path) {
    char to[PATH_MAX];
    // readlink does not terminate the path, so only n bytes are taken; a failure yields an empty
    // string.
    const ssize_t n = readlink(path.c_str(), to, sizeof to - 1);
    return n > 0 ? std::string(to, static_cast<size_t>(n)) : std::string();
}

std::vector<std::string> processes() {
    std::vector<std::string> pids;
    if (DIR* d = opendir("/proc")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9') pids.push_back(e->d_name);
        closedir(d);
    }
    return pids;
}

// The folder of the manager lock the process holds open, or empty.
std::string lockedFolder(const std::string& pid) {
    const std::string fds = "/proc/" + pid + "/fd";
    const std::string suffix = std::string("/") + LOCK_FILE;
    DIR* d = opendir(fds.c_str());
    if (!d) return {};
    std::string folder;
    while (const dirent* e = readdir(d)) {
        const std::string to = link(fds + "/" + e->d_name);
        // "/srv/a/.vsp-manager.lock" yields "/srv/a"; when several descriptors match, the last one
        // read wins.
        if (to.size() > suffix.size() && to.compare(to.size() - suffix.size(), suffix.size(), suffix) == 0)
            folder = to.substr(0, to.size() - suffix.size());
    }
    closedir(d);
    return folder;
}

std::string comm(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// A manager of `uid` whose descriptors we may not read: its folder from its
// command line (--dir), when exactly one such manager runs.
std::string managerByCommandLine(uid_t uid, std::string& pidOut) {
    std::string folder;
    int seen = 0;
    for (const std::string& pid : processes()) {
        // Skips this process itself and every process whose command name is not vsp-manager.
        if (pid == std::to_string(getpid()) || comm(pid) != "vsp-manager") continue;
        std::ifstream status("/proc/" + pid + "/status");
        std::string line;
        uid_t owner = static_cast<uid_t>(-1);
        while (std::getline(status, line))
            if (line.compare(0, 4, "Uid:") == 0) owner = static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
        if (owner != uid) continue;
        std::ifstream cmd("/proc/" + pid + "/cmdline");
        std::vector<std::string> args;
        for (std::string a; std::getline(cmd, a, '\0');) args.push_back(a);
        std::string dir;
        for (size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--dir") dir = args[i + 1];
        ++seen;
        folder = dir.empty() ? "its default folder" : dir;
        pidOut = pid;
    }
    // With two or more matching managers, it cannot tell which one holds the port, so the result
    // is empty.
    return seen == 1 ? folder : std::string();
}
}  // namespace

std::string udpPortHolder(uint16_t port) {
    const Socket s = boundSocket(port);
    if (!s.found) return {};
    const std::string user = userName(s.uid);
    const std::string wanted = "socket:[" + std::to_string(s.inode) + "]";
    for (const std::string& pid : processes()) {
        const std::string fds = "/proc/" + pid + "/fd";
        // Processes whose descriptor folder cannot be opened, such as those of other users, are
        // passed over here and left to the command-line search.
        DIR* d = opendir(fds.c_str());
        if (!d) continue;
        bool holds = false;
        while (const dirent* e = readdir(d))
            if (!holds && link(fds + "/" + e->d_name) == wanted) holds = true;
        closedir(d);
        if (!holds) continue;
        const std::string folder = lockedFolder(pid);
        if (!folder.empty()) return "the vsp-manager of " + folder + " (user " + user + ", pid " + pid + ")";
        return comm(pid) + " (user " + user + ", pid " + pid + ")";
    }
    std::string pid;
    const std::string folder = managerByCommandLine(s.uid, pid);
    if (!folder.empty()) return "the vsp-manager of " + folder + " (user " + user + ", pid " + pid + ")";
    // Reached when neither a descriptor nor a single same-user manager names the holder.
    return "a socket of user " + user;
}
