#pragma once
// The Modbus TCP gateway: masters connect over TCP, each request (MBAP) goes
// by its unit id to the DTU of a Modbus port that serves it, as an RTU frame;
// the answer goes back with the request's transaction id. One request at a
// time per DTU, each DTU with its own bounded queue, so a slow DTU delays no
// other. Its own thread runs one epoll loop and never waits on anything else:
// answers come from the dispatch through answer(), which only queues them.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/modbus/ModbusLinks.h"
#include "app/modbus/ModbusSink.h"
#include "modbus/Mbap.h"
#include "net/SysError.h"
#include "net/VDIPAddress.h"

struct GatewayOptions {
    VDIPAddress listen;
    // From when the request left, plus the DTU's measured round trip (p99).
    // 0: fit masters with the common 1 s time-out: 0x0B after 900 ms, or
    // 200 ms past the DTU's p99 where that is later (such a master cannot
    // be served by that DTU in any case).
    int timeoutMs = 0;
    int queueWaitMs = 30000;  // a request not sent by then (its DTU taken all along) is answered 0x0B
    size_t queuePerDtu = 32;  // requests waiting for one DTU; past it, busy (0x06)
    size_t maxMasters = 256;
    // A connection is closed when it has nothing in progress for idleMs, or
    // when a request it began is not complete within headerMs: silent
    // connections cannot hold the slots.
    int idleMs = 60000;
    int headerMs = 5000;
};

class ModbusGateway : public ModbusSink, public std::enable_shared_from_this<ModbusGateway> {
public:
    ModbusGateway(ModbusLinks& links, Clock& clock, GatewayOptions o);
    ~ModbusGateway() override;
    ModbusGateway(const ModbusGateway&) = delete;
    ModbusGateway& operator=(const ModbusGateway&) = delete;

    // Listens and starts the thread; false with the reason when it cannot
    // listen. Made by make_shared: the dispatch holds it while it hands over.
    bool start(SysError& err);
    void stop();  // safe twice
    uint16_t port() const { return port_; }

    bool answer(const DtuLinkState& dtu, uint64_t seq, const uint8_t* p, int len) override;
    void unclear(const DtuLinkState& dtu, uint64_t seq, uint64_t againUs) override;
    void status(StatusFacts& out) const override;
    std::vector<std::pair<std::string, GatewayCounts>> byMasterAddress() const override;
    // How long a request waits for its answer from when it left, for a
    // DTU's p99 round trip and --modbus-timeout (0: not given).
    static constexpr uint64_t FIT_ONE_SECOND_US = 900000, PAST_P99_US = 200000;
    static uint64_t answerTimeoutUs(uint64_t p99Us, int timeoutMs);
    static constexpr size_t ADDRESSES_KEPT = 256;  // past them, the counts of new addresses go to "other"

    // Every master's counts, those gone included.
    GatewayCounts totals() const;

private:
    struct Job {
        uint64_t master;
        uint16_t tid;
        uint8_t unit, fc;
        bool broadcast;       // unit 0: nothing to wait for, nobody to answer
        uint64_t deadlineUs;  // answered 0x0B when not sent by then
        int len;
        uint8_t rtu[RTU_FRAME_MAX];
    };
    struct Line {
        std::shared_ptr<DtuLinkState> dtu;
        std::deque<Job> queue;
        bool busy = false;        // the front job is sent and waits
        uint64_t seq = 0;         // of the sent job
        uint64_t deadlineUs = 0;  // of the sent job (from when it left), or of the next try while the DTU is taken
        uint64_t againUs = 0;     // the sent job is asked again then (its answer was unclear); 0: not
    };
    struct Master {
        int fd = -1;
        uint64_t id = 0;
        std::string name;
        std::vector<uint8_t> in, out;
        size_t pending = 0;     // its requests not yet ended
        uint64_t quietUs = 0;   // since when nothing was in progress
        uint64_t beganUs = 0;   // when the request it is writing began (`in` not empty)
        bool writing = false;  // waits for room to write
        bool dead = false;     // closed at the end of the loop's turn
    };
    struct Answer {
        const DtuLinkState* dtu;
        uint64_t seq;
        std::vector<uint8_t> bytes;
        uint64_t againUs = 0;  // not an answer: it was unclear, ask again then
    };

    void run();
    void accept();
    void readMaster(Master& m);
    void request(Master& m, const MbapRequest& r);
    void flush(Master& m);
    void close(Master& m);
    void reply(uint64_t master, const uint8_t* p, int len);
    void exception(const Job& j, uint8_t code);
    void count(uint64_t master, uint64_t GatewayCounts::*field);
    void ended(uint64_t master, uint64_t GatewayCounts::*field);  // counted, and one request less in progress
    void sweep(uint64_t now);                                     // idle and half-sent connections
    void broadcast(Master& m, Job j, uint64_t now);
    void pump(Line& line, uint64_t now);     // sends the front job when the DTU is free
    void finish(Line& line);                 // the front job is done
    // The sent front job ends unanswered (its deadline, or asking again
    // failed): 0x0B, and the DTU drains.
    void giveUp(Line& line, bool sendFailed);
    void answered(const Answer& a);
    void post(Answer a);  // to the gateway's thread
    int waitMs(uint64_t now) const;
    uint64_t timeoutUs(const DtuLinkState& dtu) const;
    Master* master(uint64_t id);

    ModbusLinks& links_;  // the core's way to the DTUs and their answers
    Clock& clock_;
    const GatewayOptions o_;
    int listenFd_ = -1, epollFd_ = -1, wakeFd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::unordered_map<const DtuLinkState*, Line> lines_;  // gateway thread
    std::map<uint64_t, Master> masters_;                   // by id; gateway thread
    uint64_t nextMaster_ = 1, nextSeq_ = 1;
    mutable std::mutex lock_;  // a leaf; guards what follows
    std::unordered_map<const DtuLinkState*, uint64_t> waiting_;  // the sent job's seq per DTU
    std::vector<Answer> inbox_;
    bool closed_ = false;  // stopped: answers are late
    std::map<uint64_t, std::pair<std::string, GatewayCounts>> shown_;  // each connected master's counts
    GatewayCounts gone_;  // those of masters that left
    std::map<std::string, GatewayCounts> goneByAddress_;  // the same, by IP (and "other")
};
