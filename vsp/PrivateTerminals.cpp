#include "vsp/PrivateTerminals.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace privateterminals {
namespace {
enum class Kind { Folder, Instance, SystemPts, Failed };

// What stands at `dir`: a plain folder, an instance of devpts mounted there,
// or the system's own /dev/pts (bound there, or its path given).
Kind look(const std::string& dir, std::string& why) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ELOOP || errno == ENOTDIR ? "not a folder (a link or a file stands there)" : std::strerror(errno);
        return Kind::Failed;
    }
    struct statfs fs{};
    struct stat st{}, pts{};
    const bool known = fstatfs(fd, &fs) == 0 && fstat(fd, &st) == 0;
    const int e = errno;
    close(fd);
    if (!known) {
        why = std::strerror(e);
        return Kind::Failed;
    }
    if (fs.f_type != DEVPTS_SUPER_MAGIC) return Kind::Folder;
    // devpts has no folders but its root: this is where an instance is mounted.
    return stat("/dev/pts", &pts) == 0 && pts.st_dev == st.st_dev ? Kind::SystemPts : Kind::Instance;
}

constexpr char SYSTEM_PTS[] = "the system's /dev/pts is mounted there, not an instance of the manager's own";
}  // namespace

bool open(const std::string& dir, std::string& why) {
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        why = std::string("mkdir: ") + std::strerror(errno);
        return false;
    }
    switch (look(dir, why)) {
    case Kind::Instance:
        return true;  // left by a manager that ended: none of its terminals is held now
    case Kind::SystemPts:
        why = SYSTEM_PTS;
        return false;
    case Kind::Failed:
        return false;
    case Kind::Folder:
        break;
    }
    // Opened without following a link, and mounted on what was opened.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    const std::string at = "/proc/self/fd/" + std::to_string(fd);
    // ptmxmode: only root gets terminals from it; mode: a slave is the
    // manager's alone until the ports' group and mode are given to it.
    const int r = mount("devpts", at.c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0600,mode=0600");
    const int e = errno;
    close(fd);
    if (r != 0) {
        why = std::string("mount devpts: ") + std::strerror(e);
        if (e == EPERM) why += " (it takes root)";
        return false;
    }
    if (look(dir, why) == Kind::Instance) return true;
    if (why.empty()) why = "the instance mounted is not found there";
    return false;
}

bool release(const std::string& dir, bool& found, std::string& why) {
    found = false;
    // Stacked instances (a mount that raced another) go too, one by one.
    for (int i = 0; i < 16; ++i) {
        std::string ignored;
        if (look(dir, ignored) != Kind::Instance) break;
        found = true;
        // Detached: who still holds a master of it (the guardian, until it
        // ends) keeps it; nothing new reaches it through the folder.
        if (umount2(dir.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
            why = std::string("umount: ") + std::strerror(errno);
            return false;
        }
    }
    rmdir(dir.c_str());  // when empty; a start makes it again
    return true;
}
}  // namespace privateterminals
