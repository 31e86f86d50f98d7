/*
 * Simulates a relay between a manager and DTUs. One UDP socket carries both sides, and a TCP
 * listener on the same address takes one manager connection at a time. OnReceive sends each
 * datagram to fromManager or fromDtu, and TCP reads go straight to fromManager. A manager packet
 * with the right user and password records how the manager is reached, and DTU logons fill dtus_,
 * so later queries, connects and data can find the DTU and replies can find the manager. m_ guards
 * the counters, dtus_ and the manager fields; tcpMu_ guards the TCP client descriptor.
 */
#include "tools/RelaySim.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "net/Clock.h"
#include "link/LinkProtocol.h"
#include "net/VDEvent.h"

RelaySim::RelaySim(RelaySimOptions o) : o_(std::move(o)) {}

RelaySim::~RelaySim() { stop(); }

bool RelaySim::start(int timeoutMs) {
    VDIPAddress bindAddr;
    if (!bindAddr.Parse(o_.bindIp + ":" + std::to_string(o_.port))) return false;
    udp_ = std::make_unique<VDUDPSocket>();
    udp_->link = this;
    udp_->localAddr = bindAddr;
    udp_->Start();
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = bindAddr.ToSockaddr();
    // A failed bind or listen goes through stop(), which also tears down the UDP socket already
    // started.
    if (bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_, 4) != 0) {
        stop();
        return false;
    }
    stopTcp_ = std::make_unique<VDEvent>(true);
    tcpThread_ = std::thread([this] { tcpLoop(); });
    // Polls every 2 ms for the UDP worker to report the socket open; the result says whether it
    // did before timeoutMs ran out.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!udp_->IsOpen() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return udp_->IsOpen();
}

void RelaySim::stop() {
    if (udp_) udp_->Stop();  // no more sends from its worker
    // The TCP thread is joined before listen_ is closed, so its poll never waits on a closed
    // descriptor. stop() can run twice, as from the destructor after an explicit call, because
    // each step checks what is left.
    if (stopTcp_) stopTcp_->Set();
    if (tcpThread_.joinable()) tcpThread_.join();
    stopTcp_.reset();
    if (listen_ >= 0) close(listen_);
    listen_ = -1;
    closeClient(tcpClient_);
    udp_.reset();  // frees the port for a restart
    std::lock_guard<std::mutex> lk(m_);
    // After a stop, the manager must send an accepted packet again before anything goes to it.
    managerKnown_ = false;
}

void RelaySim::closeClient(int fd) {
    std::lock_guard<std::mutex> lk(tcpMu_);
    // Only the current client is closed. A descriptor the accept path already closed and replaced
    // is left alone, so no descriptor is closed twice.
    if (fd < 0 || tcpClient_ != fd) return;
    close(fd);
    tcpClient_ = -1;
}

void RelaySim::tcpLoop() {
    uint8_t buf[4096];
    for (;;) {
        // The client is read once per round; poll ignores the negative descriptor when no manager
        // is connected.
        int client = tcpClient_;
        pollfd fds[2] = {{listen_, POLLIN, 0}, {client, POLLIN, 0}};
        if (stopTcp_->WaitWith(fds, 2, -1) == VDEvent::Signalled) return;
        if (fds[0].revents & POLLIN) {
            int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                // Each packet leaves in a segment of its own; what the
                // manager's reads join is then the manager's to cut.
                int on = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                std::lock_guard<std::mutex> lk(tcpMu_);
                if (tcpClient_ >= 0) close(tcpClient_);
                tcpClient_ = c;
            }
        }
        if (client >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = recv(client, buf, sizeof buf, 0);
            // Zero or an error means the connection ended, and the loop then polls the listener
            // alone.
            if (n <= 0) {
                closeClient(client);
                continue;
            }
            // The stream is not framed: each receive is taken as one packet.
            fromManager(Via::Tcp, VDIPAddress(), buf, static_cast<uint32_t>(n));
        }
    }
}

void RelaySim::OnReceive(VDAsyncSocket*, const VDIPAddress* from, const uint8_t* p, uint32_t len) {
    RelayPacket r;
    parseRelayPacket(p, len, r);
    // A datagram counts as the manager's when it is at least CREDENTIAL_SIZE long and its type
    // lies in RelayLogon..RelayData; everything else goes to the DTU side.
    if (len >= CREDENTIAL_SIZE && r.type >= RelayLogon && r.type <= RelayData)
        fromManager(Via::Udp, *from, p, len);
    else
        fromDtu(*from, p, len);
}

