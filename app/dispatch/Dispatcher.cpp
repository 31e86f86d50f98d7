/*
 * Routes link packets from DTUs and the relay. Each parsed packet is checked against the network
 * mode and the relay's address, then it updates the DTU registry (logon, relay state, data) or
 * goes to the management channel that holds the properties slot. DTU data reaches the DTU's
 * virtual port, through the Modbus step where the port has one. Held writes are flushed together
 * at endBatch. Relay streams are cut into packets per stream object, with idle handling that first
 * asks the relay about a waiting header and later stops waiting. The registry is used under
 * RegGuard; streams, management channels, held ports and sender lines each have their own mutex.
 */
#include "app/dispatch/Dispatcher.h"

#include <optional>

#include <algorithm>
#include <cstdio>

#include "net/LogLine.h"

namespace {
// A takeover looks like a NAT rebinding; one line lets an operator tell them
// apart. Empty when the DTU was off line or stays where it was.
std::string moveLine(const _tagDTU& d, const VDIPAddress& to) {
    // An offline DTU's recorded address is no longer current, so moving from it is not a takeover.
    if (!d.online || d.addr == to) return {};
    return std::string("vsp-manager: DTU ") + d.devNo + " moved from " + d.addr.ToText() + " to " + to.ToText() + "\n";
}
}  // namespace

bool Dispatcher::knows(std::string_view devNo) {
    RegGuard g(reg_);
    return reg_.findDtu(g, devNo) != nullptr;
}

// The set is rebuilt only when the registry's generation has moved since the last build. For
// example, a cached set from generation 5 is returned as long as the registry still reports 5, and
// every caller shares that one immutable copy.
std::shared_ptr<const DeviceNumbers> Dispatcher::knownNumbers() {
    RegGuard g(reg_);
    const uint64_t gen = reg_.numbersGen(g);
    if (!numbers_ || gen != numbersGen_) {
        numbers_ = std::make_shared<const DeviceNumbers>(reg_.deviceNumbers(g));
        numbersGen_ = gen;
    }
    return numbers_;
}

Dispatcher::Stream& Dispatcher::streamOf(const void* stream) {
    auto it = streams_.find(stream);
    // Callers hold streamLock_. A stream seen for the first time is given a callback into
    // knownNumbers rather than a set, so its lookups follow the registry's current generation.
    if (it == streams_.end()) it = streams_.try_emplace(stream, [this] { return knownNumbers(); }).first;
    return it->second;
}

void Dispatcher::dispatchStream(const void* stream, const VDIPAddress& from, const uint8_t* data, uint32_t len) {
    std::lock_guard<std::mutex> lk(streamLock_);
    RelayStreamCutter& cut = streamOf(stream).cut;
    // Counts are taken before the chunk is fed, so reportStream logs only when this chunk changed
    // them. The cutter learns whether a logon answer is due before it cuts any bytes.
    const RelayStreamCutter::Counts before = cut.counts();
    cut.expectLogonAnswer(relay_.logonAnswerDue());
    // Every packet cut goes to dispatchPacket as a held relay-stream packet with its wire length,
    // while streamLock_ is still held.
    cut.feed(data, len, [&](const uint8_t* p, size_t n, size_t wire) {
        dispatchPacket(from, p, static_cast<uint32_t>(n), true, true, static_cast<uint32_t>(wire));
    });
    reportStream(before, cut.counts());
}

int Dispatcher::longestWaitMs() const {
    if (streamWaitMs_ > 0) return streamWaitMs_;
    // The relay hears from us at least this often, so it has sent what it
    // had by then; before its answer, the logon's repetition.
    constexpr int SECOND_MS = 1000, LOGON_REPEAT_MS = 4000;
    const int ticks = relay_.keepAliveTicks;
    // For example, keepAliveTicks 9 gives (9+1)*1000 = 10000 ms, and any value of 0 or below gives
    // 1000 ms.
    return relay_.logonOk ? std::max(ticks + 1, 1) * SECOND_MS : LOGON_REPEAT_MS;
}

