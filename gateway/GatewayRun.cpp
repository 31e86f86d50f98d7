#include "gateway/GatewayRun.h"

#include <arpa/inet.h>

#include <cstdlib>

bool parseListenAddress(const std::string& text, VDIPAddress& out) {
    const size_t colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    in_addr a{};
    char* end = nullptr;
    const unsigned long p = std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || *end || p > 65535 || inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = a;
    sa.sin_port = htons(static_cast<uint16_t>(p));
    out = VDIPAddress::FromSockaddr(sa);
    return true;
}

GatewayRun::~GatewayRun() {
    if (gw_) gw_->stop();
}

bool GatewayRun::start(Manager& core, Clock& clock, const std::string& listen, int timeoutMs, std::string& error) {
    GatewayOptions o;
    if (!parseListenAddress(listen, o.listen)) {
        error = "vsp-manager: --modbus-tcp takes PORT or ADDRESS:PORT, not " + listen;
        return false;
    }
    o.timeoutMs = timeoutMs;
    gw_ = std::make_shared<ModbusGateway>(core, clock, o);
    SysError e;
    if (gw_->start(e)) return true;
    error = "vsp-manager: Modbus TCP on " + listen + ": " + e.text();
    gw_.reset();
    return false;
}
