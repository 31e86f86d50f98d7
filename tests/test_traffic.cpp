// The traffic tap: packets decoded for the monitor (hostile ones included),
// the monitor's bounds and filter, and the capture and serial log written
// during a real exchange through a port, read back.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <tuple>

#include "app/traffic/PacketView.h"
#include "app/traffic/TrafficFiles.h"
#include "app/traffic/TrafficMonitor.h"
#include "app/traffic/TrafficRing.h"
#include "link/LinkProtocol.h"
#include "support/Shell.h"
#include "support/BridgeFixture.h"
#include "support/Stderr.h"
#include "support/Frames.h"
#include "support/PcapReader.h"

namespace {
// Raw bytes with no link header, for the cases that must be read as raw or bad.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
// Wraps body, which may be empty, in a link packet for devNo and type.
std::vector<uint8_t> link(const std::string& devNo, uint8_t type, const std::string& body = "") {
    return encodeLinkPacket(devNo, type, reinterpret_cast<const uint8_t*>(body.data()), body.size());
}
std::vector<uint8_t> relay(uint8_t type, const std::string& devNo, const std::string& body = "") {
    std::vector<uint8_t> p(RELAY_DTU_HEADER);
    // A logon carries only the credentials, so devNo is ignored for it; every other type gets the
    // device header with devNo.
    int n = type == RelayLogon ? encodeCredentials(p.data(), type, "fleet", "secret")
                               : encodeRelayDtuHeader(p.data(), type, "fleet", "secret", devNo);
    // The buffer is cut to the length the encoder returns, so the body follows directly after what
    // was written and not after the full RELAY_DTU_HEADER allocation.
    p.resize(static_cast<size_t>(n));
    p.insert(p.end(), body.begin(), body.end());
    return p;
}
TapRecord record(TapDir dir, std::vector<uint8_t> b) {
    TapRecord r;
    r.dir = dir;
    r.peer = VDIPAddress(127, 0, 0, 1, 4000);
    r.bytes = std::move(b);
    return r;
}

// An empty frame string means no frame is expected to be described.
struct Case {
    const char* what;
    TapDir dir;
    std::vector<uint8_t> bytes;
    std::string type, devNo, frame;
};

std::vector<Case> cases() {
    // The expected sizes show a Kestrel frame adds 13 bytes to its payload (3 gives 16, 300 gives
    // 313), an Osprey 16 and a Harrier 18.
    const std::string k = kestrel(5, "abc"), o = osprey(9, "wxyz"), h = harrier(255, "12");
    return {
        {"logon", TapDir::Rx, link("13800001111", DtuLogon), "DtuLogon", "13800001111", ""},
        {"data to a DTU", TapDir::Tx, link("D1", DtuData, k), "DtuData", "D1", "Kestrel LED 5, 16 bytes"},
        {"data from a DTU", TapDir::Rx, link("D1", DtuData, o), "DtuData", "D1", "Osprey/Farcomm LED 9, 20 bytes"},
        {"relay data", TapDir::Tx, relay(RelayData, "D2", h), "RelayData", "D2", "Harrier LED 255, 20 bytes"},
        {"relay logon", TapDir::Tx, relay(RelayLogon, ""), "RelayLogon", "", ""},
        {"relay query", TapDir::Tx, relay(RelayQuery, "D3"), "RelayQuery", "D3", ""},
        {"relay DTU data", TapDir::Rx, link("D2", RelayDtuData, k), "RelayDtuData", "D2", "Kestrel LED 5, 16 bytes"},
        {"relay DTU state", TapDir::Rx, link("D2", RelayDtuState, std::string(14, '\0')), "RelayDtuState", "D2", ""},
        {"state request", TapDir::Tx, link("D1", DtuGetState), "DtuGetState", "D1", ""},
        {"state answer", TapDir::Rx, link("D1", DtuGetState | ANSWER_FLAG, std::string(72, 'x')),
         "management response", "D1", ""},
        {"bare serial bytes", TapDir::Tx, bytes(k), "raw", "", "Kestrel LED 5, 16 bytes"},
        {"Fast Relay opening byte", TapDir::Tx, bytes("\x61"), "raw", "", ""},
        // Hostile or broken: never read past the end (ASan watches), never named.
        {"empty", TapDir::Rx, {}, "bad", "", ""},
        {"one byte", TapDir::Rx, bytes("\x01"), "bad", "", ""},
        {"15 bytes", TapDir::Rx, bytes(std::string(15, '\0')), "bad", "", ""},
        {"no end to the device number", TapDir::Rx, bytes(std::string(15, 'A') + "\x01"), "bad", "", ""},
        {"relay type, cut short", TapDir::Tx, bytes(std::string(15, 'A') + "\x63" + "xyz"), "raw", "", ""},
        {"frame header cut short", TapDir::Tx, link("D1", DtuData, k.substr(0, 10)), "DtuData", "D1", ""},
        {"header announcing more than came", TapDir::Rx, link("D1", DtuData, kestrel(7, std::string(300, 'q')).substr(0, 20)),
         "DtuData", "D1", "Kestrel LED 7, 313 bytes"},
        {"garbage in a data packet", TapDir::Rx, link("D1", DtuData, "\x1b$VARDX......."), "DtuData", "D1", ""},
    };
}
}  // namespace

