#pragma once
// Lines for standard error about events that can come in floods (DTUs that
// move, DTUs that go off line): a few are named each minute, the rest are
// counted, and the count is said once its minute is over.
#include <cstdint>
#include <mutex>
#include <string>

#include "net/Clock.h"

class FoldedLines {
public:
    // `what` names the events in the count: "and 7 more <what> in the last minute".
    FoldedLines(Clock& clock, std::string what) : clock_(clock), what_(std::move(what)) {}
    // `line` ends with its newline; empty: nothing happened. Any thread.
    void add(const std::string& line);
    // Says the count of a minute that is over; the supervision calls it each
    // second, so that a flood that stops is still counted.
    void flush();

    static constexpr uint64_t MINUTE_MS = 60000;
    static constexpr int NAMED_PER_MINUTE = 5;

private:
    // The count of the minute that is over, if any; starts a new one. lock_ held.
    std::string roll(uint64_t now);

    Clock& clock_;
    const std::string what_;
    std::mutex lock_;
    bool started_ = false;
    uint64_t since_ = 0;  // ms when the minute began
    int named_ = 0;
    uint64_t unnamed_ = 0;
};
