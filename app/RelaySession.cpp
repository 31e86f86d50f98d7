/*
 * Keeps a logon with the relay server and, on a timer, refreshes each row's on-line view and
 * queues relay packets. The logon is resent until onLogonAnswer sees a non-zero keep-alive. After
 * that, TimerLogonTOTimer accepts or refuses the server by its version. Refusal sets relayRefused,
 * which stops all relay posting in TimerRuningTimer.
 */
#include "app/RelaySession.h"

#include <string>
#include <vector>

namespace {
constexpr int64_t TIMEOUT_FT = 120 * FILETIME_PER_SECOND;
constexpr int MAX_QUERIES = 4;
constexpr uint16_t NEWEST_RELAY = 256;

}  // namespace

void RelaySession::sendRelayLogon() {
    uint8_t block[CREDENTIAL_SIZE];
    std::string user, pwd;
    net_.credentials(user, pwd);
    encodeCredentials(block, RelayLogon, user, pwd);
    net_.sendToRelay(block, CREDENTIAL_SIZE);
}

void RelaySession::onLogonAnswer(const RelayLogonAnswerPkt& a) {
    serverVersion = a.version;
    if (a.keepAlive == 0) return;
    // Example: a keep-alive of 70 gives (70 - 10) / 3 = 20 ticks. A zero keep-alive leaves logonOk
    // false, so the logon keeps being resent.
    keepAliveTicks = (static_cast<int>(a.keepAlive) - 10) / 3;
    logonOk = true;
}

RelaySession::LogonTick RelaySession::TimerLogonTOTimer() {
    ++logonTicks;
    if (!logonOk) {
        // The logon goes out again on the fourth tick without an answer.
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

void RelaySession::TimerRuningTimer() {
    ++relayTicks;
    const NetMode mode = net_.netMode;
    const int64_t now = clock_.localFileTime();
    struct Wanted {
        std::shared_ptr<_tagDTU> dtu;
        std::string devNo;
        bool counted;  // an off-line query, one of at most four
    };
    std::vector<Wanted> wanted;
    {
        RegGuard g(reg_);
        for (auto& rowp : reg_.rows(g)) {
            Row& row = *rowp;
            _tagDTU& d = *row.dtu;
            RowShown& shown = row.shown;
            if (shown.on) {
                shown = {true, d.addr, d.lastLogon, d.txBytes, d.rxBytes};
                // In relay mode the relay's online flag decides. Otherwise a DTU without a fixed
                // address goes off when fileTimeAfter finds its last logon older than 120 seconds.
                // Only outside relay mode is the record itself cleared.
                bool off = mode == NetMode::Relay ? !d.online : !d.fixedAddr && fileTimeAfter(now, d.lastLogon, TIMEOUT_FT);
                if (off) {
                    shown.on = false;
                    shown.addr = VDIPAddress();
                    if (mode != NetMode::Relay) {
                        d.addr = VDIPAddress();
                        d.queryCount = 0;
                        d.online = false;
                    }
                }
            } else if (d.online) {
                // A row shown off comes on as soon as its record is on line; the sent-byte count
                // is not copied here.
                shown.on = true;
                shown.addr = d.addr;
                shown.logon = d.lastLogon;
                shown.rx = d.rxBytes;
            }
        }
        if (mode == NetMode::Direct || net_.relayRefused) return;
        // Counts go up as queries leave (the pacer), so a DTU still waiting
        // is not asked for again (the pacer keeps one of each).
        auto queried = [](const Row& r) { return !r.shown.on && r.dtu->queryCount < MAX_QUERIES; };
        // Off-line rows are queried every second tick. In relay mode, once the keep-alive count is
        // passed, every other row gets an uncounted query as well.
        if (relayTicks % 2 == 0)
            for (auto& rowp : reg_.rows(g))
                if (queried(*rowp)) wanted.push_back({rowp->dtu->shared_from_this(), rowp->caption, true});
        if (mode == NetMode::Relay && relayTicks > keepAliveTicks)
            for (auto& rowp : reg_.rows(g))
                if (!queried(*rowp)) wanted.push_back({rowp->dtu->shared_from_this(), rowp->caption, false});
    }
    std::string user, pwd;
    net_.credentials(user, pwd);
    std::vector<RelayPacer::Packet> packets;
    packets.reserve(wanted.size());
    // Packets are encoded after the lock is released, and each holds its DTU by shared_ptr while
    // queued.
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
