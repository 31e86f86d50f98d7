#pragma once
// One scraper's connection to the metrics endpoint: a minimal HTTP/1.1
// GET responder on a non-blocking socket. The request is read as it comes
// (at most 8 KB, its head only); the answer is made piece by piece as the
// socket takes it, then the connection closes. Nothing here waits.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "health/MetricsText.h"

// The request line of a head: "GET /metrics HTTP/1.1".
struct HttpRequest {
    enum class Is { Incomplete, Metrics, NotFound, BadMethod, Bad } is = Is::Incomplete;
    bool head = false;  // HEAD: the status and headers only
};
HttpRequest parseHttpRequest(const std::string& bytes);

class MetricsConnection {
public:
    static constexpr size_t HEAD_MAX = 8192;
    static constexpr uint64_t REQUEST_MS = 5000;   // to send the request
    static constexpr uint64_t ANSWER_MS = 30000;   // to take the answer
    enum class State { Reading, Writing, Done };
    using Snapshot = std::function<std::unique_ptr<MetricsText>()>;

    MetricsConnection(int fd, Snapshot snapshot, uint64_t nowMs);
    ~MetricsConnection();
    MetricsConnection(const MetricsConnection&) = delete;
    MetricsConnection& operator=(const MetricsConnection&) = delete;

    void readSome(uint64_t nowMs);
    void writeSome();
    void expire(uint64_t nowMs);  // past its deadline: closed
    void drop() { state_ = State::Done; }  // closed now: its slot is wanted
    State state() const { return state_; }
    uint64_t sinceMs() const { return since_; }  // when it was accepted
    int fd() const { return fd_; }

private:
    void answer(const char* status, const std::string& body);

    int fd_;
    Snapshot snapshot_;
    State state_ = State::Reading;
    uint64_t since_, deadline_;
    std::string in_, out_;
    size_t sent_ = 0;
    std::unique_ptr<MetricsText> text_;  // what is still to come
};
