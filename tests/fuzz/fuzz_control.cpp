// The shell's commands as the manager takes them: bytes arriving on the
// command socket in pieces of any size, read by the manager's connection,
// cut into arguments and run on a manager with ports and socket in memory
// (a wait for a DTU gives up at once). Checked: a request is taken whole or
// refused, never run in part; every answer encodes and decodes to itself;
// `list` keeps one line per DTU with the columns of its heading.
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "shell/ShellConnection.h"
#include "fuzz/FuzzCheck.h"
#include "support/TestSupport.h"

namespace {
const char CONFIG[] =
    "<CommPort port=\"3\" netproto=\"0\" appproto=\"1\" serproto=\"2\" cmt=\"\">"
    "<DTU id=\"A\" ip=\"\" cmt=\"x\" devids=\"1,2\" sel=\"1\"/><DTU id=\"B\" ip=\"10.0.0.7:9\" cmt=\"\" devids=\"3\" sel=\"0\"/>"
    "</CommPort></VSPConfig>";

struct Harness {
    Harness() : f(sysLine("udpport=\"21012\" tcpport=\"\" mode=\"0\" usr=\"u\" pwd=\"p\"") + CONFIG, true),
                control(*f.core, f.dir.path, [] { return false; }) {
        f.core->FormCreate();
        FUZZ_CHECK(!f.core->view().endRequested);
    }
    ~Harness() { f.core->FormDestroy(); }
    CoreFixture f;
    ShellCommands control;
};

void checkList(ShellCommands& control) {
    const ShellReply r = control.run({"list"});
    FUZZ_CHECK(r.status == 0);
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);
    const auto tabs = std::count(line.begin(), line.end(), '\t');
    while (std::getline(in, line)) FUZZ_CHECK(std::count(line.begin(), line.end(), '\t') == tabs);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness* h = new Harness;  // one manager for the run, as the real one lives
    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) == 0);
    ShellConnection c(sv[1], true, 0);
    // The first byte says where the request is cut into pieces.
    const size_t piece = size ? data[0] % 16 + 1 : 1;
    const std::string request(reinterpret_cast<const char*>(data) + (size ? 1 : 0), size ? size - 1 : 0);
    for (size_t at = 0; at < request.size(); at += piece) {
        const std::string part = request.substr(at, piece);
        FUZZ_CHECK(send(sv[0], part.data(), part.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(part.size()));
        FUZZ_CHECK(c.readSome(0) == ShellConnection::State::Reading);  // not whole before the end
    }
    shutdown(sv[0], SHUT_WR);
    FUZZ_CHECK(c.readSome(0) == ShellConnection::State::Ready);
    FUZZ_CHECK(c.request() == request);
    const ShellReply reply = h->control.run(decodeRequest(request));
    ShellReply back;
    FUZZ_CHECK(decodeReply(encodeReply(reply), back));
    FUZZ_CHECK(back.status == reply.status && back.out == reply.out && back.err == reply.err);
    c.answer(reply, 0);
    close(sv[0]);
    checkList(h->control);
    return 0;
}
