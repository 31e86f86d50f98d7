#include "vsp/PtyPort.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include <utility>

#include "net/VDEvent.h"
#include "net/LogLine.h"
#include "vsp/LinkGuardian.h"

namespace {
// Binary-clean: no echo, no line editing, no CR/LF translation.
void makeRaw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &t);
}

// A line for standard error, queued once the port's lock is let go.
struct LaterLine {
    std::string text;
    ~LaterLine() {
        if (!text.empty()) logLine(text);
    }
};

uint64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool isOurLink(const std::string& path, const std::string& terminals) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = 0;
    return linkguard::isTerminal(target, terminals);
}
}  // namespace

PtyPort::~PtyPort() { Delete(); }

std::function<std::shared_ptr<IVirtualPort>()> ptyPortMaker(const std::string& dir, PtyAccess access) {
    // One watcher for every port: inotify instances are few per user.
    auto watcher = std::make_shared<PtyWatcher>();
    return [dir, watcher, access] { return std::make_shared<PtyPort>(dir, watcher, access); };
}

bool PtyPort::CreatePort(const std::string& name) { return make(name, false); }

bool PtyPort::Attach(const std::string& name) { return make(name, true); }

bool PtyPort::fail(const char* call) {
    error_ = SysError::last(call);
    closeAll();
    return false;
}

namespace {
// A new pseudo-terminal, binary-clean and open to whom `access` names. Its
// slave is opened here once and closed again: from then on the master
// reports hang-up until a program opens it.
SysError openPair(const PtyAccess& access, int& master, std::string& slavePath) {
    const bool own = !access.terminals.empty();
    master = open(own ? (access.terminals + "/ptmx").c_str() : "/dev/ptmx", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) return SysError::last("open ptmx");
    auto failed = [&](const char* call) {
        SysError e = SysError::last(call);
        close(master);
        master = -1;
        return e;
    };
    // By its number, not ptsname: that names /dev/pts, whatever the instance.
    int unlock = 0;
    unsigned number = 0;
    if (ioctl(master, TIOCSPTLCK, &unlock) != 0) return failed("unlockpt");
    if (ioctl(master, TIOCGPTN, &number) != 0) return failed("ptsname");
    const std::string path = (own ? access.terminals : std::string("/dev/pts")) + "/" + std::to_string(number);
    // Opened through the master: the slave of this very terminal.
    const int slave = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0) return failed("open slave");
    bool ok = true;
    const char* call = "";
    if (access.group >= 0 && fchown(slave, static_cast<uid_t>(-1), static_cast<gid_t>(access.group)) != 0)
        ok = false, call = "fchown";
    else if (access.mode >= 0 && fchmod(slave, static_cast<mode_t>(access.mode)) != 0)
        ok = false, call = "fchmod";
    if (!ok) {
        SysError e = SysError::last(call);
        close(slave);
        close(master);
        master = -1;
        return e;
    }
    makeRaw(slave);
    close(slave);
    slavePath = path;
    return {};
}

// True while no program holds the terminal's slave: the kernel's count.
bool nobodyOn(int master) {
    pollfd p{master, 0, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
}
}  // namespace

bool PtyPort::make(const std::string& name, bool takeOver) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (master_ >= 0) return false;
        if (!makeLocked(name, takeOver)) return false;
    }
    // Outside the lock: the watcher may call back at once. Watched before
    // the link exists, so no program can open the port unseen.
    SysError e;
    int wd = watcher_ ? watcher_->add(slavePath_, [this] { return onEvent(); }, e) : -1;
    std::unique_lock<std::mutex> lk(mu_);
    if (wd < 0) {
        error_ = watcher_ ? e : SysError{"inotify_add_watch", EINVAL};
        closeAll();
        return false;
    }
    wd_ = wd;
    if (!linkguard::place(link_, slavePath_, master_, false, e)) {
        error_ = e;
        lk.unlock();
        watcher_->remove(wd);
        lk.lock();
        wd_ = -1;
        closeAll();
        return false;
    }
    return true;
}

