#pragma once
// On-line periods out of a DTU's on/off-line events: what `stats` sums and
// the link view draws.
#include <cstdint>
#include <string>
#include <vector>

#include "health/HistoryStore.h"

struct Period {
    int64_t from = 0, to = 0;  // ms
    bool operator==(const Period&) const = default;
};

// The on-line periods within [from, to): `before` is the last on/off-line
// event before `from` (kind Moved: none), `events` those from `from` on,
// oldest first (other kinds are passed over). A period still open ends at `to`.
std::vector<Period> onlinePeriods(const StoredEvent& before, const std::vector<StoredEvent>& events, int64_t from,
                                  int64_t to);
int64_t onlineMs(const std::vector<Period>& periods);
// The logons in `events` from `from` on that follow a link lost (a time-out,
// the relay's word): not a DTU's first logon, nor one after the manager
// stopped, changed mode or the DTU was made anew.
uint64_t reconnects(const StoredEvent& before, const std::vector<StoredEvent>& events, int64_t from);

// Unix ms to local "2026-12-13 08:43:33" and back from local "YYYY-MM-DD",
// "YYYY-MM-DD HH:MM" and "YYYY-MM-DD HH:MM:SS", or a span back from `nowMs`
// ("90s", "30m", "12h", "7d"). False when the text is none of them.
std::string msText(int64_t ms);
bool parseSince(const std::string& text, int64_t nowMs, int64_t& ms);
