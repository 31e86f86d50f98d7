#pragma once
// How DTUs reach the manager; the number is what Config.xml stores as `mode`.
enum class NetMode : int {
    Direct = 0,     // DTUs send to our UDP port
    FastRelay = 1,  // the relay tells where a DTU is; data goes straight to it
    Relay = 2,      // everything passes through the relay
};

inline constexpr int NET_MODE_LAST = 2;
