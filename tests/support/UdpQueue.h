#pragma once
// What the kernel holds for the UDP sockets bound to a local port, and what
// it dropped for them, as /proc/net/udp tells it.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

struct UdpQueue {
    bool found = false;
    uint64_t waiting = 0;  // bytes received and not yet read
    uint64_t drops = 0;    // datagrams the full buffer turned away
};

inline UdpQueue udpQueue(uint16_t port) {
    UdpQueue q;
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues, field, last;
        f >> sl >> local >> remote >> state >> queues;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        while (f >> field) last = field;
        q.found = true;
        q.waiting += std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
        q.drops += std::stoull(last);
    }
    return q;
}
