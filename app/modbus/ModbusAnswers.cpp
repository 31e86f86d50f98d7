// The DTUs' answers that are the gateway's, and the drops of those that are nobody's.
#include "app/modbus/ModbusLinks.h"

// The sink is fetched at most once per batch of answers and kept in the caller's pointer. A
// missing sink, or one reporting the request over, gives false, and the caller drops the answer.
bool ModbusLinks::toGateway(_tagDTU& dtu, const GuardVerdict& v, std::shared_ptr<ModbusSink>& sink) {
    if (!sink) sink = this->sink();
    return sink && sink->answer(dtu, v.owner.seq, v.p, v.len);
}

void ModbusLinks::dropAnswer(_tagDTU& dtu, const GuardVerdict& v, std::shared_ptr<ModbusSink>& sink) {
    // Only an unclear answer to the gateway's request reaches the sink. The drop is counted as
    // Late for a Late verdict and as Duplicate for every other verdict.
    if (v.kind == GuardVerdict::Unclear && v.owner.kind == ModbusOwner::Gateway) {
        if (!sink) sink = this->sink();
        if (sink) sink->unclear(dtu, v.owner.seq, v.againUs);
    }
    drops_.drop(dtu, dtu.devNo, DropWay::FromDtu,
                v.kind == GuardVerdict::Late ? DropReason::Late : DropReason::Duplicate);
}

void ModbusLinks::setSink(std::shared_ptr<ModbusSink> sink) {
    std::lock_guard<std::mutex> lk(sinkLock_);
    sink_ = std::move(sink);
}

std::shared_ptr<ModbusSink> ModbusLinks::sink() {
    std::lock_guard<std::mutex> lk(sinkLock_);
    return sink_;
}
