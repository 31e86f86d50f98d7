// The window's changes to ports and DTUs: records, rows and Config.xml are
// kept in step, and the document is saved after each action.
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "app/Manager.h"

// Copies each DTU's selected flag into the sel attribute of its element, matched by port number
// and id. Ports whose number is missing or outside 1 to PORT_COUNT-1 are skipped, and elements
// with no record in the registry are left alone. The save runs after the lock is released.
void Manager::saveSelection() {
    {
        RegGuard g(reg_.mutex());
        for (pugi::xml_node port : config_.root().children("CommPort")) {
            int n = strToIntDef(port.attribute("port").value(), -1);
            if (n <= 0 || n >= PORT_COUNT) continue;
            // The first DTU of the port with each number, as the element
            // search found it: one pass, not one per element.
            std::unordered_map<std::string_view, const _tagDTU*> byNo;
            // emplace keeps the first record of a duplicated number. The string_view keys point
            // into the records' devNo, so the map must not outlive the lock.
            for (const _tagDTU* dtu = reg_.port(g, n).dtuHead.get(); dtu; dtu = dtu->next.get())
                byNo.emplace(dtu->devNo, dtu);
            for (pugi::xml_node d : port.children("DTU")) {
                auto it = byNo.find(d.attribute("id").value());
                if (it != byNo.end()) setAttr(d, "sel", it->second->selected ? "1" : "0");
            }
        }
    }
    saveConfig();
    btnSaveSelectEnabled = false;
}

void Manager::BtnSaveSelectClick() {
    saveSelection();
    if (!terminateRequested) msg_.show("Save sucessfully!", "Ok", MsgIcon::None, MsgButtons::Ok);
}

// Returns the row of an existing DTU with this number, on any port, and 0 otherwise, including
// after a new DTU is made. An out-of-range port, or a number that devNoFits rejects, returns 0
// with nothing made.
DtuId Manager::btnCreatePortDtuClick(const std::string& devNo, int n, const std::string& comment) {
    {
        RegGuard g(reg_.mutex());
        for (auto& r : reg_.rows(g))
            if (r->caption == devNo) return r->seq;
    }
    if (n < 1 || n >= PORT_COUNT) return 0;
    // A number that does not fit is refused before anything is made.
    if (!devNoFits(devNo)) {
        error("Create dtu error, please check!");
        return 0;
    }
    // made is true when the port is not open yet, so it must be opened here before a DTU can join
    // it.
    const bool made = !portOpen(n);
    // A port that failed to open at start-up left its element, with its
    // protocol and DTUs: the port is made with them, as start-up would have.
    pugi::xml_node port = config_.portNode(n);
    const auto stored = [&](const char* name) {
        return static_cast<uint32_t>(strToIntDef(port.attribute(name).value(), 0));
    };
    // Without a stored element the port opens with Socket, LinkHeader and Unknow. A stored element
    // with a missing attribute reads as 0 instead.
    const NetProto net = port ? static_cast<NetProto>(stored("netproto")) : NetProto::Socket;
    const AppProto app = port ? static_cast<AppProto>(stored("appproto")) : AppProto::LinkHeader;
    const SerProto ser = port ? static_cast<SerProto>(stored("serproto")) : SerProto::Unknow;
    if (made && !openPort(n, net, app, ser)) {
        reportCause("COM" + std::to_string(n), ports_.lastError());
        msg_.show("Create virtual serial port error, please check your computer.", "Warning", MsgIcon::Exclamation,
                  MsgButtons::Ok);
        return 0;
    }
    // Only a port opened from a stored element gets its stored DTUs and line gap. When the
    // requested number was among those DTUs, its new row is returned and nothing more is written.
    if (made && port) {
        ports_.setLineGap(n, std::strcmp(port.attribute("linegap").value(), "1") == 0);
        for (pugi::xml_node p : config_.root().children("CommPort"))
            if (strToIntDef(p.attribute("port").value(), -1) == n && !readDtus(p, n)) return 0;
        RegGuard g(reg_.mutex());
        for (auto& r : reg_.rows(g))
            if (r->caption == devNo) return r->seq;  // it was among them
    }
    // A port without an element gets one here, before the DTU element is appended to it.
    if (!port) {
        port = config_.root().append_child("CommPort");
        port.append_attribute("port").set_value(n);
        port.append_attribute("netproto").set_value("0");
        port.append_attribute("appproto").set_value("1");
        port.append_attribute("serproto").set_value("0");
        port.append_attribute("cmt").set_value("");
    }
    bool sel;
    std::string id;
    {
        RegGuard g(reg_.mutex());
        const _tagVSP& p = reg_.port(g, n);
        // A new DTU starts selected on an empty port or on one with a known serial protocol. sel
        // and id are then read back from the created record, so the element stores what the
        // registry holds.
        sel = !p.dtuHead || p.serProto != SerProto::Unknow;
        _tagDTU* dtu = reg_.createDtu(g, n, devNo, "", "", comment, sel);
        sel = dtu->selected;
        id = dtu->devNo;
    }
    pugi::xml_node d = port.append_child("DTU");
    d.append_attribute("id").set_value(id.c_str());
    d.append_attribute("ip").set_value("");
    d.append_attribute("cmt").set_value(comment.c_str());
    d.append_attribute("devids").set_value("");
    d.append_attribute("sel").set_value(sel ? "1" : "0");
    saveConfig();
    return 0;
}

