#pragma once
// Lines for standard error that no thread of the manager waits for: a
// terminal paused with Ctrl+S or a parent that never reads must not hold the
// data path or the window. Each line is queued and written by a thread of its
// own; when the queue is full, lines are dropped and counted, and one line
// says how many once standard error moves again.
#include <string>

constexpr size_t LOG_QUEUE_LINES = 1024;

// `line` ends with its newline.
void logLine(std::string line);
// Waits up to `ms` for what is queued to be written; false when it was not.
bool logFlush(int ms);
