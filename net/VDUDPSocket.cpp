/*
 * A datagram socket served by its own worker thread. Run creates the socket, allows broadcast,
 * enlarges the receive buffer and tells the link it opened, then waits on the socket together with
 * the stop event. drain hands each received datagram to the link's OnReceive, followed by one
 * OnBatchEnd per batch. Senders on other threads read sock_ under a shared hold of sockGuard_, and
 * every datagram sent or received is passed to tapped. A hard receive error closes the socket; the
 * worker then tries to create it again after 100 ms pauses until it is stopped.
 */
#include "net/VDUDPSocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

VDUDPSocket::~VDUDPSocket() { endWorker(); }

// Returns -1 both without a socket and on any failed send; with MSG_DONTWAIT a full buffer fails
// at once instead of blocking.
int VDUDPSocket::SendTo(const VDIPAddress& to, const void* data, int len) {
    std::shared_lock<std::shared_mutex> lk(sockGuard_);
    int fd = sock_;
    if (fd < 0) return -1;
    sockaddr_in sa = to.ToSockaddr();
    ssize_t n = sendto(fd, data, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // tapped is given n even when the send failed and n is -1.
    tapped(TapDir::Tx, localAddr, to, data, n);
    return n < 0 ? -1 : static_cast<int>(n);
}

// Returns how many items were sent, counted from the front, so a caller can retry from
// items[done]. For example, with count = 2*BATCH+5 it makes calls of BATCH, BATCH and 5 items; if
// the second call sends only 10, it returns BATCH+10 and stops.
int VDUDPSocket::SendBatch(const SendItem* items, int count) {
    std::shared_lock<std::shared_mutex> lk(sockGuard_);
    int fd = sock_;
    if (fd < 0) return 0;
    mmsghdr msgs[BATCH];
    iovec iov[BATCH];
    // msg_name points into `to`, so these arrays must live until sendmmsg returns.
    sockaddr_in to[BATCH];
    int done = 0;
    while (done < count) {
        const int k = std::min(count - done, BATCH);
        for (int i = 0; i < k; ++i) {
            const SendItem& it = items[done + i];
            to[i] = it.to.ToSockaddr();
            iov[i] = {const_cast<void*>(it.data), static_cast<size_t>(it.len)};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &to[i];
            msgs[i].msg_hdr.msg_namelen = sizeof to[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = sendmmsg(fd, msgs, static_cast<unsigned>(k), MSG_DONTWAIT | MSG_NOSIGNAL);
        // An error, or nothing sent, ends the batch; the items sent before it still count.
        if (n <= 0) break;
        for (int i = 0; i < n; ++i)
            tapped(TapDir::Tx, localAddr, items[done + i].to, items[done + i].data, msgs[i].msg_len);
        done += n;  // a datagram goes whole or not at all
        // A short send means the socket's buffer is full, so the rest is not tried.
        if (n < k) break;
    }
    return done;
}

void VDUDPSocket::Close() {
    // A second Close does nothing, so OnClose is told only once per open socket.
    if (!IsOpen()) return;
    VDAsyncSocket::Close();
    if (link) link->OnClose(this);
    // Once opened_ is false, Run creates the socket again.
    opened_ = false;
}

void VDUDPSocket::sizeReceiveBuffer() {
    // Bursts of thousands of DTUs must wait in the kernel, not be dropped
    // there. Root may pass the system's limit; others get what it allows.
    int want = RCV_BUFFER;
    const char* how = "forced";
    // SO_RCVBUFFORCE fails without the needed privilege; SO_RCVBUF is then capped by the system's
    // limit.
    if (setsockopt(sock_, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
        setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
        how = "as the system allows (net.core.rmem_max)";
    }
    int got = 0;
    socklen_t len = sizeof got;
    // Reads back what the kernel granted (Linux reports double the size it was asked for).
    getsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &got, &len);
    std::lock_guard<std::mutex> lk(noteLock_);
    note_ = "UDP receive buffer: " + std::to_string(got) + " bytes, " + how;
}

std::string VDUDPSocket::Describe() const {
    std::lock_guard<std::mutex> lk(noteLock_);
    return note_;
}

bool VDUDPSocket::drain() {
    // Batches of datagrams per call, and a bounded number of batches, so
    // that a flood cannot delay a stop.
    for (int pass = 0; pass < 16; ++pass) {
        // Each pass rebuilds the headers, because recvmmsg overwrote msg_namelen and msg_flags.
        for (int i = 0; i < BATCH; ++i) {
            iov_[i] = {rx_[i], RX_BUF_SIZE};
            msgs_[i].msg_hdr = {};
            msgs_[i].msg_hdr.msg_name = &from_[i];
            msgs_[i].msg_hdr.msg_namelen = sizeof from_[i];
            msgs_[i].msg_hdr.msg_iov = &iov_[i];
            msgs_[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(sock_, msgs_, BATCH, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            // ECONNREFUSED reports an earlier send that was refused; these retries still count
            // against the 16 passes.
            if (errno == EINTR || errno == ECONNREFUSED) continue;
            Wake();
            Close();
            return false;
        }
        for (int i = 0; i < n; ++i) {
            // A datagram longer than the buffer is dropped alone; the socket
            // and the datagrams behind it survive.
            if (msgs_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
            VDIPAddress sender = VDIPAddress::FromSockaddr(from_[i]);
            tapped(TapDir::Rx, localAddr, sender, rx_[i], msgs_[i].msg_len);
            if (link) link->OnReceive(this, &sender, rx_[i], msgs_[i].msg_len);
        }
        if (link) link->OnBatchEnd(this);
        // Fewer than BATCH means the queue is empty for now.
        if (n < BATCH) return true;
    }
    return true;
}

void VDUDPSocket::Run() {
    for (;;) {
        const bool trying = running_ && !opened_;
        bool made = trying && Create(SOCK_DGRAM);
        if (trying) reportAttempt(made, "udp " + std::to_string(localAddr.Port()));
        if (made) {
            int one = 1;
            setsockopt(sock_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
            sizeReceiveBuffer();
            if (link) link->OnOpen(this);
            opened_ = true;
        }
        firstPass_.Set();
        if (made) {
            for (;;) {
                // No time limit: only the stop event or a readable socket ends the wait, and the
                // event wins a tie.
                auto r = stopEvent_.WaitWith(sock_, POLLIN, -1);
                if (r == VDEvent::Signalled) return;
                if (!drain()) break;
            }
        }
        if (stopEvent_.Wait(100)) return;
    }
}