void Manager::BtnDelDtuClick(const std::vector<DtuId>& selected) {
    // One confirmation covers the whole selection, and the file is saved once after the loop. Ids
    // whose row is already gone are skipped.
    if (selected.empty()) return;
    if (msg_.show("Are you sure you want delete all selected DTUs?", "Warning", MsgIcon::Exclamation,
                  MsgButtons::YesNo) != MsgAnswer::Yes)
        return;
    for (DtuId id : selected) {
        int n;
        bool only;
        std::string devNo;
        {
            RegGuard g(reg_.mutex());
            Row* row = reg_.row(g, id);
            if (!row) continue;
            n = row->groupId;
            // A DTU that is its port's head with no successor is the port's last, so the whole
            // CommPort element goes, not just the DTU element. The element is removed before
            // removeDtu, while the row still gives the port and the number.
            only = reg_.port(g, n).dtuHead.get() == row->dtu && !row->dtu->next;
            devNo = row->dtu->devNo;
        }
        pugi::xml_node port = config_.portNode(n);
        if (only)
            config_.root().remove_child(port);
        else
            port.remove_child(ConfigStore::dtuNode(port, devNo));
        removeDtu(id);
    }
    saveConfig();
}

// An edit with no change flags does nothing. Every change is made under one lock, to the registry,
// the rows and the elements together. saveSelection then runs outside that lock, since it takes
// the lock itself, and saves the selection along with the edit.
void Manager::applyEdit(DtuId id, const PropResult& r) {
    if (!r.protoChanged && !r.fieldsChanged && !r.lineGapChanged) return;
    // A number that does not fit is refused as creating refuses it, and the
    // edit is not applied by halves.
    if (r.fieldsChanged && !devNoFits(r.devNo)) {
        error("Create dtu error, please check!");
        return;
    }
    {
        RegGuard g(reg_.mutex());
        Row* row = reg_.row(g, id);
        if (!row) return;
        _tagDTU* dtu = row->dtu;
        int n = row->groupId;
        pugi::xml_node port = config_.portNode(n);
        _tagVSP& p = reg_.port(g, n);
        if (r.protoChanged && r.proto != p.serProto) {
            p.serProto = r.proto;
            setAttr(port, "serproto", std::to_string(static_cast<uint32_t>(r.proto)).c_str());
            // Unknow ports cannot hold a selection, so every row of the port is unchecked and
            // Select All is disabled.
            if (r.proto == SerProto::Unknow) {
                for (auto& other : reg_.rows(g))
                    if (other->groupId == n) reg_.setChecked(g, other.get(), false);
                btnSelectAllEnabled = false;
            } else {
                btnSelectAllEnabled = true;
            }
            // Protocols that cutsBursts accepts blank the controller column. Others show the LED
            // numbers, but an empty list leaves the cell as it was.
            for (auto& other : reg_.rows(g)) {
                if (other->groupId != n || !other->dtu) continue;
                if (cutsBursts(r.proto)) {
                    other->cells[ColController] = "";
                } else {
                    std::string leds = ledNumsText(other->dtu->ledMap);
                    if (!leds.empty()) other->cells[ColController] = leds;
                }
            }
        }
        if (r.lineGapChanged && r.lineGap != p.lineGap) {
            p.lineGap = r.lineGap;
            // Off is the attribute's absence: the file reads as before it existed.
            if (r.lineGap)
                setAttr(port, "linegap", "1");
            else
                port.remove_attribute("linegap");
        }
        if (r.fieldsChanged) {
            // The element is found by the old caption, before renameDtu changes it.
            pugi::xml_node d = ConfigStore::dtuNode(port, row->caption);
            if (r.devNo != row->caption) {
                setAttr(d, "id", r.devNo.c_str());
                reg_.renameDtu(g, dtu, r.devNo);
            }
            // Compared with what the dialog showed: on a port without LED numbers
            // the cell is blank, and the stored numbers must survive other edits.
            if (r.ledNums != ledNumsText(dtu->ledMap)) {
                std::string norm = parseLedNums(r.ledNums, dtu->ledMap);
                setAttr(d, "devids", norm.c_str());
                if (!cutsBursts(p.serProto)) row->cells[ColController] = norm;
            }
            if (r.comment != row->cells[ColComment]) {
                row->cells[ColComment] = r.comment;
                setAttr(d, "cmt", r.comment.c_str());
            }
        }
    }
    saveSelection();
}

void Manager::setChecked(DtuId id, bool checked) {
    RegGuard g(reg_.mutex());
    if (Row* row = reg_.row(g, id)) reg_.setChecked(g, row, checked);
}

void Manager::VSPListViewClick(DtuId id) {
    RegGuard g(reg_.mutex());
    Row* row = reg_.row(g, id);
    // A click only ever enables Select All, and only for a port with a known serial protocol.
    if (row && reg_.port(g, row->groupId).serProto != SerProto::Unknow) btnSelectAllEnabled = true;
}

void Manager::BtnSelectAllClick(DtuId first) {
    RegGuard g(reg_.mutex());
    Row* row = reg_.row(g, first);
    // Same rule as the protocol change: a port with Unknow is never selected in bulk, while
    // Deselect All works on any port.
    if (!row || reg_.port(g, row->groupId).serProto == SerProto::Unknow) return;
    for (auto& r : reg_.rows(g))
        if (r->groupId == row->groupId) reg_.setChecked(g, r.get(), true);
}

void Manager::BtnDeselectAllClick(DtuId first) {
    RegGuard g(reg_.mutex());
    Row* row = reg_.row(g, first);
    if (!row) return;
    const int group = row->groupId;
    for (auto& r : reg_.rows(g))
        if (r->groupId == group) reg_.setChecked(g, r.get(), false);
}
