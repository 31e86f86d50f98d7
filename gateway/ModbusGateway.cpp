/*
 * A Modbus TCP gateway: one thread accepts masters, cuts MBAP requests from their streams and
 * queues each as an RTU job on a Line per DTU, which sends one job at a time through ModbusLinks.
 * Answers come in on other threads through answer and unclear, which check waiting_ under lock_,
 * post to inbox_ and wake epoll through the eventfd; the run loop then turns them into MBAP
 * replies. lock_ guards waiting_, inbox_, closed_ and the per-master counts that status readers
 * take. masters_ and lines_ belong to the run thread until stop joins it. Deadlines from clock_
 * set the epoll time-out, retries and the sweep of masters.
 */
#include "gateway/ModbusGateway.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>


namespace {
// Epoll tags for the listening socket and the eventfd. Every other tag is a master id, so
// nextMaster_ must never hand out these two values.
constexpr uint64_t LISTENER = 0;
constexpr uint64_t WAKE = std::numeric_limits<uint64_t>::max();
// Checked only when a send would block: a backlog above 1 MiB then ends the master.
constexpr size_t OUT_LIMIT = 1 << 20;     // a master that reads none of its answers is let go
constexpr uint64_t BUSY_RETRY_US = 2000;  // while the port's program has a request out on the DTU
// At most 16 reads of 4096 bytes, 64 KiB, per master for each epoll event.
constexpr int READS_PER_EVENT = 16;       // one master's flood leaves the others their turn

std::string countsText(const GatewayCounts& c) {
    return std::to_string(c.requests) + " requests, " + std::to_string(c.answered) + " answered, " +
           std::to_string(c.timedOut) + " timed out, " + std::to_string(c.noPath) + " no path, " +
           std::to_string(c.busy) + " busy, " + std::to_string(c.sendFailed) + " send failed, " +
           std::to_string(c.broadcast) + " broadcast, " + std::to_string(c.abandoned) + " abandoned";
}

// The same as JSON members, without the braces.
std::string countsJson(const GatewayCounts& c) {
    return "\"requests\": " + std::to_string(c.requests) + ", \"answered\": " + std::to_string(c.answered) +
           ", \"timedOut\": " + std::to_string(c.timedOut) + ", \"noPath\": " + std::to_string(c.noPath) +
           ", \"busy\": " + std::to_string(c.busy) + ", \"sendFailed\": " + std::to_string(c.sendFailed) +
           ", \"broadcast\": " + std::to_string(c.broadcast) + ", \"abandoned\": " + std::to_string(c.abandoned);
}

}  // namespace

ModbusGateway::ModbusGateway(ModbusLinks& links, Clock& clock, GatewayOptions o)
    : links_(links), clock_(clock), o_(o) {}

ModbusGateway::~ModbusGateway() { stop(); }

// fail records errno and calls stop, which closes whatever descriptors were opened so far; with no
// thread started yet, stop joins nothing.
bool ModbusGateway::start(SysError& err) {
    auto fail = [&](const char* call) {
        err = SysError::last(call);
        stop();
        return false;
    };
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return fail("socket");
    const int one = 1;
    // Lets a restarted gateway bind the port while old connections are still in TIME_WAIT.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = o_.listen.ToSockaddr();
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return fail("bind");
    if (::listen(listenFd_, 64) < 0) return fail("listen");
    socklen_t len = sizeof sa;
    // Reads back the bound port, which is the real one when the listen address asked for port 0.
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd_ < 0 || wakeFd_ < 0) return fail("epoll");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = LISTENER;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
    ev.data.u64 = WAKE;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
    // The object must already be owned by a shared_ptr, as GatewayRun makes it, or
    // shared_from_this throws. From here on, answers can arrive from other threads.
    links_.setSink(shared_from_this());
    // The thread starts last, once every descriptor is registered with epoll.
    thread_ = std::thread([this] { run(); });
    return true;
}

