#pragma once
// One shell connection to the manager, read and answered a piece at a time
// whenever the socket is ready, so that the event loop never waits on a
// client however slowly it sends or reads.
#include <cstdint>
#include <string>

#include "shell/ShellCommands.h"

class ShellConnection {
public:
    static constexpr size_t MAX_CONNECTIONS = 32;  // more at once are told to try again
    static constexpr size_t MAX_REQUEST = 64 * 1024;
    static constexpr uint64_t REQUEST_DEADLINE_MS = 1000;  // for the whole request, not per read
    static constexpr uint64_t REPLY_DEADLINE_MS = 5000;    // a peer that does not take its answer

    enum class State {
        Reading,  // the request is arriving
        Ready,    // the request is whole: run it and answer
        Writing,  // the answer is going out
        Done,     // closed: forget it
    };

    // `fd` (non-blocking) is ours from now on. A peer that may not control
    // the manager is answered at once, before anything of it is read.
    ShellConnection(int fd, bool allowed, uint64_t nowMs, bool looker = false);
    ~ShellConnection();
    ShellConnection(const ShellConnection&) = delete;
    ShellConnection& operator=(const ShellConnection&) = delete;

    int fd() const { return fd_; }
    State state() const { return state_; }
    bool looker() const { return looker_; }  // of the ports' group: may only look
    uint64_t sinceMs() const { return since_; }  // when it was accepted
    void drop() { state_ = State::Done; }  // closed now: its slot is wanted
    const std::string& request() const { return in_; }

    // Reads what has arrived. Too long a request is answered with a refusal.
    State readSome(uint64_t nowMs);
    // The answer to a Ready request.
    State answer(const ShellReply& reply, uint64_t nowMs);
    // Sends what the socket takes of the answer.
    State writeSome();
    // Past its deadline: a request still arriving is refused, an answer
    // nobody takes is given up.
    State expire(uint64_t nowMs);

private:
    void refuse(int status, const std::string& why, uint64_t nowMs);

    int fd_;
    bool looker_;
    State state_ = State::Reading;
    uint64_t since_, deadline_;
    std::string in_, out_;
    size_t sent_ = 0;
};
