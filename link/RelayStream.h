#pragma once
// The relay's TCP stream cut back into packets. Its packets carry no length,
// so a packet ends where the next header begins. A header is a known DTU's
// number and its NUL (the bytes up to offset 15 and the type byte may be
// anything), the relay's logon answer, or an unknown DTU's header in the
// plain form the relay writes (parsePlainHeader), which is dropped and
// counted. Every type is a packet of its own: serial data is handed on as it
// comes, a relay answer by its layout, anything else whole once its end is
// known. Bytes that could still begin a known DTU's header (or the logon
// answer the relay owes us) wait for the bytes that decide them, however
// long, until idle(): the caller asks the relay for something meanwhile
// (askAbout), whose answer comes behind them and decides them. The one
// limit: the first bytes of an unknown DTU's header that a read ends in go
// with the packet before (counted as `stalled`); its rest is still dropped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/DeviceNumbers.h"
#include "link/LinkProtocol.h"

class RelayStreamCutter {
public:
    // The numbers known now; asked once a read.
    using Numbers = std::function<std::shared_ptr<const DeviceNumbers>()>;
    // `wire`: the packet's bytes that came off the stream (a data packet
    // handed on in pieces carries a copy of its header after the first).
    using Emit = std::function<void(const uint8_t* packet, size_t len, size_t wire)>;

    struct Counts {
        uint64_t joined = 0;        // packets found after another in one read
        uint64_t split = 0;         // reads that began inside a packet, taken as its rest
        uint64_t dropped = 0;       // bytes that began no packet we could find
        uint64_t unknown = 0;       // packets of DTUs we do not know, dropped
        uint64_t unknownBytes = 0;  // their bytes
        uint64_t longer = 0;        // bytes past a relay answer's layout or a packet's greatest size
        uint64_t stalled = 0;       // bytes of a header handed on with the packet before it
        Counts& operator+=(const Counts& o) {
            joined += o.joined;
            split += o.split;
            dropped += o.dropped;
            unknown += o.unknown;
            unknownBytes += o.unknownBytes;
            longer += o.longer;
            stalled += o.stalled;
            return *this;
        }
        bool operator==(const Counts&) const = default;
    };
    // A packet handed on whole never grows past what a datagram holds.
    static constexpr size_t WHOLE_MAX = 2000;

    explicit RelayStreamCutter(Numbers numbers) : numbers_(std::move(numbers)) {}
    // A logon answer may be on its way: zero bytes at a read's end wait too.
    void expectLogonAnswer(bool on) { logonDue_ = on; }
    // One read, in order.
    void feed(const uint8_t* p, size_t n, const Emit& emit);
    // Where in the stream (bytes from its start) the bytes begin that wait
    // for a decision before they can be handed on; -1: none waits. A new
    // place is a new wait.
    int64_t waitingAt() const;
    // A known DTU whose RelayDtuState, coming right behind the bytes that
    // wait, decides them; empty when there is none.
    std::string askAbout() const;
    // The longest wait is over: what waits goes to the packet it is in (the
    // bytes are kept so that a header they begin is still found).
    void idle(const Emit& emit);
    // A new connection: nothing carries over.
    void reset();
    const Counts& counts() const { return counts_; }

private:
    enum class In {
        Nobody,  // bytes of no packet
        Header,  // a header starts at buf_'s first byte for certain
        Pieces,  // serial data, handed on as it comes
        Whole,   // a packet handed on whole at its end
        Rest,    // past a relay answer's layout
    };
    enum class At { No, Maybe, Yes };
    // Is there a header at p (n bytes follow): Yes, Maybe (only more bytes can tell), No.
    At headerAt(const uint8_t* p, size_t n) const;
    // The first k >= from with a header or bytes that may begin one; `end` when none.
    size_t nextHeader(const uint8_t* p, size_t from, size_t end, At& at) const;
    void process(const Emit& emit);
    // Hands bytes [from, to) of buf_ to the packet they are in, less those handed on already.
    void take(size_t from, size_t to, const Emit& emit);
    void finish(const Emit& emit);  // the packet ends here
    // A header begins at buf_[k], among bytes handed on already: they were not the packet's.
    void unhand(size_t k);
    // Starts the packet whose header is at buf_'s `pos`; false while its header or layout is short.
    bool start(size_t& pos, size_t end, const Emit& emit);

    Numbers numbers_;
    std::shared_ptr<const DeviceNumbers> known_;  // this read's
    bool logonDue_ = false;
    Counts counts_;
    In in_ = In::Header;
    std::vector<uint8_t> buf_;  // bytes not yet decided (or a header not yet whole)
    int64_t base_ = 0;          // buf_[0]'s place in the stream
    size_t handed_ = 0;         // buf_'s first bytes handed on already, kept to find a header begun in them
    size_t bodyFrom_ = 0;       // where the current packet's bytes after its header begin in buf_
    size_t readFrom_ = 0;       // where this read's bytes begin in buf_
    bool splitSeen_ = false;    // this read counted as split already
    bool inPacketAtRead_ = false;
    uint8_t head_[LINK_HEADER_SIZE] = {};  // the current packet's header
    int64_t headAt_ = 0;                   // its place in the stream
    bool ours_ = false;                    // its DTU is one we know
    bool headSent_ = false;                // handed on (pieces)
    std::vector<uint8_t> whole_;           // the packet handed on whole, so far
    std::vector<uint8_t> out_;
};
