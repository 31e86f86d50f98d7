/*
 * Turns a command line sent to the running manager into a reply made of a status, standard output
 * and standard error. run checks for help and looks the name up in COMMANDS. It lets the hook
 * added by addCommands answer first, takes in a hand-edited Config.xml before any command marked
 * as changing, and then calls the handler through its member pointer. Handlers check their
 * arguments, find a DTU by its device number and turn the core's Outcome into the reply with
 * report. Requests cross the socket as arguments joined by NUL bytes, and replies as a status, the
 * output's length, the output and then the errors.
 */
#include "shell/ShellCommands.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "app/config/ConfigCodec.h"
#include "vsp/LinkGuardian.h"

// Each command, what it takes and what answers it.
const ShellCommands::Command ShellCommands::COMMANDS[] = {
    {"list", "list [--json]                      the DTUs as the window lists them", true, false,
     &ShellCommands::listCommand},
    {"status", "status [--json]                    folder, pid, user, port, socket, mode, relay, connection,\n"
               "                                     what came from strangers, the relay stream's joins and splits",
     true, false, &ShellCommands::statusCommand},
    {"create", "create COMn DEVICE [--comment T]   a DTU (and its port when new)", false, true,
     &ShellCommands::createCommand},
    {"delete", "delete DEVICE                      a DTU (its port goes with its last DTU)", false, true,
     &ShellCommands::deleteCommand},
    {"select", "select DEVICE | deselect DEVICE    its check mark", false, true, &ShellCommands::selectCommand},
    {"deselect", "select DEVICE | deselect DEVICE    its check mark", false, true, &ShellCommands::selectCommand},
    {"save-select", "save-select                        keeps the check marks in Config.xml", false, true,
     &ShellCommands::saveSelectCommand},
    {"state", "state DEVICE [--wait S]            asks the DTU for its signal strength (S: 1-9, default 3)", false,
     false, &ShellCommands::stateCommand},
    {"restart", "restart DEVICE                     asks the DTU to restart", false, false,
     &ShellCommands::restartCommand},
    {"set-port", "set-port COMn [--protocol P] [--linegap on|off] [--modbus on|off]\n"
                 "         [--net-protocol 0-2] [--app-protocol 0-2]\n"
                 "                                     as the properties dialog sets a port; P: unknow, no-ack,\n"
                 "                                     kestrel, osprey, harrier, or 0 to 4; the network and\n"
                 "                                     application protocols are stored for the next start",
     false, true, &ShellCommands::editCommand},
    {"set-dtu", "set-dtu DEVICE [--id NEW] [--leds LIST] [--comment T]\n"
                "                                     as the properties dialog edits a DTU",
     false, true, &ShellCommands::editCommand},
    {"ports", "ports                              each port and the path of its terminal", true, false,
     &ShellCommands::portsCommand},
    {"history", "history DEVICE [--since TIME] [--json|--csv]\n"
                "                                     its events and hourly counts as kept (TIME: 2026-12-01,\n"
                "                                     \"2026-12-01 08:00\", or back from now: 90m, 12h, 7d)",
     true, false, nullptr},
    {"stats", "stats [--json]                     each DTU's link: on line and reconnects over the last day,\n"
              "                                     counts since start; worst first",
     true, false, nullptr},
    {"set-net", "set-net [--mode direct|fast-relay|relay] [--udp-port N] [--tcp-port N] [--user U]\n"
                "        [--password-stdin | --password-file F]\n"
                "                                     as the settings dialog: the socket is made again at once;\n"
                "                                     --udp-port 0: none, Relay mode over TCP to the relay",
     false, true, &ShellCommands::setNet},
    {"reload", "reload                             takes in Config.xml as changed by hand (also SIGHUP)", false, false,
     &ShellCommands::reloadCommand},
    // Answered by the shell from `ports`.
    {"wine-map", "wine-map [PREFIX]                  links PREFIX/dosdevices/comN to each port (default ~/.wine)",
     false, false, nullptr},
};

// A linear search where the first entry whose name matches wins, so "select" and "deselect" each
// need their own entry even though both point to the same handler; any unknown name gives null,
// which run turns into the unknown-command failure.
const ShellCommands::Command* ShellCommands::command(const std::string& name) {
    for (const Command& c : COMMANDS)
        if (name == c.name) return &c;
    return nullptr;
}

