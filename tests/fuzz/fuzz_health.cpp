// The health's parsers: a scraper's request head (what it is, never a read
// past the bytes), and the shell's --since (a date it takes gives its own
// text back; a span counts back from now).
#include <string>

#include "fuzz/FuzzCheck.h"
#include "health/LinkPeriods.h"
#include "health/MetricsConnection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const HttpRequest r = parseHttpRequest(text);
    const bool whole = text.find("\r\n\r\n") != std::string::npos || text.find("\n\n") != std::string::npos;
    if (!whole) FUZZ_CHECK(r.is == (size >= MetricsConnection::HEAD_MAX ? HttpRequest::Is::Bad : HttpRequest::Is::Incomplete));
    if (r.is == HttpRequest::Is::Metrics) {
        const std::string start = r.head ? "HEAD /metrics" : "GET /metrics";
        FUZZ_CHECK(text.compare(0, start.size(), start) == 0);
    }

    const int64_t now = 1700000000000;  // 2023, in Unix ms
    int64_t ms = -1;
    if (parseSince(text, now, ms)) {
        if (size == 10 || size == 16 || size == 19) {
            FUZZ_CHECK(ms >= 0);
            FUZZ_CHECK(msText(ms).compare(0, size, text) == 0);
        } else {
            FUZZ_CHECK(ms <= now);
        }
    }
    return 0;
}
