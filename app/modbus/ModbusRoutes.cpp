// Which DTU serves a unit, for a port's program and for the gateway, and
// the gateway's requests sent to it in the DTU's envelope.
#include <algorithm>
#include <iterator>

#include "app/modbus/ModbusLinks.h"
#include "modbus/Modbus.h"
#include "net/VDEvent.h"
#include "vsp/DtuEnvelope.h"

namespace {
// A short send on the relay's stream is finished behind a new header, as the
// port reader does; this long at most, so the gateway's loop stays live.
constexpr int SHORT_SEND_TRIES = 10;
constexpr int SHORT_SEND_WAIT_MS = 5;

// A port the gateway's requests may go through.
bool gatewayPort(const _tagVSP& rec) { return rec.modbus && rec.vsPortAx && rec.netProto == NetProto::Socket; }

// The unit rule, over the ports first..last that `use` admits: `visit` each
// DTU whose list names `unit`; only when none does, each whose list names
// none (it takes the units nobody names). `visit` returns false to stop.
// Returns how many DTUs serve the unit (up to a stop).
template <class Use, class Visit>
size_t eachServer(Registry& reg, const RegGuard& g, int first, int last, int unit, Use&& use, Visit&& visit) {
    static const uint8_t none[32] = {};
    size_t serving = 0;
    for (int pass = 0; pass < 2 && serving == 0; ++pass)
        for (int n = first; n <= last; ++n) {
            const _tagVSP& rec = reg.port(g, n);
            if (!use(rec)) continue;
            for (const std::shared_ptr<_tagDTU>* link = &rec.dtuHead; *link; link = &(*link)->next) {
                const std::shared_ptr<_tagDTU>& d = *link;
                const bool serves = pass == 0 ? ledHas(d->ledMap, static_cast<unsigned>(unit))
                                              : std::equal(std::begin(d->ledMap), std::end(d->ledMap), none);
                if (!serves) continue;
                ++serving;
                if (!visit(d)) return serving;
            }
        }
    return serving;
}
}  // namespace

size_t ModbusLinks::collectUnit(int n, int unit, std::vector<ReaderTarget>& out) {
    RegGuard g(reg_);
    missed_.clear();
    const size_t serving = eachServer(
        reg_, g, n, n, unit, [](const _tagVSP&) { return true; },  // the reader's own port
        [&](const std::shared_ptr<_tagDTU>& d) {
            if (d->selected && d->online)
                out.push_back({d, d->addr, d->devNo});
            else
                missed_.push_back(d.get());
            return true;
        });
    for (_tagDTU* d : missed_)
        drops_.drop(*d, d->devNo, DropWay::ToDtu, d->selected ? DropReason::Offline : DropReason::NotSelected);
    return serving;
}

std::shared_ptr<DtuLinkState> ModbusLinks::route(int unit, bool& ready) {
    RegGuard g(reg_);
    std::shared_ptr<_tagDTU> found;
    ready = false;
    eachServer(reg_, g, 1, PORT_COUNT - 1, unit, gatewayPort, [&](const std::shared_ptr<_tagDTU>& d) {
        if (d->selected && d->online) {
            found = d;
            ready = true;
            return false;
        }
        if (!found) found = d;
        return true;
    });
    return found;
}

std::vector<std::shared_ptr<DtuLinkState>> ModbusLinks::broadcastRoutes() {
    // As a port's reader sends unit 0: an Unknow port to its one DTU, a
    // No-Ack port to every selected, on-line DTU.
    std::vector<std::shared_ptr<DtuLinkState>> out;
    RegGuard g(reg_);
    for (int n = 1; n < PORT_COUNT; ++n) {
        const _tagVSP& rec = reg_.port(g, n);
        if (!gatewayPort(rec)) continue;
        for (const std::shared_ptr<_tagDTU>* link = &rec.dtuHead; *link; link = &(*link)->next) {
            if (!(*link)->selected || !(*link)->online) continue;
            out.push_back(*link);
            if (rec.serProto == SerProto::Unknow) break;
        }
    }
    return out;
}

