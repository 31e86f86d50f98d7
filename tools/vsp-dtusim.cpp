// vsp-dtusim: a DTU for tests and for users without hardware.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/DtuSim.h"

namespace {
// Set by the SIGINT and SIGTERM handlers; the main loop checks it at least every 100 ms, its
// longest poll wait.
std::atomic<bool> quit{false};

const char USAGE[] =
    "Usage: vsp-dtusim --id DEVNO [options]\n"
    "Simulates a GPRS DTU: logs on to a manager over UDP, forwards data both ways\n"
    "and answers management requests (state, configuration, restart).\n\n"
    "  --id DEVNO          device number (at most 14 characters), required\n"
    "  --manager A:PORT    the manager's address (default 127.0.0.1:21012)\n"
    "  --relay A:PORT      log on to a relay instead; it tells us where the manager is\n"
    "  --port N            local UDP port (default: any free port)\n"
    "  --logon-every N     repeat the logon every N seconds (default 30; 0: once)\n"
    "  --echo              send every data packet back as it came\n"
    "  --bare              data from the manager comes without the 16-byte header\n"
    "  --send-bare         send data without the header (the manager drops it; for testing)\n"
    "  --stdin             send what arrives on standard input as data; end when it ends\n"
    "  --stay              with --stdin: keep running after standard input ends\n"
    "  --send-file FILE    send the file's bytes as data after logging on\n"
    "  --quiet             no lines of its own on standard error; data still goes both ways\n"
    "  --rssi N            signal strength in the state answer (default 20)\n"
    "  --baud N            baud rate of the kept configuration (default 9600)\n"
    "  --host TEXT         host address of the kept configuration\n"
    "  --maxlen N          maximum packet length of the kept configuration (default 1024)\n"
    "  --help              this text\n";

// Prints the reason itself, so callers only return the exit status.
bool endpoint(const char* text, VDIPAddress& out) {
    if (!out.Parse(text)) {
        std::fprintf(stderr, "vsp-dtusim: '%s' is not an address of the form a.b.c.d:port\n", text);
        return false;
    }
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    DtuSimOptions o;
    o.peer = VDIPAddress(127, 0, 0, 1, 21012);
    int logonEvery = 30;
    bool fromStdin = false, stay = false, quiet = false, sendBare = false;
    std::string sendFile;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the option's value and moves i past it; a missing value prints the usage and exits
        // with status 2.
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "vsp-dtusim: %s needs a value\n%s", a.c_str(), USAGE);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (a == "--id") {
            o.devNo = next();
        } else if (a == "--manager" || a == "--relay") {
            // --manager and --relay both set the peer, and the last one given wins.
            if (!endpoint(next(), o.peer)) return 2;
        } else if (a == "--port") {
            o.bindPort = static_cast<uint16_t>(std::atoi(next()));
        } else if (a == "--logon-every") {
            logonEvery = std::atoi(next());
        } else if (a == "--echo") {
            o.echo = true;
        } else if (a == "--bare") {
            o.bareIn = true;
        } else if (a == "--send-bare") {
            sendBare = true;
        } else if (a == "--stdin") {
            fromStdin = true;
        } else if (a == "--stay") {
            stay = true;
        } else if (a == "--send-file") {
            sendFile = next();
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "--rssi") {
            o.rssi = static_cast<uint8_t>(std::atoi(next()));
        } else if (a == "--baud") {
            o.baudRate = static_cast<uint32_t>(std::strtoul(next(), nullptr, 10));
        } else if (a == "--host") {
            o.hostAddr = next();
        } else if (a == "--maxlen") {
            o.maxPacketLen = static_cast<uint16_t>(std::atoi(next()));
        } else {
            std::fprintf(stderr, "vsp-dtusim: unknown option %s\n%s", a.c_str(), USAGE);
            return 2;
        }
    }
    if (o.devNo.empty() || o.devNo.size() > 14) {
        std::fprintf(stderr, "vsp-dtusim: --id takes a device number of 1 to 14 characters\n%s", USAGE);
        return 2;
    }
    // Capture-less lambdas convert to the plain handler functions that signal expects.
    std::signal(SIGINT, [](int) { quit = true; });
    std::signal(SIGTERM, [](int) { quit = true; });

    DtuSim sim(o);
    // Standard output is the DTU's serial side, with or without --quiet.
    sim.onData = [](const uint8_t* p, size_t n) {
        std::fwrite(p, 1, n, stdout);
        std::fflush(stdout);
    };
    // start waits up to its default 10 s for the socket to bind.
    if (!sim.start()) {
        std::fprintf(stderr, "vsp-dtusim: cannot bind UDP port %u\n", o.bindPort);
        return 1;
    }
    if (!quiet)
        std::fprintf(stderr, "vsp-dtusim: %s on UDP port %u, logging on to %s\n", o.devNo.c_str(), sim.localPort(),
                     o.peer.ToText().c_str());
    // The first logon goes out before any file data; the periodic ones come from the loop below.
    sim.logon();
    if (!sendFile.empty()) {
        std::ifstream f(sendFile, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Reading to the end sets both failbit and eofbit, so only a failure without eof, such as
        // a file that could not be opened, is reported.
        if (!f && !f.eof()) {
            std::fprintf(stderr, "vsp-dtusim: cannot read %s\n", sendFile.c_str());
            return 1;
        }
        usleep(200 * 1000);  // let the logon arrive first
        sim.sendData(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), !sendBare);
    }
    // The logon keeps its period by the clock, however fast data comes.
    using Clock = std::chrono::steady_clock;
    auto nextLogon = Clock::now() + std::chrono::seconds(logonEvery);
    // Without --stdin this is false from the start, so standard input is never polled.
    bool stdinOpen = fromStdin;
    while (!quit) {
        // With --logon-every 0, the loop just wakes every 100 ms to check quit and standard input.
        int wait = 100;
        // The wait is the time to the next logon plus 1 ms, held to 0..100. With 37.6 ms left, the
        // truncated 37 becomes 38, so the wake is not early; a passed deadline gives 0.
        if (logonEvery > 0)
            wait = static_cast<int>(std::clamp<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(nextLogon - Clock::now()).count() + 1, 0, 100));
        // Once input has ended the descriptor is -1, which poll ignores, so the call only sleeps
        // for the wait.
        pollfd p{stdinOpen ? 0 : -1, POLLIN, 0};
        // POLLHUP is taken as well, so the end of a pipe is seen and read then returns 0.
        if (poll(&p, 1, wait) > 0 && (p.revents & (POLLIN | POLLHUP))) {
            uint8_t buf[1024];
            ssize_t n = read(0, buf, sizeof buf);
            if (n > 0) {
                sim.sendData(buf, static_cast<size_t>(n), !sendBare);
            } else {
                // Zero or an error ends input; without --stay, the program then exits with status
                // 0.
                stdinOpen = false;
                if (!stay) break;
            }
        }
        if (logonEvery > 0 && Clock::now() >= nextLogon) {
            sim.logon();
            // The next period counts from this logon, not from the deadline that was reached.
            nextLogon = Clock::now() + std::chrono::seconds(logonEvery);
        }
    }
    return 0;
}