int Dispatcher::streamWaitMs(const void* stream) {
    std::lock_guard<std::mutex> lk(streamLock_);
    const auto it = streams_.find(stream);
    if (it == streams_.end()) return -1;
    Stream& s = it->second;
    // Returns -1 when the stream is unknown or nothing is waiting, and 0 when a question is due or
    // the wait is over.
    const int64_t at = s.cut.waitingAt();
    if (at < 0) return -1;
    const uint64_t now = clock_.tickMs();
    if (at != s.waitAt) {  // a wait of its own, with a question of its own
        s.waitAt = at;
        s.sinceMs = now;
        s.asked = false;
    }
    // A question not yet asked comes first, so the caller wakes at once to send it.
    if (!s.asked && streamAsk_) return 0;
    // For example, a wait first seen at 1000 ms with a 4000 ms limit reports 2500 at tick 2500 and
    // 0 from tick 5000 on.
    const uint64_t over = s.sinceMs + static_cast<uint64_t>(longestWaitMs());
    return now >= over ? 0 : static_cast<int>(over - now);
}

void Dispatcher::streamIdle(const void* stream) {
    const VDIPAddress from;  // a stream's packets are the relay's, whoever the socket names
    std::string ask;
    {
        std::lock_guard<std::mutex> lk(streamLock_);
        const auto it = streams_.find(stream);
        if (it == streams_.end()) return;
        Stream& s = it->second;
        if (s.cut.waitingAt() != s.waitAt) return;  // decided meanwhile, or a new wait: asked for anew
        // The first idle call for a wait only asks, when asking is on. Only a later call past
        // longestWaitMs makes the cutter give up, and its packets go to dispatchPacket like fed
        // ones.
        if (!s.asked && streamAsk_) {
            s.asked = true;
            ask = s.cut.askAbout();
        } else if (clock_.tickMs() - s.sinceMs >= static_cast<uint64_t>(longestWaitMs())) {
            const RelayStreamCutter::Counts before = s.cut.counts();
            s.cut.idle([&](const uint8_t* p, size_t n, size_t wire) {
                dispatchPacket(from, p, static_cast<uint32_t>(n), true, true, static_cast<uint32_t>(wire));
            });
            reportStream(before, s.cut.counts());
        }
    }
    // The query is built and sent after the lock is released, so sendToRelay never runs under
    // streamLock_.
    if (ask.empty()) return;
    // Any DTU's state is a question the relay answers at any time (the
    // keep-alive asks the same); the answer's header, coming behind the
    // bytes that wait, tells what they are.
    uint8_t query[RELAY_DTU_HEADER];
    std::string user, pwd;
    net_.credentials(user, pwd);
    // The query names the waiting DTU and carries the current relay credentials.
    encodeRelayDtuHeader(query, RelayQuery, user, pwd, ask);
    net_.sendToRelay(query, RELAY_DTU_HEADER);
    ++streamQueries_;
}

void Dispatcher::newStream(const void* stream) {
    std::lock_guard<std::mutex> lk(streamLock_);
    Stream& s = streamOf(stream);
    // A reused stream object cuts afresh, and waitAt -1 makes the next wait count as new in
    // streamWaitMs.
    s.cut.reset();
    s.waitAt = -1;
}

void Dispatcher::endStream(const void* stream) {
    std::lock_guard<std::mutex> lk(streamLock_);
    const auto it = streams_.find(stream);
    if (it == streams_.end()) return;
    // The ended stream's counts are kept in endedStreams_, so streamCounts totals stay whole after
    // the stream is erased.
    endedStreams_ += it->second.cut.counts();
    streams_.erase(it);
}

RelayStreamCutter::Counts Dispatcher::streamCounts() {
    std::lock_guard<std::mutex> lk(streamLock_);
    RelayStreamCutter::Counts all = endedStreams_;
    for (const auto& [stream, s] : streams_) all += s.cut.counts();
    return all;
}

void Dispatcher::reportStream(const RelayStreamCutter::Counts& before, const RelayStreamCutter::Counts& after) {
    if (after == before) return;
    constexpr uint64_t MINUTE_MS = 60000;
    const uint64_t now = clock_.tickMs();
    // At most one line a minute is written across all streams. Zero in streamSaid_ means nothing
    // has been said yet, so a tick of 0 is stored as 1.
    if (streamSaid_ && now - streamSaid_ < MINUTE_MS) return;
    streamSaid_ = now ? now : 1;
    logLine("vsp-manager: relay stream: " + std::to_string(after.joined) + " joined, " +
            std::to_string(after.split) + " split packets, " + std::to_string(after.dropped) +
            " bytes of no packet, " + std::to_string(after.unknown) + " packets of unknown DTUs dropped, " +
            std::to_string(after.stalled) + " header bytes handed on with the packet before" +
            " on this connection so far; relay over UDP keeps packets apart\n");
}