TEST(PacketView, NamesDevicesAndFrames) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // An exact-size heap copy, so that a read past the end is caught.
        PacketView v = describePacket(record(c.dir, c.bytes));
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.devNo, c.devNo);
        EXPECT_EQ(frameText(v.frame), c.frame);
        // The described view keeps the record's bytes unchanged.
        EXPECT_EQ(v.rec.bytes, c.bytes);
    }
}

// On a Modbus port the monitor names the request and the answer, both ways.
TEST(TrafficMonitor, DecodesModbusOnAModbusPort) {
    std::string port = portXml(3, 1, 1, dtuXml("M1", "1"));
    // Only the first port gets modbus="1"; port 4 stays without it, so P1's request must show no
    // frame.
    port.insert(port.find(" cmt="), " modbus=\"1\"");
    CoreFixture f(sysLine("udpport=\"21012\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"") + port + portXml(4, 1, 1, dtuXml("P1")) +
                  "</VSPConfig>");
    // Loading config, then settings, then ports, each checked, before the monitor is opened.
    ASSERT_EQ(f.core->loadConfig(), LoadResult::Loaded);
    ASSERT_TRUE(f.core->readSettings());
    ASSERT_TRUE(f.core->readPorts());
    std::unique_ptr<TrafficMonitor> monitor = f.core->openMonitor();
    TrafficHub& hub = ManagerProbe(*f.core).traffic();
    // A read of two holding registers at address 2; the answer below carries four data bytes, and
    // 0x83 is function 3 with the Modbus exception bit set, carrying exception code 2.
    const std::string request = rtu(1, 3, std::string("\0\x02\0\x02", 4));
    const std::string answer = rtu(1, 3, std::string("\x04\0\x67\0\x68", 5));
    const std::string refused = rtu(1, 0x83, "\x02");
    const VDIPAddress local(0u, 21012), dtu(10, 0, 0, 9, 4000);
    for (const auto& [dir, devNo, body] : {std::tuple{TapDir::Tx, "M1", request}, std::tuple{TapDir::Rx, "M1", answer},
                                            std::tuple{TapDir::Rx, "M1", refused}, std::tuple{TapDir::Tx, "P1", request}}) {
        const std::vector<uint8_t> b = link(devNo, DtuData, body);
        // Datagrams go straight into the hub, without any socket, in the order the expectations
        // below rely on.
        hub.datagram(dir, local, dtu, false, b.data(), b.size());
    }
    std::vector<PacketView> seen;
    monitor->take(seen);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(frameText(seen[0].frame), "Modbus unit 1, read holding registers (3), address 2, count 2, CRC ok");
    EXPECT_EQ(frameText(seen[1].frame), "Modbus unit 1, read holding registers (3), 4 bytes, CRC ok");
    EXPECT_EQ(frameText(seen[2].frame), "Modbus unit 1, read holding registers (3), exception 2, CRC ok");
    EXPECT_EQ(frameText(seen[3].frame), "");  // not a Modbus port: bytes only
}

TEST(PacketView, HexDumpShowsBytesAndText) {
    const std::string s = "AB\x01\x7f" + std::string(14, 'z');
    // Eighteen bytes make two rows at offsets 0000 and 0010, sixteen bytes per row; 0x01 and 0x7F
    // show as dots, and the short row is padded so its text lines up with the row above.
    EXPECT_EQ(hexDump(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
              "0000  41 42 01 7F 7A 7A 7A 7A 7A 7A 7A 7A 7A 7A 7A 7A AB..zzzzzzzzzzzz\n"
              "0010  7A 7A                                           zz\n");
}

TEST(MonitorFilter, PortDeviceAndText) {
    PacketView v = describePacket(record(TapDir::Tx, link("D1", DtuData, kestrel(5, "abc"))));
    v.port = 7;
    struct F {
        MonitorFilter f;
        bool shown;
    };
    // Port 0 and empty strings match anything; the text filter ignores case ("kestrel", "dtudata")
    // and also searches the peer address ("4000").
    const F filters[] = {
        {{}, true},           {{7, "", ""}, true},        {{8, "", ""}, false},    {{0, "D1", ""}, true},
        {{0, "D2", ""}, false}, {{7, "D1", "kestrel"}, true}, {{0, "", "harrier"}, false}, {{0, "", "4000"}, true},
        {{0, "", "dtudata"}, true},
    };
    for (const F& f : filters) EXPECT_EQ(f.f.accepts(v), f.shown) << f.f.port << " " << f.f.devNo << " " << f.f.text;
}

TEST(TrafficRing, TwoThreadsPushWhileTheWindowDrains) {
    // The reader's and the socket's threads push, the window drains: every
    // record arrives whole, each thread's in order, or is counted as gone.
    TrafficRing ring(64);
    constexpr int PER_THREAD = 20000;
    std::atomic<int> finished{0};
    auto producer = [&](int who) {
        for (int i = 0; i < PER_THREAD; ++i) {
            TapRecord r;
            r.port = who;
            r.usec = i;
            // Lengths cycle from 1 to 40 and the fill byte follows i, so a torn or mixed record
            // fails the byte check.
            const std::vector<uint8_t> bytes(static_cast<size_t>(1 + i % 40), static_cast<uint8_t>(i));
            ring.push(r, bytes.data(), bytes.size());
        }
        ++finished;
    };
    std::thread a(producer, 1), b(producer, 2);
    int64_t last[3] = {-1, -1, -1};
    uint64_t got = 0;
    std::vector<TapRecord> batch;
    auto take = [&] {
        batch.clear();
        ring.drain(batch);
        for (const TapRecord& r : batch) {
            ASSERT_TRUE(r.port == 1 || r.port == 2);
            // Strictly rising usec per producer allows records to be lost but not reordered or
            // delivered twice.
            EXPECT_GT(r.usec, last[r.port]);
            last[r.port] = r.usec;
            const auto i = static_cast<size_t>(r.usec);
            EXPECT_EQ(r.bytes, std::vector<uint8_t>(1 + i % 40, static_cast<uint8_t>(i)));
        }
        got += batch.size();
    };
    // ASSERT inside take only leaves the lambda, so HasFailure ends the loop instead of draining
    // on after a failure.
    while (finished < 2 && !::testing::Test::HasFailure()) {
        take();
        std::this_thread::yield();
    }
    a.join();
    b.join();
    // After both producers joined, one last drain collects what remained in the ring.
    take();
    EXPECT_EQ(got + ring.overwritten(), 2u * PER_THREAD);
    EXPECT_GT(got, 0u);
}

TEST(TrafficRing, KeepsTheNewestUpToItsCapacity) {
    // Capacity 100 with 105 pushes: records 0 to 4 are overwritten, so the drain starts at 5 and
    // overwritten() is 5.
    TrafficRing ring(100);
    // Record i carries i bytes of value i: a slot that kept old bytes, or
    // got another's, shows.
    auto fill = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            TapRecord r;
            r.port = i;
            // Lengths are i % 50, so records 0, 50 and 100 carry no bytes at all.
            const std::vector<uint8_t> bytes(static_cast<size_t>(i % 50), static_cast<uint8_t>(i));
            ring.push(r, bytes.data(), bytes.size());
        }
    };
    auto check = [](const std::vector<TapRecord>& got, int first) {
        for (size_t k = 0; k < got.size(); ++k) {
            const int i = first + static_cast<int>(k);
            EXPECT_EQ(got[k].port, i);
            EXPECT_EQ(got[k].bytes, std::vector<uint8_t>(static_cast<size_t>(i % 50), static_cast<uint8_t>(i))) << i;
        }
    };
    fill(0, 105);
    std::vector<TapRecord> got;
    ring.drain(got);
    ASSERT_EQ(got.size(), 100u);
    check(got, 5);
    EXPECT_EQ(ring.overwritten(), 5u);
    got.clear();
    // A second drain with nothing pushed in between yields nothing.
    ring.drain(got);
    EXPECT_TRUE(got.empty());
    // Both sides reused: slots that held longer records take shorter ones.
    for (int round = 0; round < 4; ++round) {
        // Sixty records a round, starting at 1000, 1060, 1120 and 1180, so each round wraps the
        // ring at a different slot.
        fill(1000 + round * 60, 1000 + round * 60 + 60);
        got.clear();
        ring.drain(got);
        ASSERT_EQ(got.size(), 60u);
        check(got, 1000 + round * 60);
    }
    ring.clear();  // a monitor opens afresh
    EXPECT_EQ(ring.overwritten(), 0u);
}

