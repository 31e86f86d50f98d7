#include "vsp/LinkGuardian.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "net/LogLine.h"

namespace linkguard {
namespace {
constexpr char PTS[] = "/dev/pts/";

uint64_t nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool leadsTo(const std::string& link, const std::string& target) {
    char to[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), to, sizeof to);
    return n > 0 && target.compare(0, std::string::npos, to, static_cast<size_t>(n)) == 0;
}

void removeIfLeadsTo(const std::string& link, const std::string& target) {
    if (leadsTo(link, target)) unlink(link.c_str());
}

SysError makeLink(const std::string& link, const std::string& target, bool replace) {
    if (!replace) return symlink(target.c_str(), link.c_str()) == 0 ? SysError{} : SysError::last("symlink");
    const std::string tmp = link + ".new";
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0) return SysError::last("symlink");
    if (rename(tmp.c_str(), link.c_str()) == 0) return {};
    SysError e = SysError::last("rename");
    unlink(tmp.c_str());
    return e;
}

// One message per link change: '+' or '-', the link, NUL, its target; a
// '+' carries a copy of the master.
std::string message(char op, const std::string& link, const std::string& target) {
    return op + link + '\0' + target;
}

// The guardian: holds what it is given until the manager's end of the socket
// closes, then removes each link that still leads where ours did, and only
// then lets go of the masters (by ending).
[[noreturn]] void guard(int fd) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_IGN);  // ends with the manager
    prctl(PR_SET_NAME, "vsp-linkguard");
    std::map<std::string, std::pair<std::string, int>> held;  // target: link, master
    std::string msg(2 * PATH_MAX + 2, '\0');
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    for (;;) {
        iovec iov{msg.data(), msg.size()};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &mh, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        int master = -1;
        if (cmsghdr* c = CMSG_FIRSTHDR(&mh); c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(&master, CMSG_DATA(c), sizeof master);
        const std::string body = msg.substr(1, static_cast<size_t>(n) - 1);
        const size_t nul = body.find('\0');
        if (nul == std::string::npos) {
            if (master >= 0) close(master);
            continue;
        }
        const std::string target = body.substr(nul + 1);
        if (auto it = held.find(target); it != held.end()) {
            close(it->second.second);
            held.erase(it);
        }
        if (msg[0] == '+' && master >= 0)
            held[target] = {body.substr(0, nul), master};
        else if (master >= 0)
            close(master);
    }
    for (const auto& [target, entry] : held) removeIfLeadsTo(entry.first, target);
    _exit(0);  // the masters close here, after their links
}

struct Entry {
    std::string link;
    int master = -1;  // our copy, sent again to a new guardian
    bool replace = false;
    bool placed = false;  // the guardian holds it and the link was made
};

struct Msg {
    char op;
    std::string link, target;
};

struct Guardian {
    std::mutex mu;
    bool started = false;
    int sock = -1;
    pid_t pid = -1;
    int hold = -1;
    int wake = -1;
    std::map<std::string, Entry> entries;  // by target
    std::deque<Msg> queue;                 // what the guardian has not taken yet
    uint64_t stalledSince = 0;             // it has taken nothing since (ms), 0: it takes
    int unread = 0;                        // bytes it had not read at the last look
    std::vector<pid_t> ended;              // replaced guardians not reaped yet
    int replaced = 0;
    std::string lastEnd;                   // why the last one was replaced
    std::string lost;                      // why nobody guards (and no link is made)
};

Guardian& the() {
    static Guardian* g = new Guardian;  // lives to the end: the watch runs until then
    return *g;
}

