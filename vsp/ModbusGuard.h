#pragma once
// Which of a DTU's Modbus RTU answers goes to whom. An RTU answer carries no
// transaction id, and over GPRS it may come after the master gave up and
// wrote its next request: an answer is handed over only while it matches the
// one request outstanding for its writer (the port's program, or the
// gateway): its unit; its function, with the answer's shape for reads and
// writes, or that function's exception; and only once. Where both writers'
// requests match, the older one's (the slaves answer in turn). Anything else
// (late, unsolicited, no answer at all) is dropped. Answers split over
// several datagrams are gathered and cut whole. Pure: the caller locks and
// keeps the time.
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
    // A request left for the DTU and is its writer's outstanding one now (a
    // broadcast expects nothing); the writer's earlier one is answered late.
    void sent(const uint8_t* req, int len, ModbusOwner owner, uint64_t nowUs);
    // Bytes from the DTU; then next() gives what becomes of them, one answer
    // or piece at a time, until it returns false (the rest waits for more).
    void take(const uint8_t* p, int n);
    bool next(uint64_t nowUs, GuardVerdict& v);
    // Nothing is outstanding, or what is has waited `holdUs` already.
    bool free(uint64_t nowUs, uint64_t holdUs) const;

private:
    enum class Shape : uint8_t { Any, ByteCount, Echo };
    struct Pending {
        bool out = false;
        ModbusOwner owner;
        uint64_t sentUs = 0;
        uint8_t unit = 0, fc = 0;
        Shape shape = Shape::Any;
        uint8_t count = 0;     // ByteCount: the data bytes a read answers with
        uint8_t echo[4] = {};  // Echo: address and value or count, as the request had them
        bool sameRequest(const uint8_t* p) const;  // unit and function (or its exception)
        bool matches(const uint8_t* p, int len) const;
    };
    // The oldest outstanding request the answer matches (by unit and function
    // alone with `loose`); null when none does.
    Pending* match(const uint8_t* p, int len, bool loose);
    bool deliver(Pending& to, int len, uint64_t nowUs, GuardVerdict& v);
    void compact();

    Pending slots_[2];  // by writer
    // An answer of no known length goes along whole, with what follows it
    // until the next request.
    bool passing_ = false;
    ModbusOwner passingTo_;
    std::vector<uint8_t> buf_;  // gathered bytes; [start_, end) not yet judged
    size_t start_ = 0;
};
