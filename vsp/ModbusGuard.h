#pragma once
// Which of a DTU's Modbus RTU answers goes to whom. An RTU answer carries no
// transaction id, and over GPRS it may come after the master gave up and
// wrote its next request: an answer is handed over only while it matches the
// one request outstanding on the DTU (its unit; its function, with the
// answer's shape for reads and writes, or that function's exception), and
// only once. Anything else (late, unsolicited, no answer at all) is dropped.
// Answers split over several datagrams are gathered and cut whole. Pure: the
// caller locks and keeps the time.
#include <cstddef>
#include <cstdint>
#include <vector>

// Who wrote the outstanding request: the port's program or the gateway,
// with the owner's own count of its requests.
struct ModbusOwner {
    enum Kind : uint8_t { Program, Gateway } kind = Program;
    uint64_t seq = 0;
    bool operator==(const ModbusOwner&) const = default;
};

struct GuardVerdict {
    enum Kind { Deliver, Late } kind = Late;
    const uint8_t* p = nullptr;  // valid until the next call
    int len = 0;
    ModbusOwner owner;   // Deliver: whose request it answers
    uint64_t rttUs = 0;  // Deliver: since the request left; 0 for the rest of a long answer
};

class ModbusGuard {
public:
    ModbusGuard();
    // A request left for the DTU and is the outstanding one now (a broadcast
    // expects nothing). Returns the bytes gathered of an earlier answer,
    // which are late now.
    int sent(const uint8_t* req, int len, ModbusOwner owner, uint64_t nowUs);
    // Bytes from the DTU; then next() gives what becomes of them, one answer
    // or piece at a time, until it returns false (the rest waits for more).
    void take(const uint8_t* p, int n);
    bool next(uint64_t nowUs, GuardVerdict& v);
    // Nothing is outstanding, or what is has waited `holdUs` already.
    bool free(uint64_t nowUs, uint64_t holdUs) const;

private:
    bool matches(const uint8_t* p, int len) const;
    bool sameRequest(const uint8_t* p) const;  // unit and function (or its exception)
    void compact();

    enum class Shape : uint8_t { Any, ByteCount, Echo };
    bool outstanding_ = false;
    bool passing_ = false;  // an answer of no known length: the rest goes along until the next request
    ModbusOwner owner_;
    uint64_t sentUs_ = 0;
    uint8_t unit_ = 0, fc_ = 0;
    Shape shape_ = Shape::Any;
    uint8_t count_ = 0;       // ByteCount: the data bytes a read answers with
    uint8_t echo_[4] = {};    // Echo: address and value or count, as the request had them
    std::vector<uint8_t> buf_;  // gathered bytes; [start_, end) not yet judged
    size_t start_ = 0;
};
