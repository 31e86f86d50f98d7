/*
 * Serves one scraper. readSome gathers the request head until it parses, picks the answer and
 * switches the connection to writing. writeSome then sends the headers and draws the metrics body
 * from the snapshot in pieces of up to PIECE bytes as the socket accepts them. Each phase has its
 * own deadline, which expire enforces; once the state is Done the owner discards the object, and
 * its destructor closes the socket.
 */
#include "health/MetricsConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr size_t PIECE = 64 * 1024;
}  // namespace

// The head ends at a blank line, CRLF or bare LF. Until one arrives the request stays Incomplete,
// or turns Bad once HEAD_MAX bytes are held. Only the request line is read: "GET /metrics?x=1
// HTTP/1.1" loses its query and gives Metrics, and a line without two spaces or with another
// version is Bad.
HttpRequest parseHttpRequest(const std::string& bytes) {
    HttpRequest r;
    const size_t end = bytes.find("\r\n\r\n");
    const size_t lf = bytes.find("\n\n");
    if (end == std::string::npos && lf == std::string::npos) {
        if (bytes.size() >= MetricsConnection::HEAD_MAX) r.is = HttpRequest::Is::Bad;
        return r;
    }
    const size_t eol = bytes.find_first_of("\r\n");
    const std::string line = bytes.substr(0, eol);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    const std::string version = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    if (sp2 == std::string::npos || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        r.is = HttpRequest::Is::Bad;
        return r;
    }
    const std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (const size_t q = target.find('?'); q != std::string::npos) target.erase(q);
    r.head = method == "HEAD";
    if (method != "GET" && !r.head) r.is = HttpRequest::Is::BadMethod;
    else r.is = target == "/metrics" ? HttpRequest::Is::Metrics : HttpRequest::Is::NotFound;
    return r;
}

MetricsConnection::MetricsConnection(int fd, Snapshot snapshot, uint64_t nowMs)
    : fd_(fd), snapshot_(std::move(snapshot)), since_(nowMs), deadline_(nowMs + REQUEST_MS) {}

MetricsConnection::~MetricsConnection() {
    if (fd_ >= 0) close(fd_);
}

void MetricsConnection::answer(const char* status, const std::string& body) {
    out_ = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void MetricsConnection::readSome(uint64_t nowMs) {
    if (state_ != State::Reading) return;
    char buf[2048];
    bool ended = false;  // the client wrote all it will (a half-close, as HTTP/1.0 tools do)
    for (;;) {
        // Reads until the socket is empty or HEAD_MAX is reached. A zero return (the peer's end)
        // or any error other than EAGAIN or EINTR marks the input as ended.
        const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            in_.append(buf, static_cast<size_t>(n));
            if (in_.size() >= HEAD_MAX) break;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        ended = true;  // a request read whole before the end is still answered
        break;
    }
    const HttpRequest r = parseHttpRequest(in_);
    switch (r.is) {
    case HttpRequest::Is::Incomplete:
        if (ended) state_ = State::Done;  // closed before the request was whole
        return;
    case HttpRequest::Is::Bad:
        answer("400 Bad Request", "bad request\n");
        break;
    case HttpRequest::Is::BadMethod:
        answer("405 Method Not Allowed", "GET /metrics\n");
        break;
    case HttpRequest::Is::NotFound:
        answer("404 Not Found", "the metrics are at /metrics\n");
        break;
    case HttpRequest::Is::Metrics:
        // No length: the body is made as it goes and ends with the connection.
        out_ = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nConnection: close\r\n\r\n";
        // HEAD leaves text_ empty, so only the headers go out.
        if (!r.head) text_ = snapshot_();
        break;
    }
    in_.clear();
    state_ = State::Writing;
    // The answer gets its own, longer deadline, counted from the moment it is ready.
    deadline_ = nowMs + ANSWER_MS;
    writeSome();
}

void MetricsConnection::writeSome() {
    while (state_ == State::Writing) {
        if (sent_ == out_.size()) {
            out_.clear();
            sent_ = 0;
            // Once the bytes in hand are all sent, the next piece is drawn. next can append a last
            // piece while returning false, so that piece is still sent and the connection ends on
            // the following round.
            if (!text_ || !text_->next(out_, PIECE)) text_.reset();
            if (out_.empty()) {
                // Closing only the write side tells the client the body is over; the 200 answer
                // relies on this because it has no Content-Length.
                shutdown(fd_, SHUT_WR);
                state_ = State::Done;
                return;
            }
        }
        // MSG_NOSIGNAL stops a peer that has gone away from raising SIGPIPE. The failure shows up
        // as an error instead and ends the connection.
        const ssize_t n = send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            state_ = State::Done;
        }
    }
}

void MetricsConnection::expire(uint64_t nowMs) {
    if (state_ != State::Done && nowMs >= deadline_) state_ = State::Done;
}
