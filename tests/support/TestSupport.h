#pragma once
// Fakes and helpers shared by the tests: a message sink that records and
// answers, a clock the test moves, a temporary folder, a virtual port in memory.
#include <arpa/inet.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/manager/Manager.h"
#include "support/MemSocket.h"
#include "net/VDEvent.h"

// Waits for a condition with a deadline instead of sleeping a fixed time.
inline bool eventually(const std::function<bool()>& cond, int timeoutMs = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

struct Shown {
    std::string text, caption;
    MsgIcon icon;
    MsgButtons buttons;
};

class FakeMessages : public MessageSink {
public:
    MsgAnswer show(const std::string& text, const std::string& caption, MsgIcon icon, MsgButtons buttons) override {
        std::lock_guard<std::mutex> lk(m);
        shown.push_back({text, caption, icon, buttons});
        if (buttons == MsgButtons::Ok) return MsgAnswer::Ok;
        if (answers.empty()) return MsgAnswer::No;
        MsgAnswer a = answers.front();
        answers.pop_front();
        return a;
    }
    std::vector<std::string> texts() const {
        std::lock_guard<std::mutex> lk(m);
        std::vector<std::string> out;
        for (auto& s : shown) out.push_back(s.text);
        return out;
    }
    mutable std::mutex m;
    std::vector<Shown> shown;
    std::deque<MsgAnswer> answers;
};

// What an outcome tells, in order.
inline std::vector<std::string> texts(const Outcome& o) {
    std::vector<std::string> out;
    for (const Note& n : o.notes) out.push_back(n.text);
    return out;
}

// The process's time zone for a while (POSIX rules: no zone files needed).
struct ScopedZone {
    explicit ScopedZone(const char* tz) {
        if (const char* was = getenv("TZ")) old = was, had = true;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedZone() {
        if (had) setenv("TZ", old.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::string old;
    bool had = false;
};

class FakeClock : public Clock {
public:
    // The readers' silence needs real time; a test may jump it forward, or
    // hold it, so that only its jumps make silence and a stalled test none.
    uint64_t tickMs() override { return (held ? heldUs / 1000 : real.tickMs()) + skipMs; }
    uint64_t tickUs() override { return (held ? heldUs.load() : real.tickUs()) + skipMs * 1000; }
    int64_t localFileTime() override { return now.load(); }
    // The fake time's zone is UTC.
    int64_t utcMs() override { return now.load() / 10000 - 11644473600000LL; }
    void advanceSeconds(int64_t s) { now += s * FILETIME_PER_SECOND; }
    void hold() {
        heldUs = real.tickUs();
        held = true;
    }
    std::atomic<int64_t> now{133000000000000000LL};  // a day in 2022
    std::atomic<uint64_t> skipMs{0};
    std::atomic<bool> held{false};
    std::atomic<uint64_t> heldUs{0};
    SystemClock real;
};

// The mount points inside `dir` (this process's view), the last mounted first.
inline std::vector<std::string> mountsUnder(const std::string& dir) {
    std::ifstream info("/proc/self/mountinfo");
    std::vector<std::string> found;
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string field, at;
        for (int i = 0; i < 5 && fields >> field; ++i) at = field;  // the fifth: where it is mounted
        std::string path;  // unescaped: a blank is \040
        for (size_t i = 0; i < at.size(); ++i) {
            if (at[i] == '\\' && i + 3 < at.size()) {
                path += static_cast<char>(std::stoi(at.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                path += at[i];
            }
        }
        if (path.compare(0, dir.size() + 1, dir + "/") == 0) found.insert(found.begin(), path);
    }
    return found;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vsptest-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        // A mount left inside (a killed manager's terminals) is let go, not
        // emptied: its files are not the folder's to remove.
        for (const std::string& at : mountsUnder(path)) umount2(at.c_str(), MNT_DETACH);
        // A program the test started may still be removing its own files here:
        // what vanished during the walk is no failure, the walk is made again.
        std::error_code ec;
        for (int i = 0; i < 10 && std::filesystem::remove_all(path, ec) == static_cast<std::uintmax_t>(-1); ++i) {
        }
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& text) const { std::ofstream(file(name), std::ios::binary) << text; }
    std::string read(const std::string& name) const {
        std::ifstream f(file(name), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    std::string path;
};

// A port in memory: records what the manager writes, and hands the reader
// what the test feeds it.
class FakePort : public IVirtualPort {
public:
    bool CreatePort(const std::string& n) override {
        name = n;
        return createOk;
    }
    bool Attach(const std::string&) override { return attachOk; }
    void SetStrictBaudrate(bool) override {}
    void SetDSR(bool on) override { dsr = on; }
    void SetCTS(bool on) override { cts = on; }
    int InQueueCount() override {
        std::lock_guard<std::mutex> lk(m);
        return static_cast<int>(in.size());
    }
    int Read(uint8_t* buf, int count) override {
        std::lock_guard<std::mutex> lk(m);
        int n = std::min<int>(count, static_cast<int>(in.size()));
        for (int i = 0; i < n; ++i) {
            buf[i] = in.front();
            in.pop_front();
        }
        return n;
    }
    int Write(const uint8_t* buf, int count) override {
        std::lock_guard<std::mutex> lk(m);
        out.insert(out.end(), buf, buf + count);
        return count;
    }
    void Delete() override { deleted = true; }
    bool GetBoolProperty(PortProperty id) override { return id == PortProperty::InUse && inUse; }
    int LineSpeed() override { return speed; }
    bool WaitInput(VDEvent& stop, int timeoutMs) override {
        {
            std::lock_guard<std::mutex> lk(m);
            if (in.empty()) ++idle;
        }
        pollfd p{wake.Fd(), POLLIN, 0};
        const VDEvent::WaitResult r = stop.WaitWith(&p, 1, timeoutMs);
        if (r == VDEvent::Signalled) return false;
        if (r == VDEvent::Ready) wake.Wait(0);  // taken, so that an idle reader sleeps
        return true;
    }
    void feed(const std::string& bytes) {
        {
            std::lock_guard<std::mutex> lk(m);
            in.insert(in.end(), bytes.begin(), bytes.end());
        }
        wake.Set();
    }
    // Waits until the reader has dealt with all it was fed and waits again:
    // what is fed next comes in a read of its own.
    bool caughtUp() {
        const int seen = idle;
        wake.Set();
        return eventually([&] { return idle > seen; });
    }
    std::string written() {
        std::lock_guard<std::mutex> lk(m);
        return {out.begin(), out.end()};
    }
    std::mutex m;
    std::deque<uint8_t> in;
    std::vector<uint8_t> out;
    std::string name;
    bool createOk = true, attachOk = false, inUse = false;
    std::atomic<bool> dsr{false}, cts{false}, deleted{false};
    std::atomic<int> speed{0};  // the baud rate the program set
    std::atomic<int> idle{0};   // the reader's waits with nothing left to read
    VDEvent wake{false};
};

inline std::string str(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// The collaborators behind the manager's operations, for tests to look at
// and to drive one at a time; the product itself goes through the operations.
class ManagerProbe {
public:
    explicit ManagerProbe(Manager& m) : m_(m) {}
    Registry& registry() { return m_.reg_; }
    Uplink& net() { return m_.net_; }
    RelaySession& relay() { return m_.relay_; }
    ConfigStore& config() { return m_.config_; }
    TrafficHub& traffic() { return m_.traffic_; }
    _tagDTU* createDtu(int portNo, const std::string& devNo, const std::string& addrText, const std::string& ledText,
                       const std::string& comment, bool sel) {
        return m_.createDtu(portNo, devNo, addrText, ledText, comment, sel);
    }

private:
    Manager& m_;
};

// The DTU with that number, looked up under the registry lock.
inline _tagDTU* findDtu(Manager& m, std::string_view devNo) {
    RegGuard g(ManagerProbe(m).registry());
    return ManagerProbe(m).registry().findDtu(g, devNo);
}

// A manager on a temporary Config.xml, with ports in memory; with
// `memoryNet` its socket is in memory too and the relay's name never resolves.
struct CoreFixture {
    explicit CoreFixture(const std::string& config = "", bool memoryNet = false) {
        if (!config.empty()) {
            dir.write("Config.xml", config);
            chmod(dir.file("Config.xml").c_str(), 0600);  // as the manager keeps it
        }
        ManagerOptions o;
        o.cfgFileName = dir.file("Config.xml");
        o.relayBuiltinIp = "127.0.0.1";
        o.makePort = [this]() -> std::shared_ptr<IVirtualPort> {
            auto p = std::make_shared<FakePort>();
            p->createOk = !failCreate;
            ports.push_back(p);
            return p;
        };
        if (memoryNet) {
            o.makeSocket = [this](const SocketSpec& spec) {
                auto s = std::make_shared<MemSocket>();
                s->stream = spec.tcp;
                sockets.push_back(s);
                return s;
            };
            o.lookup = [](const std::string&, uint8_t*) { return false; };
        }
        core = std::make_unique<Manager>(msgs, clock, o);
    }
    // Start-up's reading of Config.xml, without the network.
    bool load() { return core->loadConfig() == LoadResult::Loaded && core->readSettings() && core->readPorts(); }
    std::vector<const Row*> rows() {
        std::vector<const Row*> out;
        core->withRows([&](const auto& rs, const auto&) {
            for (const Row* r : rs) out.push_back(r);
        });
        return out;
    }
    const Row* row(const std::string& caption) {
        for (const Row* r : rows())
            if (r->caption == caption) return r;
        return nullptr;
    }
    std::shared_ptr<FakePort> port(const std::string& name) {
        for (auto& p : ports)
            if (p->name == name && !p->deleted) return p;
        return nullptr;
    }
    TempDir dir;
    FakeMessages msgs;
    FakeClock clock;
    bool failCreate = false;
    std::vector<std::shared_ptr<FakePort>> ports;
    std::vector<std::shared_ptr<MemSocket>> sockets;
    std::unique_ptr<Manager> core;
};

inline std::string sysLine(const std::string& attrs) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<VSPConfig>\r\n<Sys " + attrs + " />\r\n";
}
inline const char* DIRECT_SYS = "udpport=\"21012\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"";

// The local port a socket is bound to.
inline uint16_t boundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A port that is free now on loopback: bind port 0, read it, let it go.
inline uint16_t freePort(int type) {
    int fd = socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    uint16_t p = boundPort(fd);
    close(fd);
    return p;
}
inline uint16_t freeUdpPort() { return freePort(SOCK_DGRAM); }
