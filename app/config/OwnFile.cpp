/*
 * Opens a file for the effective user alone. It either creates the file new at 0600, or reopens
 * the existing name without following a link and keeps it only if it is a regular file with one
 * name that this user owns. That file is narrowed to 0600 and, when it is created for writing,
 * emptied. Both entry points share this routine and differ only in access mode and emptying.
 */
#include "app/config/OwnFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
int ownFile(const std::string& path, int access, bool empty, std::string& why) {
    const int flags = access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    // Any error but EEXIST, such as a missing folder or no permission, is final. Only a name that
    // already exists is examined further.
    if (fd >= 0 || errno != EEXIST) {
        if (fd < 0) why = std::strerror(errno);
        return fd;
    }
    fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        why = errno == ELOOP ? "a link stands at its name; not followed" : std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (st.st_uid != geteuid()) {
        why = "the file belongs to another user; not written";
    } else if (st.st_nlink != 1) {
        why = "the file has more than one name; not written";
    } else if (((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) || (empty && ftruncate(fd, 0) != 0)) {
        why = std::strerror(errno);
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}
}  // namespace

int createOwnFile(const std::string& path, std::string& why) { return ownFile(path, O_WRONLY, true, why); }

int openOwnFile(const std::string& path, std::string& why) { return ownFile(path, O_RDWR, false, why); }