namespace {
// The full help is built from every entry's usage, but "deselect" is skipped because its usage
// line is the same as "select"'s and would otherwise print twice.
std::string usageText() {
    std::string u = "usage: vsp-manager [--dir DIR] COMMAND [ARGS]   (talks to the manager of that data folder)\n";
    for (const ShellCommands::Command& c : ShellCommands::COMMANDS)
        if (std::string(c.name) != "deselect") u += std::string("  ") + c.usage + "\n";
    return u;
}

// "on" or "off".
bool onOff(const std::string& text, bool& on) {
    // Only exactly "on" or "off" are accepted, with case mattering; on any other text `on` is left
    // untouched, so the caller's field keeps its earlier value.
    if (text != "on" && text != "off") return false;
    on = text == "on";
    return true;
}

// Accepts either a name in any case or the index as decimal text, trying indexes 0 through
// SER_PROTO_LAST, so "Kestrel" and "2" both give SerProto 2; NAMES must therefore hold at least
// SER_PROTO_LAST+1 entries.
bool protocolOf(std::string text, SerProto& p) {
    static const char* const NAMES[] = {"unknow", "no-ack", "kestrel", "osprey", "harrier"};
    // Lowercases only this copy, which is why `text` is taken by value.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (uint32_t i = 0; i <= SER_PROTO_LAST; ++i)
        if (text == NAMES[i] || text == std::to_string(i)) {
            p = static_cast<SerProto>(i);
            return true;
        }
    return false;
}

}  // namespace

// How a core operation ended, as the command's result: each note one line,
// results on standard output and faults on standard error; a failure is
// status 1, a busy channel 75 (try again).
void report(ShellReply& r, const Outcome& o) {
    // Notes of kind Done go to standard output and every other kind goes to standard error, in the
    // order the core gave them.
    for (const Note& n : o.notes) {
        std::string line = n.text;
        // Carriage returns and newlines inside a note become spaces, so each note is exactly one
        // output line.
        for (char& ch : line)
            if (ch == '\r' || ch == '\n') ch = ' ';
        (n.kind == Ending::Done ? r.out : r.err) += line + "\n";
    }
    // A status already set, for example 1 from idOf, is kept; otherwise a busy outcome gives 75
    // and any other failure gives 1.
    if (!o.ok() && r.status == 0) r.status = o.kind == Ending::Busy ? 75 : 1;
}

ShellReply failure(const std::string& text, int status) {
    ShellReply r;
    r.status = status;
    r.err = text + "\n";
    return r;
}


// Returns null for an unknown name; wrongArguments is reached only from handlers, which run only
// for names that run already found in the table.
const char* commandUsage(const std::string& name) {
    const ShellCommands::Command* c = ShellCommands::command(name);
    return c ? c->usage : nullptr;
}


// Needs "COM" followed by at least one character, all of which strtol must consume: "COM7" gives
// 7, while "COM0", "COM255", "COM7x" and "com7" all fail.
bool portNumber(const std::string& text, int& n) {
    if (text.size() < 4 || text.compare(0, 3, "COM") != 0) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str() + 3, &end, 10);
    // `end` points past the digits, so any character left there means trailing text after the
    // number.
    if (*end || v < 1 || v > 254) return false;
    n = static_cast<int>(v);
    return true;
}

// A zero id from findDtu means no DTU has the number; the reason is appended to err with status 1,
// and the zero id is passed back so callers can stop.
DtuId ShellCommands::idOf(const std::string& cmd, const std::string& devNo, ShellReply& r) {
    const DtuId id = core_.findDtu(devNo);
    if (!id) {
        r.status = 1;
        r.err += "vsp-manager " + cmd + ": no DTU has the device number " + columnText(devNo) +
                 " (vsp-manager list shows them)\n";
    }
    return id;
}

// True only for a known command that is marked as only reading; unknown names give false.
bool lookOnly(const std::string& cmd) {
    const ShellCommands::Command* c = ShellCommands::command(cmd);
    return c && c->looks;
}

