#pragma once
// The relay's TCP stream cut back into packets. Its packets carry no length,
// so a packet is found by its header (parseStreamHeader): the fixed-size
// ones are cut exactly, a relay answer runs from its layout's size, and a
// data packet from its header, up to the next header, whichever DTU that
// header names. Bytes are handed on only once no header can begin at or
// before them: the end of what came that could still begin a header waits
// for more bytes, or for idle() when nothing more comes for a while. A
// packet of a DTU we do not know is dropped and counted, and so are bytes
// that begin no packet. The one limit: a relay that stalls inside a header
// for longer than the wait has the header's first bytes go with the packet
// before it (counted as `stalled`); the rest of that packet is still its own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "link/LinkProtocol.h"

class RelayStreamCutter {
public:
    using Known = std::function<bool(std::string_view devNo)>;
    // `wire`: the packet's bytes that came off the stream (a data packet
    // handed on in pieces carries a copy of its header after the first).
    using Emit = std::function<void(const uint8_t* packet, size_t len, size_t wire)>;

    struct Counts {
        uint64_t joined = 0;        // packets found after another in one read
        uint64_t split = 0;         // reads that began inside a packet, taken as its rest
        uint64_t dropped = 0;       // bytes that began no packet we could find
        uint64_t unknown = 0;       // packets of DTUs we do not know, dropped
        uint64_t unknownBytes = 0;  // their bytes
        uint64_t longer = 0;        // bytes past a relay answer's layout, up to the next header
        uint64_t stalled = 0;       // header bytes handed on with the packet before (relay stalled inside the header)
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

    explicit RelayStreamCutter(Known known) : known_(std::move(known)) {}
    // One read, in order.
    void feed(const uint8_t* p, size_t n, const Emit& emit);
    // Bytes wait that only more bytes or idle() can place.
    bool holding() const;
    // Nothing more came for a while: what waits ends the packet it is in
    // (a header begun at a packet's certain start keeps waiting).
    void idle(const Emit& emit);
    // A new connection: nothing carries over.
    void reset();
    const Counts& counts() const { return counts_; }

private:
    enum class In {
        Start,   // a packet starts at buf_'s first byte
        Data,    // in a packet that runs to the next header
        Rest,    // past a relay answer's layout
        Nobody,  // between packets, after bytes that began none
    };
    // A header as parseStreamHeader finds it, one with a number that is not
    // plain ASCII only for a DTU we know.
    Parsed header(const uint8_t* p, size_t n, StreamHeader& h) const;
    void process(const Emit& emit);
    // Hands bytes [from, to) of buf_ to the packet they are in, less those handed on already.
    void take(size_t from, size_t to, const Emit& emit);
    void headerOnly(const Emit& emit);  // a data packet with no body byte handed on yet

    Known known_;
    Counts counts_;
    In in_ = In::Start;
    std::vector<uint8_t> buf_;   // from the first byte that could still begin a header
    size_t decided_ = 0;         // buf_'s first bytes that idle() handed on already
    size_t readFrom_ = 0;        // where this read's bytes begin in buf_
    bool splitSeen_ = false;     // this read counted as split already
    uint8_t head_[LINK_HEADER_SIZE] = {};  // the data packet's header
    bool ours_ = false;          // its DTU is one we know
    bool headSent_ = false;      // handed on with its first bytes
    bool inDataAtRead_ = false;  // this read began inside a data packet
    std::vector<uint8_t> out_;
};
