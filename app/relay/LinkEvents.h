#pragma once
// What happens to a DTU's link, as it happens: on line, off line (and why),
// a move to a new endpoint, a management command. Each change of on line is
// a line on standard error (a few a minute, the rest counted); every event
// also goes to a sink (the fleet's history) that must never block.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "app/relay/FoldedLines.h"
#include "link/LinkProtocol.h"
#include "net/Clock.h"
#include "net/VDIPAddress.h"
#include "vsp/Drops.h"

enum class LinkEventKind : uint8_t { Online, Offline, Moved, StateRead, ConfigSaved, Restart };
enum class LinkCause : uint8_t {
    None,
    Logon,       // its own logon
    Timeout,     // no logon for 120 s
    Relay,       // the relay said so
    ModeChange,  // the network mode changed
    Stopped,     // the manager ended while it was on line
    Answered,    // a management command's answer came
    NoAnswer,    // it did not come in time
    Failed,      // a bad answer, or nothing could be sent
    Sent,        // a command that has no answer (a restart) left
    Deleted,     // the DTU was deleted
};
// A link lost on its own (not the manager's doing): the next logon is a reconnect.
inline bool linkLost(LinkCause c) { return c == LinkCause::Timeout || c == LinkCause::Relay; }
const char* linkEventText(LinkEventKind k);  // "online", as history names it
const char* linkCauseText(LinkCause c);      // "logon"

struct LinkEvent {
    int64_t ms = 0;  // Unix ms
    LinkEventKind kind = LinkEventKind::Online;
    LinkCause cause = LinkCause::None;
    char devNo[DEVNO_MAX + 1] = {};
    VDIPAddress addr;  // on line, moved: where it is now
    VDIPAddress from;  // moved: where it was
    int32_t value = -1;  // state read: the RSSI
};

class LinkEventSink {
public:
    virtual ~LinkEventSink() = default;
    // Any thread, possibly under the registry lock: queues and returns.
    virtual void post(const LinkEvent& e) = 0;
};

class LinkEvents {
public:
    explicit LinkEvents(Clock& clock) : clock_(clock) {}
    // Before start-up, and null before the sink goes.
    void setSink(LinkEventSink* s) { sink_.store(s); }
    void online(const char* devNo, const VDIPAddress& at, LinkCause cause);
    // `why` is the line's reason: "no logon for 120 s".
    void offline(const char* devNo, LinkCause cause, const char* why);
    // Its history ends off line; the line only when it was on line.
    void deleted(const char* devNo, bool wasOnline);
    void moved(const char* devNo, const VDIPAddress& from, const VDIPAddress& to);
    void action(const char* devNo, LinkEventKind kind, LinkCause outcome, int32_t value = -1);
    // Says the counts of a minute that is over; once a second.
    void flush() {
        onLine_.flush();
        offLine_.flush();
    }

private:
    void post(LinkEvent& e, const char* devNo);

    Clock& clock_;
    std::atomic<LinkEventSink*> sink_{nullptr};
    FoldedLines onLine_{clock_, "DTUs on line"};
    FoldedLines offLine_{clock_, "DTUs off line"};
};

// A DTU's counters as the health sampler reads them, under the registry lock.
struct LinkSample {
    uint64_t id = 0;
    std::string devNo;  // up to 14 bytes: no allocation
    int port = 0;
    bool online = false;
    VDIPAddress addr;
    int64_t lastLogon = 0;  // FILETIME; 0: never
    uint32_t txBytes = 0, rxBytes = 0, txDatagrams = 0, rxDatagrams = 0, logons = 0, moves = 0;
    DropTotals drops;
};

// What the fleet's health needs of the core, and no more: where the links'
// events go, each DTU's counters, and the last logons a former run saw.
class LinkSource {
public:
    virtual ~LinkSource() = default;
    // Where the links' events go (null: nowhere); set before start-up,
    // cleared before the sink goes.
    virtual void setLinkEventSink(LinkEventSink* s) = 0;
    // f(LinkSample&&) under the registry lock (short work only): for every
    // DTU in list order when DTUs came or went since `seen` (then true, and
    // `seen` follows), else for the DTUs changed since the last call.
    virtual bool sampleLinks(uint64_t& seen, const std::function<void(LinkSample&&)>& f) = 0;
    // The last logon a former run saw (Unix ms by DTU number), for the DTUs
    // that have not logged on since this one started.
    virtual void seedLastLogons(const std::unordered_map<std::string, int64_t>& lastLogons) = 0;
};
