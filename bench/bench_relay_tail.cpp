// What the relay stream's waiting costs. Over Relay/TCP the stream carries
// no lengths, so data whose last bytes could begin a known DTU's number
// (here 13800138000) waits for the bytes that decide them; the manager asks
// the relay about a DTU at once and the answer decides. Measured: the time
// from the relay's write of a data packet to its last byte in the port, for
// data whose end decides nothing and for ends that could begin the number
// (an ASCII line without its end, a Modbus RTU answer whose CRC ends in
// "1"), beside socat carrying the same bytes from TCP into a PTY in the same
// run. The relay is played here on loopback and answers each query at once,
// or after a delay given in ms (its round trip on a real network).
// Usage: bench_relay_tail [samples per case] [relay answer delay ms]
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <mutex>

#include "BenchSupport.h"
#include "modbus/Modbus.h"

using namespace bench;

namespace {
const std::string DEVNO = "13800138000";

int listenOn(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = VDIPAddress(127, 0, 0, 1, port).ToSockaddr();
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd, 1);
    return fd;
}

int acceptWithin(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    int fd = accept(listener, nullptr, nullptr);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Reads `want` bytes from the port; false after a second without them.
bool readAll(int fd, size_t want) {
    char buf[4096];
    size_t got = 0;
    while (got < want) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return false;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got += static_cast<size_t>(n);
    }
    return got == want;
}

// The relay: answers the logon and every query, the query after `delayMs`.
struct Relay {
    Relay(int client, int delayMs) : fd(client), delay(delayMs), reader([this] { run(); }) {}
    ~Relay() {
        stop = true;
        shutdown(fd, SHUT_RDWR);
        reader.join();
        close(fd);
    }
    void write(const std::string& bytes) {
        std::lock_guard<std::mutex> lk(sendLock);
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    std::string state() {
        RelayDtuStatePkt st;
        st.devNo = DEVNO;
        std::memcpy(st.wire, "\x0a\x00\x00\x09\x0f\xa0", 6);
        return str(encodeRelayDtuState(st));
    }
    void run() {
        std::string in;
        char buf[512];
        while (!stop) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
            while (in.size() >= static_cast<size_t>(CREDENTIAL_SIZE)) {
                const uint8_t type = static_cast<uint8_t>(in[15]);
                const size_t size = type == RelayLogon ? CREDENTIAL_SIZE : RELAY_DTU_HEADER;
                if (in.size() < size) break;
                in.erase(0, size);
                if (type == RelayLogon) {
                    write(str(encodeRelayLogonAnswer({1, 70})));
                } else if (type == RelayQuery) {
                    ++queries;
                    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                    write(state());
                }
            }
        }
    }
    int fd, delay;
    std::mutex sendLock;
    std::atomic<bool> stop{false};
    std::atomic<int> queries{0};
    std::thread reader;
};

struct Case {
    const char* name;
    std::string data;
};

LatencyStats throughManager(const Case& c, int n, int delayMs, int& queries) {
    const uint16_t port = freePort(SOCK_STREAM);
    const int listener = listenOn(port);
    TempDir dir;
    FakeMessages msgs;
    FakeClock clock;
    dir.write("Config.xml", sysLine("udpport=\"\" tcpport=\"" + std::to_string(port) +
                                    "\" mode=\"2\" usr=\"u\" pwd=\"p\"") +
                                portXml(5, 0, 1, dtuXml(DEVNO)) + "</VSPConfig>");
    auto core = startedManager(dir, msgs, clock);
    const int client = acceptWithin(listener, 8000);
    if (client < 0) std::exit(1);
    LatencyStats s;
    {
        Relay relay(client, delayMs);
        relay.write(relay.state());
        eventually([&] {
            core->TimerLogonTOTimer();
            return core->view().runTimer && findDtu(*core, DEVNO)->online.load();
        }, 8000);
        const int fd = openRaw(dir.file("ports/COM5"));
        eventually([&] { return core->portInUse(5); }, 5000);
        const std::string packet = str(encodeLinkPacket(DEVNO, RelayDtuData,
                                                        reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()));
        std::vector<double> us;
        const int before = relay.queries;
        for (int i = 0; i < n + 20; ++i) {  // the first 20 warm up
            const auto t0 = Steady::now();
            relay.write(packet);
            if (!readAll(fd, c.data.size())) {
                std::fprintf(stderr, "%s: the data did not arrive\n", c.name);
                std::exit(1);
            }
            if (i >= 20) us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        }
        queries = relay.queries - before;
        s = latencyStats(us);
        close(fd);
    }
    core->FormDestroy();
    close(listener);
    return s;
}

// socat carries the same bytes from a TCP connection into a PTY.
LatencyStats throughSocat(const Case& c, int n) {
    const uint16_t port = freePort(SOCK_STREAM);
    const int listener = listenOn(port);
    TempDir dir;
    const std::string link = dir.file("socat-pty");
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string a = "PTY,raw,echo=0,link=" + link, b = "TCP:127.0.0.1:" + std::to_string(port);
        execlp("socat", "socat", a.c_str(), b.c_str(), nullptr);
        _exit(127);
    }
    const int client = acceptWithin(listener, 8000);
    LatencyStats s;
    if (client >= 0 && eventually([&] { return std::filesystem::exists(link); }, 5000)) {
        const int fd = openRaw(link);
        std::vector<double> us;
        for (int i = 0; i < n + 20; ++i) {
            const auto t0 = Steady::now();
            send(client, c.data.data(), c.data.size(), MSG_NOSIGNAL);
            if (!readAll(fd, c.data.size())) break;
            if (i >= 20) us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        }
        s = latencyStats(us);
        close(fd);
        close(client);
    } else {
        std::fprintf(stderr, "socat did not start\n");
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(listener);
    return s;
}

// A Modbus RTU answer to a read of two registers whose CRC ends in "1".
std::string modbusEndingInOne() {
    for (unsigned v = 0;; ++v) {
        std::string f("\x01\x03\x04\x00\x00", 5);
        f += static_cast<char>(v >> 8);
        f += static_cast<char>(v & 0xFF);
        const uint16_t crc = modbusCrc(reinterpret_cast<const uint8_t*>(f.data()), static_cast<int>(f.size()));
        if ((crc >> 8) == '1') return f + static_cast<char>(crc & 0xFF) + static_cast<char>(crc >> 8);
    }
}
}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 500;
    const int delayMs = argc > 2 ? std::atoi(argv[2]) : 0;
    const Case cases[] = {
        {"ASCII line, ends in CR LF", "temperature 21.5\r\n"},
        {"ASCII, ends in \"13\"", "counter 113"},
        {"Modbus RTU answer, CRC ends in \"1\"", modbusEndingInOne()},
    };
    std::printf("Relay/TCP data packet to its port, DTU %s, relay answers queries after %d ms; %d samples\n",
                DEVNO.c_str(), delayMs, n);
    for (const Case& c : cases) {
        int queries = 0;
        const LatencyStats m = throughManager(c, n, delayMs, queries);
        const LatencyStats s = throughSocat(c, n);
        std::printf("  %-38s manager median %8.1f us, p99 %8.1f us (%d queries); socat median %7.1f us, p99 %7.1f us;"
                    " ratio %.1f\n",
                    c.name, m.median, m.p99, queries, s.median, s.p99, s.median > 0 ? m.median / s.median : 0.0);
    }
    return 0;
}
