// The queue of a port whose program reads slower than its DTUs send, without
// a terminal: datagrams pushed (new ones, or the rest of one partly written),
// the program taking pieces of any size, the queue cleared. Checked against a
// model of whole datagrams: the same ones are taken or dropped, what waits
// is their bytes in order in at most two spans, and the cost counted against
// the limit is each datagram's bytes left plus its entry cost.
#include <deque>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "vsp/DatagramRing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in{data, size};
    const size_t limit = 64 + in.wide(2) % 8192;
    DatagramRing ring(limit);
    std::deque<std::string> model;  // what is left of each datagram
    size_t cost = 0;
    uint32_t serial = 0;
    while (in.n > 0) {
        const uint8_t op = in.next();
        if (op % 8 < 4) {
            const size_t len = 1 + in.wide(2) % (op % 8 == 3 ? 3000 : 200);
            // Partly written only when nothing waits, as the port writes at once then.
            const size_t done = model.empty() && (op & 0x80) ? in.wide(2) % len : 0;
            std::string d = std::to_string(serial++) + ":";
            while (d.size() < len) d += static_cast<char>('a' + d.size() % 26);
            d.resize(len);
            const bool fits = done > 0 || cost + len + DatagramRing::ENTRY_COST <= limit;
            FUZZ_CHECK(ring.fits(len) == (cost + len + DatagramRing::ENTRY_COST <= limit));
            FUZZ_CHECK(ring.push(reinterpret_cast<const uint8_t*>(d.data()), len, done) == fits);
            if (fits) {
                model.push_back(d.substr(done));
                cost += len - done + DatagramRing::ENTRY_COST;
            }
        } else if (op % 8 < 7) {
            size_t n = in.wide(2);
            size_t waiting = 0;
            for (const std::string& d : model) waiting += d.size();
            n = waiting ? n % (waiting + 1) : 0;
            ring.consume(n);
            cost -= n;
            while (n > 0) {
                const size_t take = std::min(n, model.front().size());
                model.front().erase(0, take);
                n -= take;
                if (!model.front().empty()) break;
                model.pop_front();
                cost -= DatagramRing::ENTRY_COST;
            }
        } else {
            ring.clear();
            model.clear();
            cost = 0;
        }
        iovec iov[2];
        const int k = ring.spans(iov);
        std::string got, want;
        for (int i = 0; i < k; ++i) {
            FUZZ_CHECK(iov[i].iov_len > 0);
            got.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        }
        for (const std::string& d : model) want += d;
        FUZZ_CHECK(got == want);
        FUZZ_CHECK(ring.cost() == cost && ring.bytes() == want.size() && ring.datagrams() == model.size());
        FUZZ_CHECK(ring.empty() == model.empty());
    }
    return 0;
}
