/*
 * Opens and closes the virtual COM ports and answers the callbacks of their reader threads. Each
 * port number maps to a registry record, and every access to a record holds a RegGuard. openPort
 * makes a port through the injected maker, creating or attaching COMn, then resets the record,
 * empties its DTU list and starts a PortReader. closePort stops the reader first and only then
 * detaches the reader and port under the lock. The reader callbacks walk DTU lists and count drops
 * under the registry lock, and they write their log lines only after it is released.
 */
#include "app/ports/PortTable.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "net/LogLine.h"

bool PortTable::portOpen(int n) const {
    if (n <= 0 || n >= PORT_COUNT) return false;
    RegGuard g(reg_);
    return reg_.port(g, n).vsPortAx != nullptr;
}

bool PortTable::portInUse(int n) const {
    std::shared_ptr<IVirtualPort> port;
    if (n > 0 && n < PORT_COUNT) {
        RegGuard g(reg_);
        port = reg_.port(g, n).vsPortAx;
    }
    // The port is copied out under the lock so that the property is read without holding the
    // registry lock.
    return port && port->GetBoolProperty(PortProperty::InUse);
}

SerProto PortTable::portSerProto(int n) const {
    if (n <= 0 || n >= PORT_COUNT) return SerProto::Unknow;
    RegGuard g(reg_);
    return reg_.port(g, n).serProto;
}

bool PortTable::portLineGap(int n) const {
    if (n <= 0 || n >= PORT_COUNT) return false;
    RegGuard g(reg_);
    return reg_.port(g, n).lineGap;
}

namespace {
// dropped and unopened stay zero for a closed port, whose vsPortAx is null.
PortTable::PortState stateOf(const _tagVSP& rec) {
    PortTable::PortState st;
    st.lineGap = rec.lineGap;
    st.modbus = rec.modbus;
    st.unrouted = rec.unrouted;
    // Atomic counters of the port: no lock of the port's is taken.
    if (rec.vsPortAx) {
        st.dropped = rec.vsPortAx->DroppedBytes();
        st.unopened = rec.vsPortAx->UnopenedBytes();
    }
    return st;
}
}  // namespace

std::vector<PortTable::PortState> PortTable::portStates() const {
    // Index 0 stays default-built, so out[n] is port n.
    std::vector<PortState> out(PORT_COUNT);
    RegGuard g(reg_);
    for (int n = 1; n < PORT_COUNT; ++n) out[static_cast<size_t>(n)] = stateOf(reg_.port(g, n));
    return out;
}

PortTable::PortState PortTable::portState(int n) const {
    if (n <= 0 || n >= PORT_COUNT) return {};
    RegGuard g(reg_);
    return stateOf(reg_.port(g, n));
}

void PortTable::setModbus(int n, bool on) {
    if (n <= 0 || n >= PORT_COUNT) return;
    RegGuard g(reg_);
    reg_.port(g, n).modbus = on;
}

bool PortTable::portModbus(int n) const {
    if (n <= 0 || n >= PORT_COUNT) return false;
    RegGuard g(reg_);
    return reg_.port(g, n).modbus;
}

void PortTable::setLineGap(int n, bool on) {
    if (n <= 0 || n >= PORT_COUNT) return;
    RegGuard g(reg_);
    reg_.port(g, n).lineGap = on;
}

bool PortTable::openPort(int n, NetProto netProto, AppProto appProto, SerProto serProto) {
    if (n <= 0 || n >= PORT_COUNT) return false;
    // An open port is left as it is and still counts as success.
    if (portOpen(n)) return true;
    lastError_ = {};
    std::shared_ptr<IVirtualPort> port = makePort_ ? makePort_() : nullptr;
    std::string name = "COM" + std::to_string(n);
    // CreatePort is tried first and Attach to an existing COMn only when it fails. With no maker,
    // or a null port, lastError_ stays empty.
    if (!port || (!port->CreatePort(name) && !port->Attach(name))) {
        if (port) lastError_ = port->LastError();
        return false;
    }
    port->SetStrictBaudrate(false);
    PortReader* reader;
    {
        RegGuard g(reg_);
        _tagVSP& rec = reg_.port(g, n);
        rec.vsPortAx = port;
        rec.netProto = netProto;
        rec.appProto = appProto;
        rec.serProto = serProto;
        rec.lineGap = false;
        rec.modbus = false;
        rec.unrouted = 0;
        std::fill(std::begin(rec.unroutedSaid), std::end(rec.unroutedSaid), uint8_t{0});
        rec.uncutBytes = 0;
        rec.uncutSaidMs.reset();
        // Drops any DTU list left on the record, so a reopened port starts with no DTUs.
        reg_.clearList(g, n);
        rec.reader = std::make_unique<PortReader>(*this, clock_, n, port, rec);
        reader = rec.reader.get();
        reg_.addGroup(g, n);
    }
    // Started after the lock is released.
    reader->Start();
    return true;
}

