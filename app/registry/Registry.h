#pragma once
// The port table and DTU records, and the list rows as data. One short lock
// guards them all; a function that needs it takes the guard, so the
// compiler sees that the caller holds it.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/rules/LedNums.h"
#include "app/rules/TextRules.h"
#include "link/LinkProtocol.h"
#include "net/VDIPAddress.h"
#include "vsp/PortReader.h"
#include "vsp/VirtualPort.h"

struct _tagDTU;

constexpr int PORT_COUNT = 255;  // records 0..254; index = COM number

class Registry;
// Proof that the registry's lock is held: it can be made of the registry
// alone, so a guard of any other mutex does not compile where one is asked for.
class RegGuard {
public:
    explicit RegGuard(const Registry& reg);
    RegGuard(const RegGuard&) = delete;
    RegGuard& operator=(const RegGuard&) = delete;

private:
    std::lock_guard<std::mutex> lock_;
};
// A DTU as the window and the dialogs name it: its row's creation number.
using DtuId = uint64_t;

// What the list shows of a DTU as of the last once-a-second refresh. The
// refresh compares it with the record to notice changes, so on line in the
// list is this, not the record's flag.
struct RowShown {
    bool on = false;
    VDIPAddress addr;    // 0.0.0.0:0 while off line
    int64_t logon = 0;   // FILETIME; 0: never
    uint32_t tx = 0, rx = 0;
    bool operator==(const RowShown&) const = default;
};

// The Last Logon Time as the list and the shell show it.
std::string logonText(int64_t ft);

// A DTU's entry in the list: facts only; the window makes its cells.
struct Row {
    std::string caption;  // the device number
    RowShown shown;
    std::string leds;     // its LED numbers; empty on a port that has none
    std::string comment;
    bool checked = false;
    int groupId = 0;
    _tagDTU* dtu = nullptr;  // inside the core only
    DtuId seq = 0;           // creation order; the DTU's id
};

struct _tagDTU : DtuLinkState, std::enable_shared_from_this<_tagDTU> {
    char devNo[DEVNO_MAX + 1] = {};
    uint8_t ledMap[32] = {};
    bool fixedAddr = false;
    int32_t portNo = 0;
    std::atomic<int64_t> lastLogon{0};  // FILETIME of local time
    VDIPAddress addr;                   // under the registry lock
    std::atomic<int32_t> queryCount{0};  // queries sent (the relay pacer) since it went off line
    Row* listItem = nullptr;
    std::shared_ptr<_tagDTU> next;
};

struct _tagVSP : PortLine {
    std::shared_ptr<IVirtualPort> vsPortAx;
    std::unique_ptr<PortReader> reader;
    std::shared_ptr<_tagDTU> dtuHead;
    _tagDTU* dtuTail = nullptr;  // appending stays O(1) for long lists
    uint32_t selectedCount = 0;  // DTUs of the list that are selected
    // Modbus requests for a unit no DTU serves, and pieces that form no
    // request on a port that routes by unit: dropped.
    uint64_t unrouted = 0;
    uint8_t unroutedSaid[32] = {};  // the units already named on stderr
    uint64_t uncutBytes = 0;        // bytes of no request dropped since the last line
    std::optional<uint64_t> uncutSaidMs;  // when that line was written
};

// The rows as readers see them: in list order, each a `const Row*`.
class ConstRows {
public:
    using Rows = std::vector<std::unique_ptr<Row>>;
    explicit ConstRows(const Rows& rows) : rows_(rows) {}
    struct iterator {
        Rows::const_iterator at;
        const Row* operator*() const { return at->get(); }
        iterator& operator++() {
            ++at;
            return *this;
        }
        bool operator==(const iterator&) const = default;
    };
    iterator begin() const { return {rows_.begin()}; }
    iterator end() const { return {rows_.end()}; }
    size_t size() const { return rows_.size(); }
    const Row* operator[](size_t i) const { return rows_[i].get(); }

private:
    const Rows& rows_;
};

