// Process entry: single instance, the window, the message loop, and one
// orderly end for SIGTERM, SIGINT and exceptions that reach the top.
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>

#include "shell/ShellCommands.h"
#include "shell/SingleInstance.h"
#include "app/traffic/TrafficFiles.h"
#include "gateway/GatewayRun.h"
#include "health/FleetHealth.h"
#include "health/HealthCommands.h"
#include "net/LogLine.h"
#include "shell/ShellServer.h"
#include "program/Headless.h"
#include "program/MetricsServer.h"
#include "ui/Formmain.h"
#include "ui/QtMessageSink.h"
#include "vsp/LinkGuardian.h"
#include "vsp/PrivateTerminals.h"
#include "vsp/PtyPort.h"

namespace {
int sigPipe[2] = {-1, -1};
TMainForm* theForm = nullptr;   // set once the window exists
HeadlessManager* theService = nullptr;  // or the manager without one
QtMessageSink* theBoxes = nullptr;
FleetHealth* theHealth = nullptr;  // stopped first: its last write sees the DTUs as they were
std::string theTerminals;  // the folder of the terminals' own instance, once mounted

// The terminals' own instance let go at a clean end: the folder holds no
// mount, and the terminals go once the guardian lets go of their masters.
void releaseTerminals() {
    if (theTerminals.empty()) return;
    bool found = false;
    if (std::string why; !privateterminals::release(theTerminals, found, why))
        logLine("vsp-manager: " + theTerminals + ": " + why + "\n");
    theTerminals.clear();
}

void onSignal(int sig) {
    char c = sig == SIGHUP ? 'h' : 't';
    (void)!write(sigPipe[1], &c, 1);
}

// Ports closed, links removed, socket stopped; then the process leaves from
// wherever it is (a start-up message, a modal dialog, an exit question)
// without returning into code that would go on with start-up or the dialog.
[[noreturn]] void endNow(int status) {
    if (theHealth) theHealth->stop();
    if (theForm) theForm->core().FormDestroy();
    if (theService) theService->core().FormDestroy();
    releaseTerminals();
    logFlush(300);  // what waits for standard error, unless nobody reads it
    _exit(status);
}

std::string describe(std::exception_ptr e) {
    try {
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
    }
    return "unknown exception";
}

// An exception that reached the top: one line, a box when there is a window, the orderly end.
[[noreturn]] void fatal(std::exception_ptr e) {
    static bool failing = false;
    const std::string what = describe(e);
    std::fprintf(stderr, "vsp-manager: %s\n", what.c_str());
    if (theForm && theBoxes && !failing) {
        failing = true;  // a second failure while the box is open ends at once
        theBoxes->show(what, "Error", MsgIcon::Error, MsgButtons::Ok);
    }
    endNow(1);
}

template <class App>
class Guarded : public App {
public:
    using App::App;
    bool notify(QObject* receiver, QEvent* event) override {
        try {
            return App::notify(receiver, event);
        } catch (...) {
            fatal(std::current_exception());
        }
    }
};

const char* const USAGE =
    "Usage: vsp-manager [--headless] [--dir DIR] [--port-group GROUP] [--port-mode MODE]\n"
    "                   [--private-terminals]\n"
    "                   [--udp-port N] [--capture FILE] [--serial-log FILE] [--monitor]\n"
    "                   [--modbus-tcp [ADDRESS:]PORT] [--modbus-timeout MS]\n"
    "                   [--no-history] [--history-days N] [--history-size MB] [--metrics [ADDRESS:]PORT]\n"
    "       vsp-manager [--dir DIR] COMMAND [ARGS]   to the manager of that folder (list, status,\n"
    "                   ports, create, delete, select, deselect, save-select, state, restart,\n"
    "                   set-port, set-dtu, set-net, reload, history, stats, wine-map; COMMAND\n"
    "                   --help says what one takes)\n"
    "  --headless          no window (also when no display can be opened)\n"
    "  --dir DIR           folder of Config.xml and ports/ (default: beside the program when\n"
    "                      writable, else $XDG_DATA_HOME/vsp-manager)\n"
    "  --port-group GROUP  group of the ports' terminals, e.g. dialout\n"
    "  --port-mode MODE    their mode in octal, e.g. 0660\n"
    "  --private-terminals the ports' terminals from a devpts instance of the manager's own,\n"
    "                      mounted at DIR/terminals (root only): no other program is ever\n"
    "                      given one of them, so a link that outlives a killed manager leads\n"
    "                      nowhere, never to another program's terminal\n"
    "  --udp-port N        listen on UDP port N this time instead of Config.xml's (set-net stores one)\n"
    "  --capture FILE      write every datagram sent and received to FILE (pcap)\n"
    "  --serial-log FILE   write what passes each port's serial side to FILE (text)\n"
    "  --monitor           open the traffic monitor with the window\n"
    "  --modbus-tcp [ADDRESS:]PORT  a Modbus TCP gateway to the DTUs of the Modbus ports\n"
    "                      (on 127.0.0.1 unless an address is named)\n"
    "  --modbus-timeout MS how long the gateway waits for an answer, besides the DTU's\n"
    "                      round trip (p99); by default 0x0B comes 900 ms after the request\n"
    "                      left (before masters' common 1 s time-out), or 200 ms past the p99\n"
    "  --no-history        keep no history of the DTUs' links (DIR/history.db)\n"
    "  --history-days N    days of history kept (default 30)\n"
    "  --history-size MB   the most the history may take on disk (default 1024)\n"
    "  --metrics [ADDRESS:]PORT  serve Prometheus metrics at http://ADDRESS:PORT/metrics\n"
    "                      (ADDRESS default 127.0.0.1)\n"
    "  --remove-stale-links  remove the links in DIR/ports that a manager which has ended\n"
    "                      left, unmount its DIR/terminals, and exit (the service runs it\n"
    "                      when it stops)\n";

struct Options {
    bool headless = false;
    bool monitor = false;
    std::string dir;
    std::string capture, serialLog;
    std::string modbusTcp;
    int modbusTimeoutMs = 0;  // the gateway's own rule
    PtyAccess access;
    std::optional<uint16_t> udpPort;
    bool history = true;
    int historyDays = HealthSettings{}.keepDays;
    int64_t historyBytes = HealthSettings{}.maxBytes;
    std::string metrics;
    bool removeStaleLinks = false;
    bool privateTerminals = false;
};

// A whole number from `lo` to `hi`.
bool numberIn(const char* text, long lo, long hi, long& v) {
    char* end = nullptr;
    errno = 0;
    v = std::strtol(text, &end, 10);
    return *text && !*end && errno == 0 && v >= lo && v <= hi;
}

// 0: go on; otherwise the exit status (2 for bad options, 0 for --help).
// Each value may follow its option or be joined to it: `--dir D`, `--dir=D`.
int parseOptions(int argc, char** argv, Options& o) {
    enum : int {
        Help = 256, Headless, Monitor, Dir, Capture, SerialLog, ModbusTcp, ModbusTimeout, PortGroup, UdpPort,
        RemoveStaleLinks, PrivateTerminals, NoHistory, HistoryDays, HistorySize, Metrics, PortMode
    };
    static const option table[] = {
        {"help", no_argument, nullptr, Help},
        {"headless", no_argument, nullptr, Headless},
        {"monitor", no_argument, nullptr, Monitor},
        {"dir", required_argument, nullptr, Dir},
        {"capture", required_argument, nullptr, Capture},
        {"serial-log", required_argument, nullptr, SerialLog},
        {"modbus-tcp", required_argument, nullptr, ModbusTcp},
        {"modbus-timeout", required_argument, nullptr, ModbusTimeout},
        {"port-group", required_argument, nullptr, PortGroup},
        {"udp-port", required_argument, nullptr, UdpPort},
        {"remove-stale-links", no_argument, nullptr, RemoveStaleLinks},
        {"private-terminals", no_argument, nullptr, PrivateTerminals},
        {"no-history", no_argument, nullptr, NoHistory},
        {"history-days", required_argument, nullptr, HistoryDays},
        {"history-size", required_argument, nullptr, HistorySize},
        {"metrics", required_argument, nullptr, Metrics},
        {"port-mode", required_argument, nullptr, PortMode},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;  // our own words
    optind = 1;
    for (int c; (c = getopt_long(argc, argv, ":", table, nullptr)) != -1;) {
        switch (c) {
        case Help: std::fputs(USAGE, stdout); return -1;
        case Headless: o.headless = true; break;
        case Monitor: o.monitor = true; break;
        case Dir: o.dir = optarg; break;
        case Capture: o.capture = optarg; break;
        case SerialLog: o.serialLog = optarg; break;
        case ModbusTcp: o.modbusTcp = optarg; break;
        case Metrics: o.metrics = optarg; break;
        case RemoveStaleLinks: o.removeStaleLinks = true; break;
        case PrivateTerminals: o.privateTerminals = true; break;
        case NoHistory: o.history = false; break;
        case ModbusTimeout: {
            long ms = 0;
            if (!numberIn(optarg, 1, 600000, ms)) {
                std::fprintf(stderr, "vsp-manager: --modbus-timeout takes milliseconds, 1 to 600000\n");
                return 2;
            }
            o.modbusTimeoutMs = static_cast<int>(ms);
            break;
        }
        case PortGroup: {
            group* g = getgrnam(optarg);
            if (!g) {
                std::fprintf(stderr, "vsp-manager: no group %s\n", optarg);
                return 2;
            }
            o.access.group = static_cast<int>(g->gr_gid);
            break;
        }
        case UdpPort: {
            long p = 0;
            if (!numberIn(optarg, 1, 65534, p)) {
                std::fprintf(stderr, "vsp-manager: --udp-port takes 1 to 65534\n");
                return 2;
            }
            o.udpPort = static_cast<uint16_t>(p);
            break;
        }
        case HistoryDays:
        case HistorySize: {
            const bool days = c == HistoryDays;
            long v = 0;
            if (!numberIn(optarg, 1, days ? 3650 : 1048576, v)) {
                std::fprintf(stderr, "vsp-manager: %s takes a whole number (%s)\n",
                             days ? "--history-days" : "--history-size", days ? "1 to 3650 days" : "1 to 1048576 MB");
                return 2;
            }
            if (days)
                o.historyDays = static_cast<int>(v);
            else
                o.historyBytes = static_cast<int64_t>(v) << 20;
            break;
        }
        case PortMode: {
            char* end = nullptr;
            const long m = std::strtol(optarg, &end, 8);
            if (!*optarg || *end || m < 0 || m > 07777) {
                std::fprintf(stderr, "vsp-manager: --port-mode takes an octal mode such as 0660\n");
                return 2;
            }
            o.access.mode = static_cast<int>(m);
            break;
        }
        case ':':
            std::fprintf(stderr, "vsp-manager: %s takes a value\n%s", argv[optind - 1], USAGE);
            return 2;
        default:
            std::fprintf(stderr, "vsp-manager: unknown option %s\n%s", argv[optind - 1], USAGE);
            return 2;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "vsp-manager: unknown option %s\n%s", argv[optind], USAGE);
        return 2;
    }
    return 0;
}

// Beside the program when that folder is writable (the classic layout),
// else the user's data folder. The manager makes it (`make`); a command only
// names it, to find the manager that serves it.
std::string dataFolder(const std::string& given, bool make) {
    std::string dir = given;
    if (dir.empty()) {
        char exe[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = 0;
            dir = exe;
            dir.erase(dir.rfind('/'));
        }
        if (dir.empty() || access(dir.c_str(), W_OK) != 0) {
            const char* xdg = std::getenv("XDG_DATA_HOME");
            const char* home = std::getenv("HOME");
            std::string base = xdg && *xdg ? xdg : std::string(home ? home : "") + "/.local/share";
            dir = base + "/vsp-manager";
        }
    }
    if (dir[0] != '/') {  // links to the ports must hold from anywhere
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) dir = std::string(cwd) + "/" + dir;
    }
    // Made with its parents, as `mkdir -p` does.
    for (size_t at = dir.find('/', 1); make; at = dir.find('/', at + 1)) {
        mkdir(dir.substr(0, at).c_str(), 0755);
        if (at == std::string::npos) break;
    }
    return dir;
}

// A Wine prefix that Wine has made holds its registry; a bare folder is
// taken by Wine for a made prefix too, and then fails. Made here with
// wineboot where Wine is installed; false (said why) otherwise, and a prefix
// that was not there before is not left half made. wineboot returns before
// the wine server has written the registry, so the prefix is judged once
// the server has ended.
bool winePrefixReady(const std::string& prefix) {
    if (access((prefix + "/system.reg").c_str(), F_OK) == 0) return true;
    const bool existed = access(prefix.c_str(), F_OK) == 0;
    if (std::system("command -v wineboot >/dev/null 2>&1") != 0) {
        std::fprintf(stderr,
                     "vsp-manager wine-map: %s is not a Wine prefix yet, and Wine is not installed here; install "
                     "Wine, then make it with: WINEPREFIX=%s wineboot --init\n",
                     prefix.c_str(), prefix.c_str());
        return false;
    }
    std::printf("vsp-manager wine-map: making the Wine prefix %s (wineboot --init)\n", prefix.c_str());
    std::fflush(stdout);
    // No Mono or Gecko question to wait for; never longer than two minutes each.
    auto run = [&](const char* program, const char* arg) {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("WINEPREFIX", prefix.c_str(), 1);
            setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
            setenv("WINEDEBUG", "-all", 1);
            const int null = open("/dev/null", O_RDWR);
            for (int fd : {0, 1, 2}) dup2(null, fd);
            execlp("timeout", "timeout", "120", program, arg, static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = -1;
        if (pid > 0) waitpid(pid, &status, 0);
        return status == 0;
    };
    const bool booted = run("wineboot", "--init");
    if (run("wineserver", "-w") && booted && access((prefix + "/system.reg").c_str(), F_OK) == 0) return true;
    std::fprintf(stderr, "vsp-manager wine-map: wineboot could not make %s; try: WINEPREFIX=%s wineboot --init\n",
                 prefix.c_str(), prefix.c_str());
    std::error_code ec;
    if (!existed) std::filesystem::remove_all(prefix, ec);
    return false;
}

// `vsp-manager wine-map [PREFIX]`: Windows programs under Wine see COMn.
int wineMap(const std::vector<std::string>& args, ShellReply& ports) {
    std::string prefix = args.size() > 1 ? args[1] : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.wine";
    if (!winePrefixReady(prefix)) return 1;
    const std::string devices = prefix + "/dosdevices";
    mkdir(devices.c_str(), 0755);
    int status = 0;
    size_t at = 0;
    while (at < ports.out.size()) {
        size_t end = ports.out.find('\n', at);
        std::string line = ports.out.substr(at, end - at);
        at = end == std::string::npos ? ports.out.size() : end + 1;
        // One "COMn<tab>path" line per port.
        const size_t tab = line.find('\t');
        int n = 0;
        if (tab == std::string::npos || !portNumber(line.substr(0, tab), n)) continue;
        const std::string name = "com" + std::to_string(n), target = line.substr(tab + 1);
        std::string link = devices + "/" + name;
        struct stat st{};
        if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link.c_str());
        if (symlink(target.c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "vsp-manager wine-map: %s: %s\n", link.c_str(), std::strerror(errno));
            status = 1;
            continue;
        }
        std::printf("%s -> %s\n", link.c_str(), target.c_str());
    }
    return status;
}

// What happened stays readable after the manager stopped: its history file.
int fromHistoryFile(const std::string& folder, const std::vector<std::string>& args) {
    SystemClock clock;
    HealthCommands commands(folder + "/history.db", clock);
    ShellReply r;
    commands.run(args, r);
    std::fputs(r.out.c_str(), stdout);
    std::fputs(r.err.c_str(), stderr);
    return r.status;
}

// `vsp-manager COMMAND ...`: carried out by the running manager.
int runCommand(const std::string& folder, const std::vector<std::string>& args) {
    const char* usage = commandUsage(args[0]);
    if (!usage) {
        std::fprintf(stderr, "vsp-manager: unknown command %s (vsp-manager --help lists them)\n", args[0].c_str());
        return 2;
    }
    // Help needs no manager.
    if (std::find(args.begin(), args.end(), "--help") != args.end()) {
        std::printf("usage: vsp-manager %s\n", usage);
        return 0;
    }
    std::vector<std::string> request = args;
    if (std::string why; request[0] == "set-net" && !readPassword(request, why)) {
        std::fprintf(stderr, "vsp-manager set-net: %s\n", why.c_str());
        return 2;
    }
    const bool wine = args[0] == "wine-map";
    if (wine && args.size() > 2) {
        std::fprintf(stderr, "vsp-manager wine-map: wrong arguments\nusage: vsp-manager %s\n", usage);
        return 2;
    }
    std::string bytes;
    switch (SingleInstance::request(folder, encodeRequest(wine ? std::vector<std::string>{"ports"} : request), &bytes)) {
    case SingleInstance::Reach::Answered:
        break;
    case SingleInstance::Reach::NoManager:
        if (args[0] == "history" || args[0] == "stats") return fromHistoryFile(folder, args);
        std::fprintf(stderr, "vsp-manager: no manager is running for %s\n", folder.c_str());
        return 1;
    case SingleInstance::Reach::Refused:
        std::fprintf(stderr, "vsp-manager: only the manager's own user (or root) may control it (%s)\n", folder.c_str());
        return 77;
    }
    ShellReply r;
    if (!decodeReply(bytes, r)) {
        std::fputs("vsp-manager: the manager gave no answer\n", stderr);
        return 1;
    }
    if (wine && r.status == 0) return wineMap(args, r);
    std::fputs(r.out.c_str(), stdout);
    std::fputs(r.err.c_str(), stderr);
    return r.status;
}

void printPorts(Manager& core, const std::string& folder) {
    std::printf("vsp-manager: folder %s\n", folder.c_str());
    core.withRows([&](const auto&, const std::vector<int>& groups) {
        for (int g : groups) std::printf("COM%d: %s/ports/COM%d\n", g, folder.c_str(), g);
    });
    std::fflush(stdout);
}

// SIGHUP: Config.xml is taken in as it is now, as `vsp-manager reload` does.
void reloadNow() {
    Manager* core = theForm ? &theForm->core() : theService ? &theService->core() : nullptr;
    if (!core) return;
    if (core->mgmtListenerAttached() || core->settingsFormOpen()) {
        logLine("vsp-manager: SIGHUP: a dialog is open in the window; Config.xml was not reloaded\n");
        return;
    }
    const Outcome o = core->reloadConfig();
    // The summary is a line of its own already; faults are told as any.
    if (!o.ok()) tell(core->messages(), o);
    if (theForm) theForm->refresh();
    if (theService) theService->driver().follow();
}

void installSignals(QCoreApplication& app, QSocketNotifier*& notifier) {
    // The signal only wakes whichever event loop runs (the main one, or a
    // message box's or dialog's); the end runs on the event loop's thread.
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sigPipe);
    notifier = new QSocketNotifier(sigPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char c = 0;
        if (read(sigPipe[0], &c, 1) == 1 && c == 'h') return reloadNow();
        endNow(0);
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

// The files asked for on the command line, made before start-up so that the
// relay logon is in them too. False (its line written) when one cannot be made.
bool startRecording(Manager& core, const Options& o) {
    std::string error;
    if (!o.capture.empty()) {
        auto f = openCapture(o.capture, error);
        if (!f) return std::fprintf(stderr, "%s\n", error.c_str()), false;
        core.setCapture(std::move(f));
    }
    if (!o.serialLog.empty()) {
        auto f = openSerialLog(o.serialLog, error);
        if (!f) return std::fprintf(stderr, "%s\n", error.c_str()), false;
        core.setSerialLog(std::move(f));
    }
    return true;
}

// The gateway asked for on the command line; false (its line written) when it cannot listen.
bool startGateway(GatewayRun& gateway, Manager& core, Clock& clock, const Options& o) {
    std::string error;
    if (o.modbusTcp.empty() || gateway.start(core.modbus(), clock, o.modbusTcp, o.modbusTimeoutMs, error)) return true;
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
}

HealthSettings healthSettings(const Options& o, const std::string& folder) {
    HealthSettings s;
    if (o.history) s.dbPath = folder + "/history.db";
    s.keepDays = o.historyDays;
    s.maxBytes = o.historyBytes;
    return s;
}

// The history's thread and the shell's history commands; a history that
// cannot be opened is said, and the manager runs without it.
void startHealth(FleetHealth& health, ShellCommands& control, HealthCommands& commands) {
    std::string error;
    if (!health.start(error))
        std::fprintf(stderr, "vsp-manager: %s; no history is kept this run\n", error.c_str());
    theHealth = &health;
    control.addCommands([&commands](const std::vector<std::string>& args, ShellReply& r) { return commands.run(args, r); });
    control.addStatus([&health](StatusFacts& s) { health.status(s); });
}

bool serveMetrics(MetricsServer& metrics, const Options& o, ShellCommands& control) {
    std::string error;
    if (o.metrics.empty()) return true;
    if (metrics.listen(o.metrics, error)) {
        control.addStatus([&metrics](StatusFacts& s) { s.add("metrics", "metrics", metrics.address().ToText()); });
        return true;
    }
    std::fprintf(stderr, "vsp-manager: %s\n", error.c_str());
    return false;
}

bool displayAvailable() {
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* s = std::getenv(v); s && *s) return true;
    return false;
}
}  // namespace

