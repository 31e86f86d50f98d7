#include "app/relay/RelaySession.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {
constexpr int64_t TIMEOUT_FT = 120 * FILETIME_PER_SECOND;
constexpr int MAX_QUERIES = 4;
constexpr uint16_t NEWEST_RELAY = 256;

}  // namespace

void RelaySession::sendRelayLogon(VDAsyncSocket* via) {
    uint8_t block[CREDENTIAL_SIZE];
    std::string user, pwd;
    net_.credentials(user, pwd);
    encodeCredentials(block, RelayLogon, user, pwd);
    logonAsked_ = true;
    if (!via)
        net_.sendToRelay(block, CREDENTIAL_SIZE);
    else if (!net_.relayRefused)
        via->SendTo(net_.relayAddr, block, CREDENTIAL_SIZE);
}

void RelaySession::onLogonAnswer(const RelayLogonAnswerPkt& a) {
    logonAsked_ = false;
    serverVersion = a.version;
    if (a.keepAlive == 0) return;
    keepAliveTicks = (static_cast<int>(a.keepAlive) - 10) / 3;
    logonOk = true;
}

RelaySession::LogonTick RelaySession::TimerLogonTOTimer() {
    ++logonTicks;
    if (!logonOk) {
        if (logonTicks > 3) {
            sendRelayLogon();
            logonTicks = 0;
        }
        return LogonTick::Waiting;
    }
    if (serverVersion > NEWEST_RELAY) {
        net_.relayRefused = true;
        return LogonTick::Refused;
    }
    return LogonTick::Accepted;
}

void RelaySession::takeOffLine(const RegGuard& g, Row& row, LinkCause cause, const char* why) {
    _tagDTU& d = *row.dtu;
    reg_.rowsChanged(g);
    row.shown.on = false;
    row.shown.addr = VDIPAddress();
    d.addr = VDIPAddress();
    d.queryCount = 0;
    if (d.online.exchange(false)) events_.offline(d.devNo, cause, why);
    d.changed();
    willAsk(row);
}

void RelaySession::willAsk(const Row& row) {
    // Direct mode asks nothing; a mode change revisits every row.
    if (net_.mode() != NetMode::Direct && row.dtu->queryCount < MAX_QUERIES) toAsk_.insert(row.seq);
}

void RelaySession::TimerRuningTimer() {
    ++relayTicks;
    const NetMode mode = net_.mode();
    const int64_t now = clock_.localFileTime();
    struct Wanted {
        std::shared_ptr<_tagDTU> dtu;
        std::string devNo;
        bool counted;  // an off-line query, one of at most four
    };
    std::vector<Wanted> wanted;
    {
        RegGuard g(reg_);
        // Rows whose records changed since the last tick; the others show
        // what their records hold already.
        std::vector<_tagDTU*> cameOn;
        for (_tagDTU* d : reg_.takeChanged(g)) {
            if (!d->listItem) continue;
            reg_.rowsChanged(g);
            Row& row = *d->listItem;
            RowShown& shown = row.shown;
            if (shown.on) {
                shown = {true, d->addr, d->lastLogon, d->txBytes, d->rxBytes};
                if (mode != NetMode::Relay) {
                    if (!d->fixedAddr) timeouts_.watch(row.seq, d->lastLogon);
                } else if (!d->online) {
                    shown.on = false;
                    shown.addr = VDIPAddress();
                    willAsk(row);
                }
            } else if (d->online) {
                shown.on = true;
                shown.addr = d->addr;
                shown.logon = d->lastLogon;
                shown.rx = d->rxBytes;
                cameOn.push_back(d);
            } else {
                willAsk(row);
            }
        }
        std::vector<DtuId> due;
        if (mode != NetMode::Relay) due = timeouts_.due(now, TIMEOUT_FT);
        std::sort(due.begin(), due.end());  // list order, as ids are given
        for (DtuId id : due) {
            Row* row = reg_.row(g, id);
            if (!row || !row->shown.on || row->dtu->fixedAddr) continue;
            _tagDTU& d = *row->dtu;
            if (!fileTimeAfter(now, d.lastLogon, TIMEOUT_FT)) {
                timeouts_.watch(id, d.lastLogon);
                continue;
            }
            row->shown = {true, d.addr, d.lastLogon, d.txBytes, d.rxBytes};
            takeOffLine(g, *row, LinkCause::Timeout, "no logon for 120 s");
        }
        // A row that came on line times out from the next tick on, and its
        // Tx Bytes follow then.
        for (_tagDTU* d : cameOn) {
            d->changed();
            if (mode != NetMode::Relay && !d->fixedAddr) timeouts_.watch(d->listItem->seq, d->lastLogon);
        }
        if (mode == NetMode::Direct || net_.relayRefused) return;
        // Counts go up as queries leave (the pacer), so a DTU still waiting
        // is not asked for again (the pacer keeps one of each).
        auto queried = [](const Row& r) { return !r.shown.on && r.dtu->queryCount < MAX_QUERIES; };
        if (relayTicks % 2 == 0)
            for (auto it = toAsk_.begin(); it != toAsk_.end();) {
                Row* row = reg_.row(g, *it);
                // Asked four times: only a time-out or a mode change (which
                // put it back) starts a new series.
                if (!row || !queried(*row)) {
                    it = toAsk_.erase(it);
                    continue;
                }
                wanted.push_back({row->dtu->shared_from_this(), row->caption, true});
                ++it;
            }
        if (mode == NetMode::Relay && relayTicks > keepAliveTicks)
            for (auto& rowp : reg_.rows(g))
                if (!queried(*rowp)) wanted.push_back({rowp->dtu->shared_from_this(), rowp->caption, false});
    }
    std::string user, pwd;
    net_.credentials(user, pwd);
    std::vector<RelayPacer::Packet> packets;
    packets.reserve(wanted.size());
    for (Wanted& w : wanted) {
        packets.push_back({std::vector<uint8_t>(RELAY_DTU_HEADER), std::move(w.dtu), w.counted});
        encodeRelayDtuHeader(packets.back().bytes.data(), RelayQuery, user, pwd, w.devNo);
    }
    const size_t added = pacer_.post(std::move(packets));
    if (relayTicks > keepAliveTicks) {
        // Queries still on their way keep the relay's session alive as well.
        if (added == 0 && pacer_.idle()) {
            RelayPacer::Packet logon{std::vector<uint8_t>(CREDENTIAL_SIZE), nullptr, false};
            encodeCredentials(logon.bytes.data(), RelayLogon, user, pwd);
            std::vector<RelayPacer::Packet> one;
            one.push_back(std::move(logon));
            pacer_.post(std::move(one));
        }
        relayTicks = 0;
    }
}
