#include "shell/ShellServer.h"

#include <QEventLoop>
#include <QTimer>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>


namespace {
uint64_t nowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
}  // namespace

bool pumpEvents() {
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
    return true;
}

ShellServer::Client::Client(int fd, bool allowed, uint64_t now)
    : conn(fd, allowed, now), readable(fd, QSocketNotifier::Read), writable(fd, QSocketNotifier::Write) {}

ShellServer::ShellServer(SingleInstance& instance, ShellCommands& control, std::function<void()> onWake,
                             std::function<void()> afterCommand, QObject* parent)
    : QObject(parent),
      instance_(instance),
      control_(control),
      onWake_(std::move(onWake)),
      afterCommand_(std::move(afterCommand)),
      listener_(instance.fd(), QSocketNotifier::Read) {
    connect(&listener_, &QSocketNotifier::activated, this, [this] { acceptAll(); });
    connect(&sweeper_, &QTimer::timeout, this, [this] { sweep(); });
    sweeper_.setInterval(100);
}

ShellServer::~ShellServer() = default;

void ShellServer::acceptAll() {
    bool allowed = false;
    for (;;) {
        const int fd = instance_.accept(allowed);
        if (fd < 0) {
            // Out of descriptors: the connection waits, and the listener rests
            // a moment instead of waking us at once again.
            if (errno == EMFILE || errno == ENFILE) {
                listener_.setEnabled(false);
                QTimer::singleShot(100, this, [this] { listener_.setEnabled(true); });
            }
            return;
        }
        if (clients_.size() >= ShellConnection::MAX_CONNECTIONS) {
            // Answered without a record of its own, so a flood costs nothing.
            ShellReply r;
            r.status = 75;
            r.err = "vsp-manager: too many commands at once; try again\n";
            const std::string bytes = encodeReply(r);
            (void)!send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            close(fd);
            continue;
        }
        auto c = std::make_unique<Client>(fd, allowed, nowMs());
        connect(&c->readable, &QSocketNotifier::activated, this, [this, fd] {
            if (auto it = clients_.find(fd); it != clients_.end()) it->second->conn.readSome(nowMs());
            settle(fd);
        });
        connect(&c->writable, &QSocketNotifier::activated, this, [this, fd] {
            if (auto it = clients_.find(fd); it != clients_.end()) it->second->conn.writeSome();
            settle(fd);
        });
        clients_[fd] = std::move(c);
        // Deadlines matter only while someone is connected: no wake-ups when idle.
        if (!sweeper_.isActive()) sweeper_.start();
        settle(fd);
    }
}

void ShellServer::settle(int fd) {
    const auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Client& c = *it->second;
    const ShellConnection::State s = c.conn.state();
    if (s == ShellConnection::State::Done) {
        // Freed after this event: its notifier may be the one calling.
        c.readable.setEnabled(false);
        c.writable.setEnabled(false);
        gone_.push_back(std::move(it->second));
        clients_.erase(it);
        if (clients_.empty()) sweeper_.stop();
        QTimer::singleShot(0, this, [this] { gone_.clear(); });
        return;
    }
    c.readable.setEnabled(s == ShellConnection::State::Reading);
    c.writable.setEnabled(s == ShellConnection::State::Writing);
    if (s == ShellConnection::State::Ready && std::find(ready_.begin(), ready_.end(), fd) == ready_.end()) {
        ready_.push_back(fd);
        QTimer::singleShot(0, this, [this] { runNext(); });
    }
}

void ShellServer::runNext() {
    // A command that waits for a DTU lets events run: the next one waits
    // until this one is answered.
    if (running_ || ready_.empty()) return;
    const int fd = ready_.front();
    ready_.pop_front();
    const auto it = clients_.find(fd);
    if (it == clients_.end()) return runNext();
    const std::string request = it->second->conn.request();
    ShellReply reply;
    if (request.empty()) {
        // A second start: raise the window, and say whether there is one.
        if (onWake_) onWake_();
        reply.out = onWake_ ? "window\n" : "no window\n";
    } else {
        running_ = true;
        reply = control_.run(decodeRequest(request));
        running_ = false;
        if (afterCommand_) afterCommand_();
    }
    if (auto again = clients_.find(fd); again != clients_.end()) again->second->conn.answer(reply, nowMs());
    settle(fd);
    if (!ready_.empty()) QTimer::singleShot(0, this, [this] { runNext(); });
}

void ShellServer::sweep() {
    const uint64_t now = nowMs();
    std::vector<int> fds;
    for (const auto& [fd, c] : clients_) fds.push_back(fd);
    for (int fd : fds) {
        clients_.at(fd)->conn.expire(now);
        settle(fd);
    }
}
