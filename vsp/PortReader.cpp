#include "vsp/PortReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vsp/Framing.h"
#include "modbus/Modbus.h"
#include "vsp/SerialCut.h"

namespace {
constexpr int BURST_LIMIT = 1200;
constexpr int RETRY_PAUSE_MS = 5;
// A pass sends what it queued once this many packets or bytes wait.
constexpr size_t BATCH_PACKETS = 64;
constexpr size_t BATCH_BYTES = 64 * 1024;
// Reads per pass while the program keeps the port full, so that a stop
// is still seen.
constexpr int READS_PER_PASS = 8;
}  // namespace

PortReader::PortReader(ReaderHost& host, Clock& clock, int portNo, std::shared_ptr<IVirtualPort> port,
                       const PortLine& line)
    : host_(host), clock_(clock), portNo_(portNo), port_(std::move(port)), line_(line) {
    targets_.reserve(16);
}

PortReader::~PortReader() { Stop(); }

uint32_t PortReader::entry(void* self) {
    static_cast<PortReader*>(self)->run();
    return 0;
}

void PortReader::Start() { thread_.Start(&PortReader::entry, this); }

void PortReader::Stop() {
    stop_.Set();
    thread_.Wait(VDThread::INFINITE);
}

void PortReader::prepare() {
    gen_ = host_.headerGen();
    mode_ = host_.linkMode();
    std::string user, pwd;
    if (mode_ == NetMode::Relay) host_.relayCredentials(user, pwd);
    env_.make(mode_, line_.appProto, user, pwd);
    env_.wrap(buf_, "");
    fill_ = room();
}

void PortReader::run() {
    lastRx_ = clock_.tickUs();
    gapUs_ = burstGapUs(false, 0);
    port_->SetDSR(true);
    port_->SetCTS(true);
    prepare();
    for (;;) {
        int timeout = -1;
        if (fill_ > room()) {
            const uint64_t quiet = clock_.tickUs() - lastRx_;
            const uint64_t gap = static_cast<uint64_t>(waitUs());
            timeout = quiet > gap ? 0 : static_cast<int>((gap - quiet) / 1000 + 1);
        }
        if (holding_) timeout = timeout < 0 ? heldWaitMs() : std::min(timeout, heldWaitMs());
        if (const int again = againWaitMs(); again >= 0) timeout = timeout < 0 ? again : std::min(timeout, again);
        if (!port_->WaitInput(stop_, timeout)) return;
        askAgain();
        // A changed mode or credential takes effect between bursts.
        if (fill_ == room() && host_.headerGen() != gen_) prepare();
        pass();
    }
}

void PortReader::pass() {
    if (in_.empty()) in_.resize(READ_CHUNK);  // a port never woken costs none
    const int size = static_cast<int>(in_.size());
    if (line_.netProto != NetProto::Socket) {
        // No transport for this port: its data is dropped, never left to spin on.
        for (int i = 0; i < READS_PER_PASS && port_->Read(in_.data(), size) == size; ++i) {
        }
        return;
    }
    const SerProto proto = line_.serProto;
    bool got = false;
    for (int i = 0; i < READS_PER_PASS; ++i) {
        int n = port_->Read(in_.data(), size);
        if (n <= 0) break;
        got = true;
        tapSerial(host_.tap(), portNo_, TapDir::Tx, in_.data(), static_cast<size_t>(n));
        feed(in_.data(), n, proto);
        if (n < size) break;
    }
    if (got) {
        lastRx_ = clock_.tickUs();
        // The speed is the program's to change at any time: looked up as data comes.
        const bool atLineSpeed = cutsBursts(proto) && line_.lineGap;
        gapUs_ = burstGapUs(atLineSpeed, atLineSpeed ? port_->LineSpeed() : 0);
    } else if (fill_ > room() && clock_.tickUs() - lastRx_ > static_cast<uint64_t>(waitUs())) {
        cut(proto, true);  // an incomplete frame is dropped, a burst leaves
    }
    if (holding_) sendHeld();
    sendQueued();
}

int PortReader::waitUs() const {
    // A request a pause has split at line speed waits for its end as long
    // as a burst without line speed would.
    return modbusPending_ && line_.modbus ? std::max(gapUs_, burstGapUs(false, 0)) : gapUs_;
}

