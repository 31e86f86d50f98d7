/*
 * make() builds the header once into head_ with an empty device number and sets room_ to its size;
 * wrap() copies those room_ bytes and writes in the DTU's number.
 */
#include "vsp/DtuEnvelope.h"

#include <algorithm>

void DtuEnvelope::make(NetMode mode, AppProto app, std::string_view user, std::string_view pwd) {
    relay_ = mode == NetMode::Relay;
    if (relay_) {
        room_ = encodeRelayDtuHeader(head_, RelayData, user, pwd, "");
    } else if (app == AppProto::LinkHeader) {
        encodeLinkHeader(head_, "", DtuData);
        room_ = LINK_HEADER_SIZE;
    } else {
        room_ = 0;
    }
}

void DtuEnvelope::wrap(uint8_t* pkt, std::string_view devNo) const {
    std::copy_n(head_, room_, pkt);
    if (relay_)
        setRelayDevNo(pkt, devNo);
    else if (room_ == LINK_HEADER_SIZE)
        setLinkDevNo(pkt, devNo);
}
