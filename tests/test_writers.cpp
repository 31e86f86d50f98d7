// The window's changes to ports, DTUs and settings: records, rows and
// Config.xml stay in step, and the file is saved after each action.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <pugixml.hpp>

#include "support/BridgeFixture.h"

namespace {
// Each attribute is written as name=value plus one space, in document order, so the expected
// strings below end in a space and also check attribute order; a port with port="7" and cmt=""
// reads "port=7 ... cmt= ".
std::string attrs(pugi::xml_node n) {
    std::string out;
    for (pugi::xml_attribute a : n.attributes()) out += std::string(a.name()) + "=" + a.value() + " ";
    return out;
}

// Builds the core on a Config.xml made of a Sys line, the given port elements and the closing tag.
// An empty sys gives a free UDP port, no TCP port, mode 0 and empty credentials.
struct WriterFixture : CoreFixture {
    explicit WriterFixture(const std::string& ports = "", const std::string& sys = "")
        : CoreFixture(sysLine(sys.empty() ? "udpport=\"" + std::to_string(freeUdpPort()) +
                                                "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\""
                                          : sys) +
                      ports + "</VSPConfig>") {
        // Start-up runs here, before any handler is called; the check below shows the file was
        // read without the core asking to end.
        core->FormCreate();
        EXPECT_FALSE(core->view().endRequested);
    }
    // Reads Config.xml from disk on each call, so the checks see what was saved, not the core's
    // memory. An unreadable file gives an empty document, whose lookups then come back empty.
    pugi::xml_document saved() {
        pugi::xml_document d;
        d.load_file(dir.file("Config.xml").c_str());
        return d;
    }
    // Returns the first CommPort whose port attribute parses to n, or a null node that tests
    // false. With two elements for one port, only the first is found.
    pugi::xml_node savedPort(pugi::xml_document& d, int n) {
        for (auto p : d.document_element().children("CommPort"))
            if (p.attribute("port").as_int() == n) return p;
        return {};
    }
};
}  // namespace

TEST(Writers, CreatingDtusOpensPortsAndWritesElements) {
    WriterFixture f;
    EXPECT_EQ(f.core->btnCreatePortDtuClick("A100", 7, "first").kind, Ending::Done);
    EXPECT_TRUE(f.core->portOpen(7));
    auto d = f.saved();
    pugi::xml_node port = f.savedPort(d, 7);
    ASSERT_TRUE(port);
    // A port made from nothing is stored with netproto 0, appproto 1, serproto 0 and an empty
    // comment.
    EXPECT_EQ(attrs(port), "port=7 netproto=0 appproto=1 serproto=0 cmt= ");
    // The first DTU on a port is stored with sel=1, and its row is checked.
    EXPECT_EQ(attrs(port.child("DTU")), "id=A100 ip= cmt=first devids= sel=1 ");
    EXPECT_TRUE(f.row("A100")->checked);
    EXPECT_TRUE(f.core->view().saveSelectEnabled);
    f.core->btnCreatePortDtuClick("A101", 7, "");  // second on an Unknow port: not selected
    f.core->btnCreatePortDtuClick("", 7, "");      // refused, as the shell refuses it
    d = f.saved();
    port = f.savedPort(d, 7);
    // The second DTU's element carries sel "0", matching its unchecked row.
    EXPECT_EQ(std::string(port.find_child_by_attribute("DTU", "id", "A101").attribute("sel").value()), "0");
    EXPECT_FALSE(f.row("A101")->checked);
    // The empty number leaves neither a row nor an element.
    EXPECT_EQ(f.row(""), nullptr);
    EXPECT_FALSE(port.find_child_by_attribute("DTU", "id", ""));
}