// 1: taken, 0: the guardian has no room now, -1: it is gone.
int sendOne(Guardian& g, const Msg& m) {
    const std::string text = message(m.op, m.link, m.target);
    iovec iov{const_cast<char*>(text.data()), text.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (m.op == '+') {
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &g.entries.at(m.target).master, sizeof(int));
    }
    for (;;) {
        if (sendmsg(g.sock, &mh, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 1;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

void wakeWatch(Guardian& g) {
    const uint64_t one = 1;
    (void)!write(g.wake, &one, sizeof one);
}

// Sends what waits, as far as the guardian takes it, and makes each link
// whose master it now holds. A link that cannot be made is given up (its
// cause in `failed`, or on standard error).
struct Failed {
    std::string target, link;
    SysError error;
};
void flushLocked(Guardian& g, std::vector<Failed>* failed) {
    while (!g.queue.empty()) {
        const Msg& m = g.queue.front();
        const int r = sendOne(g, m);
        if (r <= 0) {
            if (r == 0 && !g.stalledSince) g.stalledSince = nowMs();
            return;  // gone: the watch sees the hang-up
        }
        if (m.op == '+') {
            Entry& e = g.entries.at(m.target);
            if (SysError err = makeLink(e.link, m.target, e.replace); err) {
                if (failed) failed->push_back({m.target, e.link, err});
                else logLine("vsp-manager: " + e.link + ": " + err.text() + "\n");
                close(e.master);
                const Msg drop{'-', e.link, m.target};
                g.entries.erase(m.target);
                g.queue.pop_front();
                g.queue.push_back(drop);
                continue;
            }
            e.placed = true;
        }
        g.queue.pop_front();
    }
}

bool spawnLocked(Guardian& g, SysError& error) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        error = SysError::last("socketpair");
        return false;
    }
    // Our child, reaped by the watch; it outlives us and then is nobody's.
    const pid_t pid = fork();
    if (pid == 0) {
        // Nothing of the manager's but the socket and what it holds.
        const int a = g.hold < 0 ? sv[1] : std::min(sv[1], g.hold), b = std::max(sv[1], g.hold);
        close_range(0, static_cast<unsigned>(a) - 1, 0);
        if (b > a) close_range(static_cast<unsigned>(a) + 1, static_cast<unsigned>(b) - 1, 0);
        close_range(static_cast<unsigned>(b) + 1, ~0U, 0);
        guard(sv[1]);
    }
    close(sv[1]);
    if (pid < 0) {
        error = SysError::last("fork");
        close(sv[0]);
        return false;
    }
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    g.sock = sv[0];
    g.pid = pid;
    g.stalledSince = 0;
    g.unread = 0;
    return true;
}

// The guardian is dead to us: its links go first, then a new one gets every
// master and the links are made again; or, without one, the ports run
// without links.
void replaceLocked(Guardian& g, const std::string& why) {
    for (auto& [target, e] : g.entries) {
        if (e.placed) removeIfLeadsTo(e.link, target);
        e.placed = false;
        e.replace = false;
    }
    // One that only stopped must not wake to act on what it was told.
    kill(g.pid, SIGKILL);
    g.ended.push_back(g.pid);
    close(g.sock);
    g.sock = -1;
    g.queue.clear();
    const std::string old = "vsp-manager: the ports' link guardian (pid " + std::to_string(g.pid) + ") " + why;
    g.lastEnd = "pid " + std::to_string(g.pid) + " " + why;
    g.pid = -1;
    SysError error;
    if (!spawnLocked(g, error)) {
        g.lost = error.text();
        for (auto& [target, e] : g.entries) close(e.master);
        g.entries.clear();
        logLine(old + "; no new one: " + g.lost + "; the ports run without their links\n");
        return;
    }
    ++g.replaced;
    logLine(old + "; its links were removed, and pid " + std::to_string(g.pid) + " guards them anew\n");
    for (const auto& [target, e] : g.entries) g.queue.push_back({'+', e.link, target});
    flushLocked(g, nullptr);
    wakeWatch(g);
}

// A guardian that lets too much wait, or takes nothing for too long, is as
// good as dead. What it has not read yet counts: a stopped one leaves the
// socket full long before our queue grows.
void boundLocked(Guardian& g) {
    if (g.sock < 0) return;
    int unread = 0;
    if (ioctl(g.sock, SIOCOUTQ, &unread) != 0) unread = 0;
    if (unread < g.unread || (unread == 0 && g.queue.empty())) g.stalledSince = 0;
    else if (unread > 0 && !g.stalledSince) g.stalledSince = nowMs();
    g.unread = unread;
    if (g.queue.size() > QUEUE_LIMIT)
        replaceLocked(g, "let " + std::to_string(g.queue.size()) + " link changes wait");
    else if (g.stalledSince && nowMs() - g.stalledSince > static_cast<uint64_t>(STALL_MS))
        replaceLocked(g, "took nothing for " + std::to_string(STALL_MS / 1000) + " s");
}

// Hang-up of the guardian's end, room for what waits, the bounds.
[[noreturn]] void watch(Guardian& g) {
    for (;;) {
        pollfd fds[2] = {{-1, POLLIN, 0}, {g.wake, POLLIN, 0}};
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lk(g.mu);
            fds[0].fd = g.sock;
            if (!g.queue.empty()) fds[0].events |= POLLOUT;
            if (!g.queue.empty() || g.stalledSince || g.unread || !g.ended.empty()) timeout = 100;
        }
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) continue;
        if (fds[1].revents & POLLIN) {
            uint64_t n;
            (void)!read(g.wake, &n, sizeof n);
        }
        std::lock_guard<std::mutex> lk(g.mu);
        std::erase_if(g.ended, [](pid_t p) { return waitpid(p, nullptr, WNOHANG) != 0; });
        if (fds[0].fd != g.sock || g.sock < 0) continue;  // replaced meanwhile
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char c;
            const ssize_t n = recv(g.sock, &c, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                replaceLocked(g, "ended");
                continue;
            }
        }
        flushLocked(g, nullptr);
        boundLocked(g);
    }
}
}  // namespace

