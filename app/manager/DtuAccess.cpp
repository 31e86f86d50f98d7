// One DTU at a time, by id or number: made, taken out, sent to, looked at.
#include "app/manager/Manager.h"

// A null result means the DTU was not made, which is how readDtus tests it.
_tagDTU* Manager::createDtu(int portNo, const std::string& devNo, const std::string& addrText,
                            const std::string& ledText, const std::string& comment, bool sel) {
    RegGuard g(reg_);
    return reg_.createDtu(g, portNo, devNo, addrText, ledText, comment, sel);
}

// An unknown id returns quietly. The exchange clears online and passes the old state to the
// deleted event in one step.
void Manager::removeDtu(DtuId id) {
    int n = 0;
    bool empty = false;
    std::shared_ptr<_tagDTU> gone;  // freed after the lock; a reader still sending holds its own reference
    {
        RegGuard g(reg_);
        Row* row = reg_.row(g, id);
        if (!row) return;
        n = row->groupId;
        events_.deleted(row->dtu->devNo, row->dtu->online.exchange(false));
        gone = reg_.unlink(g, row->dtu, empty);
    }
    // The port closes only when unlink left it with no DTUs. The close happens outside the lock,
    // and the group is removed under a second lock afterwards.
    if (!empty) return;
    closePort(n);
    // The port is gone: no empty header is left in the list.
    RegGuard g(reg_);
    reg_.removeGroup(g, n);
}

// takeHealthChanged runs first so pending changes are consumed either way. If numbersGen moved
// since `seen`, every row with a DTU is sampled and true is returned. Otherwise only changed DTUs
// that still have a row are sampled, and false is returned.
bool Manager::sampleLinks(uint64_t& seen, const std::function<void(LinkSample&&)>& f) {
    RegGuard g(reg_);
    const std::vector<_tagDTU*> changed = reg_.takeHealthChanged(g);
    const uint64_t now = reg_.numbersGen(g);
    if (now != seen) {
        seen = now;
        for (const auto& row : reg_.rows(g))
            if (row->dtu) f(linkSample(*row));
        return true;
    }
    for (_tagDTU* d : changed)
        if (d->listItem) f(linkSample(*d->listItem));
    return false;
}

void Manager::seedLastLogons(const std::unordered_map<std::string, int64_t>& lastLogons) {
    RegGuard g(reg_);
    for (const auto& row : reg_.rows(g)) {
        // A DTU that already has a logon time keeps it; only zero values are seeded.
        if (!row->dtu || row->dtu->lastLogon != 0) continue;
        const auto it = lastLogons.find(row->dtu->devNo);
        if (it == lastLogons.end()) continue;
        row->dtu->lastLogon = localFileTimeOf(it->second);
        row->shown.logon = row->dtu->lastLogon;
        reg_.rowsChanged(g);
    }
}

// Returns 0 for an unknown id, a port that is not Socket, or a missing socket, and otherwise
// returns what SendTo gave. The address and reference are taken under the lock, and the send
// happens outside it.
int Manager::sendToDtu(DtuId id, const uint8_t* data, int len) {
    VDIPAddress to;
    std::shared_ptr<_tagDTU> dtu;  // the record outlives a deletion while we send
    {
        RegGuard g(reg_);
        Row* row = reg_.row(g, id);
        if (!row || reg_.port(g, row->groupId).netProto != NetProto::Socket) return 0;
        to = row->dtu->addr;
        dtu = row->dtu->shared_from_this();
    }
    auto s = socket();
    if (!s) return 0;
    int n = s->SendTo(to, data, len);
    // Counters move only on a non-negative send result.
    if (n >= 0) {
        dtu->sent(static_cast<uint32_t>(n));
        dtu->changed();
    }
    return n;
}

Row Manager::rowCopy(DtuId id) {
    RegGuard g(reg_);
    Row* r = reg_.row(g, id);
    if (!r) return {};
    Row copy = *r;
    // The copy drops its DTU pointer, so nothing reaches the record outside the lock.
    copy.dtu = nullptr;
    return copy;
}

DtuView Manager::dtuView(DtuId id) {
    RegGuard g(reg_);
    Row* r = reg_.row(g, id);
    if (!r) return {};
    const _tagVSP& port = reg_.port(g, r->groupId);
    return {id, r->groupId, r->dtu->devNo, ledNumsText(r->dtu->ledMap), r->comment, port.lineGap, port.modbus,
            port.serProto};
}

DtuId Manager::findDtu(const std::string& devNo) {
    RegGuard g(reg_);
    const _tagDTU* dtu = reg_.findDtu(g, devNo);
    // Returns 0 when the number is unknown or has no row, and callers test the result as a
    // boolean.
    return dtu && dtu->listItem ? dtu->listItem->seq : 0;
}

DropTotals Manager::dtuDrops(DtuId id) {
    RegGuard g(reg_);
    // Id 0 sums the drops of every DTU.
    if (id) {
        const Row* row = reg_.row(g, id);
        return row && row->dtu ? row->dtu->drops.totals() : DropTotals{};
    }
    DropTotals all;
    for (const auto& row : reg_.rows(g))
        if (row->dtu) all += row->dtu->drops.totals();
    return all;
}

void Manager::noteAction(DtuId id, LinkEventKind kind, LinkCause outcome, int32_t value) {
    std::string devNo;
    {
        RegGuard g(reg_);
        const Row* row = reg_.row(g, id);
        if (!row) return;
        // The row's caption is passed as the DTU number.
        devNo = row->caption;
    }
    events_.action(devNo.c_str(), kind, outcome, value);
}

// Requires row.dtu to be non-null, which both callers check. Each counter is read on its own, so
// the sample is not one consistent snapshot.
LinkSample Manager::linkSample(const Row& row) {
    const _tagDTU& d = *row.dtu;
    LinkSample s;
    s.id = row.seq;
    s.devNo = d.devNo;
    s.port = row.groupId;
    s.online = d.online;
    s.addr = d.addr;
    s.lastLogon = d.lastLogon;
    s.txBytes = d.txBytes;
    s.rxBytes = d.rxBytes;
    s.txDatagrams = d.txDatagrams.load(std::memory_order_relaxed);
    s.rxDatagrams = d.rxDatagrams.load(std::memory_order_relaxed);
    s.logons = d.logons.load(std::memory_order_relaxed);
    s.moves = d.moves.load(std::memory_order_relaxed);
    s.drops = d.drops.totals();
    return s;
}
