#pragma once
// The core's one way for Modbus between the ports' programs, the gateway
// and the DTUs: which DTU serves a unit (one rule, for a port's program and
// for the gateway), the gateway's requests sent in the DTU's envelope, each
// DTU's answers handed to the writer of the request they answer (the port's
// program or the gateway, through its sink), or dropped and counted. A DTU's
// one outstanding request is its ModbusState, which every writer claims.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "app/modbus/ModbusSink.h"
#include "app/network/Uplink.h"
#include "app/registry/Registry.h"
#include "net/Clock.h"
#include "vsp/PortReader.h"

class ModbusLinks {
public:
    ModbusLinks(Registry& reg, Uplink& net, Clock& clock, DropLog& drops)
        : reg_(reg), net_(net), clock_(clock), drops_(drops) {}

    // --- routes (ModbusRoutes.cpp)
    // The selected, on-line DTUs of port `port` that serve `unit` (see
    // ReaderHost::collectUnit); those that serve it but cannot take it have
    // the drop counted. Returns how many serve it.
    size_t collectUnit(int port, int unit, std::vector<ReaderTarget>& out);
    // For the gateway: the DTU of a Modbus port that serves `unit`, by the
    // same rule over every such port, preferring one that can take a
    // request now (`ready`); null when none serves it.
    std::shared_ptr<DtuLinkState> route(int unit, bool& ready);
    // Every selected, on-line DTU a port's reader would send unit 0 to.
    std::vector<std::shared_ptr<DtuLinkState>> broadcastRoutes();
    enum class Send { Sent, Busy, Draining, Gone, Failed };
    // The gateway's request `seq` to the DTU. Sent: it left whole at `atUs`
    // and is the DTU's outstanding request. Busy: another writer's request
    // younger than `staleUs` is out. Draining: the DTU may not be asked
    // before `atUs`. Gone: the DTU cannot take it. Failed: the socket did not
    // take it (counted as the DTU's drop); the DTU is free again.
    Send send(const std::shared_ptr<DtuLinkState>& dtu, const uint8_t* rtu, int len, uint64_t seq, uint64_t staleUs,
              uint64_t& atUs);
    // The gateway gave up on its request `seq`: the DTU drains.
    void expire(DtuLinkState& dtu, uint64_t seq);
    // The gateway's outstanding request `seq`, sent again after an unclear
    // answer: Sent; Failed (the socket did not take it; it stays
    // outstanding, for the first sending's answer may still come); Gone
    // (not sent: the DTU cannot take it, or the request is over).
    Send askAgain(const std::shared_ptr<DtuLinkState>& dtu, const uint8_t* rtu, int len, uint64_t seq);

    // --- answers (ModbusAnswers.cpp)
    // What DTU `dtu` sent to its Modbus port: each answer to the writer of
    // the request it answers (the program's while `programSeq` is still its
    // latest request, through `toPort(const uint8_t*, int)`; the gateway's
    // through the sink), the rest dropped as late or duplicate. True when
    // the program's request had an unclear answer: its reader may ask again
    // later. Socket worker.
    template <class ToPort>
    bool answers(_tagDTU& dtu, const std::atomic<uint64_t>& programSeq, const uint8_t* p, int n, ToPort&& toPort);
    // The gateway's answers go there from now on (null: none).
    void setSink(std::shared_ptr<ModbusSink> sink);
    std::shared_ptr<ModbusSink> sink();

private:
    // The gateway's request `seq` to `d` in its envelope: claimed first, or
    // (`again`) sent once more while it is outstanding.
    Send out(_tagDTU& d, const uint8_t* rtu, int len, uint64_t seq, bool again, uint64_t staleUs, uint64_t& atUs);
    // The answer `v` of `dtu` was the gateway's; false when it is late there.
    bool toGateway(_tagDTU& dtu, const GuardVerdict& v, std::shared_ptr<ModbusSink>& sink);
    // Counted; an unclear answer to the gateway's request lets it ask again.
    void dropAnswer(_tagDTU& dtu, const GuardVerdict& v, std::shared_ptr<ModbusSink>& sink);

    Registry& reg_;
    Uplink& net_;
    Clock& clock_;
    DropLog& drops_;
    std::vector<_tagDTU*> missed_;  // collectUnit's own, under the registry lock
    std::mutex sinkLock_;
    std::shared_ptr<ModbusSink> sink_;
};

template <class ToPort>
bool ModbusLinks::answers(_tagDTU& dtu, const std::atomic<uint64_t>& programSeq, const uint8_t* p, int n,
                          ToPort&& toPort) {
    std::shared_ptr<ModbusSink> sink;
    bool unclear = false;
    // Under the DTU's Modbus lock, a leaf: what follows takes none of its own around it.
    dtu.modbus.answers(clock_, p, n, [&](const GuardVerdict& v) {
        if (v.kind == GuardVerdict::Deliver && v.owner.kind == ModbusOwner::Program && v.owner.seq == programSeq.load())
            toPort(v.p, v.len);
        else if (!(v.kind == GuardVerdict::Deliver && v.owner.kind == ModbusOwner::Gateway && toGateway(dtu, v, sink)))
            dropAnswer(dtu, v, sink);
        if (v.kind == GuardVerdict::Unclear && v.owner.kind == ModbusOwner::Program) unclear = true;
    });
    return unclear;
}