namespace {
// Converts microseconds to milliseconds with one decimal, so 12345 µs prints "12.3 ms".
std::string msText(uint64_t us) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f ms", static_cast<double>(us) / 1000);
    return b;
}

// The round trips of a DTU's Modbus requests and its gateway counts: JSON
// members, or the list's three columns.
std::string modbusFields(const DtuLinkState* d, bool json) {
    // A null link state gives an empty summary and zero counts, so a row without a DTU still fills
    // its columns: "-" in text and zeros in JSON.
    const RoundTrip::Summary rt = d ? d->modbus.summary() : RoundTrip::Summary{};
    uint64_t gw[4] = {};
    if (d)
        for (int i = 0; const auto* c : {&d->modbus.gwRequests, &d->modbus.gwAnswered, &d->modbus.gwTimedOut, &d->modbus.gwBusy})
            gw[i++] = *c;
    if (json)
        return ", \"roundTrip\": {\"count\": " + std::to_string(rt.count) + ", \"medianUs\": " +
               std::to_string(rt.medianUs) + ", \"p99Us\": " + std::to_string(rt.p99Us) +
               "}, \"gateway\": {\"requests\": " + std::to_string(gw[0]) + ", \"answered\": " + std::to_string(gw[1]) +
               ", \"timedOut\": " + std::to_string(gw[2]) + ", \"busy\": " + std::to_string(gw[3]) + "}";
    // In text, an empty round-trip count prints "-" for both times, and zero requests prints "-"
    // for the gateway column; the leading tab makes these three the last columns, after UNROUTED.
    return "\t" + (rt.count ? msText(rt.medianUs) : "-") + "\t" + (rt.count ? msText(rt.p99Us) : "-") + "\t" +
           (gw[0] ? std::to_string(gw[0]) + " asked, " + std::to_string(gw[1]) + " answered, " + std::to_string(gw[2]) +
                        " timed out, " + std::to_string(gw[3]) + " busy"
                  : "-");
}
}  // namespace

// Text output starts with a header line and then has one tab-separated line per row; JSON output
// is an array with each row's object on its own line.
ShellReply ShellCommands::list(bool json) {
    ShellReply r;
    if (!json) r.out = "PORT\tDEVICE\tON\tADDRESS\tLAST LOGON\tTX\tRX\tLEDS\tCOMMENT\tSELECTED\tLINE GAP\tDROPPED\tNOT OPEN\tMODBUS\tUNROUTED\tRTT MEDIAN\tRTT P99\tGATEWAY\n";
    else r.out = "[";
    bool first = true;
    // Port states are read once, before the rows are taken, and are then indexed directly by port
    // number.
    const std::vector<PortTable::PortState> ports = core_.portStates();
    core_.withRows([&](const ConstRows& rows, const std::vector<int>& groups) {
        // Rows by port in one pass, then the ports in the window's order.
        std::vector<std::vector<const Row*>> byPort(PORT_COUNT);
        // Rows whose groupId is outside 1 to PORT_COUNT-1 are skipped, so a row not bound to a
        // valid port is never listed.
        for (const auto& row : rows)
            if (row->groupId > 0 && row->groupId < PORT_COUNT) byPort[static_cast<size_t>(row->groupId)].push_back(row);
        // `groups` gives the window's port order; within one port, rows keep the order in which
        // withRows hands them.
        for (int g : groups)
            for (const Row* row : byPort[static_cast<size_t>(g)]) {
                const RowShown& c = row->shown;
                const std::string addr = c.addr.ToText(), logon = logonText(c.logon);
                const std::string tx = std::to_string(c.tx), rx = std::to_string(c.rx);
                const bool on = c.on;
                const bool gap = ports[static_cast<size_t>(g)].lineGap;
                const std::string drops = std::to_string(ports[static_cast<size_t>(g)].dropped);
                const std::string unopened = std::to_string(ports[static_cast<size_t>(g)].unopened);
                const bool modbus = ports[static_cast<size_t>(g)].modbus;
                const std::string unrouted = std::to_string(ports[static_cast<size_t>(g)].unrouted);
                const std::string& leds = row->leds;
                if (json) {
                    r.out += std::string(first ? "" : ",") + "\n {\"port\": \"COM" + std::to_string(g) +
                             "\", \"device\": " + jsonString(row->caption) + ", \"online\": " +
                             (on ? "true" : "false") + ", \"address\": " + jsonString(addr) +
                             ", \"lastLogon\": " + jsonString(logon) + ", \"tx\": " + tx +
                             ", \"rx\": " + rx + ", \"leds\": " + jsonString(leds) +
                             ", \"comment\": " + jsonString(row->comment) + ", \"selected\": " +
                             (row->checked ? "true" : "false") + ", \"lineGap\": " + (gap ? "true" : "false") + ", \"dropped\": " + drops + ", \"notOpen\": " + unopened +
                             ", \"modbus\": " + (modbus ? "true" : "false") + ", \"unrouted\": " + unrouted +
                             ", \"drops\": " + (row->dtu ? row->dtu->drops.totals() : DropTotals{}).json() +
                             modbusFields(row->dtu, true) + "}";
                } else {
                    r.out += "COM" + std::to_string(g) + "\t" + columnText(row->caption) + "\t" + (on ? "yes" : "no") + "\t" +
                             addr + "\t" + logon + "\t" + tx + "\t" + rx + "\t" +
                             leds + "\t" + columnText(row->comment) + "\t" + (row->checked ? "yes" : "no") + "\t" +
                             (gap ? "yes" : "no") + "\t" + drops + "\t" + unopened + "\t" + (modbus ? "yes" : "no") + "\t" +
                             unrouted + modbusFields(row->dtu, false) + "\n";
                }
                // Cleared after each row, so in JSON every object except the first is preceded by
                // a comma.
                first = false;
            }
    });
    // With no rows the output is "[]" followed by a newline; otherwise the closing bracket goes on
    // its own line.
    if (json) r.out += first ? "]\n" : "\n]\n";
    return r;
}