void PortReader::feed(const uint8_t* data, int n, SerProto proto) {
    // The bytes pass through the frame buffer as they would arrive one
    // buffer-full at a time: a burst is cut above its limit, a frame leaves
    // as soon as it is complete.
    while (n > 0) {
        int take = std::min(n, FRAME_BUF_SIZE - fill_);
        std::memcpy(buf_ + fill_, data, static_cast<size_t>(take));
        fill_ += take;
        data += take;
        n -= take;
        cut(proto, false);
        if (cutsBursts(proto) && fill_ > BURST_LIMIT) cut(proto, true);
    }
}

void PortReader::cut(SerProto proto, bool ended) {
    const CutRule rule{proto, line_.modbus, frameCapacity()};
    modbusPending_ = false;
    while (fill_ > room()) {
        const SerialCut c = cutSerial(rule, buf_ + room(), fill_ - room(), ended);
        if (c.kind == SerialCut::NeedMore) {
            modbusPending_ = c.request;
            return;
        }
        if (c.kind == SerialCut::Complete)
            sendCut(proto, rule.modbus, c.len);
        else if (cutsBursts(proto))
            sendPiece(proto, c.len);  // a controller port drops what is no frame
        consume(c.len);
    }
}

void PortReader::sendCut(SerProto proto, bool modbus, int len) {
    if (!cutsBursts(proto)) {
        sendFrame(len);
    } else if (modbus) {
        sendModbus(proto, len);
    } else {
        collect(proto == SerProto::Unknow, -1);
        for (const ReaderTarget& t : targets_) queue(t, buf_, room() + len);
        targets_.clear();
    }
}

size_t PortReader::collect(bool firstOnly, int led) {
    targets_.clear();
    return host_.collectTargets(portNo_, firstOnly, led, targets_);
}

void PortReader::consume(int len) {
    std::memmove(buf_ + room(), buf_ + room() + len, static_cast<size_t>(fill_ - room() - len));
    fill_ -= len;
}

void PortReader::sendPiece(SerProto proto, int len) {
    // With a good CRC it is a request of a function we cannot measure, ended
    // by silence or by the next request: routed by its unit.
    if (len >= 4 && modbusCrcOk(buf_ + room(), len)) {
        sendModbus(proto, len);
        return;
    }
    if (proto == SerProto::Unknow) {
        // The port's one DTU, as any burst: nowhere else it could go wrong.
        collect(true, -1);
        for (const ReaderTarget& t : targets_) queue(t, buf_, room() + len);
        targets_.clear();
    } else {
        host_.uncut(portNo_, len);  // no DTU of its own, and never all of them
    }
}

void PortReader::sendModbus(SerProto proto, int len) {
    const int unit = buf_[room()];
    if (proto == SerProto::Unknow) {
        collect(true, -1);  // one DTU at a time, as any burst
    } else if (unit == MODBUS_BROADCAST) {
        collect(false, -1);
    } else {
        // A unit whose DTU cannot take it now is that DTU's, counted there.
        if (host_.collectUnit(portNo_, unit, targets_) == 0) host_.unrouted(portNo_, unit);
    }
    // Every request ends the wait for the one before.
    const ModbusOwner owner{ModbusOwner::Program, ++line_.modbusSeq};
    giveUp();
    if (targets_.empty()) return;
    auto same = [&](const Held& h) {
        return std::equal(h.targets.begin(), h.targets.end(), targets_.begin(), targets_.end(),
                          [](const ReaderTarget& a, const ReaderTarget& b) { return a.dtu == b.dtu; });
    };
    constexpr size_t HELD_MAX = 16;  // a program writing ahead of a draining DTU loses its oldest
    if (held_.empty() || !same(held_.back())) {
        if (held_.size() >= HELD_MAX) held_.pop_front();
        held_.emplace_back();
    }
    Held& h = held_.back();
    h.targets.swap(targets_);
    targets_.clear();
    h.pkt.assign(buf_, buf_ + room() + len);
    h.len = len;
    h.gen = gen_;
    h.owner = owner;
    holding_ = true;
    sendHeld();
}