// A port that failed at start-up keeps what was stored of it: creating a DTU
// there later makes the port with its protocol, loads its DTUs as start-up
// would have, and adds the new one to its element. Nothing is deleted.
TEST(Writers, PortThatFailedAtStartKeepsItsStoredDtus) {
    WriterFixture f;
    // The elements the failed port left: Kestrel, no link header, LED numbers, and a second element of the same port.
    std::string com3 = portXml(3, 2, 0, dtuXml("OLD1", "3,4") + dtuXml("OLD2"));
    // Puts linegap="1" before the first " cmt=" in the string; the expected file below shows it on
    // the port element itself.
    com3.insert(com3.find(" cmt="), " linegap=\"1\"");
    // The fixture's saved file is cut before its last closing tag, the two stored elements for
    // port 3 are appended, and the tag is closed again.
    CoreFixture start(f.dir.read("Config.xml").substr(0, f.dir.read("Config.xml").rfind("</VSPConfig>")) + com3 +
                      portXml(3, 0, 1, dtuXml("OLD3")) + "</VSPConfig>");
    // Port creation fails during this load, so port 3 stays closed while its elements stay in the
    // file.
    start.failCreate = true;
    ASSERT_TRUE(start.load());
    ASSERT_FALSE(start.core->portOpen(3));
    // This snapshot is printed if the comparison below fails and is the start file for the second
    // half.
    const std::string before = start.dir.read("Config.xml");
    // Creation must succeed again, or the click would take the Failed path.
    start.failCreate = false;
    EXPECT_EQ(start.core->btnCreatePortDtuClick("NEW", 3, "").kind, Ending::Done);
    // Protocol and line gap come from the first stored element (serproto 2, linegap 1), not from
    // the second, which has serproto 0.
    EXPECT_EQ(start.core->portSerProto(3), SerProto::Kestrel);
    EXPECT_TRUE(start.core->portLineGap(3));
    // Rows are made for the DTUs of both stored elements, as start-up would make them.
    for (const char* id : {"OLD1", "OLD2", "OLD3", "NEW"}) EXPECT_NE(start.row(id), nullptr) << id;
    EXPECT_EQ(start.row("OLD1")->leds, "3,4");
    pugi::xml_document d;
    d.load_file(start.dir.file("Config.xml").c_str());
    std::vector<std::string> ports;
    // Flattens the file into each port's attributes followed by each of its children's attributes,
    // in file order.
    for (auto p : d.document_element().children("CommPort")) {
        ports.push_back(attrs(p));
        for (auto dtu : p.children()) ports.push_back(attrs(dtu));
    }
    // NEW is appended to the first element after OLD2; the second element for port 3 is saved
    // unchanged.
    EXPECT_EQ(ports, (std::vector<std::string>{"port=3 netproto=0 appproto=0 serproto=2 linegap=1 cmt= ",
                                               "id=OLD1 ip= cmt= devids=3,4 sel=1 ", "id=OLD2 ip= cmt= devids= sel=1 ",
                                               "id=NEW ip= cmt= devids= sel=1 ",
                                               "port=3 netproto=0 appproto=1 serproto=0 cmt= ",
                                               "id=OLD3 ip= cmt= devids= sel=1 "}))
        << before;
    // A number that was among the stored ones is found, not made twice.
    CoreFixture again(before);
    // The pre-click file is loaded with the port failing again, so OLD2 is a row of a closed port.
    again.failCreate = true;
    ASSERT_TRUE(again.load());
    again.failCreate = false;
    // A number already among the rows gives Exists with that row's seq, and the file stays byte
    // for byte as before.
    const Outcome found = again.core->btnCreatePortDtuClick("OLD2", 3, "");
    EXPECT_EQ(found.kind, Ending::Exists);
    EXPECT_EQ(found.id, again.row("OLD2")->seq);
    EXPECT_EQ(again.dir.read("Config.xml"), before);
}

TEST(Writers, PortListedWithoutDtusKeepsItsElement) {
    WriterFixture f(portXml(4, 1, 1, ""));
    f.core->btnCreatePortDtuClick("A", 4, "");
    auto d = f.saved();
    // The element is kept with its stored serproto 1 rather than the default 0, and the new DTU
    // goes under it.
    EXPECT_EQ(attrs(f.savedPort(d, 4)), "port=4 netproto=0 appproto=1 serproto=1 cmt= ");
    EXPECT_TRUE(f.savedPort(d, 4).child("DTU"));
}

