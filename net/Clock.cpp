/*
 * Reads the monotonic and real-time clocks and converts between Unix milliseconds and local
 * FILETIME, which is 100 ns units since 1601 shifted by the zone offset from localtime_r. The
 * reverse conversion looks the offset up twice because it starts from a local time. fileTimeText
 * formats with gmtime_r, so no zone is applied a second time.
 */
#include "net/Clock.h"

#include <cstdio>
#include <ctime>

namespace {
constexpr int64_t EPOCH_DIFF_SECONDS = 11644473600LL;  // 1601-01-01 to 1970-01-01
}

uint64_t SystemClock::tickMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t SystemClock::tickUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

int64_t SystemClock::localFileTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The zone offset is looked up once per second and thread, not per
    // packet: the lookup takes a lock and costs far more than the clock.
    thread_local time_t offsetFor = -1;
    thread_local long offset = 0;
    // Recomputed whenever the second differs, so the offset used is always the one for the current
    // second.
    if (ts.tv_sec != offsetFor) {
        tm local{};
        localtime_r(&ts.tv_sec, &local);
        offset = local.tm_gmtoff;
        offsetFor = ts.tv_sec;
    }
    int64_t secs = static_cast<int64_t>(ts.tv_sec) + offset + EPOCH_DIFF_SECONDS;
    return secs * FILETIME_PER_SECOND + ts.tv_nsec / 100;
}

int64_t SystemClock::utcMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {
tm localOf(int64_t unixMs) {
    // Floors toward minus infinity: -1 ms becomes second -1, not 0, so the zone is looked up for
    // the right second.
    const time_t t = static_cast<time_t>(unixMs >= 0 ? unixMs / 1000 : (unixMs - 999) / 1000);
    tm local{};
    localtime_r(&t, &local);
    return local;
}
int64_t floorMod(int64_t v, int64_t m) { return ((v % m) + m) % m; }
}  // namespace

int64_t localFileTimeOf(int64_t unixMs) {
    const tm local = localOf(unixMs);
    // For -1500 ms, floorMod gives 500 and the seconds are (-1500 - 500) / 1000 = -2; the 500 ms
    // add 5000000 ticks.
    const int64_t secs = (unixMs - floorMod(unixMs, 1000)) / 1000 + local.tm_gmtoff + EPOCH_DIFF_SECONDS;
    return secs * FILETIME_PER_SECOND + floorMod(unixMs, 1000) * 10000;
}

int64_t unixMsOfLocalFileTime(int64_t ft) {
    const int64_t localMs = ft / 10000 - EPOCH_DIFF_SECONDS * 1000;
    // The zone's offset then: guessed from the local time, then taken at the guess.
    const int64_t guess = localMs - localOf(localMs).tm_gmtoff * 1000;
    return localMs - localOf(guess).tm_gmtoff * 1000;
}

std::string localTimeText(int64_t unixMs) { return fileTimeText(localFileTimeOf(unixMs)); }

int64_t unixMsOfLocal(int year, int month, int day, int hour, int minute, int second) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies.
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t)) * 1000;
}

std::string fileTimeText(int64_t ft) {
    int64_t secs = ft / FILETIME_PER_SECOND;
    // Division truncates toward zero, so a negative FILETIME with a remainder is moved down one
    // second: -1 gives -1, not 0.
    if (ft < 0 && ft % FILETIME_PER_SECOND) --secs;
    time_t t = static_cast<time_t>(secs - EPOCH_DIFF_SECONDS);
    tm f{};
    gmtime_r(&t, &f);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                  f.tm_hour, f.tm_min, f.tm_sec);
    return buf;
}