bool Dispatcher::claimMgmt(const std::shared_ptr<MgmtChannel>& ch, uint64_t nowMs) {
    std::lock_guard<std::mutex> lk(propLock_);
    // Another channel keeps the slot while it waits and its deadline is still ahead. For example,
    // an owner waiting until 5000 refuses a claim at 4000 but yields at 5000.
    if (propForm_ && propForm_ != ch && propForm_->waiting() && nowMs < propForm_->until) return false;
    propForm_ = ch;
    return true;
}

void Dispatcher::releaseMgmt(const MgmtChannel* ch) {
    std::lock_guard<std::mutex> lk(propLock_);
    // Null releases everything, the listener included. An owner that releases hands the slot back
    // to the listener, or leaves it empty when the owner was the listener.
    if (!ch) {
        propForm_.reset();
        listener_.reset();
    } else if (propForm_.get() == ch) {
        propForm_ = listener_.get() == ch ? nullptr : listener_;
    }
}

void Dispatcher::setMgmtListener(const std::shared_ptr<MgmtChannel>& ch, uint64_t nowMs) {
    std::lock_guard<std::mutex> lk(propLock_);
    listener_ = ch;
    // Someone still waiting keeps it; the listener has it when they let go.
    if (!propForm_ || !propForm_->waiting() || nowMs >= propForm_->until) propForm_ = ch;
}

void Dispatcher::clearMgmtListener(const MgmtChannel* ch) {
    std::lock_guard<std::mutex> lk(propLock_);
    // A pointer that is not the current listener changes nothing.
    if (listener_.get() != ch) return;
    listener_.reset();
    if (propForm_.get() == ch) propForm_.reset();
}

bool Dispatcher::fromRelay(const VDIPAddress& from, bool relayStream) const {
    // A stream packet always counts as the relay's. A datagram counts as the relay's only when a
    // relay address with a nonzero port is set and the sender equals it.
    return relayStream || (net_.relayAddr.Port() != 0 && from == net_.relayAddr);
}

void Dispatcher::dispatchPacket(const VDIPAddress& from, const uint8_t* data, uint32_t len, bool relayStream,
                                bool hold, uint32_t wire) {
    LinkPacket p;
    // Partial or malformed packets are dropped without a word.
    if (parseLinkPacket(data, len, p) != Parsed::Complete) return;
    // Stream packets count the bytes they took on the wire; a datagram counts its own length.
    const uint32_t counted = wire ? wire : len;
    const NetMode mode = net_.mode();
    const bool relayType = p.type == RelayLogonAnswer || p.type == RelayDtuState || p.type == RelayDtuData;
    // Relay packet types from anyone but the relay are dropped. In Direct mode no relay is
    // expected, so they are not even counted or logged.
    if (relayType && !fromRelay(from, relayStream)) {
        if (mode != NetMode::Direct) stranger(from);
        return;
    }
    switch (p.type) {
    case DtuLogon:
        // In Relay mode a DTU's own logon is ignored, and its presence comes from relay state
        // packets.
        if (mode != NetMode::Relay) onDtuLogon(from, p, counted);
        return;
    case DtuData:
        // In Relay mode it counts from the relay or from the DTU itself, never from anyone else.
        onDtuData(from, p, counted, hold, mode == NetMode::Relay && fromRelay(from, relayStream));
        return;
    case RelayLogonAnswer: {
        RelayLogonAnswerPkt a;
        if (mode != NetMode::Direct && parseRelayLogonAnswer(data, len, a) == Parsed::Complete) relay_.onLogonAnswer(a);
        return;
    }
    case RelayDtuState:
        if (mode != NetMode::Direct) onRelayDtuState(data, len);
        return;
    case RelayDtuData:
        if (mode == NetMode::Relay) onDtuData(from, p, counted, hold, true);
        return;
    default:
        // Any other type is taken as an answer to a management request.
        onMgmtResponse(p, counted);
    }
}

void Dispatcher::onMgmtResponse(const LinkPacket& p, uint32_t len) {
    // An answer for the DTU the properties dialog shows.
    std::shared_ptr<MgmtChannel> ch;
    {
        std::lock_guard<std::mutex> lk(propLock_);
        // The channel is copied out under propLock_, so its handler runs with no lock held.
        ch = propForm_;
    }
    if (!ch) return;
    {
        RegGuard g(reg_);
        Row* row = reg_.row(g, ch->dtu);
        // An answer from any DTU but the one the channel is bound to is ignored and not counted.
        if (!row || p.devNo != row->dtu->devNo) return;
        row->dtu->received(len);
        row->shown.rx = row->dtu->rxBytes;
        reg_.rowsChanged(g);
        row->dtu->changed();
    }
    ch->onMgmtResponse(p.body, static_cast<uint32_t>(p.bodyLen));
}

