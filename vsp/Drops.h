#pragma once
// Why a DTU's data was dropped, each way: counted per DTU for `list`,
// `status` and the row's tooltip, and said on standard error at most once
// a minute per DTU.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/Clock.h"

enum class DropWay : uint8_t { FromDtu, ToDtu };
enum class DropReason : uint8_t {
    Offline,      // the DTU was off line
    NotSelected,  // its check mark was off
    NotOpen,      // no program had its port open
    SlowProgram,  // the program read slower than its DTUs sent
    Unrouted,     // a Modbus request for a unit no DTU serves
    Stranger,     // it came from neither the DTU nor the relay
    Cut,          // the relay stream could not be cut there
    Late,         // a Modbus answer to no outstanding request (late, or unsolicited)
    Duplicate,    // a copy of a Modbus answer the DTU sent already
    SendFailed,   // the socket did not take it whole
};
constexpr size_t DROP_REASONS = 10;
constexpr size_t DROP_WAYS = 2;

const char* dropReasonText(DropReason r);  // "off line", as lines and tooltips say it
const char* dropReasonKey(DropReason r);   // "notOpen", as list --json names it
const char* dropReasonLabel(DropReason r);  // "not_open", a metric's label value

struct DropTotals {
    std::array<std::array<uint64_t, DROP_REASONS>, DROP_WAYS> n{};
    uint64_t way(DropWay w) const;
    uint64_t total() const { return way(DropWay::FromDtu) + way(DropWay::ToDtu); }
    // "3 from it (2 not open, 1 off line), 1 to it (not selected)"; empty when none.
    std::string text() const;
    // {"fromDtu": {"offline": 0, ...}, "toDtu": {...}}
    std::string json() const;
    DropTotals& operator+=(const DropTotals& o);
};

// A DTU's counts, bumped by any thread.
struct DropCounts {
    std::array<std::array<std::atomic<uint64_t>, DROP_REASONS>, DROP_WAYS> n{};
    void add(DropWay w, DropReason r, uint64_t k = 1) {
        n[static_cast<size_t>(w)][static_cast<size_t>(r)].fetch_add(k, std::memory_order_relaxed);
    }
    DropTotals totals() const;
};

struct DtuLinkState;

// The lines: a DTU's first drop is said at once, later ones gathered and
// said a minute after its last line (by tick(), once a second).
class DropLog {
public:
    explicit DropLog(Clock& clock) : clock_(clock) {}
    // Counted in the DTU's drops (and the DTU marked changed), then said.
    void drop(DtuLinkState& dtu, const std::string& devNo, DropWay w, DropReason r);
    void tick();

private:
    struct Pending {
        DropTotals since;  // not yet said
        uint64_t saidMs = 0;
        bool said = false;
    };
    static std::string line(const std::string& devNo, const DropTotals& t);

    Clock& clock_;
    std::mutex mu_;
    std::unordered_map<std::string, Pending> pending_;
};
