/*
 * Turns link changes into folded standard-error lines and into LinkEvent records for the history
 * sink. online, offline and deleted add a line through the on-line or off-line folder, and every
 * method builds an event. post stamps that event with UTC milliseconds and the device number, then
 * hands it to the sink if one is set.
 */
#include "app/relay/LinkEvents.h"

#include <cstring>
#include <iterator>

const char* linkEventText(LinkEventKind k) {
    static const char* const NAMES[] = {"online", "offline", "moved", "state-read", "config-saved", "restart"};
    const auto i = static_cast<size_t>(k);
    return i < std::size(NAMES) ? NAMES[i] : "";  // a history written by a newer manager
}

const char* linkCauseText(LinkCause c) {
    static const char* const NAMES[] = {"",        "logon",    "timeout",   "relay",  "mode-change",
                                        "stopped", "answered", "no-answer", "failed", "sent",
                                        "deleted"};
    const auto i = static_cast<size_t>(c);
    return i < std::size(NAMES) ? NAMES[i] : "";  // a history written by a newer manager
}

void LinkEvents::post(LinkEvent& e, const char* devNo) {
    LinkEventSink* s = sink_.load();
    // With no sink the event is dropped, but any standard-error line was already added by the
    // caller.
    if (!s) return;
    e.ms = clock_.utcMs();
    // At most DEVNO_MAX bytes are copied into a field of DEVNO_MAX + 1 zeroed bytes, so the last
    // byte keeps the number terminated even at full length.
    std::strncpy(e.devNo, devNo, DEVNO_MAX);
    s->post(e);
}

void LinkEvents::online(const char* devNo, const VDIPAddress& at, LinkCause cause) {
    onLine_.add(std::string("vsp-manager: DTU ") + devNo + " on line at " + at.ToText() + " (" + linkCauseText(cause) +
                ")\n");
    LinkEvent e;
    e.kind = LinkEventKind::Online;
    e.cause = cause;
    e.addr = at;
    post(e, devNo);
}

void LinkEvents::offline(const char* devNo, LinkCause cause, const char* why) {
    offLine_.add(std::string("vsp-manager: DTU ") + devNo + " off line: " + why + "\n");
    LinkEvent e;
    e.kind = LinkEventKind::Offline;
    e.cause = cause;
    post(e, devNo);
}

void LinkEvents::deleted(const char* devNo, bool wasOnline) {
    // The history gets its Deleted event either way; only a DTU that was on line also gets a
    // standard-error line.
    if (wasOnline) offLine_.add(std::string("vsp-manager: DTU ") + devNo + " off line: it was deleted\n");
    LinkEvent e;
    e.kind = LinkEventKind::Offline;
    e.cause = LinkCause::Deleted;
    post(e, devNo);
}

void LinkEvents::moved(const char* devNo, const VDIPAddress& from, const VDIPAddress& to) {
    LinkEvent e;
    e.kind = LinkEventKind::Moved;
    e.addr = to;
    e.from = from;
    post(e, devNo);
}

void LinkEvents::action(const char* devNo, LinkEventKind kind, LinkCause outcome, int32_t value) {
    LinkEvent e;
    e.kind = kind;
    e.cause = outcome;
    e.value = value;
    post(e, devNo);
}
