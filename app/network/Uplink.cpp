/*
 * Makes, publishes and stops the manager's one socket, and keeps the relay credentials.
 * startNetwork asks the injected factory for a socket: a UDP one when udpPort is set, a stream to
 * the relay in Relay mode without one, and none otherwise. It then starts the socket and stores it
 * under sockLock_. stopNetwork takes it back under the same lock before stopping it, and other
 * threads read it only through socket(). Credentials sit behind their own lock, and each change
 * raises the header generation.
 */
#include "app/network/Uplink.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "net/LogLine.h"
#include "net/VDTCPCSocket.h"
#include "net/VDUDPSocket.h"

std::shared_ptr<VDAsyncSocket> makeSystemSocket(const SocketSpec& spec) {
    // A UDP socket gets no remote address; only the stream is given the relay as its far end.
    if (!spec.tcp) return std::make_shared<VDUDPSocket>();
    auto tcp = std::make_shared<VDTCPCSocket>();
    tcp->remoteAddr = spec.remote;
    return tcp;
}

bool systemLookup(const std::string& host, uint8_t ip[4]) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    // ok needs both a zero return and a result list, and only the first entry's address is copied;
    // the AF_INET hint makes it a sockaddr_in.
    bool ok = getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res;
    if (ok) std::memcpy(ip, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, 4);
    if (res) freeaddrinfo(res);
    return ok;
}

void Uplink::startNetwork() {
    if (netStarted) return;
    std::shared_ptr<VDAsyncSocket> s;
    SocketSpec spec;
    spec.local = VDIPAddress(0u, udpPort);
    spec.remote = relayAddr;
    // Example: udpPort 0 in Direct mode makes no socket, so socket_ is set to null, and
    // sendToRelay and socketFault then do nothing.
    if (udpPort != 0) {
        s = make_(spec);
    } else if (mode_ == NetMode::Relay) {
        spec.tcp = true;
        s = make_(spec);
    }
    if (s) {
        s->link = &link_;
        s->tap = tap;
        s->localAddr = spec.local;
        s->Start();
        if (std::string note = s->Describe(); !note.empty()) logLine(note + "\n");
    }
    {
        std::lock_guard<std::mutex> lk(sockLock_);
        socket_ = s;
    }
    // Set even when no socket was made, so a second start does nothing until stopNetwork runs.
    netStarted = true;
}

void Uplink::stopNetwork() {
    if (!netStarted) return;
    std::shared_ptr<VDAsyncSocket> old;
    {
        std::lock_guard<std::mutex> lk(sockLock_);
        // Swapped out under the lock, so a later socket() returns null; Stop then runs outside the
        // lock.
        old.swap(socket_);
    }
    if (old) old->Stop();
    // The last reference, here or in a reader still sending, closes the
    // socket, so its UDP port is free for the next socket.
    netStarted = false;
}

std::shared_ptr<VDAsyncSocket> Uplink::socket() const {
    std::lock_guard<std::mutex> lk(sockLock_);
    return socket_;
}

std::string Uplink::socketFault() const {
    const std::shared_ptr<VDAsyncSocket> s = socket();
    const SysError e = s ? s->lastError() : SysError{};
    if (!e) return {};
    // Example: udpPort 21012 gives "udp 21012: <error text>; trying again".
    const std::string what = udpPort != 0 ? "udp " + std::to_string(udpPort) : "tcp to " + relayAddr.ToText();
    return what + ": " + e.text() + "; trying again";
}

void Uplink::sendToRelay(const uint8_t* data, int len) {
    if (relayRefused) return;  // an incompatible relay gets nothing more
    if (auto s = socket()) s->SendTo(relayAddr, data, len);
}

void Uplink::credentials(std::string& user, std::string& pwd) const {
    std::lock_guard<std::mutex> lk(credLock_);
    user = usrName_;
    pwd = usrPwd_;
}

void Uplink::setCredentials(const std::string& user, const std::string& pwd) {
    std::lock_guard<std::mutex> lk(credLock_);
    usrName_ = user;
    usrPwd_ = pwd;
    // Raised after both fields change and under the same lock, so the new user and password are
    // both in place before the generation moves.
    ++headerGen_;
}
