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
    static constexpr size_t MAX_REQUEST = 64 * 1024;
    static constexpr int REQUEST_DEADLINE_MS = 1000;  // for a whole request, not per read

    explicit SingleInstance(const std::string& folder);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    bool acquired() const { return fd_ >= 0; }
    // Another manager holds the folder (as opposed to a failure to check).
    bool heldByAnother() const { return held_; }
    // The system call that failed when neither.
    const SysError& error() const { return error_; }
    // Readable when another copy has sent a request.
    int fd() const { return fd_; }
    // Takes one waiting connection. A peer other than our user or root is
    // refused by its credentials before anything is read (`allowed` false).
    // Otherwise its bytes (empty: show yourself; longer than MAX_REQUEST:
    // refused), read within REQUEST_DEADLINE_MS; `whole` when the peer ended
    // it in time. Returns the connection for the reply (the caller closes
    // it), or -1 when none waited.
    int takeRequest(std::string& request, bool& allowed, bool& whole);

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