// Each fact carries a text label and a JSON key, and facts print in the order they are added: the
// core's own facts first, then the gateway's, then those of every addStatus hook, and the drop
// totals last.
StatusFacts ShellCommands::status() {
    static const char* const MODES[] = {"Direct", "Fast Relay", "Relay"};
    const NetMode mode = core_.netMode();
    const SettingsInput net = core_.settings();
    const passwd* user = getpwuid(geteuid());
    const std::string fault = core_.socketFault();
    const RelayStreamCutter::Counts stream = core_.relayStreamCounts();
    StatusFacts s;
    s.add("folder", "folder", folder_);
    s.add("pid", "pid", static_cast<uint64_t>(getpid()));
    // If no password entry exists for the effective uid, the number itself is shown instead.
    s.add("user", "user", user ? user->pw_name : std::to_string(geteuid()));
    char* end = nullptr;
    // The port is stored as a number only when the whole text parses; an empty or non-numeric
    // localPort shows as raw text and as null in JSON.
    const unsigned long port = std::strtoul(net.localPort.c_str(), &end, 10);
    if (!net.localPort.empty() && !*end)
        s.add("port", "port", static_cast<uint64_t>(port));
    else
        s.add({"port\t" + net.localPort + "\n", "port", "null"});  // Relay mode may have none
    // With no socket this reports none; with a socket, a recorded fault takes precedence over the
    // socket's state.
    s.add("socket", "socket",
          !core_.hasSocket() ? "none: nothing is sent or received" : fault.empty() ? core_.socketState() : fault);
    // MODES is indexed by the NetMode value, so the enum's order must be Direct, Fast Relay,
    // Relay.
    s.add("mode", "mode", MODES[static_cast<int>(mode)]);
    // Direct mode has no relay, which shows as "-" in text and null in JSON.
    if (mode == NetMode::Direct)
        s.add({"relay\t-\n", "relay", "null"});
    else
        s.add("relay", "relay", core_.relayAddress().ToText());
    s.add("state", "state", core_.view().statusText);
    s.add("stranger relay packets", "strangerRelayPackets", core_.strangerRelayPackets());
    s.add("stranger data packets", "strangerDataPackets", core_.strangerDtuData());
    s.add("relay stream joined", "relayStreamJoined", stream.joined);
    s.add("relay stream split", "relayStreamSplit", stream.split);
    s.add("relay stream dropped bytes", "relayStreamDroppedBytes", stream.dropped);
    s.add("relay stream unknown DTU packets", "relayStreamUnknownDtuPackets", stream.unknown);
    s.add("relay stream unknown DTU bytes", "relayStreamUnknownDtuBytes", stream.unknownBytes);
    s.add("relay stream bytes past an answer", "relayStreamBytesPastAnAnswer", stream.longer);
    s.add("relay stream header bytes with the packet before", "relayStreamHeaderBytesWithThePacketBefore",
          stream.stalled);
    s.add("relay stream queries to decide", "relayStreamQueriesToDecide", core_.relayStreamQueries());
    s.add("link guardian", "linkGuardian", linkguard::state());
    if (auto gateway = core_.modbus().sink()) gateway->status(s);
    for (const MoreStatus& more : moreStatus_) more(s);
    // Every drop of every DTU, by way and reason.
    const DropTotals drops = core_.dtuDrops(0);
    // The text label is empty because the text lines are built below, one per way and reason,
    // while JSON takes the whole totals object under "dropped".
    StatusFact dropped{"", "dropped", drops.json()};
    // Way 0 is shown as "from DTUs" and every other way as "to DTUs".
    for (size_t w = 0; w < DROP_WAYS; ++w)
        for (size_t k = 0; k < DROP_REASONS; ++k)
            dropped.lines += std::string("dropped ") + (w ? "to DTUs" : "from DTUs") + ", " +
                             dropReasonText(static_cast<DropReason>(k)) + "\t" + std::to_string(drops.n[w][k]) + "\n";
    s.add(std::move(dropped));
    return s;
}

