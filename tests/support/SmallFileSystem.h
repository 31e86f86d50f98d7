#pragma once
// A tmpfs of `kb` KiB on `dir`, seen by this thread and the processes it
// starts, gone with the object: a disk that fills up (root only).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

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
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    std::string dir;
    bool mounted = false;
};

// Writes until the file system has no room left (as root: root's reserve too).
inline void fill(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    for (char one = 'x'; write(fd, &one, 1) == 1;) {
    }
    close(fd);
}
