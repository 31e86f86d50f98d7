// The shell's network settings, reload and status as JSON: set-net goes
// through the settings dialog's own apply, with the dialog's limits.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "app/config/ConfigCodec.h"
#include "shell/ShellCommands.h"

namespace {
// The one reason given wherever a password is put on the command line itself, both by readPassword
// and by setNet's "--password" option.
const char* const PASSWORD_WHERE =
    "the password is read from standard input (--password-stdin) or a file (--password-file F), never from the "
    "command line";
constexpr size_t USER_MAX = 15;      // the dialog's field
constexpr size_t PASSWORD_MAX = 16;  // the relay's credential block

// Takes a mode by name or by its number as decimal text, so "fast-relay" and "1" both give the
// second value; m is written only on a match, so a failed parse leaves the caller's mode as it
// was.
bool modeOf(const std::string& text, NetMode& m) {
    static const char* const NAMES[] = {"direct", "fast-relay", "relay"};
    for (int i = 0; i <= NET_MODE_LAST; ++i)
        if (text == NAMES[i] || text == std::to_string(i)) {
            m = static_cast<NetMode>(i);
            return true;
        }
    return false;
}

// 0 to 65534, as the dialog's apply takes a port (0: none).
bool portOf(const std::string& text, uint16_t& port) {
    // Only up to five plain digits reach stoi, so it cannot throw or overflow; "99999" passes this
    // check and is then refused by the limit below, while "-1" and "+80" fail here.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const int v = std::stoi(text);
    if (v > 65534) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// Returns an empty string when the text is acceptable, otherwise the reason to show; length is
// counted in bytes, and bytes from 0x80 up pass the control check so that multibyte UTF-8 reaches
// isStorable.
std::string credentialRule(const std::string& what, const std::string& text, size_t max) {
    if (text.size() > max) return what + " is at most " + std::to_string(max) + " bytes";
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return what + " cannot hold control characters";
    if (!config::isStorable(text)) return what + " is UTF-8 text";
    return "";
}
}  // namespace

// Rewrites args in place so that a password read from stdin or a file travels as "--password-data"
// plus its value, a plain option pair for setNet; "--password-file p" becomes "--password-data"
// followed by the file's first line. A typed "--password-data" is refused, so it can only come
// from here.
bool readPassword(std::vector<std::string>& args, std::string& why) {
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--password" || args[i] == "--password-data") {
            why = PASSWORD_WHERE;
            return false;
        }
        std::string pwd;
        if (args[i] == "--password-stdin") {
            std::getline(std::cin, pwd);
        } else if (args[i] == "--password-file" && i + 1 < args.size()) {
            std::ifstream f(args[i + 1]);
            if (!f) {
                why = "cannot read " + args[i + 1];
                return false;
            }
            std::getline(f, pwd);
            // The file name is removed before the value is inserted, so the option still spans
            // exactly two slots.
            args.erase(args.begin() + static_cast<long>(i) + 1);
        } else {
            continue;
        }
        if (!pwd.empty() && pwd.back() == '\r') pwd.pop_back();  // its first line, as typed
        args[i] = "--password-data";
        args.insert(args.begin() + static_cast<long>(i) + 1, pwd);
        // Skips the inserted value, so a password that happens to read "--password-stdin" is never
        // taken as an option.
        ++i;
    }
    return true;
}

ShellReply ShellCommands::setNet(const std::vector<std::string>& args) {
    // The command name followed by option/value pairs, so the count must be odd and at least
    // three.
    if (args.size() < 3 || args.size() % 2 != 1) return wrongArguments(args);
    const auto refuse = [](const std::string& why) { return failure("vsp-manager set-net: " + why); };
    // Starts from the stored settings, so any option not given keeps its current value.
    SettingsInput in = core_.settings();
    std::optional<std::string> user, pwd;
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
        const std::string& opt = args[i];
        const std::string& value = args[i + 1];
        uint16_t port = 0;
        // Empty on purpose: modeOf has already written in.mode.
        if (opt == "--mode" && modeOf(value, in.mode)) {
        } else if (opt == "--udp-port" && portOf(value, port)) {
            in.udpPort = port;
        } else if (opt == "--tcp-port" && portOf(value, port) && port != 0) {
            in.tcpPort = port;
        } else if (opt == "--user") {
            user = value;
        } else if (opt == "--password-data") {
            pwd = value;
        } else if (opt == "--password") {
            return refuse(PASSWORD_WHERE);
        } else {
            return refuse("bad " + columnText(opt) + " " + columnText(value) + "\nusage: vsp-manager " +
                          commandUsage("set-net"));
        }
    }
    // Checked after every pair is read, so "--user x --mode direct" is refused whatever the order.
    if (in.mode == NetMode::Direct && (user || pwd)) return refuse("Direct mode takes no relay user or password");
    // As the dialog's fields take them; stored ones pass unchanged, as through its "Ok".
    if (user) in.userName = *user;
    if (pwd) in.password = *pwd;
    if (const std::string rule = user ? credentialRule("the user", *user, USER_MAX) : ""; !rule.empty())
        return refuse(rule);
    if (const std::string rule = pwd ? credentialRule("the password", *pwd, PASSWORD_MAX) : ""; !rule.empty())
        return refuse(rule);
    // A port not given falls back to the running one, so "--udp-port 0 --mode direct" is refused
    // on the next line.
    const uint16_t udp = in.udpPort.value_or(core_.udpPort()), tcp = in.tcpPort.value_or(core_.tcpPort());
    if (udp == 0 && in.mode != NetMode::Relay)
        return refuse("without a UDP port only Relay mode works (over TCP to the relay): give --udp-port N");
    if (udp == 0 && tcp == 0) return refuse("Relay mode over TCP needs the relay's port: give --tcp-port N");
    // Its "Ok" would put back what it shows.
    if (core_.settingsFormOpen()) return failure("vsp-manager set-net: the settings dialog is open", 1);
    ShellReply r;
    report(r, core_.applySettings(in));
    // The summary is read back from core_ after the apply, so it shows what was stored rather than
    // what was asked.
    if (r.status == 0) {
        // Same order as the names in modeOf, indexed by the mode's value.
        static const char* const MODES[] = {"Direct", "Fast Relay", "Relay"};
        const SettingsInput after = core_.settings();
        const auto number = [](uint16_t p) { return p ? std::to_string(p) : std::string("none"); };
        r.out += std::string("mode ") + MODES[static_cast<int>(after.mode)] + ", udp port " +
                 number(core_.udpPort()) + ", tcp port " + number(core_.tcpPort()) +
                 (after.mode == NetMode::Direct ? "" : ", user " + columnText(after.userName)) + "\n";
    }
    return r;
}

ShellReply ShellCommands::reload() {
    // Their "Ok" would put back what they show.
    if (core_.mgmtListenerAttached() || core_.settingsFormOpen())
        return failure("vsp-manager reload: a dialog is open in the window; close it first", 1);
    ShellReply r;
    report(r, core_.reloadConfig());
    return r;
}

// yes stays false unless a row with this id has a dtu that is online or has a fixed address; if
// several rows match, the last one decides.
bool ShellCommands::reachable(DtuId id) {
    bool yes = false;
    core_.withRows([&](const ConstRows& rows, const std::vector<int>&) {
        for (const Row* row : rows)
            if (row->seq == id && row->dtu) yes = row->dtu->online || row->dtu->fixedAddr;
    });
    return yes;
}
