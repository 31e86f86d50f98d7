// The gateway's side of the port table: which DTU serves a unit, and a
// request sent to it as the port's reader would frame it.
#include <algorithm>
#include <iterator>

#include "app/ports/PortTable.h"
#include "vsp/Modbus.h"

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

PortTable::ModbusSend PortTable::sendModbus(const std::shared_ptr<DtuLinkState>& link, const uint8_t* rtu, int len,
                                              uint64_t seq, uint64_t holdUs) {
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
    {
        std::lock_guard<std::mutex> lk(d.modbus.lock);
        const uint64_t now = clock_.tickUs();
        if (!d.modbus.guard.free(now, holdUs)) return ModbusSend::Busy;
        d.modbus.guard.sent(rtu, len, {ModbusOwner::Gateway, seq}, now);
    }
    const int sent = sock->SendTo(to, pkt, room + len);
    if (sent < room + len) return ModbusSend::Gone;
    d.txBytes += static_cast<uint32_t>(relay ? sent - DEVNO_FIELD : sent);
    d.changed();
    return ModbusSend::Sent;
}
