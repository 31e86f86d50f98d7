/*
 * Stores a file's stat identity with a hash of its bytes, and compares a later stat against that
 * identity field by field, to the nanosecond.
 */
#include "app/config/FileStamp.h"

FileStamp FileStamp::of(const struct stat& st, std::string_view bytes) {
    FileStamp s;
    s.known = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    s.hash = contentHash(bytes);
    return s;
}

// A stamp never taken never matches, whatever the stat holds.
bool FileStamp::sameIdentity(const struct stat& st) const {
    return known && st.st_dev == dev && st.st_ino == ino && st.st_size == size && st.st_mtim.tv_sec == mtime.tv_sec &&
           st.st_mtim.tv_nsec == mtime.tv_nsec && st.st_ctim.tv_sec == ctime.tv_sec &&
           st.st_ctim.tv_nsec == ctime.tv_nsec;
}

uint64_t contentHash(std::string_view bytes) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}