ShellReply ShellCommands::run(const std::vector<std::string>& args) {
    // No arguments, or "--help" or "help" as the first word, gives the full usage with status 0.
    if (args.empty() || args[0] == "--help" || args[0] == "help") {
        ShellReply r;
        r.out = usageText();
        return r;
    }
    const std::string& cmd = args[0];
    const Command* c = command(cmd);
    // An unknown command gets its message followed by the full usage.
    if (!c) return failure("vsp-manager: unknown command " + columnText(cmd) + "\n" + usageText());
    // "--help" anywhere, even as an option's value (as in "create COM3 --help"), gives only that
    // command's usage, with status 0.
    for (const std::string& a : args)
        if (a == "--help") {
            ShellReply r;
            r.out = std::string("usage: vsp-manager ") + c->usage + "\n";
            return r;
        }
    // The hook sees every known command first, including those with handlers; when it takes one,
    // its reply goes out unchanged.
    if (ShellReply r; more_ && more_(args, r)) return r;
    // An entry with no handler that the hook did not take (history, stats, wine-map) is answered
    // as wrong arguments.
    if (!c->run) return wrongArguments(args);
    // A hand edit is taken in before anything is changed, so no save overwrites it.
    if (c->changes && core_.configChangedOnDisk()) {
        ShellReply r = reload();
        if (r.status != 0) {
            r.err += "vsp-manager " + cmd + ": Config.xml was changed and cannot be taken in: nothing was done\n";
            return r;
        }
    }
    // Calls the handler through its member pointer, on this object, with the whole command line.
    return (this->*c->run)(args);
}

ShellReply ShellCommands::wrongArguments(const std::vector<std::string>& args) {
    // args[0] is always a known name here, so commandUsage does not return null.
    return failure("vsp-manager " + args[0] + ": wrong arguments\nusage: vsp-manager " + commandUsage(args[0]));
}

ShellReply ShellCommands::listCommand(const std::vector<std::string>& args) {
    const size_t n = args.size();
    // Accepts exactly "list" or "list --json"; any other form is wrong arguments.
    if (n == 1 || (n == 2 && args[1] == "--json")) return list(n == 2);
    return wrongArguments(args);
}

ShellReply ShellCommands::statusCommand(const std::vector<std::string>& args) {
    const size_t n = args.size();
    // Accepts at most one extra word, and only "--json".
    if (n > 2 || (n == 2 && args[1] != "--json")) return wrongArguments(args);
    ShellReply r;
    const StatusFacts s = status();
    r.out = n == 2 ? s.json() : s.text();
    return r;
}

ShellReply ShellCommands::reloadCommand(const std::vector<std::string>& args) {
    return args.size() == 1 ? reload() : wrongArguments(args);
}

