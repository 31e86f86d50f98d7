#include "app/config/ConfigStore.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/config/ConfigCodec.h"
#include "net/LogLine.h"

namespace {

constexpr unsigned PARSE_FLAGS =
    pugi::parse_default | pugi::parse_declaration | pugi::parse_comments | pugi::parse_ws_pcdata;

bool writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

// A save goes to the file a link names, so the link stays.
std::string ConfigStore::where() const {
    char to[PATH_MAX];
    const ssize_t n = readlink(file_.c_str(), to, sizeof to - 1);
    if (n <= 0) return file_;
    to[n] = 0;
    return file_ + " (a link to " + to + ")";
}

std::string ConfigStore::target() const {
    char buf[PATH_MAX];
    return realpath(file_.c_str(), buf) ? std::string(buf) : file_;
}

namespace {
// Anything but a regular file (a directory, a device, a FIFO) is no Config.xml.
SysError notRegular(const char* call, const struct stat& st) {
    return {call, S_ISDIR(st.st_mode) ? EISDIR : EINVAL};
}

// A rename survives a power cut only once its folder is on disk; a folder
// that cannot be synced costs nothing more than before.
void syncFolder(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// A new file of ours alone; one left by a save that was killed is no
// reason to fail, and a stranger's in its place is never written to.
int openTemporary(const std::string& tmp) {
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    int fd = open(tmp.c_str(), FLAGS, 0600);
    if (fd < 0 && errno == EEXIST && unlink(tmp.c_str()) == 0) fd = open(tmp.c_str(), FLAGS, 0600);
    return fd;
}

bool pwriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Room on disk for `size` bytes of the file, taken before a byte is
// overwritten. A reservation that keeps the size is not held to the size
// limit, so that is checked here; a file system without fallocate has the
// old risk, and no other.
bool reserve(int fd, size_t size) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur) {
        errno = EFBIG;
        return false;
    }
    if (size == 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return true;
    return errno == EOPNOTSUPP || errno == ENOSYS;
}

std::string journalOf(const std::string& path) { return path + ".saving"; }

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The relay's credentials are for the file's owner alone: a file that others
// may read is narrowed, where we may, and said so either way (the line said,
// without its program name; empty when the file was its owner's alone).
std::string narrowToOwner(int fd, const struct stat& st, const std::string& name) {
    if (!(st.st_mode & 077)) return {};
    const bool mayChange = st.st_uid == geteuid() || geteuid() == 0;
    const std::string said =
        mayChange && fchmod(fd, st.st_mode & 07700) == 0
            ? name + " was open to other users (" + octal(st.st_mode) + "); made " + octal(st.st_mode & 07700)
            : name + " is open to other users (" + octal(st.st_mode) + "), and only its owner may change that";
    logLine("vsp-manager: " + said + "\n");
    return said;
}
}  // namespace

// Writes `data` to a new file beside the file, with the old file's owner and
// the owner's bits of its mode, and renames it over it: a crash at any moment
// leaves the old content or the new, never a part. Where no new file can be
// made beside it (a folder we may not write) or its owner cannot be kept, the
// file is written in place.
bool ConfigStore::replaceFile(const std::string& data) {
    const std::string path = target(), tmp = path + ".tmp";
    lastError_ = {};
    struct stat st {};
    const bool exists = stat(path.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        lastError_ = notRegular("open", st);
        return false;
    }
    int fd = openTemporary(tmp);
    if (fd < 0) {
        if (exists && (errno == EACCES || errno == EPERM)) return writeInPlace(path, data);
        lastError_ = SysError::last("open");
        return false;
    }
    if (exists) {
        const bool ownerKept = (st.st_uid == geteuid() && st.st_gid == getegid()) || fchown(fd, st.st_uid, st.st_gid) == 0;
        if (!ownerKept) return writeThroughCopy(fd, path, data);
        if (fchmod(fd, st.st_mode & 07700) != 0) lastError_ = SysError::last("fchmod");
    } else if (fchmod(fd, 0600) != 0) {  // whatever the umask let through
        lastError_ = SysError::last("fchmod");
    }
    return commitTemporary(fd, tmp, path, data);
}

// Writes `data` to the open temporary file, makes it durable and gives it
// the name `to`; on any failure (one before included) the temporary goes.
bool ConfigStore::commitTemporary(int fd, const std::string& tmp, const std::string& to, const std::string& data) {
    if (!lastError_ && !writeAll(fd, data)) lastError_ = SysError::last("write");
    if (!lastError_ && fsync(fd) != 0) lastError_ = SysError::last("fsync");
    if (close(fd) != 0 && !lastError_) lastError_ = SysError::last("close");
    if (!lastError_ && rename(tmp.c_str(), to.c_str()) != 0) lastError_ = SysError::last("rename");
    if (lastError_) {
        unlink(tmp.c_str());
        return false;
    }
    syncFolder(to);
    return true;
}

// In place, with a whole copy of the new content kept beside the file while
// its bytes are overwritten: a start after a crash in between finishes the
// save from the copy (`restoreInterruptedSave`). `copy` is the open
// temporary file, renamed to the copy's name once it is complete on disk.
bool ConfigStore::writeThroughCopy(int copy, const std::string& path, const std::string& data) {
    const std::string journal = journalOf(path);
    if (!commitTemporary(copy, path + ".tmp", journal, data)) return false;
    const bool ok = writeInPlace(path, data);
    // A failure that overwrote nothing leaves the old file, and it stays;
    // one that did is finished from the copy at the next start.
    if (ok || std::strcmp(lastError_.call, "fallocate") == 0 || std::strcmp(lastError_.call, "open") == 0) {
        unlink(journal.c_str());
        syncFolder(path);
    }
    return ok;
}

// The new content over the old in the file itself, made durable before we go
// on. The room for all of it is taken first, so a full disk, a quota or a
// size limit refuses the save before a byte of the old content is lost.
bool ConfigStore::writeInPlace(const std::string& path, const std::string& data) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        lastError_ = SysError::last("open");
        return false;
    }
    struct stat st {};
    // Its owner (or root) may change the mode; a file we may only write keeps it.
    if (fstat(fd, &st) == 0 && (st.st_uid == geteuid() || geteuid() == 0) && (st.st_mode & 077))
        (void)fchmod(fd, st.st_mode & 07700);
    if (!reserve(fd, data.size())) lastError_ = SysError::last("fallocate");
    else if (!pwriteAll(fd, data)) lastError_ = SysError::last("write");
    else if (ftruncate(fd, static_cast<off_t>(data.size())) != 0) lastError_ = SysError::last("ftruncate");
    else if (fsync(fd) != 0) lastError_ = SysError::last("fsync");
    if (close(fd) != 0 && !lastError_) lastError_ = SysError::last("close");
    return !lastError_;
}

