#pragma once
// Which of a DTU's Modbus RTU answers goes to whom. An RTU answer carries no
// transaction id, and over GPRS it may come late, twice, or not at all, so
// the DTU is asked one thing at a time:
// - one request outstanding per DTU, whoever wrote it (the port's program or
//   the gateway); it is claimed before it leaves and freed at once when its
//   send fails;
// - a request given up on (its writer timed out, or the program wrote its
//   next one) leaves the DTU draining: nobody asks it again until it has
//   been quiet for the drain time, so that its late answer arrives while
//   nothing else is outstanding and is dropped; the drain ends early when
//   that answer came;
// - an answer is the outstanding request's when its unit and function (or
//   the function's exception) match; a read's byte count or a write's echo
//   that differ still reach the writer (the slave's own fault, which the
//   master must see) unless the answer may be a stale one;
// - an answer whose bytes the DTU sent already within the drain time is a
//   duplicate and is dropped, unless the outstanding request is the very
//   request those bytes answered (then nobody can tell them apart, and they
//   are what the slave said of the same registers); when it fits the
//   outstanding request of another, it is unclear (a copy, or equal values:
//   no byte tells) and the writer may ask again once no copy of the earlier
//   answer can still come; the answer to that is delivered, and the DTU
//   drains after it, for the other one may still be on its way.
// Pure: the caller locks and keeps the time.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "modbus/RoundTrip.h"

// Who wrote the outstanding request: the port's program or the gateway,
// with the owner's own count of its requests.
struct ModbusOwner {
    enum Kind : uint8_t { Program, Gateway } kind = Program;
    uint64_t seq = 0;
    bool operator==(const ModbusOwner&) const = default;
};

struct GuardVerdict {
    enum Kind { Deliver, Late, Duplicate, Unclear } kind = Late;
    const uint8_t* p = nullptr;  // valid until the next call
    int len = 0;
    ModbusOwner owner;   // Deliver, Unclear: whose request it answers, or may
    uint64_t rttUs = 0;  // Deliver: since the request was claimed; 0 for the rest of a long answer
    uint64_t againUs = 0;  // Unclear: from when its request may be asked again
};

class ModbusGuard {
public:
    // The drain: twice the DTU's p99 round trip, within these bounds; a DTU
    // whose round trip is not measured yet drains for DRAIN_UNMEASURED_US.
    // However the DTU chatters, a drain ends DRAIN_CAP_US after it began.
    static constexpr uint64_t DRAIN_MIN_US = 200000, DRAIN_MAX_US = 3000000;
    static constexpr uint64_t DRAIN_UNMEASURED_US = 1000000, DRAIN_CAP_US = 10000000;
    static uint64_t drainFor(size_t samples, uint64_t p99Us);

    ModbusGuard();

    enum class Claim { Taken, Busy, Draining };
    // The DTU for `req` of `owner`, before it is sent. Taken: it is the
    // outstanding request now (a broadcast expects nothing and only needs
    // the DTU free). An outstanding request of the same writer, or one older
    // than `staleUs`, is given up first (the DTU then drains for `drainUs`).
    Claim claim(const uint8_t* req, int len, ModbusOwner owner, uint64_t nowUs, uint64_t staleUs = UINT64_MAX);
    // The claimed request did not leave whole: the DTU is free at once.
    void unclaim(ModbusOwner owner);
    // `owner` gave up on its outstanding request: the DTU drains.
    void expire(ModbusOwner owner, uint64_t nowUs);
    // `owner` sends its outstanding request again, after an unclear answer;
    // false (nothing to send) when it is answered, given up or asked again
    // already.
    bool askedAgain(ModbusOwner owner, uint64_t nowUs);
    // From when `owner`'s outstanding request may be asked again, since its
    // answer was unclear; 0 when it is not to be.
    uint64_t againAt(ModbusOwner owner) const {
        return cur_.out && cur_.owner == owner && cur_.unclear && !cur_.again ? cur_.againUs : 0;
    }
    // What claim() would say now, without claiming.
    Claim state(uint64_t nowUs) const;
    // Until when a drain runs, if one does (0 when none).
    uint64_t drainEndUs(uint64_t nowUs) const;
    // The drain time as the round trips now give it.
    uint64_t drainUs() const { return drainUs_; }
    // Round trips of the answers delivered, each from its claim to its answer.
    RoundTrip::Summary roundTrips() const { return rtt_.summary(); }
    RoundTrip::Histogram roundTripHistogram() const { return rtt_.histogram(); }

    // Bytes from the DTU; then next() gives what becomes of them, one answer
    // or piece at a time, until it returns false (the rest waits for more).
    void take(const uint8_t* p, int n, uint64_t nowUs);
    bool next(uint64_t nowUs, GuardVerdict& v);

private:
    enum class Shape : uint8_t { Any, ByteCount, Echo };
    struct Pending {
        bool out = false;
        ModbusOwner owner;
        uint64_t sentUs = 0;
        uint64_t reqHash = 0;
        uint8_t unit = 0, fc = 0;
        Shape shape = Shape::Any;
        uint8_t count = 0;     // ByteCount: the data bytes a read answers with
        uint8_t echo[4] = {};  // Echo: address and value or count, as the request had them
        bool unclear = false;  // an answer that may be a copy came
        uint64_t againUs = 0;  // unclear: no copy can come from then on
        bool again = false;    // sent twice: one answer may still be on its way after the other
        bool sameRequest(const uint8_t* p) const;  // unit and function (or its exception)
        bool matches(const uint8_t* p, int len) const;
    };
    // An answer the DTU sent: its bytes and the request it answered.
    struct Seen {
        uint64_t answer, request, atUs;
    };
    bool draining(uint64_t nowUs) const;
    bool staleInFlight(uint64_t nowUs) const { return expired_.out && draining(nowUs); }
    // A request given up on has had no answer yet, however long ago (up to
    // DRAIN_CAP_US): an answer of its unit and function that fits the
    // current request only loosely may be that one's, and is not handed over.
    bool staleMaybe(const uint8_t* p, uint64_t nowUs) const;
    void answeredLate(const uint8_t* p, uint64_t nowUs);  // the oldest such one's answer came
    void endDrain() { drainQuietUs_ = drainCapUs_ = 0; }
    const Seen* seen(uint64_t hash, uint64_t nowUs) const;
    void remember(uint64_t answer, uint64_t request, uint64_t nowUs);
    bool deliver(int len, uint64_t nowUs, GuardVerdict& v);
    void compact();

    Pending cur_;      // the outstanding request
    Pending expired_;  // the last one given up on: its answer may come while the DTU drains
    RoundTrip rtt_;
    uint64_t drainUs_ = DRAIN_UNMEASURED_US;  // from rtt_, now and then
    uint64_t drainQuietUs_ = 0, drainCapUs_ = 0;  // the drain ends at the earlier
    // Requests given up on whose answers have not come: unit, function, until when.
    struct Lost {
        uint8_t unit, fc;
        uint64_t untilUs;
    };
    std::vector<Lost> lost_;  // oldest first, at most LOST_MAX
    std::vector<Seen> seen_;  // within the drain time, oldest first; made on first answer
    // An answer of no known length goes along whole, with what follows it
    // until the next request.
    bool passing_ = false;
    ModbusOwner passingTo_;
    std::vector<uint8_t> buf_;  // gathered bytes; [start_, end) not yet judged
    size_t start_ = 0;
};