// Prints one line per port in the window's order, with the path built from the data folder: for
// folder /d and port 3, "COM3\t/d/ports/COM3".
ShellReply ShellCommands::portsCommand(const std::vector<std::string>& args) {
    if (args.size() != 1) return wrongArguments(args);
    ShellReply r;
    core_.withRows([&](const auto&, const std::vector<int>& groups) {
        for (int g : groups) r.out += "COM" + std::to_string(g) + "\t" + folder_ + "/ports/COM" + std::to_string(g) + "\n";
    });
    return r;
}

ShellReply ShellCommands::createCommand(const std::vector<std::string>& args) {
    const size_t n = args.size();
    // Only two forms are accepted: three words, or five words with "--comment" in fourth place.
    if (n != 3 && !(n == 5 && args[3] == "--comment")) return wrongArguments(args);
    int port = 0;
    // Checks run in a fixed order (port, device number rule, comment rule, duplicate), and the
    // first failure is the one reported.
    if (!portNumber(args[1], port)) return failure("vsp-manager create: no port " + columnText(args[1]) + " (COM1 to COM254)");
    if (const std::string rule = devNoRule(args[2]); !rule.empty()) return failure("vsp-manager create: " + rule);
    if (n == 5)
        if (const std::string rule = commentRule(args[4]); !rule.empty()) return failure("vsp-manager create: " + rule);
    // A device number already in use is refused here with status 1, before the core is asked.
    if (core_.findDtu(args[2])) return failure("vsp-manager create: " + args[2] + " exists already", 1);
    ShellReply r;
    // With no comment given, an empty one is passed.
    report(r, core_.btnCreatePortDtuClick(args[2], port, n == 5 ? args[4] : ""));
    return r;
}

bool ShellCommands::nameless(const std::vector<std::string>& args, DtuId& id, ShellReply& r) {
    // With fewer than two arguments the id stays 0 and the result is false, leaving the caller's
    // argument-count check to report wrong arguments; otherwise true means args[1] matched no DTU,
    // with the reason already in `r`.
    id = args.size() >= 2 ? idOf(args[0], args[1], r) : 0;
    return args.size() >= 2 && !id;
}

ShellReply ShellCommands::deleteCommand(const std::vector<std::string>& args) {
    ShellReply r;
    DtuId id = 0;
    // The device is looked up before the argument count is checked, so "delete X extra" with an
    // unknown X reports the missing DTU rather than wrong arguments.
    if (nameless(args, id, r)) return r;
    // The command itself was the user's answer to "Are you sure?".
    if (args.size() != 2) return wrongArguments(args);
    report(r, core_.deleteDtus({id}));
    return r;
}

ShellReply ShellCommands::selectCommand(const std::vector<std::string>& args) {
    ShellReply r;
    DtuId id = 0;
    if (nameless(args, id, r)) return r;
    if (args.size() != 2) return wrongArguments(args);
    // The command name decides the mark: "select" sets it and "deselect" clears it.
    report(r, core_.setChecked(id, args[0] == "select"));
    return r;
}

ShellReply ShellCommands::restartCommand(const std::vector<std::string>& args) {
    ShellReply r;
    DtuId id = 0;
    if (nameless(args, id, r)) return r;
    if (args.size() != 2) return wrongArguments(args);
    // A DTU no request can reach is refused with status 1 before anything is sent to it.
    if (!reachable(id)) return offLine(args);
    MgmtCommands cmds(core_, id, pump_);
    cmds.restart();
    // The reply carries what the management commands reported while restarting.
    report(r, cmds.told());
    return r;
}

