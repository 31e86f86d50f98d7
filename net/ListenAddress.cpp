/*
 * Splits at the last colon, with the host defaulting to 127.0.0.1. out is filled only when both
 * the port and the IPv4 address parse.
 */
#include "net/ListenAddress.h"

#include <arpa/inet.h>

bool parseListenAddress(const std::string& text, VDIPAddress& out) {
    const size_t colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    // At most five digits, checked before stoul so that it cannot throw; 99999 then fails the
    // 65535 test.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long p = std::stoul(port);
    in_addr a{};
    if (p > 65535 || inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = a;
    sa.sin_port = htons(static_cast<uint16_t>(p));
    out = VDIPAddress::FromSockaddr(sa);
    return true;
}