// A second start on a folder that has its manager: that one's window is
// raised (status 255); without a window, how to reach it is said instead.
int alreadyRunning(const SingleInstance& instance, const std::string& folder) {
    if (!instance.heldByAnother()) {
        reportCause("vsp-manager: " + folder, instance.error());
        return 1;
    }
    std::string bytes;
    ShellReply reply;
    const char* const running = "A Vardo Mobile Virtual Serial Port Manager is already running for";
    switch (SingleInstance::request(folder, "", &bytes)) {
    case SingleInstance::Reach::Answered:
        if (decodeReply(bytes, reply) && reply.out == "window\n")
            std::fprintf(stderr, "%s %s; its window is brought to the front.\n", running, folder.c_str());
        else
            std::fprintf(stderr, "%s %s, without a window; vsp-manager --dir %s COMMAND controls it.\n", running,
                         folder.c_str(), folder.c_str());
        break;
    case SingleInstance::Reach::Refused:
        std::fprintf(stderr, "%s %s, as another user.\n", running, folder.c_str());
        break;
    case SingleInstance::Reach::NoManager:
        std::fprintf(stderr, "%s %s.\n", running, folder.c_str());
        break;
    }
    return -1;
}

int main(int argc, char** argv) {
    // `vsp-manager [--dir DIR] COMMAND ...`: for the manager of that folder.
    const bool dirJoined = argc > 1 && std::strncmp(argv[1], "--dir=", 6) == 0;
    const bool dirFirst = dirJoined || (argc > 2 && std::strcmp(argv[1], "--dir") == 0);
    const int cmd = dirJoined ? 2 : dirFirst ? 3 : 1;
    if (argc > cmd && argv[cmd][0] != '-')
        return runCommand(dataFolder(dirJoined ? argv[1] + 6 : dirFirst ? argv[2] : "", false), {argv + cmd, argv + argc});
    Options opt;
    if (int r = parseOptions(argc, argv, opt)) return r < 0 ? 0 : r;

    // A size limit fails the write that passes it (a save keeps the old file)
    // instead of ending the manager.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::string folder = dataFolder(opt.dir, true);
    SingleInstance instance(folder, opt.access.group);
    if (!instance.acquired()) {
        if (opt.removeStaleLinks && instance.heldByAnother()) {
            std::fprintf(stderr, "vsp-manager: %s has its manager; its links are its own\n", folder.c_str());
            return 0;
        }
        return alreadyRunning(instance, folder);
    }
    // The folder is ours: no terminal of ours stands behind a link in
    // ports/ now, whether its port is still configured or not.
    const std::string terminals = folder + "/terminals";
    for (const std::string& name : linkguard::removeStale(folder + "/ports", terminals))
        std::fprintf(stderr, "vsp-manager: %s/ports/%s: a link left by a manager that ended, removed\n",
                     folder.c_str(), name.c_str());
    if (opt.removeStaleLinks) {
        bool found = false;
        if (std::string why; !privateterminals::release(terminals, found, why)) {
            std::fprintf(stderr, "vsp-manager: %s: %s\n", terminals.c_str(), why.c_str());
            return 1;
        }
        if (found)
            std::fprintf(stderr, "vsp-manager: %s: the terminals of a manager that ended, unmounted\n", terminals.c_str());
        return 0;
    }
    if (opt.privateTerminals) {
        if (std::string why; !privateterminals::open(terminals, why)) {
            std::fprintf(stderr, "vsp-manager: --private-terminals: %s: %s\n", terminals.c_str(), why.c_str());
            return 1;
        }
        theTerminals = opt.access.terminals = terminals;
    }
    // Released however main returns; endNow releases it before _exit.
    struct Release {
        ~Release() { releaseTerminals(); }
    } release;
    if (SysError e; !linkguard::start(instance.lockFd(), e))
        std::fprintf(stderr, "vsp-manager: no guardian for the ports' links (%s): the ports run without links\n",
                     e.text().c_str());
    // Where no handler catches (a thread of the manager), the line still goes out.
    std::set_terminate([] {
        std::fprintf(stderr, "vsp-manager: %s\n", describe(std::current_exception()).c_str());
        std::abort();
    });
    SystemClock clock;
    ManagerOptions mo;
    mo.relayHost = VSP_RELAY_HOST;
    mo.relayBuiltinIp = VSP_RELAY_ADDR;
    mo.makePort = ptyPortMaker(folder + "/ports", opt.access);
    mo.udpPort = opt.udpPort;
    QSocketNotifier* stopper = nullptr;

    if (opt.headless || !displayAvailable()) {
        if (opt.monitor) {
            std::fputs("vsp-manager: --monitor needs the window (a display)\n", stderr);
            return 2;
        }
        Guarded<QCoreApplication> app(argc, argv);
        installSignals(app, stopper);
        try {
            HeadlessManager service(folder, clock, mo);
            theService = &service;
            if (!startRecording(service.core(), opt)) endNow(1);
            ShellCommands control(service.core(), folder, pumpEvents);
            FleetHealth health(service.core(), clock, healthSettings(opt, folder));
            HealthCommands healthCommands(health, clock);
            startHealth(health, control, healthCommands);
            MetricsServer metrics(service.core(), health, clock);
            if (!serveMetrics(metrics, opt, control)) endNow(2);
            // A start-up that ends the program ends it with a failure status.
            if (!service.FormCreate()) endNow(1);
            GatewayRun gateway;
            if (!startGateway(gateway, service.core(), clock, opt)) endNow(1);
            printPorts(service.core(), folder);
            ShellServer server(instance, control, clock, nullptr, [&] { service.driver().follow(); });
            return app.exec();
        } catch (...) {
            fatal(std::current_exception());
        }
    }

    Guarded<QApplication> app(argc, argv);
    installSignals(app, stopper);
    try {
        QtMessageSink boxes;
        TMainForm form(QString::fromStdString(folder), boxes, clock, mo);
        boxes.setParent(&form);
        theBoxes = &boxes;
        theForm = &form;
        if (!startRecording(form.core(), opt)) endNow(1);
        // A second copy asks for the window (the close box only minimised
        // it); commands from the shell act as the window's buttons do.
        ShellCommands control(form.core(), folder, pumpEvents);
        FleetHealth health(form.core(), clock, healthSettings(opt, folder));
        HealthCommands healthCommands(health, clock);
        startHealth(health, control, healthCommands);
        form.setHealth(&healthCommands);
        MetricsServer metrics(form.core(), health, clock);
        if (!serveMetrics(metrics, opt, control)) endNow(2);
        form.FormCreate();
        if (form.core().view().endRequested) endNow(0);
        GatewayRun gateway;
        if (!startGateway(gateway, form.core(), clock, opt)) endNow(1);
        printPorts(form.core(), folder);
        ShellServer server(instance, control, clock, [&] { form.bringToFront(); }, [&] { form.refresh(); });
        form.show();
        if (opt.monitor) form.mnuMonitorClick();
        return app.exec();  // the form's destruction runs the shutdown
    } catch (...) {
        fatal(std::current_exception());
    }
}