void PortReader::giveUp() {
    for (const ReaderTarget& t : asked_) t.dtu->modbus.expire(clock_, askedOwner_);
    asked_.clear();
}

void PortReader::sendHeld() {
    while (!held_.empty()) {
        Held& h = held_.front();
        if (h.gen != gen_) {  // made for a mode or credentials that have changed since
            held_.pop_front();
            continue;
        }
        const uint8_t* rtu = h.pkt.data() + room();
        size_t taken = 0;
        uint64_t at = 0;
        while (taken < h.targets.size() &&
               h.targets[taken].dtu->modbus.claim(clock_, rtu, h.len, h.owner, at) == ModbusGuard::Claim::Taken)
            ++taken;
        if (taken < h.targets.size()) {
            // All its DTUs at once, or none: it waits on.
            for (size_t i = 0; i < taken; ++i) h.targets[i].dtu->modbus.unclaim(h.owner);
            break;
        }
        giveUp();
        for (const ReaderTarget& t : h.targets) {
            queue(t, h.pkt.data(), room() + h.len, &h.owner);
            asked_.push_back(t);
        }
        askedOwner_ = h.owner;
        askedPkt_.assign(h.pkt.begin(), h.pkt.end());
        askedLen_ = h.len;
        askedGen_ = h.gen;
        held_.pop_front();
    }
    holding_ = !held_.empty();
}

int PortReader::againWaitMs() const {
    if (askedGen_ != gen_) return -1;  // made for other settings: never sent again
    int ms = -1;
    const uint64_t now = clock_.tickUs();
    for (const ReaderTarget& t : asked_) {
        const uint64_t at = t.dtu->modbus.againAt(askedOwner_);
        if (!at) continue;
        const int wait = at <= now ? 0 : static_cast<int>((at - now) / 1000 + 1);
        ms = ms < 0 ? wait : std::min(ms, wait);
    }
    return ms;
}

void PortReader::askAgain() {
    if (asked_.empty() || askedGen_ != gen_) return;
    const uint64_t now = clock_.tickUs();
    bool any = false;
    for (const ReaderTarget& t : asked_) {
        const uint64_t at = t.dtu->modbus.againAt(askedOwner_);
        if (!at || now < at) continue;
        ReaderTarget to = t;  // where the DTU is now
        const bool reachable = host_.addressOf(*t.dtu, to.addr);
        // Marked before it leaves (the answer may be quick), and once only,
        // whether it can go or not.
        if (!t.dtu->modbus.askedAgain(clock_, askedOwner_) || !reachable) continue;
        queue(to, askedPkt_.data(), room() + askedLen_, &askedOwner_, true);
        any = true;
    }
    if (any) sendQueued();
}

int PortReader::heldWaitMs() const {
    int ms = 0;
    if (held_.empty()) return 0;
    for (const ReaderTarget& t : held_.front().targets) ms = std::max(ms, t.dtu->modbus.waitMs(clock_));
    return ms;
}

void PortReader::sendFrame(int len) {
    const int led = frameLed(buf_ + room(), len);
    collect(led != 255, led);
    for (const ReaderTarget& t : targets_) queue(t, buf_, room() + len);
    targets_.clear();
}

void PortReader::queue(const ReaderTarget& t, uint8_t* pkt, int len, const ModbusOwner* modbus, bool again) {
    // Made for the first packet: a port that never sends costs none of it,
    // one that does never allocates again.
    if (queuedBytes_.capacity() == 0) {
        queued_.reserve(BATCH_PACKETS);
        queuedBytes_.reserve(BATCH_BYTES + FRAME_BUF_SIZE);
        batch_.reserve(BATCH_PACKETS);
    }
    env_.wrap(pkt, t.devNo);
    if (queued_.size() >= BATCH_PACKETS || queuedBytes_.size() + static_cast<size_t>(len) > BATCH_BYTES) sendQueued();
    const size_t at = queuedBytes_.size();
    queuedBytes_.insert(queuedBytes_.end(), pkt, pkt + len);
    const VDIPAddress dest = mode_ == NetMode::Relay ? host_.relayAddress() : t.addr;
    queued_.push_back({t.dtu, dest, at, len, modbus != nullptr, again, modbus ? *modbus : ModbusOwner{}});
}