TEST(Writers, DuplicateNumberSelectsTheExistingRowAndWritesNothing) {
    WriterFixture f(portXml(9, 1, 1, dtuXml("A100")));
    std::string before = f.dir.read("Config.xml");
    // A100 lives on port 9; asking for it on port 4 returns the existing row's seq, and port 4 is
    // not opened.
    EXPECT_EQ(f.core->btnCreatePortDtuClick("A100", 4, "").id, f.row("A100")->seq);
    EXPECT_FALSE(f.core->portOpen(4));
    EXPECT_EQ(f.dir.read("Config.xml"), before);
    f.core->btnCreatePortDtuClick("B", 9, "");  // No-Ack: selected
    EXPECT_TRUE(f.row("B")->checked);
}

TEST(Writers, PortCreationFailureWritesNothing) {
    WriterFixture f;
    std::string before = f.dir.read("Config.xml");
    f.failCreate = true;
    // With creation failing, the click ends Failed with a single Warning note, makes no row and
    // writes nothing.
    const Outcome o = f.core->btnCreatePortDtuClick("X", 3, "");
    EXPECT_EQ(o.kind, Ending::Failed);
    ASSERT_EQ(o.notes.size(), 1u);
    EXPECT_EQ(o.notes[0].text, "Create virtual serial port error, please check your computer.");
    EXPECT_EQ(o.notes[0].caption, "Warning");
    EXPECT_TRUE(f.rows().empty());
    EXPECT_EQ(f.dir.read("Config.xml"), before);
}

TEST(Writers, OverlongNumberFromTheWindowIsRefusedCleanly) {
    WriterFixture f;
    std::string before = f.dir.read("Config.xml");
    // The 15-digit number is refused with one message; the port is not opened and the file is
    // unchanged.
    EXPECT_EQ(texts(f.core->btnCreatePortDtuClick("123456789012345", 3, "")),
              std::vector<std::string>{"Create dtu error, please check!"});
    EXPECT_FALSE(f.core->portOpen(3));  // not left open without a DTU
    EXPECT_EQ(f.dir.read("Config.xml"), before);
}

TEST(Writers, DeletingAsksAndRemovesElementsAndPorts) {
    WriterFixture f(portXml(2, 0, 1, dtuXml("A") + dtuXml("B", "", false)) + portXml(5, 1, 1, dtuXml("C") + dtuXml("D")));
    // The first answer is No: the question is shown and row A stays.
    f.msgs.answers = {MsgAnswer::No};
    f.core->BtnDelDtuClick({f.row("A")->seq});
    EXPECT_NE(f.row("A"), nullptr);
    EXPECT_EQ(f.msgs.shown[0].text, "Are you sure you want delete all selected DTUs?");
    EXPECT_EQ(f.msgs.shown[0].caption, "Warning");
    f.msgs.answers = {MsgAnswer::Yes};
    // With Yes, removing A and B empties port 2, so it is closed and its element removed; port 5
    // keeps D and stays open.
    f.core->BtnDelDtuClick({f.row("A")->seq, f.row("B")->seq, f.row("C")->seq});
    EXPECT_FALSE(f.core->portOpen(2));
    EXPECT_TRUE(f.core->portOpen(5));
    auto d = f.saved();
    EXPECT_FALSE(f.savedPort(d, 2));
    ASSERT_TRUE(f.savedPort(d, 5));
    EXPECT_EQ(std::distance(f.savedPort(d, 5).children("DTU").begin(), f.savedPort(d, 5).children("DTU").end()), 1);
    EXPECT_EQ(f.rows().size(), 1u);
    // Takes the port headers from the withRows call.
    auto groups = [&] {
        std::vector<int> out;
        f.core->withRows([&](const auto&, const std::vector<int>& g) { out = g; });
        return out;
    };
    EXPECT_EQ(groups(), std::vector<int>{5});  // the closed port's header went with it
    f.core->BtnDelDtuClick({});  // nothing selected: no question
    // Two questions so far: one answered No, one Yes; the empty selection asked none.
    EXPECT_EQ(f.msgs.shown.size(), 2u);
    f.core->btnCreatePortDtuClick("E", 2, "");  // the port comes back as Unknow, under one header
    EXPECT_EQ(f.core->portSerProto(2), SerProto::Unknow);
    // The returned port's header goes after 5, not in numeric order.
    EXPECT_EQ(groups(), (std::vector<int>{5, 2}));
}