bool PtyPort::makeLocked(const std::string& name, bool takeOver) {
    error_ = {};
    // Passable for the ports' group whatever the service's umask.
    if (mkdir(dir_.c_str(), 0755) == 0) chmod(dir_.c_str(), 0755);
    std::string link = dir_ + "/" + name;
    struct stat st{};
    if (lstat(link.c_str(), &st) == 0) {
        // Only a link left by an earlier run of ours is taken over.
        if (!takeOver || !S_ISLNK(st.st_mode) || !isOurLink(link, access_.terminals)) {
            error_ = {"symlink", EEXIST};
            return false;
        }
        unlink(link.c_str());
    }
    if (SysError e = openPair(access_, master_, slavePath_); e.call) {
        error_ = e;
        return false;
    }
    link_ = link;
    name_ = name;
    inUse_ = false;
    renew_ = false;
    return true;
}

void PtyPort::closeAll() {
    if (master_ >= 0) {
        close(master_);
        master_ = -1;
    }
    queue_.clear();
}

void PtyPort::Delete() {
    // The watcher first, without our lock: its call-back takes it.
    if (watcher_) watcher_->remove(wd_);
    LaterLine later;
    std::lock_guard<std::mutex> lk(mu_);
    wd_ = -1;
    if (master_ < 0) return;
    endDropBurstLocked(later.text);
    unopenedLineLocked(later.text, true);
    // The link before the master: its number stays ours until the link is gone.
    linkguard::remove(link_, slavePath_);
    closeAll();
    inUse_ = false;
}

int PtyPort::InQueueCount() {
    int n = 0;
    if (master_ < 0 || ioctl(master_, FIONREAD, &n) != 0) return 0;
    return n;
}

int PtyPort::Read(uint8_t* buf, int count) {
    // The reader's thread alone reads, and alone renews the master.
    if (master_ < 0 || count <= 0) return 0;
    ssize_t n = read(master_, buf, static_cast<size_t>(count));
    return n > 0 ? static_cast<int>(n) : 0;  // EIO: nobody holds the port, and nothing is left
}

size_t PtyPort::queuedBytes() const {
    std::lock_guard<std::mutex> lk(mu_);
    return queue_.cost();
}

void PtyPort::flushLocked() {
    // All that waits in one call, as far as the program has room for it.
    iovec iov[2];
    while (int k = queue_.spans(iov)) {
        ssize_t n = writev(master_, iov, k);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the program has not read yet: wait for room
        queue_.consume(static_cast<size_t>(n));
    }
}

void PtyPort::endDropBurstLocked(std::string& line) {
    if (!burstDatagrams_) return;
    char buf[256];
    std::snprintf(buf, sizeof buf, "vsp-manager: %s: %llu datagrams (%llu bytes) from its DTUs dropped: the program reads slower than they send\n",
                  name_.c_str(), static_cast<unsigned long long>(burstDatagrams_),
                  static_cast<unsigned long long>(burstBytes_));
    line = buf;
    burstDatagrams_ = burstBytes_ = 0;
}

bool PtyPort::enqueueLocked(const uint8_t* buf, size_t len, size_t done) {
    // A datagram partly written is kept whole; one that would pass the
    // limit is dropped whole, never cut.
    if (queue_.push(buf, len, done)) return true;
    ++burstDatagrams_;
    burstBytes_ += len;
    ++droppedDatagrams_;
    droppedBytes_ += len;
    return false;
}

bool PtyPort::unheardLocked(size_t len, std::string& say) {
    // The kernel is asked before anything is dropped: an open the watcher
    // has not handed over yet counts.
    if (!inUse_) settleLocked(say);
    if (inUse_) return false;
    // Nobody has the port open: the bytes are lost, as on a real line,
    // rather than kept for whichever program opens it next.
    ++unopenedBurstDatagrams_;
    unopenedBurstBytes_ += len;
    unopenedBytes_ += len;
    return true;
}

