#pragma once
// The relay's TCP stream cut back into packets, as far as the wire allows.
// The relay's packets carry no length: the fixed-size ones (logon answer,
// DTU state, a DTU's state and configuration answers) are cut exactly, even
// across reads; a data packet runs until
// the next header of a DTU we know, so two packets joined in one read go
// to their own DTUs, and a read that starts inside a packet is the rest of
// the last one. What cannot be told apart (a data packet that holds the
// very header of another DTU, or a header cut by the network while nothing
// else waits) is the limit of this stream; relay over UDP has none of it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class RelayStreamCutter {
public:
    using Known = std::function<bool(std::string_view devNo)>;
    // `wire`: the packet's bytes that came off the stream (the rest of a split
    // packet is handed on behind a copy of its header, which did not).
    using Emit = std::function<void(const uint8_t* packet, size_t len, size_t wire)>;

    struct Counts {
        uint64_t joined = 0;   // packets found after another in one read
        uint64_t split = 0;    // reads that began inside a packet, taken as its rest
        uint64_t dropped = 0;  // bytes that belonged to no packet
    };

    // `logonAwaited`: a relay logon answer may come now (inside a read it is
    // taken only then; at a packet's start always).
    explicit RelayStreamCutter(Known known, std::function<bool()> logonAwaited)
        : known_(std::move(known)), logonAwaited_(std::move(logonAwaited)) {}
    // One read. `more`: further bytes are waiting already, so the end of
    // this read is no packet's end for certain and up to a header's length
    // of it waits for the next read.
    void feed(const uint8_t* p, size_t n, bool more, const Emit& emit);
    // A new connection: nothing carries over.
    void reset();
    const Counts& counts() const { return counts_; }

private:
    // A header we would take anywhere: a DTU we know with a type it may
    // carry, or the relay's logon answer.
    bool strongHeader(const uint8_t* p) const;
    // The first strong header in [from, end), or `end`.
    size_t scan(size_t from, size_t end) const;
    // Hands bytes [from, to) of work_ on as data for the last DTU.
    void continuation(size_t from, size_t to, const Emit& emit);

    Known known_;
    std::function<bool()> logonAwaited_;
    Counts counts_;
    std::vector<uint8_t> work_, carry_, out_;
    bool boundary_ = true;      // the next byte (carry_'s first) starts a packet
    bool inData_ = false;       // the last read ended inside a data packet of lastDev_
    std::string lastDev_;
    uint8_t lastType_ = 0;
};
