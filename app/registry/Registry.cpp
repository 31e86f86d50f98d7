/*
 * Keeps each port's DTU list, the rows shown for the DTUs, and an index from device number to
 * DTUs. Each list is singly linked through owning shared_ptr next links, and a raw tail pointer
 * makes appending cheap. createDtu adds a DTU to its list, the rows, the index and both change
 * sets; unlink undoes all of these for one DTU, and clearList does so for a whole port.
 * selectedCount on each port is kept only by setSelected. Checking a row with the hook on runs
 * onCheckChanged, which on an Unknow port deselects the other DTUs. rowsGen_ and numbersGen_ rise
 * with each change to rows or numbers.
 */
#include "app/registry/Registry.h"

#include <algorithm>
#include <cstring>

#include "net/Clock.h"

// Zero shows as all-zero text instead of being passed to fileTimeText.
std::string logonText(int64_t ft) { return ft == 0 ? "0000-00-00 00:00:00" : fileTimeText(ft); }

_tagDTU* Registry::createDtu(const RegGuard& g, int portNo, const std::string& devNo, const std::string& addrText,
                             const std::string& ledText, const std::string& comment, bool sel) {
    // New numbers pass devNoRule where they are typed; a stored one loads as
    // it was written (a file from before the rule keeps its DTUs), but one
    // cut to its 14-byte field would no longer match its element.
    if (portNo <= 0 || portNo >= PORT_COUNT || devNo.size() > DEVNO_MAX) return nullptr;
    _tagVSP& port = vsp_[static_cast<size_t>(portNo)];
    // A closed port takes no DTU and gives null.
    if (!port.vsPortAx) return nullptr;
    auto dtu = std::make_shared<_tagDTU>();
    std::memcpy(dtu->devNo, devNo.data(), devNo.size());
    // fixedAddr records whether the text parsed as an address; the row shows the same flag.
    dtu->fixedAddr = dtu->addr.Parse(addrText);
    dtu->portNo = portNo;

    auto row = std::make_unique<Row>();
    row->caption = dtu->devNo;
    row->shown.on = dtu->fixedAddr;
    row->shown.addr = dtu->addr;
    // LED numbers, or on a Modbus port the unit ids the DTU serves.
    if (showsLeds(port)) row->leds = parseLedNums(ledText, dtu->ledMap);
    row->comment = comment;
    row->groupId = portNo;
    row->dtu = dtu.get();
    // seq only grows, so it is both the row's id in byId_ and its age, which findDtu uses for
    // order.
    row->seq = ++rowSeq_;
    dtu->listItem = row.get();
    Row* r = row.get();
    byId_[r->seq] = r;
    rows_.push_back(std::move(row));
    ++rowsGen_;

    _tagDTU* raw = dtu.get();
    // The old tail's link takes ownership, and dtuTail keeps the raw pointer, so appending never
    // walks the list.
    if (port.dtuTail)
        port.dtuTail->next = std::move(dtu);
    else
        port.dtuHead = std::move(dtu);
    port.dtuTail = raw;
    indexAdd(raw);
    changes_.join(*raw);
    healthChanges_.join(*raw);
    // An Unknow port serves one DTU at a time.
    if (sel && (port.serProto != SerProto::Unknow || port.selectedCount == 0)) {
        setSelected(g, raw, true);
        setChecked(g, r, true);
    }
    return raw;
}

void Registry::indexAdd(_tagDTU* dtu) {
    // The same number on several ports keeps one entry per DTU under one key.
    byDevNo_[dtu->devNo].push_back(dtu);
    ++numbersGen_;
}

void Registry::indexRemove(_tagDTU* dtu) {
    auto it = byDevNo_.find(dtu->devNo);
    if (it == byDevNo_.end()) return;
    std::erase(it->second, dtu);
    // Empty keys are removed, so deviceNumbers lists only numbers still in use.
    if (it->second.empty()) byDevNo_.erase(it);
    ++numbersGen_;
}

std::vector<std::string> Registry::deviceNumbers(const RegGuard&) const {
    std::vector<std::string> out;
    out.reserve(byDevNo_.size());
    for (const auto& [number, dtus] : byDevNo_) out.push_back(number);
    return out;
}

_tagDTU* Registry::findDtu(const RegGuard&, std::string_view devNo) {
    auto it = byDevNo_.find(std::string(devNo));
    if (it == byDevNo_.end()) return nullptr;
    // Lists grow at their end, so within a port the older row comes first.
    _tagDTU* best = nullptr;
    // Example: port 3 with seq 10 and port 2 with seq 40 gives port 2; on one port the lower seq
    // wins.
    for (_tagDTU* d : it->second)
        if (!best || d->portNo < best->portNo || (d->portNo == best->portNo && d->listItem->seq < best->listItem->seq))
            best = d;
    return best;
}

void Registry::setSelected(const RegGuard&, _tagDTU* dtu, bool on) {
    if (dtu->selected == on) return;
    dtu->selected = on;
    uint32_t& count = vsp_[static_cast<size_t>(dtu->portNo)].selectedCount;
    // The count only moves on a real change, thanks to the early return.
    count = on ? count + 1 : count - 1;
}

namespace {
// One link at a time: letting the head go would free the list recursively,
// and a list of 200,000 DTUs would overflow the stack.
void freeList(std::shared_ptr<_tagDTU>& head) {
    while (head) {
        // next is moved out before head is replaced, so each node freed has a null next and
        // freeing never recurses.
        std::shared_ptr<_tagDTU> next = std::move(head->next);
        head = std::move(next);
    }
}
}  // namespace

Registry::~Registry() {
    for (_tagVSP& port : vsp_) freeList(port.dtuHead);
}