void Dispatcher::onDtuLogon(const VDIPAddress& from, const LinkPacket& p, uint32_t len) {
    std::string moved;
    {
        RegGuard g(reg_);
        _tagDTU* d = reg_.findDtu(g, p.devNo);
        if (!d) return;
        d->lastLogon = clock_.localFileTime();
        // The move is reported before the address is overwritten, so the event and the line carry
        // the old address.
        moved = moveLine(*d, from);
        if (!moved.empty()) {
            d->moves.fetch_add(1, std::memory_order_relaxed);
            events_.moved(d->devNo, d->addr, from);
        }
        d->addr = from;
        d->received(len);
        d->logons.fetch_add(1, std::memory_order_relaxed);
        // The exchange makes only the change from offline to online raise an event, once per
        // change.
        if (!d->online.exchange(true)) events_.online(d->devNo, from, LinkCause::Logon);
        d->changed();
    }
    // The move line is passed on after the registry lock is released.
    moves_.add(moved);
}

void Dispatcher::onDtuData(const VDIPAddress& from, const LinkPacket& p, uint32_t len, bool hold, bool viaRelay) {
    std::shared_ptr<IVirtualPort> port;
    std::shared_ptr<_tagDTU> dtu;
    int portNo = 0;
    bool modbus = false;
    const std::atomic<uint64_t>* programSeq = nullptr;
    VDIPAddress dtuAt;
    std::optional<DropReason> dropped;
    {
        RegGuard g(reg_);
        _tagDTU* d = reg_.findDtu(g, p.devNo);
        if (!d) return;
        d->received(len);
        d->changed();
        // The shared pointer keeps the DTU alive once the guard is gone; everything used later is
        // copied out under it.
        dtu = d->shared_from_this();
        if (!d->online) {
            dropped = DropReason::Offline;
        } else {
            d->lastLogon = clock_.localFileTime();
            if (!d->selected) {
                dropped = DropReason::NotSelected;
            } else if (viaRelay || d->addr == from) {
                portNo = d->portNo;
                const _tagVSP& rec = reg_.port(g, portNo);
                port = rec.vsPortAx;
                modbus = rec.modbus;
                programSeq = &rec.modbusSeq;
            } else {
                dropped = DropReason::Stranger;
                dtuAt = d->addr;
            }
        }
    }
    if (dropped == DropReason::Stranger) {
        // Anyone who guesses a device number could write into its port.
        ++strangerData_;
        if (nameSender(from))
            logLine("vsp-manager: data for DTU " + std::string(p.devNo) + " from " + from.ToText() +
                    " ignored: the DTU is at " + dtuAt.ToText() + "\n");
    }
    // A selected, online DTU whose port has no virtual port object is counted as NotOpen.
    if (!dropped && !port) dropped = DropReason::NotOpen;
    if (dropped == DropReason::Stranger) {
        dtu->dropped(DropWay::FromDtu, DropReason::Stranger);  // its sender has a line of its own
        return;
    }
    if (dropped) {
        // Packets with no body add nothing to the drop record.
        if (p.bodyLen > 0) drops_.drop(*dtu, dtu->devNo, DropWay::FromDtu, *dropped);
        return;
    }
    if (p.bodyLen == 0) return;
    const int n = static_cast<int>(p.bodyLen);
    if (!modbus) {
        toPort(port, *dtu, portNo, p.body, n, hold);
    } else if (modbus_.answers(*dtu, *programSeq, p.body, n,
                               [&](const uint8_t* a, int len) { toPort(port, *dtu, portNo, a, len, hold); })) {
        port->WakeReader();  // it asks again when no copy can come
    }
}

void Dispatcher::toPort(const std::shared_ptr<IVirtualPort>& port, _tagDTU& dtu, int portNo, const uint8_t* p, int n, bool hold) {
    // A held write waits for the flush in endBatch. A write that takes nothing is a drop:
    // SlowProgram when a program has the port open, NotOpen otherwise.
    const int taken = hold ? port->WriteHeld(p, n) : port->Write(p, n);
    if (taken == 0) {
        const bool open = port->GetBoolProperty(PortProperty::InUse);
        drops_.drop(dtu, dtu.devNo, DropWay::FromDtu, open ? DropReason::SlowProgram : DropReason::NotOpen);
        return;
    }
    // The serial log shows what the port took, not a datagram it dropped.
    tapSerial(net_.tap, portNo, TapDir::Rx, p, static_cast<size_t>(n));
    if (!hold) return;
    std::lock_guard<std::mutex> lk(heldLock_);
    // Each port is listed once per batch, however many packets it took.
    if (std::find(held_.begin(), held_.end(), port) == held_.end()) held_.push_back(port);
}

