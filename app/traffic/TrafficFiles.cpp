#include "app/traffic/TrafficFiles.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "app/config/OwnFile.h"
#include "app/traffic/PcapFormat.h"

std::string tapTimeText(int64_t usec, bool withDate) {
    // The zone is looked up once a second per thread, not once a record.
    thread_local time_t lastSecs = -1;
    thread_local tm t{};
    const time_t secs = static_cast<time_t>(usec / 1000000);
    // localtime_r runs only when the second changes; records within the same second reuse the
    // cached broken-down time.
    if (secs != lastSecs) {
        localtime_r(&secs, &t);
        lastSecs = secs;
    }
    char buf[64];
    // Milliseconds come from the microsecond remainder: usec 5117250 gives secs 5 and ms 117.
    const int ms = static_cast<int>(usec % 1000000 / 1000);
    if (withDate)
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec, ms);
    else
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", t.tm_hour, t.tm_min, t.tm_sec, ms);
    return buf;
}

void appendSerialLogLine(const TapRecord& r, std::string& out) {
    static const char digits[] = "0123456789ABCDEF";
    // Each byte takes three characters (a space and two hex digits), and 40 covers the time and
    // port prefix.
    out.reserve(out.size() + 40 + 3 * r.bytes.size());
    out += tapTimeText(r.usec, true);
    out += " COM" + std::to_string(r.port) + (r.dir == TapDir::Tx ? " tx" : " rx");
    for (uint8_t b : r.bytes) {
        out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    out += '\n';
}

namespace {
// A record as pcap, the manager's end given the address it sends from where
// its socket is bound to every address. Routes are cached, a bounded number.
class CaptureFormat {
public:
    void operator()(const TapRecord& r, std::string& out) {
        VDIPAddress local = r.local;
        if (!local.sin_addr[0] && !local.sin_addr[1] && !local.sin_addr[2] && !local.sin_addr[3]) {
            uint32_t key;
            std::memcpy(&key, r.peer.sin_addr, 4);
            // Past 4096 peers the whole cache is emptied rather than trimmed.
            if (routes_.size() > 4096) routes_.clear();
            auto it = routes_.find(key);
            if (it == routes_.end()) it = routes_.emplace(key, sourceFor(r.peer)).first;
            // Only the address is replaced; the local port stays as recorded.
            std::memcpy(local.sin_addr, it->second.sin_addr, 4);
        }
        appendPcapRecord(r, local, out);
    }

private:
    std::map<uint32_t, VDIPAddress> routes_;
};
}  // namespace

std::unique_ptr<RecordFile> openCapture(const std::string& path, std::string& error) {
    // Only the writer's thread formats, so the route cache needs no lock.
    auto format = std::make_shared<CaptureFormat>();
    // The lambda holds a shared_ptr, so every copy of the std::function shares one route cache.
    return RecordFile::create(
        path, "capture", pcapFileHeader(), [format](const TapRecord& r, std::string& out) { (*format)(r, out); },
        error);
}

bool saveCapture(const std::string& path, const std::vector<const TapRecord*>& records, std::string& error) {
    CaptureFormat format;
    // The whole file is built in memory first, so route lookups happen before the file is created.
    std::string bytes = pcapFileHeader();
    for (const TapRecord* r : records) format(*r, bytes);
    std::string why;
    const int fd = createOwnFile(path, why);
    size_t done = 0;
    // When createOwnFile failed, fd is negative, the loop is skipped, and why already holds the
    // reason.
    while (fd >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = n < 0 ? std::strerror(errno) : "nothing written";
            break;
        }
        done += static_cast<size_t>(n);
    }
    // A close failure is reported only when every byte was written, so an earlier write error is
    // not overwritten.
    if (fd >= 0 && ::close(fd) != 0 && done == bytes.size()) why = std::strerror(errno);
    const bool ok = fd >= 0 && done == bytes.size() && why.empty();
    if (!ok) error = "Cannot write " + path + ": " + why;
    return ok;
}

std::unique_ptr<RecordFile> openSerialLog(const std::string& path, std::string& error) {
    // With no header, run's first writeAll of an empty string succeeds without writing anything.
    return RecordFile::create(path, "serial log", {}, appendSerialLogLine, error);
}
