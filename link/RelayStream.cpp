#include "link/RelayStream.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {
std::string_view text(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }
const DeviceNumbers& noNumbers() {
    static const DeviceNumbers none;
    return none;
}
}  // namespace

RelayStreamCutter::At RelayStreamCutter::headerAt(const uint8_t* p, size_t n) const {
    const DeviceNumbers& known = known_ ? *known_ : noNumbers();
    if (p[0] == 0) {
        const Parsed r = parseLogonAnswerHeader(p, n);
        if (r == Parsed::Complete) return At::Yes;
        return r == Parsed::Short && logonDue_ ? At::Maybe : At::No;
    }
    const auto* nul = static_cast<const uint8_t*>(std::memchr(p, 0, std::min(n, static_cast<size_t>(DEVNO_FIELD))));
    if (!nul) {
        if (n >= static_cast<size_t>(DEVNO_FIELD)) return At::No;
        return known.begins(text(p, n)) ? At::Maybe : At::No;
    }
    const std::string_view number = text(p, static_cast<size_t>(nul - p));
    if (known.has(number)) return At::Yes;
    // A known number at its end starts a header of its own there.
    for (size_t i = 1; i < number.size(); ++i)
        if (known.has(number.substr(i))) return At::No;
    std::string_view devNo;
    switch (parsePlainHeader(p, n, devNo)) {
    case Parsed::Complete: return At::Yes;
    case Parsed::Short: return At::Maybe;
    case Parsed::Bad: break;
    }
    return At::No;
}

size_t RelayStreamCutter::nextHeader(const uint8_t* p, size_t from, size_t end, At& at) const {
    for (size_t k = from; k < end; ++k)
        if ((at = headerAt(p + k, end - k)) != At::No) return k;
    at = At::No;
    return end;
}

void RelayStreamCutter::reset() {
    in_ = In::Header;
    buf_.clear();
    base_ = 0;
    handed_ = 0;
    whole_.clear();
    ours_ = headSent_ = false;
}

void RelayStreamCutter::feed(const uint8_t* p, size_t n, const Emit& emit) {
    known_ = numbers_ ? numbers_() : nullptr;
    readFrom_ = buf_.size();
    splitSeen_ = false;
    inPacketAtRead_ = in_ == In::Pieces;
    buf_.insert(buf_.end(), p, p + n);
    process(emit);
}

int64_t RelayStreamCutter::waitingAt() const {
    switch (in_) {
    case In::Whole: return ours_ ? headAt_ : -1;
    case In::Pieces: return ours_ && buf_.size() > handed_ ? base_ + static_cast<int64_t>(handed_) : -1;
    default: return -1;
    }
}

std::string RelayStreamCutter::askAbout() const {
    if (waitingAt() < 0 || !known_) return {};
    // The answer comes behind whatever the relay sent before it, not
    // always right behind the bytes that wait: its number must make no
    // header with any bytes before it.
    const std::string& number = known_->endsNone();
    if (number.empty()) return {};
    std::vector<uint8_t> probe(buf_.begin() + static_cast<std::ptrdiff_t>(handed_), buf_.end());
    const size_t tail = probe.size();
    probe.resize(tail + LINK_HEADER_SIZE);
    encodeLinkHeader(probe.data() + tail, number, RelayDtuState);
    At at;
    return nextHeader(probe.data(), 0, probe.size(), at) == tail && at == At::Yes ? number : std::string();
}

void RelayStreamCutter::idle(const Emit& emit) {
    if (in_ == In::Header) {
        // A header found waits for its rest; bytes that only might begin one are nobody's.
        if (buf_.empty() || headerAt(buf_.data(), buf_.size()) != At::Maybe) return;
        in_ = In::Nobody;
    }
    take(0, buf_.size(), emit);
    handed_ = buf_.size();
    if (in_ == In::Whole) {
        finish(emit);
        in_ = In::Nobody;
    }
}

void RelayStreamCutter::unhand(size_t k) {
    const size_t n = handed_ - k;
    switch (in_) {
    case In::Nobody: counts_.dropped -= std::min<uint64_t>(counts_.dropped, n); break;
    case In::Rest: counts_.longer -= std::min<uint64_t>(counts_.longer, n); break;
    case In::Whole: whole_.resize(whole_.size() - n); break;  // not handed on yet: nothing leaves
    case In::Pieces:
        if (ours_)
            counts_.stalled += n;
        else
            counts_.unknownBytes -= std::min<uint64_t>(counts_.unknownBytes, n);
        break;
    case In::Header: break;
    }
}

