#pragma once
// Opening and closing the virtual ports of the port table, each with its
// reader thread; what a reader asks of the rest of the manager is answered
// here.
#include <functional>
#include <memory>

#include "app/modbus/ModbusLinks.h"
#include "app/network/Uplink.h"
#include "app/registry/Registry.h"
#include "net/Clock.h"
#include "vsp/PortReader.h"

using PortMaker = std::function<std::shared_ptr<IVirtualPort>()>;

class PortTable : public ReaderHost {
public:
    PortTable(Registry& reg, Uplink& net, Clock& clock, DropLog& drops, ModbusLinks& modbus, PortMaker makePort)
        : reg_(reg), net_(net), clock_(clock), drops_(drops), modbus_(modbus), makePort_(std::move(makePort)) {}

    // Window thread: only it opens and closes ports.
    bool openPort(int n, NetProto netProto, AppProto appProto, SerProto serProto);
    void closePort(int n);
    bool portOpen(int n) const;
    bool portInUse(int n) const;  // another program has the port open
    SerProto portSerProto(int n) const;
    bool portLineGap(int n) const;
    // Of every port, indexed by its number, in one look under the lock:
    // bursts at line speed, the bytes a slow program left no room for, and
    // those that came while no program had the port open.
    struct PortState {
        bool lineGap = false;
        bool modbus = false;
        uint64_t dropped = 0;
        uint64_t unopened = 0;
        uint64_t unrouted = 0;  // Modbus requests for a unit no DTU serves, pieces of no request
    };
    std::vector<PortState> portStates() const;
    PortState portState(int n) const;
    void setLineGap(int n, bool on);
    void setModbus(int n, bool on);
    bool portModbus(int n) const;
    // Why the last openPort failed, when a system call said so.
    SysError lastError() const { return lastError_; }

    uint32_t headerGen() const override { return net_.headerGen(); }
    NetMode linkMode() const override { return net_.mode(); }
    void relayCredentials(std::string& user, std::string& pwd) const override { net_.credentials(user, pwd); }
    bool relayRefused() const override { return net_.relayRefused; }
    VDIPAddress relayAddress() const override { return net_.relayAddr; }
    std::shared_ptr<VDAsyncSocket> socket() const override { return net_.socket(); }
    TrafficTap* tap() const override { return net_.tap; }
    size_t collectTargets(int port, bool firstOnly, int led, std::vector<ReaderTarget>& out) override;
    size_t collectUnit(int port, int unit, std::vector<ReaderTarget>& out) override {
        return modbus_.collectUnit(port, unit, out);
    }
    bool addressOf(const DtuLinkState& dtu, VDIPAddress& at) override;
    void unrouted(int port, int unit) override;
    void uncut(int port, int bytes) override;

private:
    Registry& reg_;
    Uplink& net_;
    Clock& clock_;
    DropLog& drops_;
    ModbusLinks& modbus_;
    std::vector<_tagDTU*> missed_;  // collectTargets' own, under the registry lock
    PortMaker makePort_;
    SysError lastError_;
};