void ModbusLinks::expire(DtuLinkState& d, uint64_t seq) { d.modbus.expire(clock_, {ModbusOwner::Gateway, seq}); }

ModbusLinks::Send ModbusLinks::send(const std::shared_ptr<DtuLinkState>& link, const uint8_t* rtu, int len,
                                    uint64_t seq, uint64_t staleUs, uint64_t& atUs) {
    return out(static_cast<_tagDTU&>(*link), rtu, len, seq, false, staleUs, atUs);
}

ModbusLinks::Send ModbusLinks::askAgain(const std::shared_ptr<DtuLinkState>& link, const uint8_t* rtu, int len,
                                        uint64_t seq) {
    uint64_t atUs = 0;
    return out(static_cast<_tagDTU&>(*link), rtu, len, seq, true, UINT64_MAX, atUs);
}

ModbusLinks::Send ModbusLinks::out(_tagDTU& d, const uint8_t* rtu, int len, uint64_t seq, bool again,
                                   uint64_t staleUs, uint64_t& atUs) {
    VDIPAddress to;
    std::string devNo;
    AppProto app = AppProto::Bare;
    {
        RegGuard g(reg_);
        if (!d.selected || !d.online || d.portNo <= 0 || d.portNo >= PORT_COUNT) return Send::Gone;
        const _tagVSP& rec = reg_.port(g, d.portNo);
        if (!rec.modbus || !rec.vsPortAx) return Send::Gone;
        to = d.addr;
        devNo = d.devNo;
        app = rec.appProto;
    }
    const NetMode mode = net_.mode();
    std::string user, pwd;
    if (mode == NetMode::Relay) {
        net_.credentials(user, pwd);
        to = net_.relayAddr;
    }
    DtuEnvelope env;
    env.make(mode, app, user, pwd);
    const int room = env.room();
    uint8_t pkt[RELAY_DTU_HEADER + RTU_FRAME_MAX];
    env.wrap(pkt, devNo);
    std::copy_n(rtu, len, pkt + room);
    std::shared_ptr<VDAsyncSocket> sock = net_.socket();
    if (!sock || (env.relay() && net_.relayRefused)) return Send::Gone;
    const ModbusOwner owner{ModbusOwner::Gateway, seq};
    // Claimed before it leaves, so that a quick answer finds it; a send
    // that fails frees the DTU again at once.
    if (again) {
        if (!d.modbus.askedAgain(clock_, owner)) return Send::Gone;  // answered meanwhile, or given up
    } else {
        switch (d.modbus.claim(clock_, rtu, len, owner, atUs, staleUs)) {
        case ModbusGuard::Claim::Taken: break;
        case ModbusGuard::Claim::Busy: return Send::Busy;
        case ModbusGuard::Claim::Draining: return Send::Draining;
        }
    }
    int whole = room + len, sent = sock->SendTo(to, pkt, whole);
    VDEvent never(true);
    for (int tries = 0; sent >= 0 && sent < whole && tries < SHORT_SEND_TRIES; ++tries) {
        if (sent > room) {
            d.sent(env.counted(sent));
            std::copy(pkt + sent, pkt + whole, pkt + room);
            whole = room + (whole - sent);
        } else if (sent == 0) {
            sock->WaitWritable(never, SHORT_SEND_WAIT_MS);
        }  // a header cut short: the packet starts again from its first byte
        sent = sock->SendTo(to, pkt, whole);
    }
    if (sent < whole) {
        if (!again) d.modbus.unclaim(owner);  // asked again: its deadline still stands
        drops_.drop(d, d.devNo, DropWay::ToDtu, DropReason::SendFailed);
        return Send::Failed;
    }
    d.sent(env.counted(sent));
    d.changed();
    atUs = clock_.tickUs();
    return Send::Sent;
}
