// The window's and the shell's actions on ports and DTUs: records, rows and
// Config.xml are kept in step, and the document is saved after each action.
#include <string_view>
#include <unordered_map>

#include "app/config/ConfigCodec.h"
#include "app/manager/Manager.h"

Outcome Manager::saveSelection() {
    {
        RegGuard g(reg_);
        // The first DTU of the port with each number, as the element search
        // found it: one pass per port, not one per element.
        int indexed = 0;
        std::unordered_map<std::string_view, bool> byNo;
        config::storeSelection(config_.root(), [&](int n, const char* devNo) -> std::optional<bool> {
            if (n != indexed) {
                byNo.clear();
                for (const _tagDTU* dtu = reg_.port(g, n).dtuHead.get(); dtu; dtu = dtu->next.get())
                    byNo.emplace(dtu->devNo, dtu->selected);
                indexed = n;
            }
            auto it = byNo.find(devNo);
            if (it == byNo.end()) return std::nullopt;
            return it->second;
        });
    }
    Outcome o = saveConfig();
    // A selection that was not written can still be saved.
    view_.saveSelectEnabled = o.kind != Ending::Done;
    return o;
}

Outcome Manager::BtnSaveSelectClick() {
    Outcome o = saveSelection();
    // Success is told only for a file written; a refusal tells its own message.
    if (!view_.endRequested && o.kind == Ending::Done) o.add(Ending::Done, "Save sucessfully!", "Ok", MsgIcon::None);
    return o;
}

Outcome Manager::btnCreatePortDtuClick(const std::string& devNo, int n, const std::string& comment) {
    if (DtuId id = findDtu(devNo)) return Outcome::exists(id);
    if (n < 1 || n >= PORT_COUNT) return Outcome{Ending::Refused};
    // A number that does not fit is refused before anything is made.
    if (!devNoRule(devNo).empty()) return Outcome::refused("Create dtu error, please check!");
    const bool made = !portOpen(n);
    // A port that failed to open at start-up left its element, with its
    // protocol and DTUs: the port is made with them, as start-up would have.
    const bool stored = config::hasPort(config_.root(), n);
    std::vector<config::StoredPort> elements;
    if (made && stored)
        for (config::StoredPort& p : config::readPorts(config_.root()))
            if (p.valid && p.spec.port == n) elements.push_back(std::move(p));
    config::PortSpec spec{n};
    if (!elements.empty()) spec = elements.front().spec;
    if (made && !openPort(n, spec.net, spec.app, spec.ser)) {
        Outcome o;
        o.cause = ports_.lastError();
        reportCause("COM" + std::to_string(n), o.cause);
        return o.add(Ending::Failed, "Create virtual serial port error, please check your computer.", "Warning",
                     MsgIcon::Exclamation);
    }
    Outcome o;
    if (!elements.empty()) {
        ports_.setLineGap(n, spec.lineGap);
        ports_.setModbus(n, spec.modbus);
        for (const config::StoredPort& p : elements)
            if (o.then(readDtus(p.dtus, n)).kind == Ending::Fatal) return o;
        if (DtuId id = findDtu(devNo)) return o.then(Outcome::exists(id));  // it was among them
    }
    if (!stored) config::addPort(config_.root(), n);
    config::DtuSpec d{devNo, "", "", comment};
    {
        RegGuard g(reg_);
        const _tagVSP& p = reg_.port(g, n);
        const bool sel = !p.dtuHead || p.serProto != SerProto::Unknow;
        _tagDTU* dtu = reg_.createDtu(g, n, devNo, "", "", comment, sel);
        d.selected = dtu->selected;
        d.devNo = dtu->devNo;
    }
    config::addDtu(config_.root(), n, d);
    return o.then(saveConfig());
}

Outcome Manager::BtnDelDtuClick(const std::vector<DtuId>& selected) {
    if (selected.empty()) return Outcome{Ending::Refused};
    if (msg_.show("Are you sure you want delete all selected DTUs?", "Warning", MsgIcon::Exclamation,
                  MsgButtons::YesNo) != MsgAnswer::Yes)
        return Outcome{Ending::Refused};
    return deleteDtus(selected);
}

Outcome Manager::deleteDtus(const std::vector<DtuId>& selected) {
    for (DtuId id : selected) {
        int n;
        bool only;
        std::string devNo;
        {
            RegGuard g(reg_);
            Row* row = reg_.row(g, id);
            if (!row) continue;
            n = row->groupId;
            only = reg_.port(g, n).dtuHead.get() == row->dtu && !row->dtu->next;
            devNo = row->dtu->devNo;
        }
        if (only)
            config::removePort(config_.root(), n);
        else
            config::removeDtu(config_.root(), n, devNo);
        removeDtu(id);
    }
    return saveConfig();
}

