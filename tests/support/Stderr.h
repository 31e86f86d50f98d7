#pragma once
// What the code under test wrote to standard error since CaptureStderr: the
// lines queued for it are written first.
#include <gtest/gtest.h>

#include <string>

#include "net/LogLine.h"

inline std::string capturedStderr() {
    logFlush(5000);
    return ::testing::internal::GetCapturedStderr();
}
