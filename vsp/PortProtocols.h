#pragma once
// What a port speaks. The numbers are what Config.xml stores (`serproto`,
// `netproto`, `appproto`) and the rows of the properties dialog's list.
#include <cstdint>

// Controller protocol: how the program's bytes are cut and routed.
enum class SerProto : uint32_t {
    Unknow = 0,   // bursts, to the first selected DTU
    NoAck = 1,    // bursts, to every selected DTU
    Kestrel = 2,  // frames, by LED number
    Osprey = 3,
    Harrier = 4,
};
inline constexpr uint32_t SER_PROTO_LAST = 4;
// Bursts end by silence; the others are frames with LED numbers.
constexpr bool cutsBursts(SerProto p) { return p == SerProto::Unknow || p == SerProto::NoAck; }

// Network protocol: only the socket carries data; 1 and 2 have no transport
// here and are kept for the file.
enum class NetProto : uint32_t { Socket = 0, Proto1 = 1, Proto2 = 2 };
inline constexpr uint32_t NET_PROTO_LAST = 2;

// Framing of what goes to a DTU outside Relay mode.
enum class AppProto : uint32_t { Bare = 0, LinkHeader = 1, Proto2 = 2 };
inline constexpr uint32_t APP_PROTO_LAST = 2;

// Boolean properties of a virtual port.
enum class PortProperty : int {
    InUse = 7,  // another program has the port open
};
