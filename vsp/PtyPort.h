#pragma once
// A virtual serial port on a pseudo-terminal: port COMn is the slave side,
// reached through the link <dir>/COMn. The manager holds only the master, so
// the kernel's own count of the terminal's openers decides whether the port
// is in use: the master reports hang-up exactly while no program, of any
// user, holds the slave. The shared watcher's events only say when to look.
// What the DTUs send while no program has the port open is dropped and
// counted; while the program reads slower than they send, it waits in a
// bounded queue.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/VDEvent.h"
#include "vsp/DatagramRing.h"
#include "vsp/PtyWatcher.h"
#include "vsp/VirtualPort.h"

// Who may open the ports besides the manager's user (a service's ports for
// a group such as dialout); -1: as the system makes them. `terminals`: the
// folder of a devpts instance of the manager's own (PrivateTerminals.h) the
// terminals come from; "": the system's /dev/ptmx.
struct PtyAccess {
    int group = -1;
    int mode = -1;
    std::string terminals;
};

class PtyPort : public IVirtualPort {
public:
    // Bytes waiting for a slow program: a 2 MB burst from its DTUs fits with
    // room to spare; memory is taken only while the program lags.
    static constexpr size_t QUEUE_LIMIT = 4 << 20;
    static constexpr size_t ENTRY_COST = DatagramRing::ENTRY_COST;

    PtyPort(std::string linkDir, std::shared_ptr<PtyWatcher> watcher, PtyAccess access = {},
            size_t queueLimit = QUEUE_LIMIT)
        : dir_(std::move(linkDir)), watcher_(std::move(watcher)), access_(access), queue_(queueLimit) {}
    ~PtyPort() override;

    bool CreatePort(const std::string& name) override;
    bool Attach(const std::string& name) override;
    void SetStrictBaudrate(bool on) override { strict_ = on; }
    void SetDSR(bool on) override { dsr_ = on; }
    void SetCTS(bool on) override { cts_ = on; }
    int InQueueCount() override;
    int Read(uint8_t* buf, int count) override;
    // Whole datagrams: written now, queued behind what waits, or, past the
    // queue's limit, dropped whole and counted. Returns the bytes taken.
    int Write(const uint8_t* buf, int count) override;
    // Queued (within the same limit) until Flush writes the lot.
    int WriteHeld(const uint8_t* buf, int count) override;
    void Flush() override;
    void Delete() override;
    int LineSpeed() override;
    bool GetBoolProperty(PortProperty id) override;
    bool WaitInput(VDEvent& stop, int timeoutMs) override;
    void WakeReader() override { wake_.Set(); }
    SysError LastError() const override { return error_; }

    // Datagrams and bytes dropped because the queue was full.
    uint64_t droppedDatagrams() const { return droppedDatagrams_; }
    uint64_t DroppedBytes() const override { return droppedBytes_; }
    // Bytes dropped because no program had the port open.
    uint64_t UnopenedBytes() const override { return unopenedBytes_; }
    size_t queuedBytes() const;  // payload and bookkeeping, as counted against the limit

private:
    bool make(const std::string& name, bool takeOver);
    bool makeLocked(const std::string& name, bool takeOver);
    bool fail(const char* call);  // keeps errno, closes what was made
    void closeAll();
    // Reads the kernel's word on whether a program holds the port and
    // begins or ends the use by it. Any thread, under the lock.
    void settleLocked(std::string& say);
    std::string onEvent();                 // the watcher's call: look again
    void beginUseLocked(std::string& say);  // the first program opened the port
    void endUseLocked(std::string& say);    // the last one closed it
    // A terminal left exclusive by a program gone cannot be opened by the
    // next one: a new one takes its place under the same link (reader thread).
    void renew();
    // Drops what the DTUs sent while nobody listened; false when someone does.
    bool unheardLocked(size_t len, std::string& say);
    void unopenedLineLocked(std::string& say, bool last);  // the line for such drops, if due
    void flushLocked();          // writes what waits, as far as the program takes it
    void endDropBurstLocked(std::string& line);  // the line for the drops of a burst, if any
    // Keeps the datagram's bytes from `done` on, or, past the limit, drops
    // it whole (only when none of it was written). False when dropped.
    bool enqueueLocked(const uint8_t* buf, size_t len, size_t done);

    std::string dir_, link_, name_, slavePath_;
    std::shared_ptr<PtyWatcher> watcher_;
    const PtyAccess access_;
    mutable std::mutex mu_;  // the master, the queue, the use
    int master_ = -1, wd_ = -1;
    SysError error_;
    std::atomic<bool> inUse_{false};
    std::atomic<bool> renew_{false};
    VDEvent wake_{false};  // the watcher saw an open or close: the reader looks
    uint64_t unopenedBurstDatagrams_ = 0, unopenedBurstBytes_ = 0, unopenedLineMs_ = 0;
    std::atomic<uint64_t> unopenedBytes_{0};
    DatagramRing queue_;
    uint64_t burstDatagrams_ = 0, burstBytes_ = 0;
    std::atomic<uint64_t> droppedDatagrams_{0}, droppedBytes_{0};
    VDEvent kick_{false};  // the queue has something: the reader waits for room too
    std::atomic<bool> dsr_{false}, cts_{false}, strict_{true};
};

// Ports in `dir`, all watched by one watcher.
std::function<std::shared_ptr<IVirtualPort>()> ptyPortMaker(const std::string& dir, PtyAccess access = {});
