/*
 * Manages the shared socket lifetime. Start launches the worker and waits up to a second for its
 * first attempt, and Stop clears running_, wakes and signals the worker, then joins it. Create and
 * Close change the descriptor only under the exclusive lock. Failures are kept as a call name and
 * errno for lastError and reportAttempt.
 */
#include "net/VDAsyncSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "net/LogLine.h"

VDAsyncSocket::~VDAsyncSocket() {
    wakeEvent_.Set();
    int fd = sock_.exchange(-1);
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
}

uint32_t VDAsyncSocket::workerEntry(void* self) {
    static_cast<VDAsyncSocket*>(self)->Run();
    return 0;
}

void VDAsyncSocket::Start() {
    stopEvent_.Reset();
    firstPass_.Reset();
    running_ = true;
    worker_.Start(&VDAsyncSocket::workerEntry, this);
    firstPass_.Wait(1000);
}

bool VDAsyncSocket::Stop() {
    running_ = false;
    Wake();
    stopEvent_.Set();
    return worker_.Wait(VDThread::INFINITE);
}

void VDAsyncSocket::endWorker() {
    stopEvent_.Set();
    worker_.Wait(VDThread::INFINITE);
}

void VDAsyncSocket::failed(const char* call) {
    lastErrno_ = errno;
    lastCall_ = call;
}

bool VDAsyncSocket::Create(int type) {
    std::unique_lock<std::shared_mutex> lk(sockGuard_);
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failed("socket");
        return false;
    }
    sock_ = fd;
    if (!Bind()) {
        // The failure is recorded before close, which could overwrite errno.
        failed("bind");
        close(fd);
        sock_ = -1;
        return false;
    }
    lastCall_ = nullptr;
    lastErrno_ = 0;
    return true;
}

void VDAsyncSocket::reportAttempt(bool made, const std::string& what) {
    const SysError now = lastError();
    if (made || !now) {
        if (reported_) logLine(what + ": ready\n");
        reported_ = {};
        return;
    }
    // The same call and errno as last time log nothing, so a retry loop writes one line for each
    // distinct failure.
    if (reported_.call == now.call && reported_.err == now.err) return;
    logLine(what + ": " + now.text() + "; trying again\n");
    reported_ = now;
}

bool VDAsyncSocket::Bind() {
    sockaddr_in sa = localAddr.ToSockaddr();
    return bind(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

void VDAsyncSocket::Wake() { wakeEvent_.Set(); }

bool VDAsyncSocket::WaitWritable(VDEvent& stop, int timeoutMs) {
    int fd = sock_;
    // Without a descriptor, only the stop event or the timeout ends the wait. True here means it
    // timed out, not that it was stopped.
    if (fd < 0) return !stop.Wait(timeoutMs);
    return stop.WaitWith(fd, POLLOUT, timeoutMs) != VDEvent::Signalled;
}

void VDAsyncSocket::Close() {
    std::unique_lock<std::shared_mutex> lk(sockGuard_);
    int fd = sock_.exchange(-1);
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    close(fd);
}