class Registry {
public:
    // `onSelectionChange` runs (lock held) whenever a check mark changes a
    // DTU's selection once the window's check hook is installed.
    explicit Registry(std::function<void()> onSelectionChange) : onSelectionChange_(std::move(onSelectionChange)) {}
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    _tagVSP& port(const RegGuard&, int n) { return vsp_[static_cast<size_t>(n)]; }
    // First match in port order, then list order; O(1) through the index.
    _tagDTU* findDtu(const RegGuard&, std::string_view devNo);
    Row* row(const RegGuard&, DtuId id);
    const std::vector<std::unique_ptr<Row>>& rows(const RegGuard&) const { return rows_; }
    const std::vector<int>& groups(const RegGuard&) const { return groups_; }
    void addGroup(const RegGuard&, int n);
    void removeGroup(const RegGuard&, int n);
    // The units of port `n` that more than one DTU lists, on a port that
    // sends each request to every DTU of its unit: "" when there are none.
    std::string unitClashes(const RegGuard&, int n);

    // A new DTU at the end of its port's list, with its row; null when the
    // number does not fit or the port is not open.
    _tagDTU* createDtu(const RegGuard&, int portNo, const std::string& devNo, const std::string& addrText,
                       const std::string& ledText, const std::string& comment, bool sel);
    // Takes the DTU and its row out; the record lives on while a reader
    // still holds it. `portEmpty`: its port has no DTU left.
    std::shared_ptr<_tagDTU> unlink(const RegGuard&, _tagDTU* dtu, bool& portEmpty);
    void renameDtu(const RegGuard&, _tagDTU* dtu, const std::string& devNo);

    void setChecked(const RegGuard&, Row* row, bool checked);
    // Selects or deselects a DTU, keeping its port's count.
    void setSelected(const RegGuard&, _tagDTU* dtu, bool on);
    // A port (re)opens with an empty list.
    void clearList(const RegGuard&, int n);
    void installCheckHook(const RegGuard&) { checkHook_ = true; }
    // The DTUs whose shown facts may have changed since the last call (the
    // supervision's refresh); each is in the list.
    std::vector<_tagDTU*> takeChanged(const RegGuard&);
    // The same for the health sampler, a set of its own.
    std::vector<_tagDTU*> takeHealthChanged(const RegGuard&);
    // Goes up with every change of a row's facts or of the rows and groups,
    // so that a view which saw the same number has nothing to take over.
    // Whoever writes a row outside this class calls rowsChanged().
    uint64_t rowsGen(const RegGuard&) const { return rowsGen_; }
    // Goes up whenever a device number comes or goes.
    uint64_t numbersGen(const RegGuard&) const { return numbersGen_; }
    std::vector<std::string> deviceNumbers(const RegGuard&) const;
    void rowsChanged(const RegGuard&) { ++rowsGen_; }

private:
    friend class RegGuard;
    void onCheckChanged(const RegGuard& g, Row* row, bool checked);
    void indexAdd(_tagDTU* dtu);
    void indexRemove(_tagDTU* dtu);

    mutable std::mutex lock_;  // records, lists, rows; short work only
    std::array<_tagVSP, PORT_COUNT> vsp_;
    std::vector<std::unique_ptr<Row>> rows_;
    std::unordered_map<DtuId, Row*> byId_;
    // Device number to every DTU with it (one, unless a hand-edited file
    // gives a number twice).
    std::unordered_map<std::string, std::vector<_tagDTU*>> byDevNo_;
    std::vector<int> groups_;  // port numbers in the order their groups were added
    DtuId rowSeq_ = 0;
    uint64_t rowsGen_ = 0;
    uint64_t numbersGen_ = 0;
    bool checkHook_ = false;
    bool inCheckChange_ = false;
    std::function<void()> onSelectionChange_;
    DtuChanges changes_{0}, healthChanges_{1};
};

inline RegGuard::RegGuard(const Registry& reg) : lock_(reg.lock_) {}

// A port whose DTUs' lists route: LED numbers of a controller protocol, or
// the unit ids of a Modbus port.
inline bool showsLeds(const PortLine& p) { return !cutsBursts(p.serProto) || p.modbus; }
// The largest number a DTU of a port with that protocol may list.
inline unsigned listMax(SerProto proto, bool modbus) { return cutsBursts(proto) && modbus ? UNIT_MAX : LED_MAX; }
