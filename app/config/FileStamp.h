#pragma once
// What a file was when we last read or wrote it, so that a change by
// someone else (an edit, a copy over it, a package upgrade) is noticed.
// The identity (device, inode, size, change time) is looked at first; where
// it differs, the bytes decide, so a touch or a copy of the same bytes is
// no change.
#include <sys/stat.h>

#include <cstdint>
#include <string_view>

struct FileStamp {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    uint64_t hash = 0;

    static FileStamp of(const struct stat& st, std::string_view bytes);
    bool sameIdentity(const struct stat& st) const;
};

// FNV-1a, 64 bits: tells an edit from the bytes we hold.
uint64_t contentHash(std::string_view bytes);
