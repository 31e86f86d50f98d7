#include "shell/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {
// The socket file's address; a folder too long for one is reached through
// its open directory.
class SocketAddress {
public:
    explicit SocketAddress(const std::string& folder) {
        std::string path = folder + "/" + SingleInstance::SOCKET_FILE;
        if (path.size() >= sizeof sa_.sun_path) {
            dir_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            path = "/proc/self/fd/" + std::to_string(dir_) + "/" + SingleInstance::SOCKET_FILE;
        }
        sa_.sun_family = AF_UNIX;
        std::memcpy(sa_.sun_path, path.c_str(), path.size() + 1);
        len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    }
    ~SocketAddress() {
        if (dir_ >= 0) close(dir_);
    }
    SocketAddress(const SocketAddress&) = delete;
    SocketAddress& operator=(const SocketAddress&) = delete;
    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&sa_); }
    socklen_t len() const { return len_; }

private:
    sockaddr_un sa_{};
    socklen_t len_ = 0;
    int dir_ = -1;
};

bool peer(int fd, ucred& cred) {
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
}
}  // namespace

SingleInstance::SingleInstance(const std::string& folder) {
    const int lock = open((folder + "/" + LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) {
        error_ = SysError::last("open");
        return;
    }
    if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            held_ = true;
        else
            error_ = SysError::last("flock");
        close(lock);
        return;
    }
    // The folder is ours: a socket file left by a manager that died goes.
    const std::string path = folder + "/" + SOCKET_FILE;
    unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    SocketAddress a(folder);
    const mode_t before = umask(0077);  // made 0600: only our user (and root) can connect
    const bool bound = fd >= 0 && bind(fd, a.addr(), a.len()) == 0;
    umask(before);
    if (!bound || listen(fd, 16) != 0) {
        error_ = SysError::last(bound ? "listen" : fd < 0 ? "socket" : "bind");
        if (fd >= 0) close(fd);
        close(lock);
        return;
    }
    fd_ = fd;
    lock_ = lock;
    path_ = path;
}

SingleInstance::~SingleInstance() {
    if (fd_ < 0) return;
    unlink(path_.c_str());
    close(fd_);
    close(lock_);  // last: the next manager may take the folder now
}

int SingleInstance::accept(bool& allowed) {
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ucred cred{};
    allowed = c >= 0 && peer(c, cred) && (cred.uid == geteuid() || cred.uid == 0);
    return c;
}

SingleInstance::Reach SingleInstance::request(const std::string& folder, const std::string& bytes,
                                               std::string* reply) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Reach::NoManager;
    SocketAddress a(folder);
    if (connect(fd, a.addr(), a.len()) != 0) {
        const int e = errno;
        close(fd);
        return e == EACCES || e == EPERM ? Reach::Refused : Reach::NoManager;
    }
    // The manager runs as the owner of the folder's lock (root may run any):
    // a socket file someone else put there is not the manager.
    struct stat st{};
    ucred cred{};
    if (stat((folder + "/" + LOCK_FILE).c_str(), &st) != 0 || !peer(fd, cred) ||
        (cred.uid != st.st_uid && cred.uid != 0)) {
        close(fd);
        return Reach::NoManager;
    }
    timeval limit{20, 0};  // longer than the longest command, a DTU's state
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // A manager that refuses (busy, or not ours to control) answers without
    // reading: its answer is read even when the request could not be sent.
    const bool sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()) &&
                      shutdown(fd, SHUT_WR) == 0;
    bool answered = false;
    if (reply) {
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            reply->append(buf, static_cast<size_t>(n));
            answered = true;
        }
    }
    close(fd);
    return sent || answered ? Reach::Answered : Reach::NoManager;
}
