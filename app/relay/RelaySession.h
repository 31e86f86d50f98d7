#pragma once
// The relay logon with its repetition and version check, and the
// once-a-second supervision: rows follow the records, silent DTUs time out,
// and in the relay modes off-line DTUs are queried and the keep-alive is sent.
#include <atomic>
#include <cstdint>
#include <set>

#include "app/relay/LinkEvents.h"
#include "app/network/Uplink.h"
#include "app/relay/RelayPacer.h"
#include "app/registry/Registry.h"
#include "app/relay/TimeoutSchedule.h"
#include "link/LinkProtocol.h"
#include "net/Clock.h"

class RelaySession {
public:
    RelaySession(Registry& reg, Uplink& net, Clock& clock, LinkEvents& events)
        : reg_(reg), net_(net), clock_(clock), events_(events), pacer_(net) {}

    // `via`: that socket rather than the one the network holds (a stream
    // that has just connected, perhaps before it is handed over).
    void sendRelayLogon(VDAsyncSocket* via = nullptr);
    enum class LogonTick { Waiting, Accepted, Refused };
    LogonTick TimerLogonTOTimer();
    // Costs nothing when nothing is due: it visits the DTUs changed since
    // the last tick, those whose time-out may have come, and the off-line
    // ones still to be asked about.
    void TimerRuningTimer();
    // Takes the DTU of `row` off line (list and record) and tells why
    // (stderr, the history) if its record was on line.
    void takeOffLine(const RegGuard& g, Row& row, LinkCause cause, const char* why);
    // The relay's answer to a logon (socket thread).
    void onLogonAnswer(const RelayLogonAnswerPkt& a);
    // A logon went out that the relay has not answered yet.
    bool logonAnswerDue() const { return logonAsked_; }
    // Ends the paced sending; before the socket goes.
    void stop() { pacer_.stop(); }
    // True once the queries of past ticks have all gone out.
    bool waitPaced(int timeoutMs) { return pacer_.waitIdle(timeoutMs); }

    std::atomic<bool> logonOk{false};
    std::atomic<int32_t> keepAliveTicks{0};
    std::atomic<uint16_t> serverVersion{0};
    int logonTicks = 0;  // window thread
    int relayTicks = 0;  // window thread

private:
    Registry& reg_;
    Uplink& net_;
    Clock& clock_;
    LinkEvents& events_;
    void willAsk(const Row& row);  // registry lock held

    RelayPacer pacer_;
    std::atomic<bool> logonAsked_{false};
    // Under the registry lock:
    TimeoutSchedule timeouts_;  // rows shown on line that can time out
    std::set<DtuId> toAsk_;     // rows shown off line, perhaps with queries left; list order
};