TEST(Writers, ProtocolChangeToUnknowUnchecksAndBlanks) {
    WriterFixture f(portXml(3, 2, 1, dtuXml("K1", "1,2") + dtuXml("K2", "4")) + portXml(4, 2, 1, dtuXml("O1", "7")));
    PropResult r;
    r.protoChanged = true;
    r.proto = SerProto::Unknow;
    // The protocol change made through K1 applies to all of port 3: K2 is unchecked and blanked as
    // well, while port 4's O1 keeps its check and "7".
    f.core->applyEdit(f.row("K1")->seq, r);
    EXPECT_FALSE(f.row("K1")->checked || f.row("K2")->checked);
    EXPECT_FALSE(f.row("K1")->dtu->selected);
    EXPECT_EQ(f.row("K1")->leds, "");
    EXPECT_FALSE(f.core->view().selectAllEnabled);
    EXPECT_TRUE(f.row("O1")->checked);
    EXPECT_EQ(f.row("O1")->leds, "7");
    auto d = f.saved();
    // Unknow is saved as serproto "0", and the DTU's sel as "0".
    EXPECT_EQ(std::string(f.savedPort(d, 3).attribute("serproto").value()), "0");
    EXPECT_EQ(std::string(f.savedPort(d, 3).child("DTU").attribute("sel").value()), "0");
    EXPECT_FALSE(f.core->view().saveSelectEnabled);
}

TEST(Writers, ProtocolChangeToControllerFillsLedCells) {
    WriterFixture f(portXml(3, 1, 1, dtuXml("N1") + dtuXml("N2")));
    PropResult led;
    led.fieldsChanged = true;
    led.devNo = "N1";
    led.ledNums = "9,3";
    led.comment = "";
    // Under No-Ack the numbers are taken but the row's LED cell stays empty.
    f.core->applyEdit(f.row("N1")->seq, led);  // No-Ack: the numbers are kept, not shown
    EXPECT_EQ(f.row("N1")->leds, "");
    PropResult r;
    r.protoChanged = true;
    r.proto = SerProto::Harrier;
    // Switching the port to Harrier brings out the kept "9,3" as "3,9", in ascending order.
    f.core->applyEdit(f.row("N1")->seq, r);
    EXPECT_EQ(f.row("N1")->leds, "3,9");
    EXPECT_EQ(f.row("N2")->leds, "");  // no LED numbers: none shown
    EXPECT_TRUE(f.core->view().selectAllEnabled);
}

TEST(Writers, EditingFieldsRenamesAndReplacesLeds) {
    WriterFixture f(portXml(3, 2, 1, dtuXml("OLD", "1,2")));
    PropResult r;
    r.protoChanged = true;
    r.proto = SerProto::Osprey;
    r.fieldsChanged = true;
    r.devNo = "NEW";
    r.ledNums = "3,5";
    r.comment = "moved";
    // The pointer is kept across the edit: the same Row is renamed in place, as the checks through
    // it show.
    const Row* row = f.row("OLD");
    f.core->applyEdit(row->seq, r);
    EXPECT_EQ(row->caption, "NEW");
    EXPECT_STREQ(row->dtu->devNo, "NEW");
    EXPECT_EQ(row->leds, "3,5");
    EXPECT_EQ(row->comment, "moved");
    // The LED map is rebuilt from "3,5": 1 is gone and 5 is present.
    EXPECT_FALSE(ledHas(row->dtu->ledMap, 1));
    EXPECT_TRUE(ledHas(row->dtu->ledMap, 5));
    auto d = f.saved();
    // The saved element has the new id and comment, and devids in the order given, "3,5".
    EXPECT_EQ(attrs(f.savedPort(d, 3).child("DTU")), "id=NEW ip= cmt=moved devids=3,5 sel=1 ");
    EXPECT_EQ(std::string(f.savedPort(d, 3).attribute("serproto").value()), "3");
    {
        // Lookup by the new number finds the same DTU object, and the old number finds nothing.
        EXPECT_EQ(findDtu(*f.core, "NEW"), row->dtu);
        EXPECT_EQ(findDtu(*f.core, "OLD"), nullptr);
    }
    std::string before = f.dir.read("Config.xml");
    // An empty PropResult sets no change flags, so nothing is written.
    f.core->applyEdit(row->seq, PropResult{});  // "Ok" without a change
    EXPECT_EQ(f.dir.read("Config.xml"), before);
}

