#include "link/RelayStream.h"

#include <algorithm>
#include <cstring>

Parsed RelayStreamCutter::header(const uint8_t* p, size_t n, StreamHeader& h) const {
    const Parsed r = parseStreamHeader(p, n, h);
    // Bytes above 0x7E are common enough in binary data that such a number
    // makes a header only when it is a DTU we know.
    if (r == Parsed::Complete && !h.plain && !known_(h.devNo)) return Parsed::Bad;
    return r;
}

void RelayStreamCutter::reset() {
    in_ = In::Start;
    buf_.clear();
    decided_ = 0;
    headSent_ = false;
}

bool RelayStreamCutter::holding() const {
    if (in_ == In::Start) return false;
    return buf_.size() > decided_ || (in_ == In::Data && ours_ && !headSent_);
}

void RelayStreamCutter::feed(const uint8_t* p, size_t n, const Emit& emit) {
    readFrom_ = buf_.size();
    splitSeen_ = false;
    inDataAtRead_ = in_ == In::Data;
    buf_.insert(buf_.end(), p, p + n);
    process(emit);
}

void RelayStreamCutter::idle(const Emit& emit) {
    if (in_ == In::Start) return;
    take(0, buf_.size(), emit);
    if (in_ == In::Data) headerOnly(emit);
    // Kept: a header may still begin in them and end in what comes next.
    decided_ = buf_.size();
}

void RelayStreamCutter::headerOnly(const Emit& emit) {
    if (!ours_ || headSent_) return;
    emit(head_, LINK_HEADER_SIZE, LINK_HEADER_SIZE);
    headSent_ = true;
}

void RelayStreamCutter::take(size_t from, size_t to, const Emit& emit) {
    from = std::max(from, decided_);
    if (to <= from) return;
    const size_t n = to - from;
    switch (in_) {
    case In::Start: return;
    case In::Rest: counts_.longer += n; return;
    case In::Nobody: counts_.dropped += n; return;
    case In::Data: break;
    }
    if (!ours_) {
        counts_.unknownBytes += n;
        return;
    }
    if (inDataAtRead_ && !splitSeen_ && to > readFrom_) {
        ++counts_.split;
        splitSeen_ = true;
    }
    out_.resize(LINK_HEADER_SIZE + n);
    std::memcpy(out_.data(), head_, LINK_HEADER_SIZE);
    std::memcpy(out_.data() + LINK_HEADER_SIZE, buf_.data() + from, n);
    emit(out_.data(), out_.size(), headSent_ ? n : out_.size());
    headSent_ = true;
}

void RelayStreamCutter::process(const Emit& emit) {
    size_t pos = 0;
    const size_t end = buf_.size();
    StreamHeader h;
    while (pos < end) {
        if (in_ != In::Start) {
            // The packet runs up to the first byte that is, or could still
            // be, the start of a header.
            size_t k = pos;
            Parsed r = Parsed::Bad;
            for (; k < end; ++k)
                if ((r = header(buf_.data() + k, end - k, h)) != Parsed::Bad) break;
            take(pos, k, emit);
            pos = k;
            if (r != Parsed::Complete) break;  // all handed on, or the rest waits
            if (in_ == In::Data) headerOnly(emit);
            if (pos < decided_) counts_.stalled += decided_ - pos;
            in_ = In::Start;
        }
        const Parsed r = header(buf_.data() + pos, end - pos, h);
        if (r == Parsed::Short) break;  // the rest of the header waits
        if (r == Parsed::Bad) {
            in_ = In::Nobody;
            take(pos, pos + 1, emit);
            ++pos;
            continue;
        }
        if (pos > readFrom_) ++counts_.joined;
        if (h.cut != StreamCut::ToNext && end - pos < h.size) break;  // the rest of the layout waits
        const bool ours = h.devNo.empty() || known_(h.devNo);
        if (!ours) ++counts_.unknown;
        if (h.cut != StreamCut::ToNext) {
            if (ours)
                emit(buf_.data() + pos, h.size, h.size);
            else
                counts_.unknownBytes += h.size;
            pos += h.size;
            in_ = h.cut == StreamCut::Exact ? In::Start : In::Rest;
        } else {
            std::memcpy(head_, buf_.data() + pos, LINK_HEADER_SIZE);
            ours_ = ours;
            headSent_ = inDataAtRead_ = false;
            if (!ours) counts_.unknownBytes += LINK_HEADER_SIZE;
            pos += LINK_HEADER_SIZE;
            in_ = In::Data;
        }
        decided_ = 0;  // a header is longer than what idle() can have handed on
    }
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
    decided_ -= std::min(decided_, pos);
    readFrom_ -= std::min(readFrom_, pos);
}