Outcome Manager::applyEdit(DtuId id, const PropResult& r) {
    if (!r.protoChanged && !r.fieldsChanged && !r.lineGapChanged && !r.modbusChanged) return {};
    // A number that does not fit is refused as creating refuses it, and the
    // edit is not applied by halves.
    if (r.fieldsChanged && !devNoRule(r.devNo).empty()) return Outcome::refused("Create dtu error, please check!");
    // A number out of range is refused, never wrapped; the dialog and the
    // shell say so before, this keeps any other way out.
    std::string refused;
    {
        RegGuard g(reg_);
        Row* row = reg_.row(g, id);
        if (!row) return Outcome{Ending::Refused};
        const _tagVSP& p = reg_.port(g, row->groupId);
        if (r.fieldsChanged && r.ledNums != ledNumsText(row->dtu->ledMap))
            refused = ledNumsRule(r.ledNums, listMax(r.protoChanged ? r.proto : p.serProto.load(),
                                                     r.modbusChanged ? r.modbus : p.modbus.load()));
    }
    if (!refused.empty()) return Outcome::refused(refused);
    std::string clashes;
    {
        RegGuard g(reg_);
        Row* row = reg_.row(g, id);
        if (!row) return Outcome{Ending::Refused};
        _tagDTU* dtu = row->dtu;
        int n = row->groupId;
        _tagVSP& p = reg_.port(g, n);
        // A plain burst port did not load its DTUs' lists: when the port comes
        // to route by them, the LED numbers and unit ids come from the file.
        // The dialog's field is judged against what it showed before that.
        const bool loaded = !cutsBursts(p.serProto) || p.modbus;
        const std::string shownLeds = ledNumsText(dtu->ledMap);
        if (r.protoChanged && r.proto != p.serProto) {
            p.serProto = r.proto;
            config::setSerProto(config_.root(), n, r.proto);
            if (r.proto == SerProto::Unknow) {
                for (auto& other : reg_.rows(g))
                    if (other->groupId == n) reg_.setChecked(g, other.get(), false);
                view_.selectAllEnabled = false;
            } else {
                view_.selectAllEnabled = true;
            }
        }
        if (r.modbusChanged && r.modbus != p.modbus) {
            p.modbus = r.modbus;
            config::setModbus(config_.root(), n, r.modbus);
        }
        if (!loaded && (!cutsBursts(p.serProto) || p.modbus)) {
            for (const config::StoredPort& sp : config::readPorts(config_.root()))
                if (sp.valid && sp.spec.port == n)
                    for (const config::StoredDtu& sd : sp.dtus)
                        for (_tagDTU* d = p.dtuHead.get(); d; d = d->next.get())
                            if (sd.kind == config::StoredDtu::Kind::Dtu && sd.spec.devNo == d->devNo)
                                parseLedNums(sd.spec.leds, d->ledMap);
        }
        if (r.protoChanged || r.modbusChanged || r.fieldsChanged) reg_.rowsChanged(g);
        if (r.protoChanged || r.modbusChanged)
            for (auto& other : reg_.rows(g))
                if (other->groupId == n && other->dtu)
                    other->leds = showsLeds(p) ? ledNumsText(other->dtu->ledMap) : "";
        if (r.lineGapChanged && r.lineGap != p.lineGap) {
            p.lineGap = r.lineGap;
            config::setLineGap(config_.root(), n, r.lineGap);
        }
        if (r.fieldsChanged) {
            config::DtuChange change;
            const std::string stored = row->caption;
            if (r.devNo != row->caption) {
                change.devNo = r.devNo;
                reg_.renameDtu(g, dtu, r.devNo);
            }
            // Compared with what the dialog showed: on a port without LED numbers
            // the cell is blank, and the stored numbers must survive other edits.
            if (r.ledNums != shownLeds) {
                std::string norm = parseLedNums(r.ledNums, dtu->ledMap);
                change.leds = norm;
                if (showsLeds(p)) row->leds = norm;
            } else if (const std::string list = config::storedLeds(config_.root(), n, stored);
                       !ledNumAbove(list, LED_MAX).empty()) {
                // The numbers above 255 the file kept go with the user's edit.
                uint8_t map[32];
                change.leds = parseLedNums(list, map);
            }
            if (r.comment != row->comment) {
                row->comment = r.comment;
                change.comment = r.comment;
            }
            config::changeDtu(config_.root(), n, stored, change);
        }
        if (r.protoChanged || r.modbusChanged || (r.fieldsChanged && r.ledNums != shownLeds))
            clashes = reg_.unitClashes(g, n);
    }
    Outcome o = saveSelection();
    if (!clashes.empty()) o.add(Ending::Done, clashes, "Unit IDs", MsgIcon::Warning);
    return o;
}

Outcome Manager::storeLinkProtocols(int port, std::optional<NetProto> net, std::optional<AppProto> app) {
    if (!config::hasPort(config_.root(), port)) return Outcome{Ending::Refused};
    if (net) config::setNetProto(config_.root(), port, *net);
    if (app) config::setAppProto(config_.root(), port, *app);
    return saveConfig();
}

Outcome Manager::setChecked(DtuId id, bool checked) {
    RegGuard g(reg_);
    Row* row = reg_.row(g, id);
    if (!row) return Outcome{Ending::Refused};
    reg_.setChecked(g, row, checked);
    return {};
}

void Manager::VSPListViewClick(DtuId id) {
    RegGuard g(reg_);
    Row* row = reg_.row(g, id);
    if (row && reg_.port(g, row->groupId).serProto != SerProto::Unknow) view_.selectAllEnabled = true;
}

Outcome Manager::BtnSelectAllClick(DtuId first) {
    RegGuard g(reg_);
    Row* row = reg_.row(g, first);
    if (!row || reg_.port(g, row->groupId).serProto == SerProto::Unknow) return Outcome{Ending::Refused};
    for (auto& r : reg_.rows(g))
        if (r->groupId == row->groupId) reg_.setChecked(g, r.get(), true);
    return {};
}

Outcome Manager::BtnDeselectAllClick(DtuId first) {
    RegGuard g(reg_);
    Row* row = reg_.row(g, first);
    if (!row) return Outcome{Ending::Refused};
    const int group = row->groupId;
    for (auto& r : reg_.rows(g))
        if (r->groupId == group) reg_.setChecked(g, r.get(), false);
    return {};
}
