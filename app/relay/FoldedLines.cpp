/*
 * Folds standard-error lines that come in floods into one-minute windows. add writes the first
 * five lines of a window and counts the rest, and flush is there for a once-a-second call. Both go
 * through roll under lock_ and write the text only after releasing it.
 */
#include "app/relay/FoldedLines.h"

#include "net/LogLine.h"

std::string FoldedLines::roll(uint64_t now) {
    // A window begun at 1000 ms stays open until 61000 ms. A window that never started rolls at
    // once and yields no text.
    if (started_ && now - since_ < MINUTE_MS) return {};
    std::string text;
    if (unnamed_) text = "vsp-manager: and " + std::to_string(unnamed_) + " more " + what_ + " in the last minute\n";
    started_ = false;
    named_ = 0;
    unnamed_ = 0;
    return text;
}

void FoldedLines::add(const std::string& line) {
    if (line.empty()) return;
    const uint64_t now = clock_.tickMs();
    std::string text;
    {
        std::lock_guard<std::mutex> lk(lock_);
        text = roll(now);
        if (!started_) {
            started_ = true;
            since_ = now;
        }
        if (named_ < NAMED_PER_MINUTE) {
            ++named_;
            text += line;
        } else {
            ++unnamed_;
        }
    }
    if (!text.empty()) logLine(std::move(text));
}

void FoldedLines::flush() {
    std::string text;
    {
        std::lock_guard<std::mutex> lk(lock_);
        if (!started_) return;
        text = roll(clock_.tickMs());
    }
    if (!text.empty()) logLine(std::move(text));
}
