#pragma once
// One manager per data folder: a lock file in the folder decides who runs
// there (the kernel releases it when the process ends), and a socket file
// beside it, open to the folder's owner alone, carries a second copy's wake
// request and the shell's commands. Managers of other folders (a service's,
// each user's) run side by side; another user can take neither name first.
#include <string>

#include "net/SysError.h"

class SingleInstance {
public:
    static constexpr const char* LOCK_FILE = ".vsp-manager.lock";
    static constexpr const char* SOCKET_FILE = ".vsp-manager.sock";

    explicit SingleInstance(const std::string& folder);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    bool acquired() const { return fd_ >= 0; }
    // Another manager holds the folder (as opposed to a failure to check).
    bool heldByAnother() const { return held_; }
    // The system call that failed when neither.
    const SysError& error() const { return error_; }
    // The lock: held as long as any process keeps a copy of it.
    int lockFd() const { return lock_; }
    // Readable when another copy has sent a request.
    int fd() const { return fd_; }
    // Takes one waiting connection (non-blocking), or -1 when none waits.
    // `allowed`: the peer is our user or root, judged by its credentials
    // before anything of it is read.
    int accept(bool& allowed);

    enum class Reach {
        Answered,   // sent, and the reply (if asked for) read
        NoManager,  // nobody serves the folder
        Refused,    // the folder's manager belongs to another user
    };
    // From another process: sends `bytes` to the folder's manager and, with
    // `reply`, reads its answer to the end.
    static Reach request(const std::string& folder, const std::string& bytes, std::string* reply);

private:
    int fd_ = -1;
    int lock_ = -1;
    bool held_ = false;
    std::string path_;  // the socket file, removed when we end
    SysError error_;
};