void PortReader::sendQueued() {
    if (queued_.empty()) return;
    const bool relay = mode_ == NetMode::Relay;
    // One at a time once a batch call sent nothing (a stream, or a full buffer).
    bool single = false;
    size_t i = 0;
    while (i < queued_.size()) {
        // Made for a mode or credentials that have changed since: not sent.
        if (host_.headerGen() != gen_) break;
        if (relay && host_.relayRefused()) break;  // a relay too new for us gets nothing more
        std::shared_ptr<VDAsyncSocket> sock = host_.socket();
        if (!sock) break;  // no socket for these settings: nothing can go
        int sent = 0;
        if (!single) {
            // The packets of DTUs still selected and on line, in one call.
            batch_.clear();
            for (size_t j = i; j < queued_.size() && queued_[j].dtu->selected && queued_[j].dtu->online; ++j)
                batch_.push_back({queued_[j].to, queuedBytes_.data() + queued_[j].at, queued_[j].len});
            if (!batch_.empty()) {
                sent = sock->SendBatch(batch_.data(), static_cast<int>(batch_.size()));
                single = sent == 0;
            }
        }
        for (int k = 0; k < sent; ++k, ++i) {
            // Through the relay, its device-number field is not counted as sent.
            queued_[i].dtu->sent(env_.counted(queued_[i].len));
            queued_[i].dtu->changed();
        }
        if (i == queued_.size()) break;
        // The one that did not go (or whose DTU left) takes the slow road:
        // waits for room, pauses after an error, or is given up.
        const Queued& q = queued_[i];
        if (!transmit(*q.dtu, q.to, queuedBytes_.data() + q.at, q.len, q.modbus) && q.modbus)
            unsent(*q.dtu, q.owner, q.again);
        ++i;
    }
    for (; i < queued_.size(); ++i)  // not sent at all
        if (queued_[i].modbus) unsent(*queued_[i].dtu, queued_[i].owner, queued_[i].again);
    queued_.clear();
    queuedBytes_.clear();
}

void PortReader::unsent(DtuLinkState& dtu, const ModbusOwner& owner, bool again) {
    // Outstanding only once it went whole: the DTU is free again at once;
    // but a request sent once already drains, for that answer may come.
    if (again)
        dtu.modbus.expire(clock_, owner);
    else
        dtu.modbus.unclaim(owner);
    dtu.dropped(DropWay::ToDtu, DropReason::SendFailed);
}

bool PortReader::transmit(DtuLinkState& dtu, const VDIPAddress& dest, const uint8_t* pkt, int len, bool once) {
    const bool relay = mode_ == NetMode::Relay;
    const int minimum = room() ? room() + 1 : 0;  // the envelope whole, with data behind it
    const uint8_t* data = pkt;
    int cur = len;
    // Retries end when the port stops or the DTU leaves the eligible set.
    while (dtu.selected && dtu.online) {
        if (host_.headerGen() != gen_) return false;
        if (relay && host_.relayRefused()) return false;
        std::shared_ptr<VDAsyncSocket> sock = host_.socket();
        if (!sock) return false;
        int r = sock->SendTo(dest, data, cur);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The send buffer is full: wait for room, not for a clock.
            if (!sock->WaitWritable(stop_, RETRY_PAUSE_MS * 20)) return false;
            continue;
        }
        // A Modbus request is not sent again after an error: by then its
        // master has moved on, and a write done late is worse than none.
        if (r < 0 && once) return false;
        if (r < 0 || r < minimum || (r == 0 && cur > 0)) {
            data = pkt;  // the packet starts again from its first byte
            cur = len;
            if (stop_.Wait(RETRY_PAUSE_MS)) return false;
            continue;
        }
        dtu.sent(env_.counted(r));
        dtu.changed();
        if (r >= cur) return true;
        // Short send: the header stays, the unsent bytes follow it, in a
        // private copy.
        int unsent = cur - r;
        std::memmove(copy_, data, static_cast<size_t>(room()));
        std::memmove(copy_ + room(), data + r, static_cast<size_t>(unsent));
        data = copy_;
        cur = room() + unsent;
    }
    return false;
}
