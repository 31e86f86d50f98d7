#pragma once
// What goes in front of the bytes for a DTU: in the relay mode the relay's
// header (our credentials and the DTU's device number), on a port with the
// link header that header, else nothing. Made once for a mode and its
// credentials; each packet then only takes its DTU's number. The port
// reader and the gateway's requests are framed by it alone.
#include <cstdint>
#include <string_view>

#include "link/LinkProtocol.h"
#include "link/NetMode.h"
#include "vsp/PortProtocols.h"

class DtuEnvelope {
public:
    void make(NetMode mode, AppProto app, std::string_view user, std::string_view pwd);
    int room() const { return room_; }
    bool relay() const { return relay_; }
    // The envelope of DTU `devNo` into the first room() bytes of `pkt`.
    void wrap(uint8_t* pkt, std::string_view devNo) const;
    // Of `sent` bytes of a packet, those counted as the DTU's: the relay's
    // device-number field is not.
    uint32_t counted(int sent) const { return static_cast<uint32_t>(relay_ ? sent - DEVNO_FIELD : sent); }

private:
    uint8_t head_[RELAY_DTU_HEADER] = {};
    int room_ = 0;
    bool relay_ = false;
};