void PortTable::closePort(int n) {
    if (n < 0 || n >= PORT_COUNT) return;
    // Only this thread opens and closes ports, so the reader stays put while
    // it is told to stop and waited for (without the lock: it may need it).
    PortReader* reader;
    {
        RegGuard g(reg_);
        reader = reg_.port(g, n).reader.get();
    }
    // Stopped while still in the record and before the lock is taken, as the reader may need the
    // lock to finish.
    if (reader) reader->Stop();
    std::unique_ptr<PortReader> done;
    std::shared_ptr<IVirtualPort> port;
    {
        RegGuard g(reg_);
        _tagVSP& rec = reg_.port(g, n);
        // Reader and port are moved out under the lock; the port is deleted outside it, and the
        // reader is destroyed when done leaves scope.
        done.swap(rec.reader);
        port.swap(rec.vsPortAx);
    }
    if (port) port->Delete();
}

size_t PortTable::collectTargets(int n, bool firstOnly, int led, std::vector<ReaderTarget>& out) {
    RegGuard g(reg_);
    // A led of -1 or 255 means any DTU of the port; any other value names one, so led 3 only looks
    // at DTUs whose ledMap holds 3.
    const bool named = led >= 0 && led != 255;
    size_t meant = 0;
    // missed_ is reused on every call and is filled only while g holds the registry lock.
    missed_.clear();
    for (const std::shared_ptr<_tagDTU>* link = &reg_.port(g, n).dtuHead; *link; link = &(*link)->next) {
        const std::shared_ptr<_tagDTU>& d = *link;
        if (named && !ledHas(d->ledMap, static_cast<unsigned>(led))) continue;
        // meant counts each DTU the frame is for, whether or not it can take the frame, and is
        // returned either way.
        ++meant;
        if (!d->selected || !d->online) {
            missed_.push_back(d.get());
            continue;
        }
        out.push_back({d, d->addr, d->devNo});
        // With firstOnly, DTUs after the first taker are neither counted nor marked missed.
        if (firstOnly) break;
    }
    // A frame named for a DTU that cannot take it is that DTU's drop; one
    // for any DTU is a drop only when nobody took it, and then the selected
    // DTUs' (off line), or where none is selected, everyone's.
    if (!named && !out.empty()) return meant;
    // Example: an unnamed frame, A selected but offline and B unselected, nobody taking it;
    // anySelected is true, so only A gets an Offline drop. With neither selected, both get
    // NotSelected.
    bool anySelected = false;
    for (const _tagDTU* d : missed_) anySelected |= d->selected;
    for (_tagDTU* d : missed_) {
        if (!named && anySelected && !d->selected) continue;
        drops_.drop(*d, d->devNo, DropWay::ToDtu, d->selected ? DropReason::Offline : DropReason::NotSelected);
    }
    return meant;
}

bool PortTable::addressOf(const DtuLinkState& dtu, VDIPAddress& at) {
    RegGuard g(reg_);
    const auto& d = static_cast<const _tagDTU&>(dtu);
    // False once unlink has deselected and off-lined the DTU.
    if (!d.selected || !d.online) return false;
    at = d.addr;
    return true;
}

void PortTable::unrouted(int n, int unit) {
    bool say = false;
    {
        RegGuard g(reg_);
        _tagVSP& rec = reg_.port(g, n);
        ++rec.unrouted;
        // unroutedSaid is a bitmap with one bit per unit, so unit 13 is bit 5 of byte 1.
        say = !ledHas(rec.unroutedSaid, static_cast<unsigned>(unit));
        rec.unroutedSaid[unit >> 3] |= static_cast<uint8_t>(1u << (unit & 7));
    }
    // Once per unit and port: the count goes on in list.
    if (say)
        logLine("COM" + std::to_string(n) + ": Modbus request for unit " + std::to_string(unit) +
                " dropped: no DTU of the port serves it\n");
}

void PortTable::uncut(int n, int bytes) {
    constexpr uint64_t MINUTE_MS = 60000;
    std::string line;
    {
        RegGuard g(reg_);
        _tagVSP& rec = reg_.port(g, n);
        // Pieces of no request also raise the unrouted count shown in portStates.
        ++rec.unrouted;
        rec.uncutBytes += static_cast<uint64_t>(bytes);
        const uint64_t now = clock_.tickMs();
        // One line a minute at most: a noisy line must not flood the log.
        if (!rec.uncutSaidMs || now - *rec.uncutSaidMs >= MINUTE_MS) {
            line = "vsp-manager: COM" + std::to_string(n) + ": " + std::to_string(rec.uncutBytes) +
                   " bytes that form no Modbus request dropped: no DTU of the port is theirs\n";
            rec.uncutSaidMs = now;
            rec.uncutBytes = 0;
        }
    }
    if (!line.empty()) logLine(line);
}