bool start(int hold, SysError& error) {
    Guardian& g = the();
    std::lock_guard<std::mutex> lk(g.mu);
    g.started = true;
    g.hold = hold;
    g.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (g.wake < 0) {
        error = SysError::last("eventfd");
        g.lost = error.text();
        return false;
    }
    if (!spawnLocked(g, error)) {
        g.lost = error.text();
        return false;
    }
    std::thread([&g] { watch(g); }).detach();
    return true;
}

bool place(const std::string& link, const std::string& target, int master, bool replace, SysError& error) {
    Guardian& g = the();
    std::lock_guard<std::mutex> lk(g.mu);
    if (!g.started) {
        error = makeLink(link, target, replace);
        return !error;
    }
    if (g.sock < 0) return true;  // nobody guards: a port without a link
    const int copy = fcntl(master, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        error = SysError::last("fcntl");
        return false;
    }
    if (auto old = g.entries.find(target); old != g.entries.end()) close(old->second.master);
    g.entries[target] = {link, copy, replace, false};
    g.queue.push_back({'+', link, target});
    std::vector<Failed> failed;
    flushLocked(g, &failed);
    for (const Failed& f : failed) {
        if (f.target == target) error = f.error;
        else logLine("vsp-manager: " + f.link + ": " + f.error.text() + "\n");
    }
    wakeWatch(g);  // it looks whether the guardian takes it
    boundLocked(g);
    return !error;
}

void remove(const std::string& link, const std::string& target) {
    Guardian& g = the();
    std::lock_guard<std::mutex> lk(g.mu);
    removeIfLeadsTo(link, target);
    if (!g.started) return;
    auto it = g.entries.find(target);
    if (it == g.entries.end()) return;  // nobody guards, or the link was given up
    close(it->second.master);
    const bool placed = it->second.placed;
    g.entries.erase(it);
    if (!placed) {
        // Never sent: nothing for the guardian to let go of.
        std::erase_if(g.queue, [&](const Msg& m) { return m.op == '+' && m.target == target; });
        return;
    }
    g.queue.push_back({'-', link, target});
    flushLocked(g, nullptr);
    wakeWatch(g);  // it looks whether the guardian takes it
    boundLocked(g);
}

bool isTerminal(const std::string& target, const std::string& terminals) {
    auto in = [&](const std::string& folder) {
        return target.size() > folder.size() && target.compare(0, folder.size(), folder) == 0;
    };
    return in(PTS) || (!terminals.empty() && in(terminals + "/"));
}

std::vector<std::string> removeStale(const std::string& dir, const std::string& terminals) {
    std::vector<std::string> gone;
    DIR* d = opendir(dir.c_str());
    if (!d) return gone;
    const int fd = dirfd(d);
    while (const dirent* e = readdir(d)) {
        struct stat st{};
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
        char to[PATH_MAX];
        const ssize_t n = readlinkat(fd, e->d_name, to, sizeof to);
        if (n > 0 && isTerminal(std::string(to, static_cast<size_t>(n)), terminals) && unlinkat(fd, e->d_name, 0) == 0)
            gone.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(gone.begin(), gone.end());
    return gone;
}

std::string state() {
    Guardian& g = the();
    std::lock_guard<std::mutex> lk(g.mu);
    if (!g.started) return "none asked for: links are not guarded";
    if (g.sock < 0) return "none (" + g.lost + "): the ports have no links";
    std::string s = "pid " + std::to_string(g.pid);
    if (g.replaced) s += ", replaced " + std::to_string(g.replaced) + " times (last: " + g.lastEnd + ")";
    if (!g.queue.empty()) s += ", " + std::to_string(g.queue.size()) + " link changes waiting";
    return s;
}
}  // namespace linkguard
