#include "link/RelayStream.h"

#include <algorithm>
#include <cstring>

#include "link/LinkProtocol.h"

namespace {
// The size of a packet of this type, or 0 when it runs to the next header.
size_t fixedSize(uint8_t type) {
    switch (type) {
    case RelayLogonAnswer: return RELAY_LOGON_ANSWER_SIZE;
    case RelayDtuState: return RELAY_DTU_STATE_SIZE;
    case DtuGetState:
    case DtuGetState | ANSWER_FLAG: return LINK_HEADER_SIZE + DTU_STATE_SIZE;
    case DtuGetConfig:
    case DtuGetConfig | ANSWER_FLAG: return LINK_HEADER_SIZE + DTU_CONFIG_SIZE;
    default: return 0;
    }
}

bool carriedType(uint8_t type) {
    switch (type) {
    case DtuData:
    case RelayDtuData:
    case RelayDtuState:
    case DtuRestart:
    case DtuGetState:
    case DtuGetConfig:
    case DtuSetConfig:
    case DtuRestart | ANSWER_FLAG:
    case DtuGetState | ANSWER_FLAG:
    case DtuGetConfig | ANSWER_FLAG:
    case DtuSetConfig | ANSWER_FLAG: return true;
    default: return false;
    }
}
}  // namespace

bool RelayStreamCutter::strongHeader(const uint8_t* p) const {
    const uint8_t type = p[LINK_HEADER_SIZE - 1];
    if (type == RelayLogonAnswer)
        return logonAwaited_ && logonAwaited_() && std::all_of(p, p + DEVNO_FIELD, [](uint8_t b) { return b == 0; });
    if (!carriedType(type)) return false;
    const auto* nul = static_cast<const uint8_t*>(std::memchr(p, 0, DEVNO_FIELD));
    if (!nul || nul == p) return false;
    if (!std::all_of(p, nul, [](uint8_t b) { return b >= 0x20; })) return false;  // no device number has control bytes
    return known_(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(nul - p)));
}

size_t RelayStreamCutter::scan(size_t from, size_t end) const {
    for (size_t k = from; k + LINK_HEADER_SIZE <= end; ++k)
        if (strongHeader(work_.data() + k)) return k;
    return end;
}

void RelayStreamCutter::continuation(size_t from, size_t to, const Emit& emit) {
    if (to <= from) return;
    out_.resize(LINK_HEADER_SIZE + (to - from));
    encodeLinkHeader(out_.data(), lastDev_, lastType_);
    std::memcpy(out_.data() + LINK_HEADER_SIZE, work_.data() + from, to - from);
    emit(out_.data(), out_.size(), to - from);
}

void RelayStreamCutter::reset() {
    carry_.clear();
    boundary_ = true;
    inData_ = false;
}

void RelayStreamCutter::feed(const uint8_t* p, size_t n, bool more, const Emit& emit) {
    work_.assign(carry_.begin(), carry_.end());
    work_.insert(work_.end(), p, p + n);
    const size_t carried = carry_.size();
    bool trusted = boundary_;  // a packet starts at pos for certain
    carry_.clear();
    boundary_ = false;
    const size_t end = work_.size();
    // The end of the read: the last bytes wait when more is coming, as they
    // may begin a header that the next read completes.
    auto keep = [&](size_t from, bool head) {
        carry_.assign(work_.begin() + static_cast<std::ptrdiff_t>(from), work_.end());
        boundary_ = head;
    };
    auto heldFrom = [&](size_t bodyStart) {
        return more ? std::max(bodyStart, end - std::min<size_t>(end, LINK_HEADER_SIZE - 1)) : end;
    };
    size_t pos = 0;
    while (pos < end) {
        if (!trusted) {
            // A read that does not start with a header we know: the rest of
            // the last data packet, or bytes of nobody.
            if (end - pos >= LINK_HEADER_SIZE && strongHeader(work_.data() + pos)) {
                trusted = true;
                continue;
            }
            const size_t next = scan(pos + 1, end);
            const size_t to = next == end ? heldFrom(pos) : next;
            if (inData_) {
                continuation(pos, to, emit);
                if (to > carried) ++counts_.split;
            } else {
                counts_.dropped += to - pos;
            }
            if (next == end) {
                if (to < end) keep(to, false);
                return;
            }
            if (inData_) ++counts_.joined;
            pos = next;
            trusted = true;
            continue;
        }
        const uint8_t* at = work_.data() + pos;
        if (end - pos < LINK_HEADER_SIZE) return keep(pos, true);
        LinkPacket h;
        if (parseLinkPacket(at, LINK_HEADER_SIZE, h) != Parsed::Complete) {
            trusted = false;
            inData_ = false;
            continue;
        }
        if (const size_t size = fixedSize(h.type)) {
            if (end - pos < size) return keep(pos, true);
            emit(at, size, size);
            pos += size;
            inData_ = false;
            boundary_ = pos == end;  // the next read starts a packet
            continue;
        }
        const size_t body = pos + LINK_HEADER_SIZE;
        const size_t next = scan(body, end);
        const size_t to = next == end ? heldFrom(body) : next;
        if (to == body && next == end && body < end) return keep(pos, true);  // not a byte of its body yet
        emit(at, to - pos, to - pos);
        lastDev_ = h.devNo;
        lastType_ = h.type;
        inData_ = true;
        if (next == end) {
            if (to < end) keep(to, false);
            return;
        }
        ++counts_.joined;
        pos = next;
    }
}