ShellReply ShellCommands::stateCommand(const std::vector<std::string>& args) {
    ShellReply r;
    const size_t n = args.size();
    DtuId id = 0;
    if (nameless(args, id, r)) return r;
    // The order of checks (device, count, reachability, then the --wait form) means an off-line
    // DTU is reported even when --wait is malformed.
    if (n != 2 && n != 4) return wrongArguments(args);
    if (!reachable(id)) return offLine(args);
    if (n == 4 && args[2] != "--wait") return wrongArguments(args);
    // atoi gives 0 for text that is not a number, which the range check then rejects; "--wait 5s"
    // still gives 5.
    const int wait = n == 4 ? std::atoi(args[3].c_str()) : 3;
    if (wait < 1 || wait > 9) return failure("vsp-manager state: --wait takes 1 to 9 seconds");
    MgmtCommands cmds(core_, id, pump_);
    MgmtCommands::Outcome o = cmds.getState(wait);
    report(r, cmds.told());
    // Done adds the RSSI line, Timeout sets status 1, and Busy sets 75; any other outcome keeps
    // the status set by report.
    if (o == MgmtCommands::Outcome::Done) r.out += "RSSI " + std::to_string(cmds.rssi()) + "\n";
    if (o == MgmtCommands::Outcome::Timeout) {
        r.err += "Response timeout!\n";
        r.status = 1;
    }
    if (o == MgmtCommands::Outcome::Busy) r.status = 75;  // try again, as for too many commands
    return r;
}

ShellReply ShellCommands::offLine(const std::vector<std::string>& args) {
    return failure("vsp-manager " + args[0] + ": DTU " + columnText(args[1]) +
                       " is off line (not logged on, or no logon for 120 s): nothing was sent",
                   1);
}

ShellReply ShellCommands::saveSelectCommand(const std::vector<std::string>& args) {
    if (args.size() != 1) return wrongArguments(args);
    ShellReply r;
    // The reply carries the notes of the core's save of the check marks.
    report(r, core_.BtnSaveSelectClick());
    return r;
}

ShellReply ShellCommands::editCommand(const std::vector<std::string>& args) {
    // Needs the command, its target and at least one option-value pair, always in pairs: "set-dtu
    // D1 --id D2" is four words, and an odd count is refused.
    if (args.size() < 4 || args.size() % 2 != 0) return wrongArguments(args);
    // The dialog's "Ok" would overwrite the edit with what it shows.
    if (core_.mgmtListenerAttached()) return failure("vsp-manager " + args[0] + ": a properties dialog is open", 1);
    // The name decides between the two edits: "set-port" goes to setPort and everything else to
    // setDtu.
    return args[0] == "set-port" ? setPort(args) : setDtu(args);
}

// Each argument is followed by a NUL byte, so "list", "--json" becomes "list\0--json\0".
std::string encodeRequest(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) out += a + '\0';
    return out;
}

// Splits the bytes on NUL. A final NUL adds no empty argument, a last piece with no NUL is still
// taken, and empty arguments between two NULs are kept; empty input gives no arguments.
std::vector<std::string> decodeRequest(const std::string& bytes) {
    std::vector<std::string> args;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\0', at);
        if (end == std::string::npos) end = bytes.size();
        args.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return args;
}

// "status\n", the size of `out` and "\n", then `out`, then `err`.
std::string encodeReply(const ShellReply& r) {
    // For example, status 0 with output "ok\n" and no errors gives "0\n3\nok\n"; the error text's
    // length is not sent because it is simply whatever follows the output.
    return std::to_string(r.status) + "\n" + std::to_string(r.out.size()) + "\n" + r.out + r.err;
}

// Returns false when either header line is missing or the declared output length runs past the
// bytes; otherwise everything after the output becomes the error text. Numbers that do not parse
// read as 0.
bool decodeReply(const std::string& bytes, ShellReply& r) {
    size_t a = bytes.find('\n');
    if (a == std::string::npos) return false;
    size_t b = bytes.find('\n', a + 1);
    if (b == std::string::npos) return false;
    r.status = std::atoi(bytes.substr(0, a).c_str());
    size_t outLen = std::strtoul(bytes.substr(a + 1, b - a - 1).c_str(), nullptr, 10);
    if (b + 1 + outLen > bytes.size()) return false;
    r.out = bytes.substr(b + 1, outLen);
    r.err = bytes.substr(b + 1 + outLen);
    return true;
}

