/*
 * Turns a DTU's stored on/off-line events into on-line periods clipped to a window, sums them,
 * counts reconnects, and converts times to and from the text the user types. onlinePeriods and
 * reconnects both start from the state that `before` gives, then walk the events oldest first.
 */
#include "health/LinkPeriods.h"

#include <cstdio>

#include "net/Clock.h"

// Example: with before Online, from 1000 and to 5000, an Offline at 2000 and an Online at 3000
// give [1000,2000) and [3000,5000). An event before `from` counts as at `from`, and a repeated
// Online or Offline changes nothing.
std::vector<Period> onlinePeriods(const StoredEvent& before, const std::vector<StoredEvent>& events, int64_t from,
                                  int64_t to) {
    std::vector<Period> out;
    bool on = before.kind == LinkEventKind::Online;
    int64_t since = from;
    for (const StoredEvent& e : events) {
        if (e.ms >= to) break;
        const int64_t at = e.ms < from ? from : e.ms;
        if (e.kind == LinkEventKind::Online && !on) {
            on = true;
            since = at;
        } else if (e.kind == LinkEventKind::Offline && on) {
            on = false;
            if (at > since) out.push_back({since, at});
        }
    }
    if (on && to > since) out.push_back({since, to});
    return out;
}

int64_t onlineMs(const std::vector<Period>& periods) {
    int64_t sum = 0;
    for (const Period& p : periods) sum += p.to - p.from;
    return sum;
}

uint64_t reconnects(const StoredEvent& before, const std::vector<StoredEvent>& events, int64_t from) {
    // An Online counts only when the Offline before it was a lost link. Events before `from` still
    // set that state but are not counted, and Moved events leave it as it is.
    bool lost = before.kind == LinkEventKind::Offline && linkLost(before.cause);
    uint64_t n = 0;
    for (const StoredEvent& e : events) {
        if (e.kind == LinkEventKind::Online) {
            n += lost && e.ms >= from;
            lost = false;
        } else if (e.kind == LinkEventKind::Offline) {
            lost = linkLost(e.cause);
        }
    }
    return n;
}

std::string msText(int64_t ms) { return localTimeText(ms); }

namespace {
bool daysInMonthOk(int y, int m, int d) {
    // February is listed with 29 days; the leap test below refuses its 29th outside leap years,
    // where century years are leap only when divisible by 400.
    static const int DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1 || d > DAYS[m - 1]) return false;
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m != 2 || d <= 28 || leap;
}
}  // namespace

bool parseSince(const std::string& text, int64_t nowMs, int64_t& ms) {
    // A span is one to seven digits and a unit letter, e.g. "90s" gives nowMs - 90000. Text that
    // is not such a span falls through to the date forms.
    if (text.size() >= 2 && text.size() <= 8) {
        const char unit = text.back();
        int64_t n = 0;
        bool digits = true;
        for (size_t i = 0; i + 1 < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') digits = false;
            else n = n * 10 + (text[i] - '0');
        }
        const int64_t per = unit == 's' ? 1000 : unit == 'm' ? 60000 : unit == 'h' ? 3600000 : unit == 'd' ? 86400000 : 0;
        if (digits && per) {
            ms = nowMs - n * per;
            return true;
        }
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    const char* t = text.c_str();
    if (std::sscanf(t, "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) return false;
    if (text.size() == 10) {
    } else if (text.size() == 16 && std::sscanf(t + 10, " %2d:%2d%n", &h, &mi, &used) == 2 && used == 6) {
    } else if (text.size() == 19 && std::sscanf(t + 10, " %2d:%2d:%2d%n", &h, &mi, &s, &used) == 3 && used == 9) {
    } else {
        return false;
    }
    // sscanf skips spaces and accepts signs, so each position is checked again: digits everywhere
    // but the separators, which must be '-' and ' '.
    for (size_t i : {4u, 7u})
        if (text[i] != '-') return false;
    if (text.size() > 10 && text[10] != ' ') return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (i != 4 && i != 7 && i != 10 && i != 13 && i != 16 && (text[i] < '0' || text[i] > '9')) return false;
    if (y < 1970 || !daysInMonthOk(y, mo, d) || h > 23 || mi > 59 || s > 59) return false;
    // Nothing is kept from before 1970 (Unix time): nor is asked for.
    const int64_t at = unixMsOfLocal(y, mo, d, h, mi, s);
    // A local time that converts to before the Unix epoch is refused.
    if (at < 0) return false;
    ms = at;
    return true;
}