// A file that stops taking bytes (here at a size limit, as at a full disk).
TEST(RecordFile, AFullDiskIsToldOnceAndNothingBlocks) {
    TempDir dir;
    const std::string path = dir.file("serial.log");
    std::string error;
    struct rlimit before {};
    getrlimit(RLIMIT_FSIZE, &before);
    // A 100000-byte file size limit; 20000 records of 100 bytes each go far past it.
    const struct rlimit small {100000, before.rlim_max};
    // Ignored, so a write past the limit fails with "File too large" instead of the signal ending
    // the process.
    signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    {
        // The block closes the log before the limit is restored, so every write is made under the
        // small limit.
        auto f = openSerialLog(path, error);
        ASSERT_TRUE(f) << error;
        for (int i = 0; i < 20000; ++i) f->push(record(TapDir::Tx, std::vector<uint8_t>(100, 0x55)));
    }
    // The limit is restored before stderr is checked, so a failed expectation does not leave the
    // process limited.
    setrlimit(RLIMIT_FSIZE, &before);
    std::string err = capturedStderr();
    EXPECT_NE(err.find("serial log " + path + ": File too large; nothing more is written to it\n"), std::string::npos)
        << err;
    // A second "too large" after the first would mean the error was told more than once.
    EXPECT_EQ(err.find("too large", err.find("too large") + 1), std::string::npos) << err;  // once
    EXPECT_NE(err.find("records not written"), std::string::npos) << err;
}

