// A port's queue for a program that reads slower than its DTUs send, on a
// real pseudo-terminal: datagrams written at once or held for a flush, and
// the program reading pieces of any size in between. Checked against a
// model: each datagram is taken whole or dropped whole, and the program gets
// exactly the taken ones, in the order they were given, nothing else.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "fuzz/FuzzCheck.h"
#include "support/TestSupport.h"
#include "vsp/PtyPort.h"

namespace {
struct Port {
    Port() : port(dir.file("ports"), std::make_shared<PtyWatcher>(), PtyAccess{}, /*queueLimit=*/16384) {
        FUZZ_CHECK(port.CreatePort("COM5"));
        fd = open(dir.file("ports/COM5").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        tcsetattr(fd, TCSANOW, &t);
        FUZZ_CHECK(eventually([&] { return port.GetBoolProperty(PortProperty::InUse); }));
    }
    size_t read(size_t most) {
        char buf[8192];
        const ssize_t n = ::read(fd, buf, std::min(most, sizeof buf));
        if (n <= 0) return 0;
        got.append(buf, static_cast<size_t>(n));
        return static_cast<size_t>(n);
    }
    TempDir dir;
    PtyPort port;
    int fd = -1;
    std::string got;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Port* p = new Port;
    static uint32_t serial = 0;
    std::string want;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t op = data[i], arg = data[i + 1];
        if (op % 4 == 3) {
            p->read(static_cast<size_t>(arg) * 16 + 1);
        } else if (op % 4 == 2) {
            p->port.Flush();
        } else {
            // A datagram that says which it is, from 1 byte to about 6 KB.
            const size_t len = (op & 0x80) ? static_cast<size_t>(arg) * 24 + 1 : static_cast<size_t>(arg) + 1;
            std::string d = std::to_string(serial++) + ":";
            while (d.size() < len) d += static_cast<char>('a' + d.size() % 26);
            d.resize(len);
            const auto* b = reinterpret_cast<const uint8_t*>(d.data());
            const int n = static_cast<int>(len);
            const int taken = op % 4 == 0 ? p->port.Write(b, n) : p->port.WriteHeld(b, n);
            FUZZ_CHECK(taken == 0 || taken == n);  // whole or not at all
            if (taken) want += d;
        }
    }
    p->port.Flush();
    // The program reads the rest; the port writes what waits as room comes.
    VDEvent stop(true);
    for (int idle = 0; p->got.size() < want.size() && idle < 2000;) {
        p->port.WaitInput(stop, 1);
        if (!p->read(65536)) ++idle;
    }
    FUZZ_CHECK(p->got == want);
    p->got.clear();
    return 0;
}