void ModbusGateway::stop() {
    // The sink is cleared first so no new answers are offered; closed_ set under lock_ then means
    // an answer being handed over either finishes before this or is refused.
    links_.setSink(nullptr);
    {
        std::lock_guard<std::mutex> lk(lock_);  // an answer being handed over is done, or late
        closed_ = true;
    }
    if (thread_.joinable()) {
        // Set before the wake write, so the loop sees it when epoll_wait returns.
        stop_ = true;
        const uint64_t one = 1;
        if (::write(wakeFd_, &one, sizeof one) < 0) {
        }
        thread_.join();
    }
    for (auto& [id, m] : masters_) ::close(m.fd);
    masters_.clear();
    // exchange leaves -1 behind, so a second stop, such as the destructor's after GatewayRun's,
    // closes nothing twice.
    for (int* fd : {&listenFd_, &epollFd_, &wakeFd_})
        if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

// Accepted only while this DTU's waiting sequence matches. Erasing the entry makes a second copy,
// or an answer that comes after giveUp, return false.
bool ModbusGateway::answer(const DtuLinkState& dtu, uint64_t seq, const uint8_t* p, int len) {
    std::lock_guard<std::mutex> lk(lock_);
    const auto it = waiting_.find(&dtu);
    if (closed_ || it == waiting_.end() || it->second != seq) return false;
    waiting_.erase(it);
    post({&dtu, seq, std::vector<uint8_t>(p, p + len)});
    return true;
}

// Unlike answer, keeps the waiting_ entry and posts empty bytes with againUs, so the run loop
// sends the same request again at that time under the same sequence.
void ModbusGateway::unclear(const DtuLinkState& dtu, uint64_t seq, uint64_t againUs) {
    std::lock_guard<std::mutex> lk(lock_);
    const auto it = waiting_.find(&dtu);
    if (closed_ || it == waiting_.end() || it->second != seq) return;
    post({&dtu, seq, {}, againUs});
}

// Called with lock_ held by both callers. The eventfd write wakes epoll_wait.
void ModbusGateway::post(Answer a) {
    inbox_.push_back(std::move(a));
    const uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
    }  // the counter is full: it is signalled already
}

void ModbusGateway::status(StatusFacts& out) const {
    std::lock_guard<std::mutex> lk(lock_);
    out.add("modbus tcp", "modbusTcp", o_.listen.ToText().substr(0, o_.listen.ToText().rfind(':')) + ":" + std::to_string(port_));
    // The JSON starts as "[", so a separator goes in only once its size is above 1, which is after
    // the first element.
    StatusFact masters{"modbus tcp masters\t" + std::to_string(shown_.size()) + " connected\n", "modbusTcpMasters", "["};
    for (const auto& [id, m] : shown_) {
        masters.lines += "modbus tcp master " + m.first + "\t" + countsText(m.second) + "\n";
        masters.json += std::string(masters.json.size() > 1 ? ", " : "") + "{\"address\": " + jsonString(m.first) +
                        ", " + countsJson(m.second) + "}";
    }
    masters.json += "]";
    out.add(std::move(masters));
    out.add({"modbus tcp masters gone\t" + countsText(gone_) + "\n", "modbusTcpMastersGone", "{" + countsJson(gone_) + "}"});
}

GatewayCounts ModbusGateway::totals() const {
    std::lock_guard<std::mutex> lk(lock_);
    GatewayCounts all = gone_;
    for (const auto& [id, m] : shown_) all += m.second;
    return all;
}

// Groups by IP without the port, joining the gone masters' counts with those still connected.
std::vector<std::pair<std::string, GatewayCounts>> ModbusGateway::byMasterAddress() const {
    std::lock_guard<std::mutex> lk(lock_);
    std::map<std::string, GatewayCounts> all = goneByAddress_;
    for (const auto& [id, m] : shown_) all[m.first.substr(0, m.first.rfind(':'))] += m.second;
    return {all.begin(), all.end()};
}

// The member pointer picks the field to bump. lock_ is taken because status and totals read these
// counts from other threads.
void ModbusGateway::count(uint64_t master, uint64_t GatewayCounts::*field) {
    std::lock_guard<std::mutex> lk(lock_);
    const auto it = shown_.find(master);
    // A request that ends after its master left is still counted, with those gone.
    GatewayCounts& c = it != shown_.end() ? it->second.second : gone_;
    ++(c.*field);
}

// pending is the number of a master's requests not yet ended; when it drops to 0, the idle clock
// restarts from now. A master already erased, or one at 0, is left alone.
void ModbusGateway::ended(uint64_t master, uint64_t GatewayCounts::*field) {
    count(master, field);
    const auto it = masters_.find(master);
    if (it == masters_.end() || it->second.pending == 0) return;
    if (--it->second.pending == 0) it->second.quietUs = clock_.tickUs();
}

