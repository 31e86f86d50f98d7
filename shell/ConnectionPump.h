#pragma once
// The accept/read/write/close pump of a server on the event loop, shared by
// the shell and the metrics endpoint. Each connection's socket is watched
// only for what its state waits for; deadlines are swept on the clock while
// anyone is connected (no wake-ups when idle); a connection is freed after
// the event that ended it. At most `cap` are served at once: when all are
// taken, the one that has waited longest without a whole request gives way
// to the newcomer, so slow or silent clients cannot shut out a prompt one;
// when every one is past its request, the newcomer is turned away.
// (The Modbus TCP gateway has a loop of its own, on epoll in its own
// thread: its answers must not wait for the window's event loop.)
//
// Conn: enum State { Reading, [Ready,] Writing, Done }; state(),
// readSome(nowMs), writeSome(), expire(nowMs), drop(), sinceMs().
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "net/Clock.h"

template <class Conn>
class ConnectionPump : public QObject {
public:
    struct Hooks {
        // The next connection's descriptor (non-blocking), -1 when none is
        // waiting (errno says why).
        std::function<int()> accept;
        std::function<std::unique_ptr<Conn>(int fd, uint64_t nowMs)> make;
        std::function<void(int fd)> turnAway;  // every slot is past its request: refused, closed
        std::function<void(int fd)> ready;     // a request is whole (a Conn with a Ready state)
    };

    ConnectionPump(Clock& clock, int listenFd, size_t cap, int sweepMs, Hooks hooks, QObject* parent = nullptr)
        : QObject(parent), clock_(clock), cap_(cap), hooks_(std::move(hooks)), listener_(listenFd, QSocketNotifier::Read) {
        connect(&listener_, &QSocketNotifier::activated, this, [this] { acceptAll(); });
        connect(&sweeper_, &QTimer::timeout, this, [this] { sweep(); });
        sweeper_.setInterval(sweepMs);
    }

    Conn* find(int fd) {
        const auto it = clients_.find(fd);
        return it == clients_.end() ? nullptr : it->second->conn.get();
    }
    size_t size() const { return clients_.size(); }
    uint64_t nowMs() { return clock_.tickMs(); }

    // After any change of a connection's state.
    void settle(int fd) {
        const auto it = clients_.find(fd);
        if (it == clients_.end()) return;
        Slot& c = *it->second;
        const typename Conn::State s = c.conn->state();
        if (s == Conn::State::Done) {
            // Freed after this event: its notifier may be the one calling.
            c.readable.setEnabled(false);
            c.writable.setEnabled(false);
            gone_.push_back(std::move(it->second));
            clients_.erase(it);
            if (clients_.empty()) sweeper_.stop();
            QTimer::singleShot(0, this, [this] { gone_.clear(); });
            return;
        }
        c.readable.setEnabled(s == Conn::State::Reading);
        c.writable.setEnabled(s == Conn::State::Writing);
        if constexpr (requires { Conn::State::Ready; })
            if (s == Conn::State::Ready && hooks_.ready) hooks_.ready(fd);
    }

    // Each connection past its deadline is ended (or answered so).
    void sweep() {
        const uint64_t now = nowMs();
        std::vector<int> fds;
        for (const auto& [fd, c] : clients_) fds.push_back(fd);
        for (int fd : fds) {
            clients_.at(fd)->conn->expire(now);
            settle(fd);
        }
    }

private:
    struct Slot {
        std::unique_ptr<Conn> conn;
        QSocketNotifier readable, writable;
        Slot(int fd, std::unique_ptr<Conn> c)
            : conn(std::move(c)), readable(fd, QSocketNotifier::Read), writable(fd, QSocketNotifier::Write) {}
    };

    void acceptAll() {
        for (;;) {
            const int fd = hooks_.accept();
            if (fd < 0) {
                // Out of descriptors: the connection waits, and the listener
                // rests a moment instead of waking us at once again.
                if (errno == EMFILE || errno == ENFILE) {
                    listener_.setEnabled(false);
                    QTimer::singleShot(100, this, [this] { listener_.setEnabled(true); });
                }
                return;
            }
            if (clients_.size() >= cap_ && !makeRoom()) {
                hooks_.turnAway(fd);
                continue;
            }
            add(fd, hooks_.make(fd, nowMs()));
        }
    }

    void add(int fd, std::unique_ptr<Conn> conn) {
        auto c = std::make_unique<Slot>(fd, std::move(conn));
        connect(&c->readable, &QSocketNotifier::activated, this, [this, fd] {
            if (Conn* conn = find(fd)) conn->readSome(nowMs());
            settle(fd);
        });
        connect(&c->writable, &QSocketNotifier::activated, this, [this, fd] {
            if (Conn* conn = find(fd)) conn->writeSome();
            settle(fd);
        });
        clients_[fd] = std::move(c);
        if (!sweeper_.isActive()) sweeper_.start();
        settle(fd);
    }

    // The oldest connection still waiting for its request gives up its slot;
    // false when every one has its request.
    bool makeRoom() {
        auto oldest = clients_.end();
        for (auto it = clients_.begin(); it != clients_.end(); ++it)
            if (it->second->conn->state() == Conn::State::Reading &&
                (oldest == clients_.end() || it->second->conn->sinceMs() < oldest->second->conn->sinceMs()))
                oldest = it;
        if (oldest == clients_.end()) return false;
        oldest->second->conn->drop();
        settle(oldest->first);
        return true;
    }

    Clock& clock_;
    size_t cap_;
    Hooks hooks_;
    QSocketNotifier listener_;
    QTimer sweeper_;
    std::map<int, std::unique_ptr<Slot>> clients_;
    std::vector<std::unique_ptr<Slot>> gone_;
};