// A save in place that a crash cut is finished from its copy; a copy that
// is not ours (or not a plain file) is no copy of ours and is left alone.
void ConfigStore::restoreInterruptedSave(const std::string& path) {
    const std::string journal = journalOf(path);
    const int fd = open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    std::string data;
    bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
    for (char buf[65536]; ours;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ours = false;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (!ours) return;
    if (writeInPlace(path, data)) {
        logLine("vsp-manager: " + path + ": finished the save a crash had cut\n");
        unlink(journal.c_str());
        syncFolder(path);
    }
    lastError_ = {};
}

LoadResult ConfigStore::load() {
    lastError_ = {};
    const std::string path = target();
    unlink((path + ".tmp").c_str());  // left by a save that was killed
    restoreInterruptedSave(path);
    struct stat link{};
    if (access(file_.c_str(), F_OK) != 0 && lstat(file_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // A link to what is not there (a volume not mounted yet) stays a
        // link: start-up stops instead of putting a default file in its place.
        errno = ENOENT;
        lastError_ = SysError::last("stat");
        return LoadResult::CannotParse;
    }
    if (access(file_.c_str(), F_OK) != 0 && !replaceFile(config::DEFAULT_DOCUMENT))
        return std::strcmp(lastError_.call, "open") == 0 ? LoadResult::CannotCreate : LoadResult::CannotWrite;
    std::string text;
    struct stat st {};
    if (!readRegular(text, st) || !parse(text, doc_, crlf_)) return LoadResult::CannotParse;
    stamp_ = FileStamp::of(st, text);
    return LoadResult::Loaded;
}

bool ConfigStore::parse(const std::string& text, pugi::xml_document& doc, bool& crlf) {
    const size_t lf = text.find('\n');
    crlf = lf == std::string::npos || (lf > 0 && text[lf - 1] == '\r');
    pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), PARSE_FLAGS, pugi::encoding_auto);
    return r && doc.document_element();
}

bool ConfigStore::readFresh(Fresh& f) {
    lastError_ = {};
    std::string text;
    struct stat st {};
    if (!readRegular(text, st) || !parse(text, f.doc, f.crlf)) return false;
    f.stamp = FileStamp::of(st, text);
    return true;
}

void ConfigStore::adopt(Fresh& f) {
    doc_ = std::move(f.doc);
    crlf_ = f.crlf;
    stamp_ = f.stamp;
}

bool ConfigStore::changedOnDisk() {
    struct stat st {};
    if (!stamp_.known || stat(file_.c_str(), &st) != 0 || stamp_.sameIdentity(st)) return false;
    std::string text;
    const SysError before = lastError_;
    const bool read = readRegular(text, st);
    lastError_ = before;
    if (!read) return false;  // no file to take in: the save says why it cannot write
    if (contentHash(text) != stamp_.hash) return true;
    stamp_ = FileStamp::of(st, text);  // touched or copied, the same bytes
    return false;
}

// Reads the whole file, refusing anything but a regular file (or a link to
// one) before and after opening it, so a FIFO never blocks us.
bool ConfigStore::readRegular(std::string& text, struct stat& st) {
    if (stat(file_.c_str(), &st) != 0) {
        lastError_ = SysError::last("open");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        lastError_ = notRegular("open", st);
        return false;
    }
    int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        lastError_ = SysError::last("open");
        return false;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        lastError_ = notRegular("open", st);
    } else {
        modeNote_ = narrowToOwner(fd, st, where());
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) lastError_ = SysError::last("read");
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return !lastError_;
}

bool ConfigStore::save() {
    // The save writes UTF-8 whatever the file said before, so its declaration must say so too.
    config::declareUtf8(doc_);
    // What XML cannot hold (a control character read from "&#1;", bytes that
    // are not UTF-8) is stored as U+FFFD, so that every XML reader takes the
    // file; the document in memory keeps what the rows were made from.
    pugi::xml_document clean;
    const pugi::xml_document* out = &doc_;
    if (!config::isStorable(doc_)) {
        clean.reset(doc_);
        config::makeStorable(clean);
        out = &clean;
    }
    // One element per line, as the default file is written, in the file's line ending.
    StringWriter w;
    out->save(w, "", pugi::format_indent | pugi::format_no_declaration, pugi::encoding_utf8);
    std::string text;
    text.reserve(w.out.size() + w.out.size() / 16);
    for (char c : w.out) {
        if (c == '\n' && crlf_) text += '\r';
        text += c;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!replaceFile(text)) return false;
    struct stat st {};
    if (stat(file_.c_str(), &st) == 0) stamp_ = FileStamp::of(st, text);
    return true;
}