void Registry::clearList(const RegGuard&, int n) {
    _tagVSP& port = vsp_[static_cast<size_t>(n)];
    // The index and change sets are left while the raw pointers are still valid, before freeList
    // frees the nodes.
    for (_tagDTU* d = port.dtuHead.get(); d; d = d->next.get()) {
        indexRemove(d);
        changes_.leave(*d);
        healthChanges_.leave(*d);
    }
    freeList(port.dtuHead);
    port.dtuTail = nullptr;
    port.selectedCount = 0;
}

Row* Registry::row(const RegGuard&, DtuId id) {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
}

std::shared_ptr<_tagDTU> Registry::unlink(const RegGuard& g, _tagDTU* dtu, bool& portEmpty) {
    _tagVSP& port = vsp_[static_cast<size_t>(dtu->portNo)];
    std::shared_ptr<_tagDTU>* link = &port.dtuHead;
    _tagDTU* before = nullptr;
    // Finds the link that owns dtu and the node before it, which becomes the tail if dtu was last;
    // a DTU not in the list gives null.
    while (*link && link->get() != dtu) {
        before = link->get();
        link = &(*link)->next;
    }
    if (!*link) return nullptr;
    std::shared_ptr<_tagDTU> keep = *link;
    *link = keep->next;
    if (port.dtuTail == dtu) port.dtuTail = before;
    indexRemove(dtu);
    changes_.leave(*dtu);
    healthChanges_.leave(*dtu);
    // A reader still sending to it gives up: it left the eligible set.
    setSelected(g, dtu, false);
    keep->online = false;
    portEmpty = !port.dtuHead;
    if (Row* r = keep->listItem) {
        ++rowsGen_;
        byId_.erase(r->seq);
        // Linear search of rows_; erasing the unique_ptr destroys the Row, which is why listItem
        // is cleared below.
        for (auto it = rows_.begin(); it != rows_.end(); ++it)
            if (it->get() == r) {
                rows_.erase(it);
                break;
            }
    }
    keep->listItem = nullptr;
    return keep;
}

void Registry::renameDtu(const RegGuard&, _tagDTU* dtu, const std::string& devNo) {
    indexRemove(dtu);
    // Zeroed first so a shorter number leaves none of the old bytes behind; a number longer than
    // DEVNO_MAX is cut.
    std::memset(dtu->devNo, 0, sizeof dtu->devNo);
    std::memcpy(dtu->devNo, devNo.data(), std::min(devNo.size(), static_cast<size_t>(DEVNO_MAX)));
    if (dtu->listItem) dtu->listItem->caption = dtu->devNo;
    ++rowsGen_;
    indexAdd(dtu);
}

void Registry::setChecked(const RegGuard& g, Row* row, bool checked) {
    if (row->checked == checked) return;
    row->checked = checked;
    ++rowsGen_;
    // With checkHook_ off, only the mark and rowsGen_ change and selection stays as it is.
    if (checkHook_) onCheckChanged(g, row, checked);
}

void Registry::onCheckChanged(const RegGuard& g, Row* row, bool checked) {
    _tagDTU* dtu = row->dtu;
    // inCheckChange_ stops the nested setChecked calls below from re-entering, so
    // onSelectionChange_ fires once for each outer change.
    if (!dtu || inCheckChange_) return;
    inCheckChange_ = true;
    if (checked) {
        setSelected(g, dtu, true);
        _tagVSP& port = vsp_[static_cast<size_t>(dtu->portNo)];
        if (port.serProto == SerProto::Unknow)
            for (_tagDTU* d = port.dtuHead.get(); d; d = d->next.get())
                if (d != dtu && d->selected && d->portNo == dtu->portNo) {
                    setSelected(g, d, false);
                    if (d->listItem) setChecked(g, d->listItem, false);
                }
    } else {
        setSelected(g, dtu, false);
    }
    if (onSelectionChange_) onSelectionChange_();
    inCheckChange_ = false;
}

std::vector<_tagDTU*> Registry::takeChanged(const RegGuard&) {
    std::vector<_tagDTU*> out;
    for (DtuLinkState* d : changes_.take()) out.push_back(static_cast<_tagDTU*>(d));
    return out;
}

std::vector<_tagDTU*> Registry::takeHealthChanged(const RegGuard&) {
    std::vector<_tagDTU*> out;
    for (DtuLinkState* d : healthChanges_.take()) out.push_back(static_cast<_tagDTU*>(d));
    return out;
}

void Registry::addGroup(const RegGuard&, int n) {
    // Adding a number already present does nothing.
    for (int g : groups_)
        if (g == n) return;
    groups_.push_back(n);
}

void Registry::removeGroup(const RegGuard&, int n) { std::erase(groups_, n); }

std::string Registry::unitClashes(const RegGuard&, int n) {
    const _tagVSP& port = vsp_[static_cast<size_t>(n)];
    // Empty for any port that is not NoAck with Modbus on.
    if (port.serProto != SerProto::NoAck || !port.modbus) return "";
    std::string out;
    for (unsigned unit = 1; unit <= LED_MAX; ++unit) {
        std::string who;
        int count = 0;
        for (const _tagDTU* d = port.dtuHead.get(); d; d = d->next.get())
            if (ledHas(d->ledMap, unit)) {
                who += (count++ ? ", " : "") + std::string(d->devNo);
            }
        // Example: unit 3 listed by A and B adds "3 (A, B)"; further units are joined with "; ".
        if (count > 1) out += (out.empty() ? "" : "; ") + std::to_string(unit) + " (" + who + ")";
    }
    if (out.empty()) return "";
    return "COM" + std::to_string(n) + ": units listed by more than one DTU, each of which gets their requests: " + out;
}
