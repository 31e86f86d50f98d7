// The gateway's side of the port table: which DTU serves a unit, and a
// request sent to it as the port's reader would frame it.
#include <algorithm>
#include <iterator>

#include "app/ports/PortTable.h"
#include "net/VDEvent.h"
#include "modbus/Modbus.h"

namespace {
// A short send on the relay's stream is finished behind a new header, as the
// port reader does; this long at most, so the gateway's loop stays live.
constexpr int SHORT_SEND_TRIES = 10;
constexpr int SHORT_SEND_WAIT_MS = 5;
}  // namespace

std::shared_ptr<DtuLinkState> PortTable::modbusRoute(int unit, bool& ready) {
    static const uint8_t none[32] = {};
    RegGuard g(reg_);
    std::shared_ptr<_tagDTU> found;
    for (int pass = 0; pass < 2 && !found; ++pass)
        for (int n = 1; n < PORT_COUNT; ++n) {
            const _tagVSP& rec = reg_.port(g, n);
            if (!rec.modbus || !rec.vsPortAx || rec.netProto != NetProto::Socket) continue;
            for (const std::shared_ptr<_tagDTU>* link = &rec.dtuHead; *link; link = &(*link)->next) {
                const std::shared_ptr<_tagDTU>& d = *link;
                const bool serves = pass == 0 ? ledHas(d->ledMap, static_cast<unsigned>(unit))
                                              : std::equal(std::begin(d->ledMap), std::end(d->ledMap), none);
                if (!serves) continue;
                if (d->selected && d->online) {
                    ready = true;
                    return d;
                }
                if (!found) found = d;
            }
        }
    ready = false;
    return found;
}

std::vector<std::shared_ptr<DtuLinkState>> PortTable::modbusBroadcastRoutes() {
    // As a port's reader sends unit 0: an Unknow port to its one DTU, a
    // No-Ack port to every selected, on-line DTU.
    std::vector<std::shared_ptr<DtuLinkState>> out;
    RegGuard g(reg_);
    for (int n = 1; n < PORT_COUNT; ++n) {
        const _tagVSP& rec = reg_.port(g, n);
        if (!rec.modbus || !rec.vsPortAx || rec.netProto != NetProto::Socket) continue;
        for (const std::shared_ptr<_tagDTU>* link = &rec.dtuHead; *link; link = &(*link)->next) {
            if (!(*link)->selected || !(*link)->online) continue;
            out.push_back(*link);
            if (rec.serProto == SerProto::Unknow) break;
        }
    }
    return out;
}

void PortTable::expireModbus(DtuLinkState& d, uint64_t seq) {
    std::lock_guard<std::mutex> lk(d.modbus.lock);
    d.modbus.guard.expire({ModbusOwner::Gateway, seq}, clock_.tickUs());
}

PortTable::ModbusSend PortTable::sendModbus(const std::shared_ptr<DtuLinkState>& link, const uint8_t* rtu, int len,
                                              uint64_t seq, uint64_t staleUs, uint64_t& atUs) {
    auto& d = static_cast<_tagDTU&>(*link);
    VDIPAddress to;
    std::string devNo;
    AppProto app = AppProto::Bare;
    {
        RegGuard g(reg_);
        if (!d.selected || !d.online || d.portNo <= 0 || d.portNo >= PORT_COUNT) return ModbusSend::Gone;
        const _tagVSP& rec = reg_.port(g, d.portNo);
        if (!rec.modbus || !rec.vsPortAx) return ModbusSend::Gone;
        to = d.addr;
        devNo = d.devNo;
        app = rec.appProto;
    }
    const bool relay = net_.mode() == NetMode::Relay;
    uint8_t pkt[RELAY_DTU_HEADER + RTU_FRAME_MAX];
    int room = 0;
    if (relay) {
        std::string user, pwd;
        net_.credentials(user, pwd);
        room = encodeRelayDtuHeader(pkt, RelayData, user, pwd, devNo);
        to = net_.relayAddr;
    } else if (app == AppProto::LinkHeader) {
        encodeLinkHeader(pkt, devNo, DtuData);
        room = LINK_HEADER_SIZE;
    }
    std::copy_n(rtu, len, pkt + room);
    std::shared_ptr<VDAsyncSocket> sock = net_.socket();
    if (!sock || (relay && net_.relayRefused)) return ModbusSend::Gone;
    const ModbusOwner owner{ModbusOwner::Gateway, seq};
    {
        // Claimed before it leaves, so that a quick answer finds it; a send
        // that fails frees the DTU again at once.
        std::lock_guard<std::mutex> lk(d.modbus.lock);
        atUs = clock_.tickUs();
        switch (d.modbus.guard.claim(rtu, len, owner, atUs, staleUs)) {
        case ModbusGuard::Claim::Taken: break;
        case ModbusGuard::Claim::Busy: return ModbusSend::Busy;
        case ModbusGuard::Claim::Draining: atUs = d.modbus.guard.drainEndUs(atUs); return ModbusSend::Draining;
        }
    }
    int whole = room + len, sent = sock->SendTo(to, pkt, whole);
    VDEvent never(true);
    for (int tries = 0; sent >= 0 && sent < whole && tries < SHORT_SEND_TRIES; ++tries) {
        if (sent > room) {
            d.sent(static_cast<uint32_t>(relay ? sent - DEVNO_FIELD : sent));
            std::copy(pkt + sent, pkt + whole, pkt + room);
            whole = room + (whole - sent);
        } else if (sent == 0) {
            sock->WaitWritable(never, SHORT_SEND_WAIT_MS);
        }  // a header cut short: the packet starts again from its first byte
        sent = sock->SendTo(to, pkt, whole);
    }
    if (sent < whole) {
        {
            std::lock_guard<std::mutex> lk(d.modbus.lock);
            d.modbus.guard.unclaim(owner);
        }
        drops_.drop(d.drops, d.devNo, DropWay::ToDtu, DropReason::SendFailed);
        return ModbusSend::Failed;
    }
    d.sent(static_cast<uint32_t>(relay ? sent - DEVNO_FIELD : sent));
    d.changed();
    atUs = clock_.tickUs();
    return ModbusSend::Sent;
}