// One case of the LED rule: the port's stored protocol number, what the dialog field holds, the
// saved devids and the numbers listed after a switch to Harrier.
struct KeepLedCase {
    int proto;
    const char* shownLeds;  // what the dialog's LED field holds on "Ok"
    const char* devids;     // in the file afterwards
    const char* leds;       // the LED numbers listed once the port is Harrier
};
class KeepLeds : public ::testing::TestWithParam<KeepLedCase> {};

// Each case stores "9,2" on port 3, applies a comment with the case's LED field, then switches to
// Harrier and reads the listed numbers.
TEST_P(KeepLeds, OnlyAnEditedLedFieldRewritesDevids) {
    const KeepLedCase& c = GetParam();
    WriterFixture f(portXml(3, c.proto, 1, dtuXml("L", "9,2")));
    PropResult r;
    r.fieldsChanged = true;
    r.devNo = "L";
    r.ledNums = c.shownLeds;
    r.comment = "a new comment";
    f.core->applyEdit(f.row("L")->seq, r);
    auto d = f.saved();
    EXPECT_EQ(std::string(f.savedPort(d, 3).child("DTU").attribute("devids").value()), c.devids);
    EXPECT_EQ(std::string(f.savedPort(d, 3).child("DTU").attribute("cmt").value()), "a new comment");
    PropResult harrier;
    harrier.protoChanged = true;
    harrier.proto = SerProto::Harrier;
    f.core->applyEdit(f.row("L")->seq, harrier);
    EXPECT_EQ(f.row("L")->leds, c.leds);
}

// For example, the case with 2 and an empty field: that protocol loads the numbers, so the field
// would have shown "2,9"; emptying it clears devids, and Harrier then lists none.
INSTANTIATE_TEST_SUITE_P(Protocols, KeepLeds,
                         // Without a controller protocol the numbers are not loaded, and the field shows none;
                         // once the port routes by them, the stored ones count, as after a restart.
                         ::testing::Values(KeepLedCase{0, "", "9,2", "2,9"}, KeepLedCase{1, "", "9,2", "2,9"},
                                           KeepLedCase{2, "2,9", "9,2", "2,9"}, KeepLedCase{1, "5", "5", "5"},
                                           KeepLedCase{2, "", "", ""}));

// A burst port switched to a controller protocol in the same "Ok" as a new
// comment: the LED field showed nothing, so the stored numbers stay.
TEST(Writers, ProtocolChangeWithAnotherEditKeepsTheStoredLeds) {
    WriterFixture f(portXml(3, 0, 1, dtuXml("L", "9,2")));
    PropResult r;
    r.protoChanged = true;
    r.proto = SerProto::Kestrel;
    r.fieldsChanged = true;
    r.devNo = "L";
    // With the port at serproto 0 the field holds nothing, which must not count as clearing the
    // stored numbers.
    r.ledNums = "";  // as the dialog showed it on the burst port
    r.comment = "now a display";
    f.core->applyEdit(f.row("L")->seq, r);
    auto d = f.saved();
    // devids keep "9,2", and the row shows them sorted as "2,9" under Kestrel.
    EXPECT_EQ(std::string(f.savedPort(d, 3).child("DTU").attribute("devids").value()), "9,2");
    EXPECT_EQ(f.row("L")->leds, "2,9");
}

TEST(Writers, RenameThatDoesNotFitIsRefusedWhole) {
    WriterFixture f(portXml(3, 1, 1, dtuXml("R")));
    std::string before = f.dir.read("Config.xml");
    PropResult r;
    r.protoChanged = true;
    r.proto = SerProto::Kestrel;
    r.fieldsChanged = true;
    r.devNo = "\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84";  // 8 characters, 16 bytes
    r.ledNums = "";
    r.comment = "other";
    // The rename is refused with one message, and nothing of the same "Ok" is applied.
    EXPECT_EQ(texts(f.core->applyEdit(f.row("R")->seq, r)), std::vector<std::string>{"Create dtu error, please check!"});
    EXPECT_NE(f.row("R"), nullptr);
    EXPECT_EQ(f.row("R")->comment, "");
    // The port stays No-Ack although Kestrel was asked for in the refused edit; the file is
    // unchanged.
    EXPECT_EQ(f.core->portSerProto(3), SerProto::NoAck);
    EXPECT_EQ(f.dir.read("Config.xml"), before);
}