ShellReply ShellCommands::setPort(const std::vector<std::string>& args) {
    int port = 0;
    if (!portNumber(args[1], port))
        return failure("vsp-manager set-port: no port " + columnText(args[1]) + " (COM1 to COM254)");
    // The dialog sets a port through one of its DTUs.
    DtuId any = 0;
    // Takes the first row on that port that has a DTU; if none has one, `any` stays 0 and the
    // command fails.
    core_.withRows([&](const ConstRows& rows, const std::vector<int>&) {
        for (const auto& row : rows)
            if (!any && row->groupId == port && row->dtu) any = row->seq;
    });
    if (!any) return failure("vsp-manager set-port: COM" + std::to_string(port) + " has no DTU", 1);
    PropResult change;
    std::optional<NetProto> net;
    std::optional<AppProto> app;
    // Reads options in pairs from index 2; editCommand has already ensured an even count, so no
    // value is missing.
    for (size_t i = 2; i + 1 < args.size(); i += 2) {
        const std::string& opt = args[i];
        const std::string& value = args[i + 1];
        // Only a single digit from 0 to 2 counts as a number, so "3", "00" and "x" all give -1 and
        // fail below.
        const int number = value.size() == 1 && value[0] >= '0' && value[0] <= '2' ? value[0] - '0' : -1;
        if (opt == "--net-protocol" && number >= 0) {
            net = static_cast<NetProto>(number);
        } else if (opt == "--app-protocol" && number >= 0) {
            app = static_cast<AppProto>(number);
        } else if (opt == "--protocol" && protocolOf(value, change.proto)) {
            change.protoChanged = true;
        } else if (opt == "--linegap" && onOff(value, change.lineGap)) {
            change.lineGapChanged = true;
        } else if (opt == "--modbus" && onOff(value, change.modbus)) {
            change.modbusChanged = true;
        } else {
            return failure("vsp-manager set-port: bad " + columnText(opt) + " " + columnText(value) +
                           "\nusage: vsp-manager " + commandUsage("set-port"));
        }
    }
    // The port's properties are applied through one of its DTUs; the link protocols are stored
    // only when that edit succeeded and at least one of them was given.
    ShellReply r = edit(any, change);
    if (r.status == 0 && (net || app)) {
        const Outcome stored = core_.storeLinkProtocols(port, net, app);
        report(r, stored);
        if (stored.ok())
            r.out += "COM" + std::to_string(port) + ": the network and application protocols take effect at the next start\n";
        else if (stored.notes.empty())
            r.err += "vsp-manager set-port: COM" + std::to_string(port) + " is not in Config.xml\n";
    }
    return r;
}

ShellReply ShellCommands::setDtu(const std::vector<std::string>& args) {
    ShellReply r;
    const DtuId id = idOf("set-dtu", args[1], r);
    if (!id) return r;
    // Starts from the DTU's current fields, so any field not given keeps its value; fieldsChanged
    // is always set, even when nothing differs.
    const DtuView view = core_.dtuView(id);
    PropResult change;
    change.fieldsChanged = true;
    change.devNo = view.devNo;
    change.ledNums = view.ledNums;
    change.comment = view.comment;
    // Each value is checked by its own rule as it comes; a repeated option overrides the earlier
    // one.
    for (size_t i = 2; i + 1 < args.size(); i += 2) {
        const std::string& opt = args[i];
        const std::string& value = args[i + 1];
        std::string rule;
        if (opt == "--id") {
            rule = devNoRule(value);
            change.devNo = value;
        } else if (opt == "--leds") {
            // As the dialog's field takes them: digits and commas, numbers in range.
            rule = ledNumsRule(value, listMax(view.serProto, view.modbus));
            change.ledNums = value;
        } else if (opt == "--comment") {
            rule = commentRule(value);
            change.comment = value;
        } else {
            return failure("vsp-manager set-dtu: bad option " + columnText(opt) + "\nusage: vsp-manager " +
                           commandUsage("set-dtu"));
        }
        if (!rule.empty()) return failure("vsp-manager set-dtu: " + rule);
    }
    // Checks for a duplicate only when the id changes, so giving the DTU's own id again passes.
    if (change.devNo != view.devNo && core_.findDtu(change.devNo))
        return failure("vsp-manager set-dtu: " + change.devNo + " exists already", 1);
    return edit(id, change);
}

ShellReply ShellCommands::edit(DtuId id, const PropResult& change) {
    ShellReply r;
    // The reply carries the core's notes, with a status set on failure as report decides.
    report(r, core_.applyEdit(id, change));
    return r;
}
