/*
 * Fills ProcessFigures from /proc/self/stat, the entries of /proc/self/fd and the open-file limit,
 * read fresh on each call. A source that cannot be read leaves its fields at zero; without a btime
 * line the start time counts from zero rather than from boot.
 */
#include "health/ProcessFigures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {
// The boot time, seconds since 1970 (/proc/stat's btime).
uint64_t bootTime() {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "btime ") == 0) return std::stoull(line.substr(6));
    return 0;
}
}  // namespace

ProcessFigures ProcessFigures::read() {
    ProcessFigures f;
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's name, which may hold spaces: from state (3) on.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        // Skipping ") " makes the first token field 3 (state), so v[i] holds field i+3 and the 22
        // slots reach field 24; at(14), for example, reads v[11].
        std::istringstream fields(stat.substr(close + 2));
        std::string v[22];
        for (auto& s : v) fields >> s;
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        const auto at = [&](int field) { return std::strtoull(v[field - 3].c_str(), nullptr, 10); };
        // utime (14) and stime (15) count clock ticks; dividing by _SC_CLK_TCK gives seconds.
        f.cpuSeconds = static_cast<double>(at(14) + at(15)) / tick;
        // starttime (22) counts ticks since boot, so adding btime gives seconds since 1970.
        f.startTimeSeconds = static_cast<double>(bootTime()) + static_cast<double>(at(22)) / tick;
        f.virtualBytes = at(23);
        // rss (24) counts pages, not bytes.
        f.residentBytes = at(24) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    }
    if (DIR* d = opendir("/proc/self/fd")) {
        // Names starting with '.' are the . and .. entries.
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++f.openFds;
        closedir(d);
        --f.openFds;  // the one this count opened
    }
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0) f.maxFds = r.rlim_cur;
    return f;
}
