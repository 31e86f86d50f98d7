/*
 * Parses the command line's listen text into options, makes the gateway under a shared_ptr and
 * starts it. On any failure the error line is filled and no gateway is kept, so port() then gives
 * 0.
 */
#include "gateway/GatewayRun.h"

#include "net/ListenAddress.h"

GatewayRun::~GatewayRun() {
    if (gw_) gw_->stop();
}

bool GatewayRun::start(ModbusLinks& links, Clock& clock, const std::string& listen, int timeoutMs, std::string& error) {
    GatewayOptions o;
    if (!parseListenAddress(listen, o.listen)) {
        error = "vsp-manager: --modbus-tcp takes [ADDRESS:]PORT, such as 1502 or 0.0.0.0:1502, not " + listen;
        return false;
    }
    o.timeoutMs = timeoutMs;
    gw_ = std::make_shared<ModbusGateway>(links, clock, o);
    SysError e;
    if (gw_->start(e)) return true;
    error = "vsp-manager: Modbus TCP on " + listen + ": " + e.text();
    gw_.reset();
    return false;
}
