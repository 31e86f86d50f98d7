/*
 * Wraps an eventfd as a set/reset event: Set adds one to the counter, Reset reads it back to zero,
 * and IsSet polls without changing it. WaitWith polls the event together with the caller's
 * descriptors and returns Signalled, Ready or Timeout. In auto-reset mode a wait that sees the
 * event drains the counter, so only one waiter takes each signal.
 */
#include "net/VDEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>

VDEvent::VDEvent(bool manualReset, bool initiallySet)
    : fd_(eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC)), manual_(manualReset) {
    if (fd_ < 0) throw std::runtime_error("eventfd failed");
}

VDEvent::~VDEvent() { close(fd_); }

void VDEvent::Set() {
    uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
}

void VDEvent::Reset() {
    uint64_t v;
    (void)!read(fd_, &v, sizeof v);
}

bool VDEvent::IsSet() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

bool VDEvent::consume() {
    if (manual_) return IsSet();
    uint64_t v;
    // This non-blocking read fails when another waiter has already drained the counter, and the
    // wait then goes on.
    return read(fd_, &v, sizeof v) == sizeof v;
}

bool VDEvent::Wait(int timeoutMs) { return WaitWith(nullptr, 0, timeoutMs) == Signalled; }

VDEvent::WaitResult VDEvent::WaitWith(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    return WaitWith(&p, 1, timeoutMs);
}

VDEvent::WaitResult VDEvent::WaitWith(pollfd* fds, int count, int timeoutMs) {
    using clock = std::chrono::steady_clock;
    if (count < 0 || count > MAX_FDS) throw std::invalid_argument("VDEvent::WaitWith: too many descriptors");
    // Waited with ppoll and a timespec: poll's whole milliseconds would
    // round a 1 ms pause down to none.
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    pollfd all[MAX_FDS + 1];  // no allocation: the readers wait here for every pass
    all[0] = {fd_, POLLIN, 0};
    for (int i = 0; i < count; ++i) all[i + 1] = fds[i];
    for (;;) {
        timespec left{};
        const timespec* limit = nullptr;
        // The remaining time is recomputed on each pass, so a retry after EINTR or a lost signal
        // does not extend the wait.
        if (timeoutMs >= 0) {
            const auto ns = std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now()).count());
            left.tv_sec = static_cast<time_t>(ns / 1000000000);
            left.tv_nsec = static_cast<long>(ns % 1000000000);
            limit = &left;
        }
        for (int i = 0; i <= count; ++i) all[i].revents = 0;
        int n = ppoll(all, static_cast<nfds_t>(count) + 1, limit, nullptr);
        if (n < 0 && errno == EINTR) continue;
        // Errors other than EINTR are reported as Timeout too.
        if (n <= 0) return Timeout;
        // The event is checked first, so a signal wins over descriptors that are ready in the same
        // pass.
        if ((all[0].revents & POLLIN) && consume()) return Signalled;
        bool ready = false;
        for (int i = 0; i < count; ++i) {
            fds[i].revents = all[i + 1].revents;
            ready = ready || fds[i].revents != 0;
        }
        if (ready) return Ready;
        if (limit && left.tv_sec == 0 && left.tv_nsec == 0) return Timeout;  // another waiter took an auto-reset signal
    }
}