void RelayStreamCutter::take(size_t from, size_t to, const Emit& emit) {
    from = std::max(from, handed_);
    if (to <= from) return;
    const size_t n = to - from;
    const uint8_t* p = buf_.data() + from;
    switch (in_) {
    case In::Nobody: counts_.dropped += n; return;
    case In::Rest: counts_.longer += n; return;
    case In::Header: return;
    case In::Whole: {
        if (!ours_) {
            counts_.unknownBytes += n;
            return;
        }
        const size_t m = std::min(n, WHOLE_MAX - whole_.size());
        whole_.insert(whole_.end(), p, p + m);
        counts_.longer += n - m;
        if (whole_.size() == WHOLE_MAX) {  // no datagram is longer: what follows is nobody's
            finish(emit);
            in_ = In::Rest;
        }
        return;
    }
    case In::Pieces: break;
    }
    if (!ours_) {
        counts_.unknownBytes += n;
        return;
    }
    if (inPacketAtRead_ && !splitSeen_ && to > readFrom_) {
        ++counts_.split;
        splitSeen_ = true;
    }
    out_.resize(LINK_HEADER_SIZE + n);
    std::memcpy(out_.data(), head_, LINK_HEADER_SIZE);
    std::memcpy(out_.data() + LINK_HEADER_SIZE, p, n);
    emit(out_.data(), out_.size(), headSent_ ? n : out_.size());
    headSent_ = true;
}

void RelayStreamCutter::finish(const Emit& emit) {
    if (in_ == In::Pieces && ours_ && !headSent_) {
        emit(head_, LINK_HEADER_SIZE, LINK_HEADER_SIZE);
        headSent_ = true;
    }
    if (in_ == In::Whole && ours_) emit(whole_.data(), whole_.size(), whole_.size());
    whole_.clear();
}

bool RelayStreamCutter::start(size_t& pos, size_t end, const Emit& emit) {
    const uint8_t* p = buf_.data() + pos;
    const At at = headerAt(p, end - pos);
    if (at == At::Maybe) return false;
    if (at == At::No) {  // the stream did not begin with a header
        in_ = In::Nobody;
        return true;
    }
    if (end - pos < static_cast<size_t>(LINK_HEADER_SIZE)) return false;
    LinkPacket h;
    parseLinkPacket(p, LINK_HEADER_SIZE, h);  // a header has its NUL
    const bool ours = h.devNo.empty() || (known_ && known_->has(h.devNo));
    size_t layout = 0;
    const StreamCut cut = streamCutOf(h.type, layout);
    if (cut == StreamCut::Layout && end - pos < layout) return false;
    if (pos > readFrom_) ++counts_.joined;
    if (!ours) ++counts_.unknown;
    if (cut == StreamCut::Layout) {
        if (ours)
            emit(p, layout, layout);
        else
            counts_.unknownBytes += layout;
        pos += layout;
        in_ = In::Rest;
        return true;
    }
    std::memcpy(head_, p, LINK_HEADER_SIZE);
    headAt_ = base_ + static_cast<int64_t>(pos);
    ours_ = ours;
    headSent_ = inPacketAtRead_ = false;
    if (!ours) counts_.unknownBytes += LINK_HEADER_SIZE;
    pos += LINK_HEADER_SIZE;
    in_ = cut == StreamCut::Pieces ? In::Pieces : In::Whole;
    if (in_ == In::Whole) whole_.assign(head_, head_ + LINK_HEADER_SIZE);
    return true;
}

void RelayStreamCutter::process(const Emit& emit) {
    size_t pos = 0;
    const size_t end = buf_.size();
    while (pos < end) {
        if (in_ == In::Header) {
            if (!start(pos, end, emit)) break;  // the rest of the header waits
            bodyFrom_ = pos;
            continue;
        }
        At at;
        const size_t k = nextHeader(buf_.data(), pos, end, at);
        if (at == At::Yes && k < handed_) unhand(k);  // a header begun in bytes handed on already
        take(pos, k, emit);
        pos = k;
        if (at != At::Yes) break;  // all handed on, or the rest waits for what decides it
        finish(emit);
        in_ = In::Header;
        handed_ = 0;
    }
    // The packet's last bytes handed on stay for the next read to look at:
    // a header of a DTU we do not know may have begun in them.
    size_t keep = 0;
    if (in_ != In::Header) {
        keep = std::min({pos - std::min(pos, bodyFrom_), static_cast<size_t>(DEVNO_FIELD), pos});
        handed_ = std::max(handed_, pos) - pos + keep;
    }
    const size_t drop = pos - keep;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ += static_cast<int64_t>(drop);
    readFrom_ -= std::min(readFrom_, drop);
    bodyFrom_ -= std::min(bodyFrom_, drop);
    // An empty data packet is counted at once: nothing of it waits.
    if (in_ == In::Pieces && ours_ && !headSent_ && buf_.size() == handed_) finish(emit);
}