// With a set time-out, the time-out plus the DTU's p99: 500 ms and a 30 ms p99 give 530000 µs.
// Without one, p99 plus a margin, and never below FIT_ONE_SECOND_US.
uint64_t ModbusGateway::answerTimeoutUs(uint64_t p99Us, int timeoutMs) {
    if (timeoutMs > 0) return static_cast<uint64_t>(timeoutMs) * 1000 + p99Us;
    return std::max<uint64_t>(FIT_ONE_SECOND_US, p99Us + PAST_P99_US);
}

uint64_t ModbusGateway::timeoutUs(const DtuLinkState& dtu) const {
    return answerTimeoutUs(dtu.modbus.summary().p99Us, o_.timeoutMs);
}

// A dead master counts as gone: no replies are queued for it, and pump abandons its jobs.
ModbusGateway::Master* ModbusGateway::master(uint64_t id) {
    const auto it = masters_.find(id);
    return it == masters_.end() || it->second.dead ? nullptr : &it->second;
}

// Each turn runs in this order: socket events, posted answers, line deadlines and retries, pumping
// the queues, the sweep, then removal of dead masters.
void ModbusGateway::run() {
    epoll_event ev[64];
    while (!stop_) {
        const int n = epoll_wait(epollFd_, ev, 64, waitMs(clock_.tickUs()));
        for (int i = 0; i < n; ++i) {
            const uint64_t id = ev[i].data.u64;
            if (id == LISTENER) {
                accept();
            } else if (id == WAKE) {
                // Drains the eventfd counter so the level-triggered wake does not fire again at
                // once.
                uint64_t v;
                if (::read(wakeFd_, &v, sizeof v) < 0) {
                }
            } else if (Master* m = master(id)) {
                if (ev[i].events & EPOLLOUT) flush(*m);
                if (ev[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readMaster(*m);
            }
        }
        // Handled outside lock_ because answered reaches pump, which takes lock_ itself, and
        // std::mutex does not allow that twice.
        std::vector<Answer> got;
        {
            std::lock_guard<std::mutex> lk(lock_);
            got.swap(inbox_);
        }
        for (const Answer& a : got) answered(a);
        const uint64_t now = clock_.tickUs();
        for (auto& [key, line] : lines_) {
            if (line.busy && now >= line.deadlineUs) {
                giveUp(line, false);
            } else if (line.busy && line.againUs && now >= line.againUs) {
                // No copy of the earlier answer can come now: what answers this is its own.
                line.againUs = 0;
                // While a line is busy, the front of its queue is the job in flight.
                const Job& j = line.queue.front();
                if (links_.askAgain(line.dtu, j.rtu, j.len, line.seq) == ModbusLinks::Send::Failed) giveUp(line, true);
            }
            pump(line, now);
        }
        sweep(now);
        for (auto it = masters_.begin(); it != masters_.end();) {
            if (!it->second.dead) {
                ++it;
                continue;
            }
            close(it->second);
            // Dead masters are erased only here, at the end of the turn, so no Master reference
            // taken earlier in the turn dangles.
            it = masters_.erase(it);
        }
    }
}

// The earliest of the line deadlines, the retry times and the masters' header or idle limits,
// rounded up to whole ms: 1500 µs ahead gives 2. -1 means nothing is due and epoll waits without a
// limit.
int ModbusGateway::waitMs(uint64_t now) const {
    uint64_t next = std::numeric_limits<uint64_t>::max();
    for (const auto& [key, line] : lines_) {
        if (line.busy)
            next = std::min(next, line.againUs ? std::min(line.againUs, line.deadlineUs) : line.deadlineUs);
        else if (!line.queue.empty())
            next = std::min(next, std::min(line.queue.front().deadlineUs, std::max(line.deadlineUs, now)));
    }
    for (const auto& [id, m] : masters_) {
        if (!m.in.empty())
            next = std::min(next, m.beganUs + static_cast<uint64_t>(o_.headerMs) * 1000);
        else if (m.pending == 0)
            next = std::min(next, m.quietUs + static_cast<uint64_t>(o_.idleMs) * 1000);
    }
    if (next == std::numeric_limits<uint64_t>::max()) return -1;
    return next <= now ? 0 : static_cast<int>((next - now + 999) / 1000);
}

// Loops until accept4 fails, since the listener is non-blocking. Beyond maxMasters, a connection
// is accepted and closed at once.
void ModbusGateway::accept() {
    for (;;) {
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        if (masters_.size() >= o_.maxMasters) {
            ::close(fd);
            continue;
        }
        const int one = 1;
        // Small replies go out at once instead of waiting to be merged by Nagle's algorithm.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Master m;
        m.fd = fd;
        m.id = nextMaster_++;
        m.quietUs = clock_.tickUs();
        m.name = VDIPAddress::FromSockaddr(sa).ToText();
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = m.id;
        epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
        {
            std::lock_guard<std::mutex> lk(lock_);
            // Entered under lock_ because status readers iterate over shown_.
            shown_[m.id] = {m.name, {}};
        }
        masters_.emplace(m.id, std::move(m));
    }
}

// Cuts every complete MBAP frame from what has arrived and keeps the rest. beganUs marks when the
// pending partial request began, for the headerMs limit.
void ModbusGateway::readMaster(Master& m) {
    uint8_t buf[4096];
    for (int i = 0; i < READS_PER_EVENT; ++i) {
        const ssize_t n = ::read(m.fd, buf, sizeof buf);
        // 0 is end of stream; EPOLLHUP and EPOLLERR also lead here and end the master.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            m.dead = true;
            return;
        }
        if (n < 0) break;
        if (m.in.empty()) m.beganUs = clock_.tickUs();
        m.in.insert(m.in.end(), buf, buf + n);
        size_t at = 0;
        for (;;) {
            const MbapCut c = mbapCut(m.in.data() + at, m.in.size() - at);
            if (c.kind == MbapCut::NeedMore) break;
            if (c.kind == MbapCut::Bad) {  // no way back into step with this stream
                m.dead = true;
                return;
            }
            request(m, mbapRequest(m.in.data() + at, c.len));
            at += static_cast<size_t>(c.len);
            // A reply made inside request can find the send failing and mark the master dead.
            if (m.dead) return;
        }
        m.in.erase(m.in.begin(), m.in.begin() + static_cast<std::ptrdiff_t>(at));
        // What is left is the start of the next request, so its time is counted from this read.
        if (at > 0 && !m.in.empty()) m.beganUs = clock_.tickUs();  // the next request began in this read
        // A short read means the socket is drained for now.
        if (n < static_cast<ssize_t>(sizeof buf)) break;
    }
}

// Each request is counted and raises pending before its fate is known. Every path then calls ended
// once: at once for no route, not ready or a full queue, or later when its queued job ends.
void ModbusGateway::request(Master& m, const MbapRequest& r) {
    const uint64_t now = clock_.tickUs();
    Job j;
    j.master = m.id;
    j.tid = r.tid;
    j.unit = r.unit;
    j.fc = r.pdu[0];
    j.broadcast = r.unit == MODBUS_BROADCAST;
    count(m.id, &GatewayCounts::requests);
    ++m.pending;
    if (j.broadcast) {
        j.len = mbapToRtu(r, j.rtu);
        return broadcast(m, j, now);
    }
    bool ready = false;
    const std::shared_ptr<DtuLinkState> dtu = links_.route(r.unit, ready);
    if (!dtu) {
        ended(m.id, &GatewayCounts::noPath);
        return exception(j, MB_PATH_UNAVAILABLE);
    }
    ++dtu->modbus.gwRequests;
    if (!ready) {  // off line or not selected: it cannot answer
        ++dtu->modbus.gwTimedOut;
        ended(m.id, &GatewayCounts::timedOut);
        return exception(j, MB_TARGET_FAILED);
    }
    // Keyed by the raw pointer; the line keeps the shared_ptr, so the key's object stays alive as
    // long as the line does.
    Line& line = lines_[dtu.get()];
    if (!line.dtu) line.dtu = dtu;
    if (line.queue.size() >= o_.queuePerDtu) {
        ++dtu->modbus.gwBusy;
        ended(m.id, &GatewayCounts::busy);
        return exception(j, MB_SERVER_BUSY);
    }
    j.len = mbapToRtu(r, j.rtu);
    // The deadline covers only being sent; the time for the answer is set when the job leaves.
    j.deadlineUs = now + static_cast<uint64_t>(o_.queueWaitMs) * 1000;  // to be sent by then
    line.queue.push_back(j);
    pump(line, now);
}

// Ended at once, since no answer is awaited. Each DTU gets its own copy of the job, which pump
// never checks against the master.
void ModbusGateway::broadcast(Master& m, Job j, uint64_t now) {
    // Unit 0 goes where a port's program would send it: to every DTU of the
    // ports that route it, each in its turn; no slave answers, nor do we.
    ended(m.id, &GatewayCounts::broadcast);
    j.deadlineUs = now + static_cast<uint64_t>(o_.queueWaitMs) * 1000;
    for (const std::shared_ptr<DtuLinkState>& dtu : links_.broadcastRoutes()) {
        Line& line = lines_[dtu.get()];
        if (!line.dtu) line.dtu = dtu;
        if (line.queue.size() >= o_.queuePerDtu) continue;  // a DTU that full gets no broadcast
        line.queue.push_back(j);
        pump(line, now);
    }
}

// Drops fronts whose master left or whose send deadline passed, then sends the front once the DTU
// is free; it stops at the first job in flight or the first wait.
void ModbusGateway::pump(Line& line, uint64_t now) {
    while (!line.busy && !line.queue.empty()) {
        const Job& j = line.queue.front();
        if (!j.broadcast && !master(j.master)) {  // its master left
            ended(j.master, &GatewayCounts::abandoned);
            line.queue.pop_front();
            continue;
        }
        if (now >= j.deadlineUs) {
            if (!j.broadcast) {
                ++line.dtu->modbus.gwTimedOut;
                ended(j.master, &GatewayCounts::timedOut);
                exception(j, MB_TARGET_FAILED);
            }
            line.queue.pop_front();
            continue;
        }
        // When a line is not busy, deadlineUs holds the retry time set by a Busy or Draining
        // result.
        if (line.deadlineUs > now) return;  // the DTU is taken: tried again then
        const uint64_t seq = nextSeq_++;
        if (!j.broadcast) {
            std::lock_guard<std::mutex> lk(lock_);
            waiting_[line.dtu.get()] = seq;  // before it leaves: the answer may be quick
        }
        uint64_t at = 0;
        const ModbusLinks::Send sent = links_.send(line.dtu, j.rtu, j.len, seq, timeoutUs(*line.dtu), at);
        // A broadcast awaits no answer, so the next job can go out at once.
        if (sent == ModbusLinks::Send::Sent && j.broadcast) {
            line.queue.pop_front();
            continue;
        }
        if (sent == ModbusLinks::Send::Sent) {
            line.busy = true;
            line.seq = seq;
            // Timed from at, when the request actually left, not from now.
            line.deadlineUs = at + timeoutUs(*line.dtu);  // from when it left
            return;
        }
        if (!j.broadcast) {
            std::lock_guard<std::mutex> lk(lock_);
            waiting_.erase(line.dtu.get());
        }
        if (sent == ModbusLinks::Send::Busy || sent == ModbusLinks::Send::Draining) {
            // The port's program has a request out (looked at again soon), or
            // the DTU drains after a time-out (until its end, or soon if it
            // is still chattering then).
            line.deadlineUs = sent == ModbusLinks::Send::Busy ? now + BUSY_RETRY_US : std::max(at, now + BUSY_RETRY_US);
            return;
        }
        // Any other result ends the job with a target-failed exception, counted as sendFailed only
        // for Failed.
        if (!j.broadcast) {
            ++line.dtu->modbus.gwTimedOut;
            ended(j.master, sent == ModbusLinks::Send::Failed ? &GatewayCounts::sendFailed : &GatewayCounts::timedOut);
            exception(j, MB_TARGET_FAILED);
        }
        line.queue.pop_front();
    }
}

// Acts only while waiting_ still holds this sequence; whichever of giveUp and answer takes the
// entry first decides the job's outcome.
void ModbusGateway::giveUp(Line& line, bool sendFailed) {
    bool over;
    {
        std::lock_guard<std::mutex> lk(lock_);
        const auto it = waiting_.find(line.dtu.get());
        over = it != waiting_.end() && it->second == line.seq;
        if (over) waiting_.erase(it);
    }
    if (!over) return;  // its answer came just now and is in the inbox
    links_.expire(*line.dtu, line.seq);  // its answer may still come: the DTU drains
    ++line.dtu->modbus.gwTimedOut;
    ended(line.queue.front().master, sendFailed ? &GatewayCounts::sendFailed : &GatewayCounts::timedOut);
    exception(line.queue.front(), MB_TARGET_FAILED);
    finish(line);
}

void ModbusGateway::finish(Line& line) {
    line.queue.pop_front();
    line.busy = false;
    line.deadlineUs = 0;
    line.againUs = 0;
}

// An answer for a line that is no longer busy, or that carries another sequence, is dropped. One
// with againUs only schedules the resend.
void ModbusGateway::answered(const Answer& a) {
    const auto it = lines_.find(a.dtu);
    if (it == lines_.end() || !it->second.busy || it->second.seq != a.seq) return;
    Line& line = it->second;
    if (a.againUs) {
        line.againUs = a.againUs;
        return;
    }
    const Job& j = line.queue.front();
    uint8_t out[MBAP_MAX];
    const int n = rtuToMbap(j.tid, a.bytes.data(), static_cast<int>(a.bytes.size()), out);
    ++line.dtu->modbus.gwAnswered;
    ended(j.master, &GatewayCounts::answered);  // counted before its master can see it
    if (n > 0) reply(j.master, out, n);
    finish(line);
    // The next queued job is sent at once instead of waiting for the next turn.
    pump(line, clock_.tickUs());
}

void ModbusGateway::exception(const Job& j, uint8_t code) {
    // 9 bytes hold an MBAP exception: the 7-byte header, the function code and the exception code.
    uint8_t out[9];
    reply(j.master, out, mbapException(j.tid, j.unit, j.fc, code, out));
}

// A reply for a master that is gone or dead is dropped.
void ModbusGateway::reply(uint64_t id, const uint8_t* p, int len) {
    Master* m = master(id);
    if (!m) return;
    m->out.insert(m->out.end(), p, p + len);
    flush(*m);
}

// Sends until the buffer is empty or the send would block. m.writing tracks whether EPOLLOUT is
// set, so epoll_ctl runs only when that need changes.
void ModbusGateway::flush(Master& m) {
    while (!m.out.empty()) {
        const ssize_t n = ::send(m.fd, m.out.data(), m.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m.out.erase(m.out.begin(), m.out.begin() + n);
            continue;
        }
        // A send of 0 bytes, any other error, or a backlog over the limit ends the master.
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && m.out.size() <= OUT_LIMIT) break;
        m.dead = true;
        return;
    }
    const bool want = !m.out.empty();
    if (want == m.writing) return;
    m.writing = want;
    epoll_event ev{};
    ev.events = EPOLLIN | (want ? EPOLLOUT : 0u);
    ev.data.u64 = m.id;
    epoll_ctl(epollFd_, EPOLL_CTL_MOD, m.fd, &ev);
}

