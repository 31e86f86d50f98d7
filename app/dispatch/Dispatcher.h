#pragma once
// Receive dispatch: runs on the socket's worker thread for every packet,
// decides by type and mode which handler runs, and keeps the DTU records up
// to date.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "app/relay/FoldedLines.h"
#include "app/modbus/ModbusLinks.h"
#include "app/network/Uplink.h"
#include "app/relay/RelaySession.h"
#include "app/registry/Registry.h"
#include "link/LinkProtocol.h"
#include "link/RelayStream.h"
#include "link/Mgmt.h"
#include "net/Clock.h"

class Dispatcher {
public:
    Dispatcher(Registry& reg, Uplink& net, RelaySession& relay, Clock& clock, DropLog& drops, LinkEvents& events,
               ModbusLinks& modbus)
        : reg_(reg), net_(net), relay_(relay), clock_(clock), drops_(drops), events_(events), modbus_(modbus) {}

    // `relayStream`: it came over the stream to the relay, whose only peer is the relay.
    // `hold`: serial data may wait in its port until endBatch.
    // `wire`: the bytes that count as received (less than `len` for the rest
    // of a packet split on the relay stream); 0: `len`.
    void dispatchPacket(const VDIPAddress& from, const uint8_t* data, uint32_t len, bool relayStream = false,
                        bool hold = false, uint32_t wire = 0);
    // One read of a stream to the relay, cut into its packets. Each
    // connection is cut on its own: `newStream` when it is made, `endStream`
    // when it closes.
    void dispatchStream(const void* stream, const VDIPAddress& from, const uint8_t* data, uint32_t len);
    // Bytes of the stream wait for what decides them: how long until
    // `streamIdle` is due (0: at once), -1 when nothing waits. `streamIdle`
    // first asks the relay about a DTU, whose answer comes behind the bytes
    // that wait and decides them; only when the longest wait is over are
    // they handed on undecided.
    int streamWaitMs(const void* stream);
    void streamIdle(const void* stream);
    // The longest wait: `ms`, or 0 for the relay's keep-alive interval;
    // `ask`: ask the relay meanwhile.
    void setStreamWait(int ms, bool ask) {
        streamWaitMs_ = ms;
        streamAsk_ = ask;
    }
    void newStream(const void* stream);
    void endStream(const void* stream);
    RelayStreamCutter::Counts streamCounts();
    // Queries sent to the relay to decide bytes that waited.
    uint64_t streamQueries() const { return streamQueries_; }
    // Writes what the packets of one receive call held back in their ports.
    void endBatch();
    // Says how many moves a minute that is over left unnamed.
    void flushMoves() { moves_.flush(); }
    // The management channel answers are handed to has one owner: taken
    // unless another owner waits for an answer before `nowMs` passes its
    // `until`; false: busy. `release` gives it up when `ch` owns it (null:
    // any), back to the listener if one is set.
    bool claimMgmt(const std::shared_ptr<MgmtChannel>& ch, uint64_t nowMs);
    void releaseMgmt(const MgmtChannel* ch);
    // The properties dialog's channel hears answers whenever nobody else has
    // borrowed the channel (the shell's `state`), and gets it back after.
    void setMgmtListener(const std::shared_ptr<MgmtChannel>& ch, uint64_t nowMs);
    void clearMgmtListener(const MgmtChannel* ch);
    // Relay packets that came from another endpoint than the relay's.
    uint64_t strangerPackets() const { return strangers_; }
    // Serial data for an on-line DTU from neither the DTU's endpoint nor the relay.
    uint64_t strangerData() const { return strangerData_; }

private:
    bool knows(std::string_view devNo);
    // Relay packets count only when they come from the relay.
    bool fromRelay(const VDIPAddress& from, bool relayStream) const;
    void onDtuLogon(const VDIPAddress& from, const LinkPacket& p, uint32_t len);
    // `viaRelay`: it came from the relay, which speaks for the DTU; otherwise
    // only the DTU's own endpoint counts.
    void onDtuData(const VDIPAddress& from, const LinkPacket& p, uint32_t len, bool hold, bool viaRelay);
    void onRelayDtuState(const uint8_t* data, uint32_t len);
    // Serial data into its port; counted when the port took none.
    void toPort(const std::shared_ptr<IVirtualPort>& port, _tagDTU& dtu, int portNo, const uint8_t* p, int n, bool hold);
    void onMgmtResponse(const LinkPacket& p, uint32_t len);
    // Counted, and named on stderr at most once a minute per sender: a relay
    // behind NAT or on another address would otherwise leave no hint.
    void stranger(const VDIPAddress& from);
    // Names the sender of `line` unless it was named in the last minute.
    bool nameSender(const VDIPAddress& from);
    // Joined or split packets on the relay stream: one line a minute at most.
    void reportStream(const RelayStreamCutter::Counts& before, const RelayStreamCutter::Counts& after);

    Registry& reg_;
    Uplink& net_;
    RelaySession& relay_;
    Clock& clock_;
    DropLog& drops_;
    LinkEvents& events_;
    ModbusLinks& modbus_;  // what a Modbus port's DTU sends goes there
    std::mutex propLock_;
    std::shared_ptr<MgmtChannel> propForm_;
    std::shared_ptr<MgmtChannel> listener_;
    std::mutex heldLock_;  // a socket being replaced may still deliver
    std::vector<std::shared_ptr<IVirtualPort>> held_;
    std::atomic<uint64_t> strangers_{0}, strangerData_{0};
    struct Stream {
        explicit Stream(RelayStreamCutter::Numbers numbers) : cut(std::move(numbers)) {}
        RelayStreamCutter cut;
        int64_t waitAt = -1;  // the wait the two below are about
        uint64_t sinceMs = 0;
        bool asked = false;
    };
    Stream& streamOf(const void* stream);  // under streamLock_
    // The numbers of the DTUs we know, made anew only when they change.
    std::shared_ptr<const DeviceNumbers> knownNumbers();
    int longestWaitMs() const;
    std::mutex streamLock_;  // a replaced connection's worker may still deliver
    std::map<const void*, Stream> streams_;
    std::shared_ptr<const DeviceNumbers> numbers_;  // under streamLock_
    uint64_t numbersGen_ = 0;
    std::atomic<int> streamWaitMs_{0};
    std::atomic<bool> streamAsk_{true};
    std::atomic<uint64_t> streamQueries_{0};
    RelayStreamCutter::Counts endedStreams_;  // what closed connections counted
    uint64_t streamSaid_ = 0;  // ms of the last line about the stream; 0: never
    FoldedLines moves_{clock_, "DTU moves"};  // a DTU that moved while on line
    std::mutex strangerLock_;  // the UDP worker, or a relay stream's
    std::unordered_map<uint64_t, uint64_t> strangerLine_;  // sender -> ms of its last line
};
