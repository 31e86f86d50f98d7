#pragma once
// Where a server of the manager listens, as its option gives it: "PORT"
// (on 127.0.0.1) or "ADDRESS:PORT" with a dotted IPv4 address. PORT is
// digits, 0 to 65535; 0 takes any free port, which `status` then names.
// One rule for every server (the metrics, the Modbus TCP gateway).
#include <string>

#include "net/VDIPAddress.h"

bool parseListenAddress(const std::string& text, VDIPAddress& out);
