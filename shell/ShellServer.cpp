#include "shell/ShellServer.h"

#include <QEventLoop>
#include <QTimer>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

bool pumpEvents() {
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
    return true;
}

ShellServer::ShellServer(SingleInstance& instance, ShellCommands& control, Clock& clock, std::function<void()> onWake,
                         std::function<void()> afterCommand, QObject* parent)
    : QObject(parent),
      instance_(instance),
      control_(control),
      onWake_(std::move(onWake)),
      afterCommand_(std::move(afterCommand)),
      pump_(clock, instance.fd(), ShellConnection::MAX_CONNECTIONS, 100,
            {[this] { return instance_.accept(allowed_, &looker_); },
             [this](int fd, uint64_t now) { return std::make_unique<ShellConnection>(fd, allowed_ || looker_, now, looker_); },
             [](int fd) {
                 // Every slot has a command: answered without a record of its own.
                 ShellReply r;
                 r.status = 75;
                 r.err = "vsp-manager: too many commands at once; try again\n";
                 const std::string bytes = encodeReply(r);
                 (void)!send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                 close(fd);
             },
             [this](int fd) {
                 if (std::find(ready_.begin(), ready_.end(), fd) != ready_.end()) return;
                 ready_.push_back(fd);
                 QTimer::singleShot(0, this, [this] { runNext(); });
             }},
            this) {}

ShellServer::~ShellServer() = default;

void ShellServer::runNext() {
    // A command that waits for a DTU lets events run: the next one waits
    // until this one is answered.
    if (running_ || ready_.empty()) return;
    const int fd = ready_.front();
    ready_.pop_front();
    ShellConnection* conn = pump_.find(fd);
    if (!conn || conn->state() != ShellConnection::State::Ready) return runNext();
    const std::string request = conn->request();
    ShellReply reply;
    const std::vector<std::string> args = decodeRequest(request);
    if (conn->looker() && (args.empty() || !lookOnly(args[0]))) {
        reply.status = 77;
        reply.err = "vsp-manager: members of the ports' group may only look (list, status, ports); only the "
                    "manager's own user (or root) may change it or wake it\n";
    } else if (request.empty()) {
        // A second start: raise the window, and say whether there is one.
        if (onWake_) onWake_();
        reply.out = onWake_ ? "window\n" : "no window\n";
    } else {
        running_ = true;
        reply = control_.run(args);
        running_ = false;
        if (afterCommand_) afterCommand_();
    }
    // The command may have let events run: the connection may be gone since.
    if (ShellConnection* again = pump_.find(fd)) again->answer(reply, pump_.nowMs());
    pump_.settle(fd);
    if (!ready_.empty()) QTimer::singleShot(0, this, [this] { runNext(); });
}