void PtyPort::unopenedLineLocked(std::string& say, bool last) {
    // One line for the drops between two uses, folded into the next line
    // when the port is opened again within a minute.
    constexpr uint64_t FOLD_MS = 60000;
    if (!unopenedBurstDatagrams_) return;
    const uint64_t now = monotonicMs();
    if (!last && unopenedLineMs_ && now - unopenedLineMs_ < FOLD_MS) return;
    char buf[256];
    std::snprintf(buf, sizeof buf, "vsp-manager: %s: %llu datagrams (%llu bytes) from its DTUs dropped: no program had the port open\n",
                  name_.c_str(), static_cast<unsigned long long>(unopenedBurstDatagrams_),
                  static_cast<unsigned long long>(unopenedBurstBytes_));
    say += buf;
    unopenedBurstDatagrams_ = unopenedBurstBytes_ = 0;
    unopenedLineMs_ = now;
}

int PtyPort::Write(const uint8_t* buf, int count) {
    LaterLine later;
    std::lock_guard<std::mutex> lk(mu_);
    if (master_ < 0 || count <= 0) return 0;
    const size_t len = static_cast<size_t>(count);
    if (unheardLocked(len, later.text)) return 0;
    flushLocked();
    size_t done = 0;
    if (queue_.empty()) {
        while (done < len) {
            ssize_t n = write(master_, buf + done, len - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done == len) {
            endDropBurstLocked(later.text);
            return count;
        }
    }
    if (!enqueueLocked(buf, len, done)) return 0;
    endDropBurstLocked(later.text);
    kick_.Set();
    return count;
}

int PtyPort::WriteHeld(const uint8_t* buf, int count) {
    LaterLine later;
    std::lock_guard<std::mutex> lk(mu_);
    if (master_ < 0 || count <= 0) return 0;
    const size_t len = static_cast<size_t>(count);
    if (unheardLocked(len, later.text)) return 0;
    // Room is made by writing what waits before a datagram is given up.
    if (!queue_.fits(len)) flushLocked();
    if (!enqueueLocked(buf, len, 0)) return 0;
    endDropBurstLocked(later.text);
    return count;
}

void PtyPort::Flush() {
    LaterLine later;
    std::lock_guard<std::mutex> lk(mu_);
    if (master_ < 0 || queue_.empty()) return;
    flushLocked();
    if (queue_.empty())
        endDropBurstLocked(later.text);
    else
        kick_.Set();  // the reader writes the rest as the program reads
}

int PtyPort::LineSpeed() {
    static constexpr std::pair<speed_t, int> RATES[] = {
        {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
        {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
        {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
        {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
        {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
        {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
    };
    termios t{};
    {
        std::lock_guard<std::mutex> lk(mu_);
        // A master's settings are its slave's: what the program set.
        if (master_ < 0 || tcgetattr(master_, &t) != 0) return 0;
    }
    const speed_t s = cfgetospeed(&t);
    for (const auto& [code, rate] : RATES)
        if (code == s) return rate;
    return 0;
}

bool PtyPort::GetBoolProperty(PortProperty id) { return id == PortProperty::InUse && inUse_; }

std::string PtyPort::onEvent() {
    std::string say;
    std::lock_guard<std::mutex> lk(mu_);
    if (master_ < 0) return say;
    settleLocked(say);
    wake_.Set();
    return say;
}

void PtyPort::settleLocked(std::string& say) {
    const bool nobody = nobodyOn(master_);
    if (!nobody && !inUse_) beginUseLocked(say);
    if (nobody && inUse_) endUseLocked(say);
}

void PtyPort::beginUseLocked(std::string& say) {
    inUse_ = true;
    unopenedLineLocked(say, false);
}

void PtyPort::endUseLocked(std::string& say) {
    // What waited for the program is lost with it, and said.
    size_t lost = queue_.bytes();  // a datagram's head that reached the program is not counted
    queue_.clear();
    endDropBurstLocked(say);
    // A look of our own, while nobody else is there: what the program left
    // unread goes, so the next program starts clean, and an exclusive flag
    // the program set goes with it. Our open and close are seen by the
    // watcher too, and only make the port look again.
    int fd = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EBUSY) {
        renew_ = true;  // exclusive, and only root may open it now
        kick_.Set();
    } else if (fd >= 0) {
        // Read, not flushed: a read also takes what the kernel has not
        // handed to the line discipline yet, so every byte is counted.
        uint8_t sink[4096];
        for (ssize_t n; (n = read(fd, sink, sizeof sink)) > 0;) lost += static_cast<size_t>(n);
        int unread = 0;  // a half line, where the program left the port in line mode
        if (ioctl(fd, FIONREAD, &unread) == 0 && unread > 0) lost += static_cast<size_t>(unread);
        ioctl(fd, TIOCNXCL);
        tcflush(fd, TCIFLUSH);
        close(fd);
    }
    if (lost > 0) {
        unopenedBytes_ += lost;
        char buf[200];
        std::snprintf(buf, sizeof buf, "vsp-manager: %s: %zu bytes from its DTUs dropped: the program closed the port before reading them\n",
                      name_.c_str(), lost);
        say += buf;
    }
    inUse_ = false;  // last: who sees the end sees its count
}

void PtyPort::renew() {
    renew_ = false;
    int master = -1;
    std::string path;
    if (SysError e = openPair(access_, master, path); e.call) {
        logLine(name_ + ": left exclusive by its last program and no new terminal: " + e.text() + "\n");
        return;
    }
    SysError e;
    int wd = watcher_->add(path, [this] { return onEvent(); }, e);
    if (wd < 0 || !linkguard::place(link_, path, master, true, e)) {
        if (wd >= 0) watcher_->remove(wd);
        close(master);
        logLine(name_ + ": left exclusive by its last program and no new terminal: " + e.text() + "\n");
        return;
    }
    int oldWd, oldMaster;
    std::string oldPath;
    {
        std::lock_guard<std::mutex> lk(mu_);
        oldWd = wd_;
        oldMaster = master_;
        oldPath = slavePath_;
        wd_ = wd;
        master_ = master;
        slavePath_ = path;
    }
    watcher_->remove(oldWd);
    linkguard::remove(link_, oldPath);  // the link leads to the new one: only the guardian's copy goes
    close(oldMaster);
    logLine(name_ + ": left exclusive by its last program; a new terminal now stands behind the port\n");
}

bool PtyPort::WaitInput(VDEvent& stop, int timeoutMs) {
    if (renew_) renew();
    if (master_ < 0) return !stop.Wait(timeoutMs < 0 ? 1000 : timeoutMs);
    short events = POLLIN;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (!queue_.empty()) events |= POLLOUT;
    }
    // While nobody holds the port the master says hang-up at once: the
    // reader then waits for the watcher's word instead, once the program's
    // last words are read.
    pollfd fds[3] = {{master_, events, 0}, {kick_.Fd(), POLLIN, 0}, {wake_.Fd(), POLLIN, 0}};
    if (!inUse_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) return !stop.Wait(0);
        fds[0].fd = -1;
    }
    if (stop.WaitWith(fds, 3, timeoutMs) == VDEvent::Signalled) return false;
    if (fds[1].revents & POLLIN) kick_.Wait(0);
    if (fds[2].revents & POLLIN) wake_.Wait(0);
    const short got = fds[0].revents;
    if ((got & POLLHUP) && !(got & POLLIN)) {
        LaterLine later;
        std::lock_guard<std::mutex> lk(mu_);
        settleLocked(later.text);
    } else if (got & POLLOUT) {
        LaterLine later;
        std::lock_guard<std::mutex> lk(mu_);
        flushLocked();
        if (queue_.empty()) endDropBurstLocked(later.text);
    }
    return true;
}
