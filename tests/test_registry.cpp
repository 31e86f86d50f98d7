/*
 * Tests the parsing and checking of LED-number lists, and the registry that holds each port's
 * DTUs. They also cover port opening and closing, and how row selection follows a port's serial
 * protocol. Most tests build a CoreFixture, open a port with openPort, add DTUs through
 * ManagerProbe::createDtu or the window's handlers, and then inspect the rows the fixture shows.
 * Order matters: createDtu refuses a port that is not open, and removing a port's last DTU closes
 * that port and clears its lookup index.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "support/TestSupport.h"

namespace {
// Turns the 256-bit map back into ascending numbers. Number n lives in byte n>>3 at bit n&7; for
// example, 21 is byte 2, bit 5.
std::vector<unsigned> bits(const uint8_t map[32]) {
    std::vector<unsigned> out;
    for (unsigned n = 0; n < 256; ++n)
        if (map[n >> 3] & (1u << (n & 7))) out.push_back(n);
    return out;
}
}  // namespace

// One row of the parser table: the input text, the normalised text parseLedNums must return, and
// the numbers that must be set in the map.
struct LedCase {
    const char* text;
    const char* norm;
    std::vector<unsigned> set;
};

class LedTable : public ::testing::TestWithParam<LedCase> {};

TEST_P(LedTable, ParseLedNums) {
    const LedCase& c = GetParam();
    uint8_t map[32];
    std::memset(map, 0xFF, sizeof map);  // whatever was there before is replaced
    // The returned text is the normalised list, not the input. Leading zeros go ("007" gives "7")
    // and duplicates stay in the text ("5,5"), but a number sets its bit only once.
    EXPECT_EQ(parseLedNums(c.text, map), c.norm) << c.text;
    EXPECT_EQ(bits(map), c.set) << c.text;
}

// An out-of-range number that stands alone, like "256" or an 11-digit number, empties the whole
// result, with no 32-bit wraparound. In "007,300", 300 is dropped while 7 is kept. A space refuses
// the list. An empty item before a comma reads as 0 (",5" gives "0,5"), while a trailing comma
// adds nothing ("0,9,21," gives "0,9,21").
INSTANTIATE_TEST_SUITE_P(Lists, LedTable,
                         ::testing::Values(LedCase{"0,9,21,", "0,9,21", {0, 9, 21}},
                                           LedCase{"007,300", "7", {7}},  // 300 left out, never wrapped into 44
                                           LedCase{"99999999999", "", {}},
                                           LedCase{"4294967297", "", {}},  // 2^32 + 1, not 1
                                           LedCase{"256", "", {}},
                                           LedCase{"255", "255", {255}},   // a Modbus unit like any other
                                           LedCase{"007,254", "7,254", {7, 254}},
                                           LedCase{"1, 2", "", {}},
                                           LedCase{"3", "3", {3}},
                                           LedCase{",5", "0,5", {0, 5}},
                                           LedCase{",", "0", {0}},
                                           LedCase{"", "", {}},
                                           LedCase{"5,5", "5,5", {5}}));

// max is the upper bound the list is checked against (LED_MAX or UNIT_MAX). said is the exact
// message ledNumsRule must return.
struct RuleCase {
    const char* text;
    unsigned max;
    const char* said;  // "" when taken
};

// What the properties dialog's field and the shell's --leds refuse.
TEST(LedNums, RangeRuleOfLedNumbersAndUnitIds) {
    // The message quotes the offending number exactly as typed, even past 32 bits, and names LED
    // numbers or unit ids according to max. In a list such as "1,99999999999", the first bad item
    // is named.
    const RuleCase cases[] = {
        {"0,9,255", LED_MAX, ""},
        {"", LED_MAX, ""},
        {"256", LED_MAX, "LED numbers are 0 to 255 (256 is not)"},
        {"1,99999999999", LED_MAX, "LED numbers are 0 to 255 (99999999999 is not)"},
        {"4294967297", LED_MAX, "LED numbers are 0 to 255 (4294967297 is not)"},
        {"1, 2", LED_MAX, "LED numbers are digits separated by commas"},
        {"0,247", UNIT_MAX, ""},
        {"1,248", UNIT_MAX, "unit ids are 0 to 247 on a Modbus port (248 is not)"},
        {"255", UNIT_MAX, "unit ids are 0 to 247 on a Modbus port (255 is not)"},
        {"1,x", UNIT_MAX, "unit ids are digits separated by commas"},
    };
    for (const RuleCase& c : cases) EXPECT_EQ(ledNumsRule(c.text, c.max), c.said) << c.text << " " << c.max;
    // listMax picks the bound. With the flag set, NoAck and Unknow ports take UNIT_MAX (247). With
    // the flag clear, or on a Kestrel port, it stays LED_MAX (255).
    EXPECT_EQ(listMax(SerProto::NoAck, true), UNIT_MAX);
    EXPECT_EQ(listMax(SerProto::Unknow, true), UNIT_MAX);
    EXPECT_EQ(listMax(SerProto::Kestrel, true), LED_MAX);  // the flag is kept, the frames carry LED numbers
    EXPECT_EQ(listMax(SerProto::NoAck, false), LED_MAX);
}

TEST(LedNums, TextOfSetIsAscending) {
    uint8_t map[32];
    // The input is unsorted. ledNumsText reads the bitmap back, so its order comes from bit
    // positions, not from the text.
    parseLedNums("21,0,9", map);
    EXPECT_EQ(ledNumsText(map), "0,9,21");
}

TEST(Registry, CreateDtuFillsRowAndRefusesFreePort) {
    CoreFixture f;
    // Arguments are port, device number, address text, LED list, comment and a flag. With port 3
    // not yet open, the call returns nullptr and leaves no row behind.
    EXPECT_EQ(ManagerProbe(*f.core).createDtu(3, "A1", "", "", "c", true), nullptr);  // port not open
    EXPECT_TRUE(f.rows().empty());
    ASSERT_TRUE(f.core->openPort(3, NetProto::Socket, AppProto::LinkHeader, SerProto::Kestrel));
    _tagDTU* fixed = ManagerProbe(*f.core).createDtu(3, "A1", "10.0.0.5:5000", "1,2", "first", true);
    _tagDTU* loose = ManagerProbe(*f.core).createDtu(3, "A2", "", "x", "second", true);
    ASSERT_TRUE(fixed && loose);
    const Row* r1 = f.row("A1");
    const Row* r2 = f.row("A2");
    EXPECT_TRUE(r1->shown.on);
    EXPECT_EQ(r1->shown.addr.ToText(), "10.0.0.5:5000");
    EXPECT_EQ(r1->leds, "1,2");
    EXPECT_FALSE(r2->shown.on);
    EXPECT_EQ(r2->shown.addr.ToText(), "0.0.0.0:0");
    EXPECT_EQ(r2->leds, "");
    for (const Row* r : {r1, r2}) {
        EXPECT_EQ(logonText(r->shown.logon), "0000-00-00 00:00:00");
        EXPECT_EQ(r->shown.tx, 0u);
        EXPECT_EQ(r->shown.rx, 0u);
        EXPECT_TRUE(r->checked);  // Kestrel: both selected
        EXPECT_EQ(r->groupId, 3);
    }
    // A fixed address alone does not bring the DTU on line; online waits for traffic.
    EXPECT_TRUE(fixed->fixedAddr);
    EXPECT_FALSE(fixed->online);
}

TEST(Registry, UnknowPortKeepsOneSelected) {
    CoreFixture f;
    ASSERT_TRUE(f.core->openPort(2, NetProto::Socket, AppProto::LinkHeader, SerProto::Unknow));
    _tagDTU* a = ManagerProbe(*f.core).createDtu(2, "A", "", "5", "", true);
    _tagDTU* b = ManagerProbe(*f.core).createDtu(2, "B", "", "", "", true);
    // On an Unknow port only one DTU may be selected, so B, created after A, starts unselected and
    // its row unchecked.
    EXPECT_TRUE(a->selected);
    EXPECT_FALSE(b->selected);
    EXPECT_FALSE(f.row("B")->checked);
    EXPECT_EQ(f.row("A")->leds, "");  // no LED numbers on Unknow
}

TEST(Registry, DeviceNumbersTheRuleRefusesAreNeverMadeFromInput) {
    // The window refuses what the shell and the dialog refuse; the registry
    // itself takes any stored number that fits its 14-byte field.
    struct Case {
        std::string devNo;
        bool rule, fits;
    };
    // The limit counts bytes: fourteen ASCII digits fit, and so do seven two-byte sequences, but
    // fifteen digits fit neither path. devNoRule also refuses empty, tab, DEL, NUL and 0xFF, which
    // createDtu itself still takes.
    const Case cases[] = {
        {"12345678901234", true, true}, {"\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84\xc3\x84", true, true},
        {"123456789012345", false, false}, {"", false, true}, {"a b", true, true}, {"a\tb", false, true},
        {"a\x7f", false, true}, {std::string("a\0b", 3), false, true}, {"x\xff", false, true},
    };
    CoreFixture f;
    ASSERT_TRUE(f.load());
    ASSERT_TRUE(f.core->openPort(2, NetProto::Socket, AppProto::LinkHeader, SerProto::Unknow));
    for (const Case& c : cases) {
        // devNoRule returns an empty string when it accepts; otherwise the text says why.
        EXPECT_EQ(devNoRule(c.devNo).empty(), c.rule) << c.devNo;
        const size_t before = f.rows().size();
        // The window's create handler checks devNoRule first, so a row appears only for accepted
        // numbers.
        f.core->btnCreatePortDtuClick(c.devNo, 2, "");
        EXPECT_EQ(f.rows().size(), before + (c.rule ? 1 : 0)) << c.devNo;
    }
    ASSERT_TRUE(f.core->openPort(3, NetProto::Socket, AppProto::LinkHeader, SerProto::Unknow));
    for (const Case& c : cases)
        EXPECT_EQ(ManagerProbe(*f.core).createDtu(3, c.devNo, "", "", "", false) != nullptr, c.fits) << c.devNo;
}

TEST(Registry, FindDtuTakesLowestPortFirst) {
    CoreFixture f;
    f.core->openPort(2, NetProto::Socket, AppProto::LinkHeader, SerProto::Unknow);
    f.core->openPort(1, NetProto::Socket, AppProto::LinkHeader, SerProto::Unknow);
    _tagDTU* on2 = ManagerProbe(*f.core).createDtu(2, "SAME", "", "", "", false);
    _tagDTU* on1 = ManagerProbe(*f.core).createDtu(1, "SAME", "", "", "", false);
    Registry& reg = ManagerProbe(*f.core).registry();
    // findDtu takes the guard as an argument, so a RegGuard on the same registry must be alive for
    // the lookup.
    RegGuard g(reg);
    // Port 1 answers although it was opened and filled after port 2. The lookup is by exact match,
    // so the prefix "SAM" finds nothing.
    EXPECT_EQ(reg.findDtu(g, "SAME"), on1);
    EXPECT_NE(on1, on2);
    EXPECT_EQ(reg.findDtu(g, "SAM"), nullptr);
}

TEST(Registry, IndexFollowsRenameDeleteAndReload) {
    // A hand-edited file gives "DUP" to COM7 and COM3, and COM3 twice.
    CoreFixture f(sysLine(DIRECT_SYS) +
                  "<CommPort port=\"7\" netproto=\"0\" appproto=\"1\" serproto=\"1\" cmt=\"\">"
                  "<DTU id=\"DUP\" ip=\"\" cmt=\"\" devids=\"\" sel=\"1\"/><DTU id=\"X\" ip=\"\" cmt=\"\" devids=\"\" sel=\"1\"/></CommPort>"
                  "<CommPort port=\"3\" netproto=\"0\" appproto=\"1\" serproto=\"1\" cmt=\"\">"
                  "<DTU id=\"Y\" ip=\"\" cmt=\"\" devids=\"\" sel=\"1\"/><DTU id=\"DUP\" ip=\"\" cmt=\"\" devids=\"\" sel=\"1\"/>"
                  "<DTU id=\"DUP\" ip=\"\" cmt=\"\" devids=\"\" sel=\"1\"/></CommPort></VSPConfig>");
    ASSERT_TRUE(f.load());  // after a load, as after every change below
    // Names the DTU that findDtu returns as "COM<port>/<row seq>", or "none".
    auto owner = [&](const std::string& devNo) -> std::string {
        _tagDTU* d = findDtu(*f.core, devNo);
        if (!d) return "none";
        return "COM" + std::to_string(d->portNo) + "/" + std::to_string(d->listItem->seq);
    };
    // The first DUP on COM3 is listed straight after Y, so its row number is Y's plus one.
    const std::string firstOn3 = "COM3/" + std::to_string(f.row("Y")->seq + 1);
    EXPECT_EQ(owner("DUP"), firstOn3);  // lowest port, then list order
    PropResult r;
    r.fieldsChanged = true;
    r.devNo = "Z";
    r.ledNums = "";
    r.comment = "";
    // Renaming X to Z must move the index entry, or X would still answer and Z would not.
    f.core->applyEdit(f.row("X")->seq, r);  // a rename moves the key
    EXPECT_EQ(owner("X"), "none");
    EXPECT_EQ(owner("Z"), "COM7/" + std::to_string(f.row("Z")->seq));
    // Deleting the one that answers lets the next in line answer.
    _tagDTU* first = findDtu(*f.core, "DUP");
    // Deletes the COM3 DUP that answered; the second COM3 DUP should answer next, and after that
    // the one on COM7.
    f.core->removeDtu(first->listItem->seq);
    _tagDTU* second = findDtu(*f.core, "DUP");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->portNo, 3);
    f.core->removeDtu(second->listItem->seq);
    EXPECT_EQ(findDtu(*f.core, "DUP")->portNo, 7);
    // A port made anew starts with an empty list and an empty index.
    f.core->removeDtu(f.row("Y")->seq);
    EXPECT_FALSE(f.core->portOpen(3));
    f.core->openPort(3, NetProto::Socket, AppProto::LinkHeader, SerProto::NoAck);
    EXPECT_EQ(owner("Y"), "none");
    // The reopened COM3 is again the lowest port holding DUP, so the new DTU outranks COM7's.
    EXPECT_NE(ManagerProbe(*f.core).createDtu(3, "DUP", "", "", "", true), nullptr);
    EXPECT_EQ(findDtu(*f.core, "DUP")->portNo, 3);
}

TEST(Registry, RemovingLastDtuClosesPort) {
    CoreFixture f;
    f.core->openPort(3, NetProto::Socket, AppProto::LinkHeader, SerProto::NoAck);
    _tagDTU* a = ManagerProbe(*f.core).createDtu(3, "A", "", "", "", true);
    _tagDTU* b = ManagerProbe(*f.core).createDtu(3, "B", "", "", "", true);
    f.core->removeDtu(a->listItem->seq);
    EXPECT_TRUE(f.core->portOpen(3));
    EXPECT_EQ(f.rows().size(), 1u);
    f.core->removeDtu(b->listItem->seq);
    EXPECT_FALSE(f.core->portOpen(3));
    EXPECT_TRUE(f.rows().empty());
    // front() is the fake made for port 3; closing the port marks it deleted.
    EXPECT_TRUE(f.ports.front()->deleted);
}

TEST(Registry, PortOpenAndCloseEdges) {
    CoreFixture f;
    EXPECT_TRUE(f.core->openPort(4, NetProto::Socket, AppProto::LinkHeader, SerProto::Unknow));
    EXPECT_TRUE(f.core->openPort(4, NetProto::Socket, AppProto::LinkHeader, SerProto::Osprey));  // already open: unchanged, no second port
    EXPECT_EQ(f.ports.size(), 1u);
    // The second open kept the first protocol, Unknow, not Osprey.
    EXPECT_EQ(f.core->portSerProto(4), SerProto::Unknow);
    // DSR and CTS are raised by the reader thread, so the check polls rather than reading once.
    EXPECT_TRUE(eventually([&] { return f.ports[0]->dsr && f.ports[0]->cts; }));  // raised by the reader
    f.core->closePort(9);  // never opened
    // With failCreate set, the next fake port cannot be made, so opening port 5 fails and leaves
    // no group for it.
    f.failCreate = true;
    EXPECT_FALSE(f.core->openPort(5, NetProto::Socket, AppProto::LinkHeader, SerProto::Unknow));
    EXPECT_FALSE(f.core->portOpen(5));
    f.core->withRows([](const auto&, const std::vector<int>& groups) { EXPECT_EQ(groups, std::vector<int>{4}); });
}

TEST(Registry, AttachTakesOverWhenCreateFails) {
    CoreFixture f;
    f.failCreate = true;
    f.core->openPort(6, NetProto::Socket, AppProto::LinkHeader, SerProto::Unknow);  // creates the fake; make the next one attach
    ManagerOptions o;
    TempDir d;
    o.cfgFileName = d.file("Config.xml");
    std::shared_ptr<FakePort> p = std::make_shared<FakePort>();
    p->createOk = false;
    p->attachOk = true;
    o.makePort = [p] { return p; };
    // This Manager uses its own FakePort, whose create fails but attach succeeds. openPort must
    // still report success and leave the port open.
    Manager m(f.msgs, f.clock, o);
    EXPECT_TRUE(m.openPort(6, NetProto::Socket, AppProto::LinkHeader, SerProto::Unknow));
    EXPECT_TRUE(m.portOpen(6));
}

TEST(Registry, CheckChangesAfterStartUpFollowTheRules) {
    // Port 3 uses serproto 0 (Unknow) and port 4 uses serproto 1 (No-Ack); A and C start selected.
    CoreFixture f(sysLine(DIRECT_SYS) +
                  "<CommPort port=\"3\" netproto=\"0\" appproto=\"1\" serproto=\"0\" cmt=\"\">"
                  "<DTU id=\"A\" ip=\"\" cmt=\"\" devids=\"\" sel=\"1\"/><DTU id=\"B\" ip=\"\" cmt=\"\" devids=\"\" sel=\"0\"/></CommPort>"
                  "<CommPort port=\"4\" netproto=\"0\" appproto=\"1\" serproto=\"1\" cmt=\"\">"
                  "<DTU id=\"C\" ip=\"\" cmt=\"\" devids=\"\" sel=\"1\"/><DTU id=\"D\" ip=\"\" cmt=\"\" devids=\"\" sel=\"0\"/></CommPort>"
                  "</VSPConfig>");
    f.core->FormCreate();
    ASSERT_FALSE(f.core->view().endRequested);
    // The save-selection button stays off until the user changes a check.
    EXPECT_FALSE(f.core->view().saveSelectEnabled);  // loading does not count as a change
    f.core->setChecked(f.row("B")->seq, true);         // Unknow: B replaces A
    EXPECT_FALSE(f.row("A")->checked);
    EXPECT_FALSE(f.row("A")->dtu->selected);
    EXPECT_TRUE(f.row("B")->dtu->selected);
    EXPECT_TRUE(f.core->view().saveSelectEnabled);
    f.core->setChecked(f.row("D")->seq, true);  // No-Ack: both stay
    EXPECT_TRUE(f.row("C")->checked);
    // Select-all on an Unknow port would break its single-selection rule, so nothing changes.
    f.core->BtnSelectAllClick(f.row("A")->seq);  // Unknow port: nothing
    EXPECT_FALSE(f.row("A")->checked);
    // Deselect-all acts only on the clicked row's port: C and D clear, while B on port 3 stays.
    f.core->BtnDeselectAllClick(f.row("C")->seq);
    EXPECT_FALSE(f.row("C")->checked || f.row("D")->checked);
    EXPECT_TRUE(f.row("B")->checked);
    f.core->BtnSelectAllClick(f.row("D")->seq);
    EXPECT_TRUE(f.row("C")->checked && f.row("D")->checked);
    EXPECT_FALSE(f.core->view().selectAllEnabled);
    // The select-all button's state follows the clicked row's port. A row on the Unknow port keeps
    // it off, and a row on the No-Ack port turns it on, even with every row there already checked.
    f.core->VSPListViewClick(f.row("A")->seq);
    EXPECT_FALSE(f.core->view().selectAllEnabled);
    f.core->VSPListViewClick(f.row("C")->seq);
    EXPECT_TRUE(f.core->view().selectAllEnabled);
}
