#include "vsp/LinkGuardian.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <map>

namespace linkguard {
namespace {
std::atomic<int> channel{-1};

void tell(char what, const std::string& text) {
    const int fd = channel.load(std::memory_order_acquire);
    if (fd < 0) return;
    std::string msg = what + text;
    // One message per link: the socket keeps their bounds.
    while (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// The guardian: follows the manager's messages until the manager's end of
// the socket closes, then removes each link that still leads where ours did.
[[noreturn]] void guard(int fd) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_IGN);  // ends with the manager
    prctl(PR_SET_NAME, "vsp-linkguard");
    std::map<std::string, std::string> links;
    std::string msg(2 * PATH_MAX + 2, '\0');
    for (;;) {
        const ssize_t n = recv(fd, msg.data(), msg.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::string body = msg.substr(1, static_cast<size_t>(n) - 1);
        if (msg[0] == '-') {
            links.erase(body);
        } else if (const size_t nul = body.find('\0'); nul != std::string::npos) {
            links[body.substr(0, nul)] = body.substr(nul + 1);
        }
    }
    char to[PATH_MAX];
    for (const auto& [link, target] : links) {
        const ssize_t len = readlink(link.c_str(), to, sizeof to);
        if (len > 0 && target.compare(0, std::string::npos, to, static_cast<size_t>(len)) == 0) unlink(link.c_str());
    }
    _exit(0);
}
}  // namespace

bool start(int hold, SysError& error) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        error = SysError::last("socketpair");
        return false;
    }
    // Its child, not ours: the guardian is nobody's to wait for.
    const pid_t pid = fork();
    if (pid == 0) {
        if (fork() != 0) _exit(0);
        // Nothing of the manager's but the socket and what it holds.
        const int keep[2] = {std::min(sv[1], hold < 0 ? sv[1] : hold), std::max(sv[1], hold)};
        close_range(0, keep[0] - 1, 0);
        if (keep[1] > keep[0]) close_range(keep[0] + 1, keep[1] - 1, 0);
        close_range(keep[1] + 1, ~0U, 0);
        guard(sv[1]);
    }
    close(sv[1]);
    if (pid < 0) {
        error = SysError::last("fork");
        close(sv[0]);
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    channel.store(sv[0], std::memory_order_release);
    return true;
}

void add(const std::string& link, const std::string& target) { tell('+', link + '\0' + target); }

void drop(const std::string& link) { tell('-', link); }
}  // namespace linkguard
