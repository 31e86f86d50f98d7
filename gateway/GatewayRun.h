#pragma once
// The gateway as the program runs it: made from the command line's address,
// stopped when this goes (before the manager).
#include <memory>
#include <string>

#include "gateway/ModbusGateway.h"

class GatewayRun {
public:
    GatewayRun() = default;
    GatewayRun(const GatewayRun&) = delete;
    GatewayRun& operator=(const GatewayRun&) = delete;
    ~GatewayRun();
    // `listen`: see parseListenAddress. False with the line to say.
    bool start(ModbusLinks& links, Clock& clock, const std::string& listen, int timeoutMs, std::string& error);
    uint16_t port() const { return gw_ ? gw_->port() : 0; }

private:
    std::shared_ptr<ModbusGateway> gw_;
};