TEST(Writers, LineSpeedGapIsStoredLoadedAndOffMeansAbsent) {
    WriterFixture f(portXml(3, 0, 1, dtuXml("A")) + portXml(4, 1, 1, dtuXml("B")));
    EXPECT_FALSE(f.core->portLineGap(3));
    PropResult on;
    on.lineGapChanged = true;
    on.lineGap = true;
    // Only the line-gap flag is set, so nothing else of the DTU or port changes.
    f.core->applyEdit(f.row("A")->seq, on);
    EXPECT_TRUE(f.core->portLineGap(3));
    EXPECT_FALSE(f.core->portLineGap(4));
    // The DTU's view reports the gap of its port.
    EXPECT_TRUE(f.core->dtuView(f.row("A")->seq).lineGap);
    const std::string withGap = f.dir.read("Config.xml");
    auto d = f.saved();
    EXPECT_EQ(std::string(f.savedPort(d, 3).attribute("linegap").value()), "1");
    // Port 4, never switched on, has no linegap attribute at all.
    EXPECT_FALSE(f.savedPort(d, 4).attribute("linegap"));
    {
        // A manager started on the saved file has it again.
        CoreFixture again(withGap);
        ASSERT_TRUE(again.load());
        EXPECT_TRUE(again.core->portLineGap(3));
        EXPECT_FALSE(again.core->portLineGap(4));
    }
    PropResult off;
    off.lineGapChanged = true;
    // lineGap keeps its default false, so this switches the gap off.
    f.core->applyEdit(f.row("A")->seq, off);
    EXPECT_FALSE(f.core->portLineGap(3));
    std::string expected = withGap;
    // Twelve characters are exactly ` linegap="1"`; switching off removes the attribute and leaves
    // the file otherwise byte-identical.
    expected.erase(expected.find(" linegap=\"1\""), 12);
    EXPECT_EQ(f.dir.read("Config.xml"), expected);
}

TEST(Writers, SaveSelectWritesEveryDtu) {
    WriterFixture f(portXml(3, 1, 1, dtuXml("A") + dtuXml("B", "", false)));
    // The checks are swapped: B on, A off.
    f.core->setChecked(f.row("B")->seq, true);
    f.core->setChecked(f.row("A")->seq, false);
    // Saving writes every DTU's sel from its check and reports one note captioned "Ok", worded as
    // the code shows.
    const Outcome o = f.core->BtnSaveSelectClick();
    EXPECT_EQ(texts(o), std::vector<std::string>{"Save sucessfully!"});
    EXPECT_EQ(o.notes[0].caption, "Ok");
    auto d = f.saved();
    auto port = f.savedPort(d, 3);
    EXPECT_EQ(std::string(port.find_child_by_attribute("DTU", "id", "A").attribute("sel").value()), "0");
    EXPECT_EQ(std::string(port.find_child_by_attribute("DTU", "id", "B").attribute("sel").value()), "1");
    // After saving there is nothing left to save, so the button is disabled.
    EXPECT_FALSE(f.core->view().saveSelectEnabled);
}

