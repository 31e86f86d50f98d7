#include "app/manager/MgmtCommands.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {
constexpr int POLLS_PER_SECOND = 20;  // of 50 ms

// A whole decimal number, blanks around it allowed.
bool wholeNumber(const std::string& text, long long& out) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    if (b == e) return false;
    std::string t = text.substr(b, e - b);
    errno = 0;
    char* end = nullptr;
    out = std::strtoll(t.c_str(), &end, 10);
    return errno == 0 && end == t.c_str() + t.size();
}
}  // namespace

MgmtCommands::MgmtCommands(Manager& core, DtuId dtu, Pump pump)
    : core_(core), dtu_(dtu), pump_(std::move(pump)), ch_(std::make_shared<MgmtChannel>(dtu)) {}

MgmtCommands::~MgmtCommands() { core_.releaseMgmt(ch_.get()); }

void MgmtCommands::message(Ending kind, const std::string& text, const char* caption) {
    told_.add(kind, text, caption, MsgIcon::None);
}

MgmtCommands::Outcome MgmtCommands::request(uint8_t type, const uint8_t* body, size_t bodyLen, int waitSeconds) {
    // The number is read at the moment of sending: a rename may have happened.
    sentNo_ = core_.dtuView(dtu_).devNo;
    std::vector<uint8_t> req = encodeLinkPacket(sentNo_, type, body, bodyLen);
    // One wait at a time: a second would take the answer from the first.
    if (!core_.claimMgmt(ch_, waitSeconds)) {
        message(Ending::Busy, "Another command is waiting for a DTU's answer, please retry!", "Error");
        return Outcome::Busy;
    }
    ch_->begin();
    core_.sendToDtu(dtu_, req.data(), static_cast<int>(req.size()));
    for (int i = 0; ch_->waiting();) {
        if (!pump_()) {
            ch_->cancel();
            return Outcome::Closed;
        }
        if (++i > POLLS_PER_SECOND * waitSeconds) break;
    }
    // The flag, not the count, decides: an answer in the last poll still counts.
    return ch_->cancel() ? Outcome::Timeout : Outcome::Done;
}

MgmtCommands::Outcome MgmtCommands::getState(int waitSeconds) {
    told_ = {};
    if (busy_) return Outcome::Busy;
    busy_ = true;
    Outcome r = request(DtuGetState, nullptr, 0, waitSeconds);
    if (r == Outcome::Done &&
        parseDtuState(ch_->ioBuf, static_cast<size_t>(ch_->respLen), state_) != Parsed::Complete) {
        message(Ending::Failed, "Get state failed, please retry!", "Error");
        r = Outcome::Failed;
    }
    busy_ = false;
    note(LinkEventKind::StateRead, r, r == Outcome::Done ? state_.rssi() : -1);
    return r;
}

MgmtCommands::Outcome MgmtCommands::getOrSaveConfig(int waitSeconds, int baudIndex, const std::string& maxLenText,
                                                    const std::string& host) {
    told_ = {};
    if (busy_) return Outcome::Busy;
    const bool save = cfgRead_;
    DtuConfig next = cfg_;  // what goes back: the bytes read, with the dialog's three values
    if (save) {
        if (baudIndex >= 0 && baudIndex < 5) next.baudRate = baudRates[baudIndex];
        long long maxLen = 0;
        if (!wholeNumber(maxLenText, maxLen)) {
            message(Ending::Refused, notAnInteger(maxLenText), "Error");
            return Outcome::Failed;
        }
        next.maxPacketLen = static_cast<uint16_t>(maxLen);  // kept in 16 bits
        next.setHostText(host);
        cfg_ = next;
    }
    busy_ = true;
    uint8_t body[DTU_CONFIG_SIZE] = {};
    if (save) encodeDtuConfig(body, cfg_);
    Outcome r = request(save ? DtuSetConfig : DtuGetConfig, body, save ? sizeof body : 0, waitSeconds);
    if (save && r != Outcome::Done) note(LinkEventKind::ConfigSaved, r);
    if (r == Outcome::Done) {
        if (save) {
            // An empty answer is judged by the request's first byte: the
            // device number's first character.
            const char first = ch_->respLen > 0 ? static_cast<char>(ch_->ioBuf[0]) : sentNo_[0];
            if (first != 0) {
                message(Ending::Done, "Save configuration sucessfully!", "OK");
            } else {
                message(Ending::Failed, "Save configuration failed, please retry!", "Error");
                r = Outcome::Failed;
            }
            note(LinkEventKind::ConfigSaved, r);
        } else if (parseDtuConfig(ch_->ioBuf, static_cast<size_t>(ch_->respLen), cfg_) == Parsed::Complete) {
            cfgRead_ = true;
        } else {
            message(Ending::Failed, "Get configuration failed, please retry!", "Error");
            r = Outcome::Failed;
        }
    }
    busy_ = false;
    return r;
}

void MgmtCommands::note(LinkEventKind kind, Outcome r, int32_t value) {
    // The dialog closing or another command waiting: nothing was asked of the DTU to the end.
    if (r == Outcome::Closed || r == Outcome::Busy) return;
    const LinkCause c = r == Outcome::Done ? LinkCause::Answered : r == Outcome::Timeout ? LinkCause::NoAnswer : LinkCause::Failed;
    core_.noteAction(dtu_, kind, c, value);
}

void MgmtCommands::restart() {
    std::vector<uint8_t> req = encodeLinkPacket(core_.dtuView(dtu_).devNo, DtuRestart);
    told_ = {};
    const bool sent = core_.sendToDtu(dtu_, req.data(), static_cast<int>(req.size())) > 0;
    core_.noteAction(dtu_, LinkEventKind::Restart, sent ? LinkCause::Sent : LinkCause::Failed);
    message(Ending::Done, "Restart command has been sent, please wait DTU logon.", "Ok");
}
