/*
 * Drives one shell client's socket without blocking, through the states reading, ready, writing
 * and done. readSome gathers the request until the peer shuts its writing side, after which the
 * caller decodes it and passes the reply to answer, which encodes it and starts writeSome. A
 * refused connection or an oversized request skips straight to answering. expire ends a request or
 * reply whose deadline has passed.
 */
#include "shell/ShellConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

ShellConnection::ShellConnection(int fd, bool allowed, uint64_t nowMs, bool looker)
    : fd_(fd), looker_(looker), since_(nowMs), deadline_(nowMs + REQUEST_DEADLINE_MS) {
    // A client that is not allowed gets status 77 at once, and its request is never read.
    if (!allowed) refuse(77, "vsp-manager: only the manager's own user (or root) may control it\n", nowMs);
}

ShellConnection::~ShellConnection() { close(fd_); }

void ShellConnection::refuse(int status, const std::string& why, uint64_t nowMs) {
    ShellReply r;
    r.status = status;
    r.err = why;
    state_ = State::Ready;
    answer(r, nowMs);
}

ShellConnection::State ShellConnection::readSome(uint64_t nowMs) {
    char buf[4096];
    while (state_ == State::Reading) {
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            in_.append(buf, static_cast<size_t>(n));
            // Going over MAX_REQUEST refuses with status 2; refuse leaves the Reading state, which
            // ends the loop.
            if (in_.size() > MAX_REQUEST) refuse(2, "vsp-manager: the command is too long\n", nowMs);
        } else if (n == 0) {
            // The peer has shut its writing side, so the request is whole.
            state_ = State::Ready;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else if (errno != EINTR) {
            state_ = State::Done;  // the peer is gone
        }
    }
    return state_;
}

ShellConnection::State ShellConnection::answer(const ShellReply& reply, uint64_t nowMs) {
    // Answers only from Ready, so a connection that is already writing or done ignores a second
    // answer.
    if (state_ != State::Ready) return state_;
    in_.clear();
    in_.shrink_to_fit();
    out_ = encodeReply(reply);
    state_ = State::Writing;
    deadline_ = nowMs + REPLY_DEADLINE_MS;
    return writeSome();
}

ShellConnection::State ShellConnection::writeSome() {
    while (state_ == State::Writing && sent_ < out_.size()) {
        const ssize_t n = send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            sent_ += static_cast<size_t>(n);
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return state_;
        else if (n < 0 && errno == EINTR)
            continue;
        else
            state_ = State::Done;
    }
    // Everything has been sent, so the connection is done.
    if (state_ == State::Writing) state_ = State::Done;
    return state_;
}

ShellConnection::State ShellConnection::expire(uint64_t nowMs) {
    // Before the deadline nothing changes; after it, reading is refused and writing is abandoned.
    if (nowMs < deadline_) return state_;
    if (state_ == State::Reading)
        refuse(2, "vsp-manager: the command did not arrive whole within a second\n", nowMs);
    else if (state_ == State::Writing)
        state_ = State::Done;
    return state_;
}
