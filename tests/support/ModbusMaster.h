#pragma once
// A Modbus TCP master on loopback, as the gateway's tests and benchmark use
// it: whole MBAP answers read by their length field, whatever the reads split.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "net/VDIPAddress.h"

struct ModbusMaster {
    explicit ModbusMaster(uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = VDIPAddress(127, 0, 0, 1, port).ToSockaddr();
        ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~ModbusMaster() { ::close(fd); }
    ModbusMaster(const ModbusMaster&) = delete;
    ModbusMaster& operator=(const ModbusMaster&) = delete;

    bool send(const std::string& s) const { return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
    // One whole answer; empty when none comes within `ms` or the gateway closed.
    std::string answer(int ms = 10000) {
        for (;;) {
            if (in.size() >= 6 && in.size() >= 6u + (uint8_t(in[4]) << 8 | uint8_t(in[5]))) {
                const size_t len = 6u + (uint8_t(in[4]) << 8 | uint8_t(in[5]));
                std::string a = in.substr(0, len);
                in.erase(0, len);
                return a;
            }
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return {};
            char buf[512];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return {};
            in.append(buf, static_cast<size_t>(n));
        }
    }
    std::string ask(const std::string& req, int ms = 10000) { return send(req) ? answer(ms) : std::string(); }
    // True once the gateway closed the connection (within `ms`).
    bool closedBy(int ms) const {
        pollfd p{fd, POLLIN, 0};
        char c;
        return poll(&p, 1, ms) == 1 && ::recv(fd, &c, 1, 0) == 0;
    }

    int fd;
    bool ok = false;
    std::string in;  // bytes of answers not yet taken
};