TEST(RecordFile, AFileThatCannotBeMadeIsOneLine) {
    std::string error;
    EXPECT_FALSE(openCapture("/nonexistent-folder/x.pcap", error));
    // The error text is the program prefix, the kind of file, the path and the system error.
    EXPECT_EQ(error, "vsp-manager: capture /nonexistent-folder/x.pcap: No such file or directory");
}

// What the manager writes is its user's alone: a capture or serial log is
// made new 0600, or a plain file of ours is emptied and made 0600; another
// user's file, a link in its place, a second name of a file or a FIFO is
// refused and left as it was.
TEST(RecordFile, OnlyAFileOfOurOwnIsWritten) {
    // The uid 65534 serves as the other owner; chown to it needs root, hence the skip below for
    // other users.
    const uid_t NOBODY = 65534;
    struct Case {
        const char* what;
        std::function<void(const TempDir&, const std::string&)> make;
        bool taken;
    };
    const Case cases[] = {
        {"no file", [](const TempDir&, const std::string&) {}, true},
        {"a file of ours open to all",
         [](const TempDir& d, const std::string& p) {
             d.write("f", "old");
             ASSERT_EQ(chmod(p.c_str(), 0666), 0);
         },
         true},
        {"another user's file",
         [&](const TempDir& d, const std::string& p) {
             d.write("f", "old");
             ASSERT_EQ(chmod(p.c_str(), 0666), 0);
             ASSERT_EQ(chown(p.c_str(), NOBODY, NOBODY), 0);
         },
         false},
        {"a link to a file of ours",
         [](const TempDir& d, const std::string& p) {
             d.write("target", "old");
             ASSERT_EQ(symlink(d.file("target").c_str(), p.c_str()), 0);
         },
         false},
        {"a second name of a file",
         [](const TempDir& d, const std::string& p) {
             d.write("target", "old");
             ASSERT_EQ(link(d.file("target").c_str(), p.c_str()), 0);
         },
         false},
        {"a FIFO", [](const TempDir&, const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, false},
    };
    struct Opener {
        const char* what;
        std::function<bool(const std::string&, std::string&)> open;
    };
    const Opener openers[] = {
        {"capture", [](const std::string& p, std::string& e) { return openCapture(p, e) != nullptr; }},
        {"serial log", [](const std::string& p, std::string& e) { return openSerialLog(p, e) != nullptr; }},
        {"saved capture", [](const std::string& p, std::string& e) { return saveCapture(p, {}, e); }},
    };
    for (const Opener& o : openers)
        for (const Case& c : cases) {
            if (std::string(c.what) == "another user's file" && geteuid() != 0) continue;  // needs a second user
            SCOPED_TRACE(std::string(o.what) + ", " + c.what);
            TempDir dir;
            const std::string path = dir.file("f");
            c.make(dir, path);
            struct stat before {};
            // lstat looks at the link itself rather than its target, so replacing a link would
            // show as a changed mode.
            lstat(path.c_str(), &before);
            std::string error;
            EXPECT_EQ(o.open(path, error), c.taken) << error;
            struct stat after {};
            ASSERT_EQ(lstat(path.c_str(), &after), 0);
            if (c.taken) {
                EXPECT_TRUE(S_ISREG(after.st_mode));
                // A file that was 0666 before must come out 0600.
                EXPECT_EQ(after.st_mode & 07777, 0600u);
                EXPECT_EQ(after.st_uid, geteuid());
                // The old contents must be gone: a taken file is emptied first.
                EXPECT_EQ(dir.read("f").find("old"), std::string::npos);
            } else {
                EXPECT_NE(error.find(path), std::string::npos) << error;
                EXPECT_EQ(after.st_mode, before.st_mode);
                EXPECT_EQ(after.st_uid, before.st_uid);
                // A FIFO is not read back, since opening it for reading would block with no
                // writer.
                if (!S_ISFIFO(after.st_mode)) {
                    EXPECT_EQ(dir.read("f"), "old");
                }
            }
        }
}

TEST(Capture, AnExchangeThroughAPortIsReadBack) {
    // Port 7, so every serial log line below carries " COM7 ".
    BridgeFixture f(portXml(7, 2, 1, dtuXml("C1", "5")));
    std::string error;
    const std::string pcap = f.dir.file("run.pcap"), serialLog = f.dir.file("serial.log");
    auto capture = openCapture(pcap, error);
    auto slog = openSerialLog(serialLog, error);
    ASSERT_TRUE(capture && slog) << error;
    ManagerProbe(*f.core).traffic().setCapture(std::move(capture));
    ManagerProbe(*f.core).traffic().setSerialLog(std::move(slog));

    DtuSim& sim = f.sim("C1");
    ASSERT_TRUE(f.online(sim, "C1"));
    auto program = f.program(7);
    const std::string request = kestrel(5, "ping"), answer = kestrel(5, "pong!");
    program->write(request);
    ASSERT_TRUE(sim.waitData(request.size(), 3000));
    // The DTU may have the request before its sender has recorded it; the
    // count follows the record, so the answer comes after, as on a real link.
    ASSERT_TRUE(eventually([&] { return f.dtu("C1")->txBytes >= LINK_HEADER_SIZE + request.size(); }));
    sim.sendData(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
    ASSERT_EQ(program->read(answer.size()), answer);
    f.core->FormDestroy();  // finishes both files

    const std::string manager = "127.0.0.1:" + std::to_string(f.udpPort);
    const std::string dtu = "127.0.0.1:" + std::to_string(sim.localPort());
    bool ok = false;
    std::vector<PcapPacket> got = readPcap(pcap, ok);
    ASSERT_TRUE(ok);
    // Three datagrams in order: the DTU's logon, the request sent to it and its answer.
    ASSERT_EQ(got.size(), 3u);
    const struct {
        std::string src, dst;
        std::vector<uint8_t> payload;
    } want[] = {{dtu, manager, link("C1", DtuLogon)},
                {manager, dtu, link("C1", DtuData, request)},
                {dtu, manager, link("C1", DtuData, answer)}};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(got[i].checksumOk);
        EXPECT_EQ(got[i].src, want[i].src);
        EXPECT_EQ(got[i].dst, want[i].dst);
        EXPECT_EQ(got[i].payload, want[i].payload);
    }

    // tcpdump, where installed, reads the same three datagrams.
    if (std::system("command -v tcpdump >/dev/null 2>&1") == 0) {
        const std::string out = shell("tcpdump -nr " + pcap + " 2>/dev/null").first;
        auto dotted = [](std::string s) { return s.replace(s.rfind(':'), 1, "."); };
        // Length 16 is the logon with no body, so each data datagram is 16 bytes plus its payload.
        EXPECT_NE(out.find(dotted(dtu) + " > " + dotted(manager) + ": UDP, length 16\n"), std::string::npos) << out;
        EXPECT_NE(out.find(dotted(manager) + " > " + dotted(dtu) + ": UDP, length " +
                           std::to_string(16 + request.size()) + "\n"),
                  std::string::npos)
            << out;
        // Exactly three lines, so tcpdump finds no packet beyond the three.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
    }

    // The reader may take what the program wrote in more than one read: bytes per direction.
    std::ifstream in(serialLog);
    std::string tx, rx;
    for (std::string l; std::getline(in, l);) {
        const size_t at = l.find(" COM7 ");
        ASSERT_NE(at, std::string::npos) << l;
        // Six is the length of " COM7 "; the direction token after it takes three more characters,
        // so the hex starts at at + 9.
        std::string& side = l.compare(at + 6, 3, "tx ") == 0 ? tx : rx;
        // Pieces of one direction are joined with a space, because the program's bytes may be
        // logged over several reads.
        side += (side.empty() ? "" : " ") + l.substr(at + 9);
    }
    auto hex = [](const std::string& s) {
        // The limit equals the size, so the preview is never shortened.
        return hexPreview(reinterpret_cast<const uint8_t*>(s.data()), s.size(), s.size());
    };
    EXPECT_EQ(tx, hex(request));
    EXPECT_EQ(rx, hex(answer));
}
