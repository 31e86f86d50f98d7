#pragma once
// The reader thread of one port: serial data cut into bursts or controller
// frames and sent to the port's DTUs. What it needs of the rest of the
// manager (the DTUs to send to, the socket, the relay) comes through
// ReaderHost, so the reader knows nothing of the registry.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "link/LinkProtocol.h"
#include "link/NetMode.h"
#include "net/Clock.h"
#include "net/VDAsyncSocket.h"
#include "net/VDEvent.h"
#include "net/VDThread.h"
#include "vsp/DtuEnvelope.h"
#include "vsp/DtuLinkState.h"
#include "vsp/PortProtocols.h"
#include "vsp/VirtualPort.h"

constexpr int FRAME_BUF_SIZE = 1400;
// What one read of the port may take: a pseudo-terminal hands over a few KB
// at a time, and every frame in it leaves in one batch.
constexpr int READ_CHUNK = 16384;

struct ReaderTarget {
    std::shared_ptr<DtuLinkState> dtu;
    VDIPAddress addr;
    std::string devNo;
};

class ReaderHost {
public:
    virtual ~ReaderHost() = default;
    // Raised when the mode or the relay credentials change.
    virtual uint32_t headerGen() const = 0;
    virtual NetMode linkMode() const = 0;
    virtual void relayCredentials(std::string& user, std::string& pwd) const = 0;
    virtual bool relayRefused() const = 0;
    virtual VDIPAddress relayAddress() const = 0;
    virtual std::shared_ptr<VDAsyncSocket> socket() const = 0;
    virtual TrafficTap* tap() const { return nullptr; }  // serial bytes read from the port go here
    // The selected, on-line DTUs of port `port`; with 0 <= led < 255 only
    // those that serve that LED number; with firstOnly at most one. Returns
    // how many DTUs the frame was for, whether or not they could take it
    // (those that could not have its drop counted).
    virtual size_t collectTargets(int port, bool firstOnly, int led, std::vector<ReaderTarget>& out) = 0;
    // The selected, on-line DTUs of the port whose lists hold Modbus unit
    // `unit` (0-255, each a unit like any other); when none does, those whose
    // lists are empty: they take the units no DTU names. Returns how many
    // DTUs serve it, as collectTargets.
    virtual size_t collectUnit(int port, int unit, std::vector<ReaderTarget>& out) = 0;
    // Where DTU `dtu` is now, when it is selected and on line.
    virtual bool addressOf(const DtuLinkState& dtu, VDIPAddress& at) = 0;
    // A Modbus request for a unit no DTU serves was dropped.
    virtual void unrouted(int port, int unit) = 0;
    // `bytes` bytes that form no Modbus request were dropped: on a port that
    // routes by unit they have no DTU of their own.
    virtual void uncut(int port, int bytes) = 0;
};

struct PortLine {
    NetProto netProto = NetProto::Socket;
    AppProto appProto = AppProto::Bare;
    std::atomic<SerProto> serProto{SerProto::Unknow};  // changed by an edit while the reader runs
    // Bursts end after 3.5 characters at the line's speed.
    std::atomic<bool> lineGap{false};
    // Modbus RTU requests leave as soon as they are complete (protocols 0
    // and 1), and on protocol 1 go to the DTU that serves their unit id.
    std::atomic<bool> modbus{false};
    // The program's Modbus requests so far: an answer is the program's only
    // while the request it matches is the program's latest.
    mutable std::atomic<uint64_t> modbusSeq{0};
};

class PortReader {
public:
    PortReader(ReaderHost& host, Clock& clock, int portNo, std::shared_ptr<IVirtualPort> port,
               const PortLine& line);
    ~PortReader();
    PortReader(const PortReader&) = delete;
    PortReader& operator=(const PortReader&) = delete;

    void Start();
    void Stop();  // waits for the thread; safe twice

private:
    static uint32_t entry(void* self);
    void run();
    void prepare();
    void pass();
    void feed(const uint8_t* data, int n, SerProto proto);
    // Sends what is cut from the front of the buffer; `ended`: nothing
    // gathered waits for more.
    void cut(SerProto proto, bool ended);
    void sendCut(SerProto proto, bool modbus, int len);
    void sendFrame(int len);
    void sendPiece(SerProto proto, int len);
    void sendModbus(SerProto proto, int len);
    // The program's Modbus requests wait while a DTU they go to has another
    // request out or drains; those whose DTUs are free are queued.
    void sendHeld();
    int heldWaitMs() const;
    int againWaitMs() const;  // -1: nothing to ask again
    void askAgain();
    void giveUp();  // the program asked anew: what it asked before is given up
    void consume(int len);
    // The silence that ends what is gathered.
    int waitUs() const;
    size_t collect(bool firstOnly, int led);  // how many DTUs it was for
    // Packets wait in the batch until the pass ends (or the batch is full).
    // `modbus`: the claimed request of that owner (`again`: sent once more).
    void queue(const ReaderTarget& t, uint8_t* pkt, int len, const ModbusOwner* modbus = nullptr, bool again = false);
    void sendQueued();
    // False when it was given up before it went whole; `once`: at the first
    // error rather than after pauses until the DTU leaves.
    bool transmit(DtuLinkState& dtu, const VDIPAddress& dest, const uint8_t* pkt, int len, bool once);
    void unsent(DtuLinkState& dtu, const ModbusOwner& owner, bool again);
    int room() const { return env_.room(); }  // the envelope's bytes in front of the data
    int frameCapacity() const { return FRAME_BUF_SIZE - room(); }

    ReaderHost& host_;
    Clock& clock_;
    const int portNo_;
    std::shared_ptr<IVirtualPort> port_;
    const PortLine& line_;
    VDEvent stop_{true};
    VDThread thread_;
    uint8_t buf_[FRAME_BUF_SIZE] = {};
    uint8_t copy_[FRAME_BUF_SIZE] = {};
    std::vector<uint8_t> in_;
    DtuEnvelope env_;  // its room() bytes in front of the data
    NetMode mode_ = NetMode::Direct;
    uint32_t gen_ = 0;
    int fill_ = 0;
    uint64_t lastRx_ = 0;  // microseconds
    int gapUs_ = 0;        // the silence that ends the burst being gathered
    // The front is the start of a Modbus request of a known function.
    bool modbusPending_ = false;
    std::vector<ReaderTarget> targets_;

    struct Queued {
        std::shared_ptr<DtuLinkState> dtu;
        VDIPAddress to;
        size_t at;
        int len;
        bool modbus;  // a claimed Modbus request of `owner`: freed when it does not go
        bool again;   // its second sending: the first one's answer may still come
        ModbusOwner owner;
    };
    // The program's Modbus request that waits for its DTUs.
    struct Held {
        std::vector<ReaderTarget> targets;
        std::vector<uint8_t> pkt;  // header room and request
        int len = 0;               // the request
        uint32_t gen = 0;
        ModbusOwner owner;
    };
    // In the program's order; one for the same DTUs as the last replaces it
    // (the program gave up on it before it could go).
    std::deque<Held> held_;
    bool holding_ = false;
    // The program's last request that left, and the DTUs it went to: sent
    // again to a DTU whose answer was unclear, once no copy can come.
    std::vector<ReaderTarget> asked_;
    ModbusOwner askedOwner_;
    std::vector<uint8_t> askedPkt_;
    int askedLen_ = 0;
    uint32_t askedGen_ = 0;
    std::vector<Queued> queued_;
    std::vector<uint8_t> queuedBytes_;
    std::vector<SendItem> batch_;
};