TEST(Settings, PortChangeRemakesTheSocketAtOnce) {
    WriterFixture f(portXml(3, 0, 1, dtuXml("A")));
    uint16_t newPort = freeUdpPort();
    // Port text, mode, user and password, as the settings dialog gives them.
    SettingsInput in{std::to_string(newPort), NetMode::Direct, "", ""};
    f.core->applySettings(in);
    // The core moves its UDP socket at once; a DTU logging on to the new port brings row A online
    // below.
    EXPECT_EQ(ManagerProbe(*f.core).net().udpPort, newPort);
    auto d = f.saved();
    EXPECT_EQ(d.document_element().child("Sys").attribute("udpport").as_int(), newPort);
    DtuSimOptions o;
    o.devNo = "A";
    o.peer = VDIPAddress(127, 0, 0, 1, newPort);
    DtuSim sim(o);
    ASSERT_TRUE(sim.start());
    EXPECT_TRUE(eventually([&] {
        sim.logon();
        return f.row("A")->dtu->online.load();
    }));
    std::string before = f.dir.read("Config.xml");
    // Each of 65535, 0 and -3 is refused, and applying the port already in use writes nothing
    // either.
    for (const char* bad : {"65535", "0", "-3"}) f.core->applySettings({bad, NetMode::Direct, "", ""});
    f.core->applySettings({std::to_string(newPort), NetMode::Direct, "", ""});
    EXPECT_EQ(f.dir.read("Config.xml"), before);
    EXPECT_EQ(ManagerProbe(*f.core).net().udpPort, newPort);
    // Text that is not an integer gives one message, and neither the mode nor the credentials are
    // applied.
    EXPECT_EQ(texts(f.core->applySettings({"12ab", NetMode::FastRelay, "u", "p"})),
              std::vector<std::string>{"'12ab' is not a valid integer value"});
    EXPECT_EQ(ManagerProbe(*f.core).net().mode(), NetMode::Direct);  // nothing of the dialog applied
}

TEST(Settings, TcpPortChangesWhenNoUdp) {
    WriterFixture f("", "udpport=\"\" tcpport=\"5000\" mode=\"2\" usr=\"u\" pwd=\"p\"");
    // With no UDP port the port field sets tcpport; the relay endpoint keeps 5000 in memory.
    f.core->applySettings({"6000", NetMode::Relay, "u", "p"});
    auto d = f.saved();
    EXPECT_EQ(d.document_element().child("Sys").attribute("tcpport").as_int(), 6000);
    EXPECT_EQ(ManagerProbe(*f.core).net().relayAddr.Port(), 5000);  // the relay endpoint follows at the next start
}

TEST(Settings, ModeChangesTakeDtusOffLineAndCredentials) {
    WriterFixture f(portXml(3, 0, 1, dtuXml("A") + dtuXml("B")), "udpport=\"" + std::to_string(freeUdpPort()) +
                                                                 "\" tcpport=\"\" mode=\"2\" usr=\"u\" pwd=\"p\"");
    RelayDtuStatePkt st;
    st.devNo = "A";
    std::memcpy(st.wire, "\x0a\x00\x00\x05\x00\x50", 6);
    std::vector<uint8_t> p = encodeRelayDtuState(st);
    // A relay state packet for A, arriving from the relay address, followed by a run-timer tick,
    // shows A as on line.
    f.core->dispatchPacket(ManagerProbe(*f.core).net().relayAddr, p.data(), static_cast<uint32_t>(p.size()));
    f.core->TimerRuningTimer();
    ASSERT_TRUE(f.row("A")->shown.on);
    const std::string port = std::to_string(ManagerProbe(*f.core).net().udpPort);  // the dialog shows the port in use
    f.core->applySettings({port, NetMode::Direct, "ignored", "ignored"});
    EXPECT_FALSE(f.row("A")->shown.on);
    EXPECT_EQ(f.row("A")->shown.addr.ToText(), "0.0.0.0:0");
    EXPECT_FALSE(f.row("A")->dtu->online);
    auto d = f.saved();
    // Compares the Sys attributes from "mode" onward: mode 0 and both credentials empty.
    EXPECT_EQ(attrs(d.document_element().child("Sys")).substr(attrs(d.document_element().child("Sys")).find("mode")),
              "mode=0 usr= pwd= ");
    f.core->applySettings({port, NetMode::FastRelay, "newuser", "0123456789abcdef"});
    d = f.saved();
    pugi::xml_node sys = d.document_element().child("Sys");
    EXPECT_EQ(std::string(sys.attribute("mode").value()), "1");
    EXPECT_EQ(std::string(sys.attribute("usr").value()), "newuser");
    EXPECT_EQ(std::string(sys.attribute("pwd").value()), "0123456789abcdef");
    EXPECT_TRUE(f.core->view().logonTimer);  // timers and logon follow the new mode at the next start
    EXPECT_FALSE(f.core->view().runTimer);
    std::string before = f.dir.read("Config.xml");
    // Applying the same mode and credentials again leaves the file unchanged.
    f.core->applySettings({port, NetMode::FastRelay, "newuser", "0123456789abcdef"});
    EXPECT_EQ(f.dir.read("Config.xml"), before);
}