void RelaySim::toManager(const std::vector<uint8_t>& p) {
    VDIPAddress to;
    Via via;
    {
        std::lock_guard<std::mutex> lk(m_);
        // Address and path are copied under m_ and the send happens outside it. Until a manager is
        // accepted, nothing is sent.
        if (!managerKnown_) return;
        to = manager_;
        via = managerVia_;
    }
    if (via == Via::Tcp) {
        std::lock_guard<std::mutex> lk(tcpMu_);  // the descriptor is not closed under a send
        if (tcpClient_ >= 0) send(tcpClient_, p.data(), p.size(), MSG_NOSIGNAL);
    } else if (udp_) {
        udp_->SendTo(to, p.data(), static_cast<int>(p.size()));
    }
}

// Called with m_ held. An unknown devNo leaves the address and logon time at the packet's
// defaults. The port goes big-endian: 21012 (0x5214) gives wire[4] = 0x52 and wire[5] = 0x14.
std::vector<uint8_t> RelaySim::state(const std::string& devNo) {
    RelayDtuStatePkt st;
    st.devNo = devNo;
    auto it = dtus_.find(devNo);
    if (it != dtus_.end()) {
        std::memcpy(st.wire, it->second.addr.sin_addr, 4);
        uint16_t port = it->second.addr.Port();
        st.wire[4] = static_cast<uint8_t>(port >> 8);
        st.wire[5] = static_cast<uint8_t>(port & 0xFF);
        st.lastLogon = it->second.lastLogon;
    }
    return encodeRelayDtuState(st);
}

void RelaySim::fromManager(Via via, const VDIPAddress& from, const uint8_t* p, uint32_t len) {
    RelayPacket r;
    if (len < CREDENTIAL_SIZE) return;
    Parsed parsed = parseRelayPacket(p, len, r);
    std::unique_lock<std::mutex> lk(m_);
    if (r.user != o_.user || r.pwd != o_.password) {
        ++counts_.rejected;
        return;
    }
    // The credentials are checked, and the manager recorded, even for a packet that did not parse
    // completely; a TCP manager leaves manager_ unchanged.
    managerKnown_ = true;
    managerVia_ = via;
    if (via == Via::Udp) manager_ = from;
    if (parsed != Parsed::Complete) return;
    const std::string devNo(r.devNo);
    if (verbose) std::fprintf(stderr, "vsp-relaysim: manager packet 0x%02x %s\n", r.type, devNo.c_str());
    std::vector<uint8_t> out;
    switch (r.type) {
    case RelayLogon:
        ++counts_.logons;
        out = encodeRelayLogonAnswer({o_.version, o_.keepAlive});
        break;
    case RelayQuery:
        ++counts_.queries;
        out = state(devNo);
        break;
    case RelayConnect: {
        ++counts_.connects;
        auto it = dtus_.find(devNo);
        // Connect needs a known DTU and a manager on UDP, since the DTU is given manager_. Nothing
        // is answered to the manager.
        if (it == dtus_.end() || via != Via::Udp) return;
        // Tell the DTU where the manager is; it then logs on there directly.
        std::vector<uint8_t> go = encodeRelayToDtuConnect(devNo, manager_);
        if (udp_) udp_->SendTo(it->second.addr, go.data(), static_cast<int>(go.size()));
        return;
    }
    case RelayData: {
        ++counts_.data;
        auto it = dtus_.find(devNo);
        if (it == dtus_.end()) return;
        std::vector<uint8_t> fwd = encodeLinkPacket(devNo, DtuData, r.body, r.bodyLen);
        if (udp_) udp_->SendTo(it->second.addr, fwd.data(), static_cast<int>(fwd.size()));
        return;
    }
    default:
        return;
    }
    // toManager takes m_ itself, so the lock is released first.
    lk.unlock();
    toManager(out);
}

void RelaySim::fromDtu(const VDIPAddress& from, const uint8_t* p, uint32_t len) {
    LinkPacket pkt;
    if (parseLinkPacket(p, len, pkt) != Parsed::Complete) return;
    const std::string devNo(pkt.devNo);
    std::vector<uint8_t> out;
    {
        std::lock_guard<std::mutex> lk(m_);
        if (pkt.type == DtuLogon) {
            ++counts_.dtuLogons;
            SystemClock clock;
            // A repeated logon overwrites the DTU's address and time.
            dtus_[devNo] = {from, clock.localFileTime()};
            if (!o_.pushStates || !managerKnown_) return;
            out = state(devNo);
        } else if (pkt.type == DtuData) {
            ++counts_.dtuData;
            // Data from a DTU that never logged on here is dropped.
            if (!dtus_.count(devNo)) return;
            out = encodeLinkPacket(devNo, RelayDtuData, pkt.body, pkt.bodyLen);
        } else {
            return;
        }
    }
    toManager(out);
}

RelaySim::Counts RelaySim::counts() const {
    std::lock_guard<std::mutex> lk(m_);
    return counts_;
}

VDIPAddress RelaySim::lastManager() const {
    std::lock_guard<std::mutex> lk(m_);
    return manager_;
}