void Dispatcher::stranger(const VDIPAddress& from) {
    ++strangers_;
    if (nameSender(from))
        logLine("vsp-manager: relay packet from " + from.ToText() + " ignored: the relay is " +
                net_.relayAddr.ToText() + "\n");
}

bool Dispatcher::nameSender(const VDIPAddress& from) {
    std::lock_guard<std::mutex> lk(strangerLock_);
    constexpr uint64_t MINUTE_MS = 60000;
    constexpr size_t MAX_SENDERS = 1024;  // a flood of forged senders stays bounded
    const uint64_t now = clock_.tickMs();
    // A full table is first purged of entries a minute old. If it is still full, a new sender is
    // not named, though a known one whose minute has passed still is.
    if (strangerLine_.size() >= MAX_SENDERS)
        std::erase_if(strangerLine_, [&](const auto& e) { return now - e.second >= MINUTE_MS; });
    const sockaddr_in sa = from.ToSockaddr();
    // The IPv4 address sits above the 16-bit port, both as stored in network byte order, so each
    // address and port pair has its own minute.
    const uint64_t key = uint64_t{sa.sin_addr.s_addr} << 16 | sa.sin_port;
    auto it = strangerLine_.find(key);
    if (it != strangerLine_.end() && now - it->second < MINUTE_MS) return false;
    if (it == strangerLine_.end() && strangerLine_.size() >= MAX_SENDERS) return false;
    strangerLine_[key] = now;
    return true;
}

void Dispatcher::endBatch() {
    std::vector<std::shared_ptr<IVirtualPort>> ports;
    {
        std::lock_guard<std::mutex> lk(heldLock_);
        // The swap empties held_ under the lock, so packets that arrive during the flush start a
        // new batch.
        ports.swap(held_);
    }
    // Outside the lock: a flush may write a line to a stderr that blocks.
    for (const auto& port : ports) port->Flush();
}

void Dispatcher::onRelayDtuState(const uint8_t* data, uint32_t len) {
    RelayDtuStatePkt st;
    if (parseRelayDtuState(data, len, st) != Parsed::Complete) return;
    uint8_t connect[RELAY_DTU_HEADER];
    VDIPAddress dtuAddr;
    std::string moved;
    bool fastRelay = false;
    {
        RegGuard g(reg_);
        _tagDTU* d = reg_.findDtu(g, st.devNo);
        if (!d) return;
        d->changed();
        // An offline state clears the address. It takes the relay's last logon time only when that
        // time is positive and no later than FILETIME_LAST, and only a change from online raises
        // the offline event.
        if (st.offline()) {
            d->addr = VDIPAddress();
            if (st.lastLogon > 0 && st.lastLogon <= FILETIME_LAST) d->lastLogon = st.lastLogon;
            if (d->online.exchange(false)) events_.offline(d->devNo, LinkCause::Relay, "the relay says it is off line");
            return;
        }
        d->lastLogon = clock_.localFileTime();
        moved = moveLine(*d, st.addr());
        if (!moved.empty()) {
            d->moves.fetch_add(1, std::memory_order_relaxed);
            events_.moved(d->devNo, d->addr, st.addr());
        }
        d->addr = st.addr();
        const NetMode mode = net_.mode();
        // Only in Relay mode does a relay state mark the DTU online.
        if (mode == NetMode::Relay && !d->online.exchange(true)) events_.online(d->devNo, d->addr, LinkCause::Relay);
        fastRelay = mode == NetMode::FastRelay;
        if (fastRelay) {
            std::string user, pwd;
            net_.credentials(user, pwd);
            // The connect header is encoded while the registry lock keeps the DTU in place, and it
            // is sent after the lock is released.
            encodeRelayDtuHeader(connect, RelayConnect, user, pwd, d->devNo);
            dtuAddr = d->addr;
        }
    }
    moves_.add(moved);
    if (!fastRelay) return;
    // Fast Relay: ask the relay to connect the DTU, and open our side of the
    // path with a one-byte datagram straight to it.
    net_.sendToRelay(connect, RELAY_DTU_HEADER);
    // When the relay refused us, nothing is sent to the DTU.
    if (net_.relayRefused) return;
    if (auto s = net_.socket()) s->SendTo(dtuAddr, connect, 1);
}