// Moves the master's counts from shown_ into gone_ and goneByAddress_. Once ADDRESSES_KEPT
// distinct IPs are held, any new IP is added under "other".
void ModbusGateway::close(Master& m) {
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, m.fd, nullptr);
    ::close(m.fd);
    std::lock_guard<std::mutex> lk(lock_);
    const auto it = shown_.find(m.id);
    if (it == shown_.end()) return;
    gone_ += it->second.second;
    const std::string ip = it->second.first.substr(0, it->second.first.rfind(':'));
    const bool kept = goneByAddress_.count(ip) || goneByAddress_.size() < ADDRESSES_KEPT;
    goneByAddress_[kept ? ip : "other"] += it->second.second;
    shown_.erase(it);
}

// Marks as dead a master whose partial request is older than headerMs, or one with no pending
// request that has been quiet for idleMs.
void ModbusGateway::sweep(uint64_t now) {
    // Checking now >= since first keeps the subtraction from wrapping when since is later than
    // now.
    auto past = [now](uint64_t since, int ms) { return now >= since && now - since >= static_cast<uint64_t>(ms) * 1000; };
    for (auto& [id, m] : masters_) {
        if (m.dead) continue;
        if (!m.in.empty())
            m.dead = past(m.beganUs, o_.headerMs);
        else if (m.pending == 0)
            m.dead = past(m.quietUs, o_.idleMs);
    }
}
