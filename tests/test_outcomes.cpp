// How the window's operations end: the kind, what they tell and in which
// order, and the DTU an existing number names. The core tells nothing itself
// but the questions it asks.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "shell/ShellCommands.h"
#include "support/BridgeFixture.h"

namespace {
// Each row gives the ports of Config.xml, the answers queued for the core's questions, an optional
// setup step and the operation to run. It also gives the ending, the texts and, for Exists, the
// number whose row `id` must name.
struct Case {
    const char* name;
    std::string ports;                          // Config.xml's ports
    std::vector<MsgAnswer> answers;             // to the core's questions
    std::function<void(CoreFixture&)> before;   // the state the operation meets
    std::function<Outcome(CoreFixture&)> op;
    Ending kind;
    std::vector<std::string> said;
    const char* existing = nullptr;  // Exists: the row it names
};

// The row is looked up twice. A number with no row gives 999999, the same id the cases for a DTU
// that is gone pass directly.
DtuId seq(CoreFixture& f, const char* devNo) { return f.row(devNo) ? f.row(devNo)->seq : 999999; }

// The loop calls this after load, so Config.xml has already been read and only the later write
// fails. A file cannot be renamed onto a directory of the same name.
void unwritable(CoreFixture& f) {
    std::filesystem::remove(f.dir.file("Config.xml"));
    std::filesystem::create_directory(f.dir.file("Config.xml"));  // nothing can be renamed over it
}

// Only fieldsChanged, the number and the LED list are set; the Modbus fields keep their defaults,
// so an edit built from this changes no Modbus setting.
PropResult leds(const std::string& devNo, const std::string& list) {
    PropResult r;
    r.fieldsChanged = true;
    r.devNo = devNo;
    r.ledNums = list;
    return r;
}

// These texts are compared whole with texts(o), so any change to the core's wording must also be
// made here.
const std::string DTU_ERROR = "Create dtu error, please check!";
const std::string NOT_WRITTEN = "Can not write config.xml, please check!";
const std::string TWO = portXml(3, 1, 1, dtuXml("A", "1") + dtuXml("B", "1"));  // No-Ack, both list unit 1
}  // namespace

TEST(Outcomes, OfTheWindowsOperations) {
    const Case cases[] = {
        {"create on a new port", "", {}, {}, [](CoreFixture& f) { return f.core->btnCreatePortDtuClick("N", 4, ""); },
         Ending::Done, {}},
        {"create an existing number", TWO, {}, {},
         [](CoreFixture& f) { return f.core->btnCreatePortDtuClick("B", 4, ""); }, Ending::Exists, {}, "B"},
        {"create on no port", "", {}, {}, [](CoreFixture& f) { return f.core->btnCreatePortDtuClick("N", 0, ""); },
         Ending::Refused, {}},
        {"create a number that does not fit", "", {}, {},
         [](CoreFixture& f) { return f.core->btnCreatePortDtuClick("123456789012345", 4, ""); }, Ending::Refused,
         {DTU_ERROR}},
        {"create when the port cannot be made", "", {}, [](CoreFixture& f) { f.failCreate = true; },
         [](CoreFixture& f) { return f.core->btnCreatePortDtuClick("N", 4, ""); }, Ending::Failed,
         {"Create virtual serial port error, please check your computer."}},
        {"create when Config.xml cannot be written", "", {}, unwritable,
         [](CoreFixture& f) { return f.core->btnCreatePortDtuClick("N", 4, ""); }, Ending::Fatal, {NOT_WRITTEN}},
        {"edit without a change", TWO, {}, {}, [](CoreFixture& f) { return f.core->applyEdit(seq(f, "A"), {}); },
         Ending::Done, {}},
        {"edit a comment", TWO, {}, {},
         [](CoreFixture& f) {
             PropResult r = leds("A", "");  // the port shows no LED numbers
             r.comment = "c";
             // With no LED numbers on the port, only the comment differs, and the edit ends Done
             // with nothing said.
             return f.core->applyEdit(seq(f, "A"), r);
         },
         Ending::Done, {}},
        {"edit to a number that does not fit", TWO, {}, {},
         [](CoreFixture& f) { return f.core->applyEdit(seq(f, "A"), leds("123456789012345", "")); }, Ending::Refused,
         {DTU_ERROR}},
        {"edit unit ids out of range", TWO, {}, {},
         [](CoreFixture& f) {
             // 300 is past 247, the highest unit the expected text allows. Turning Modbus on in
             // the same edit is what makes the range check apply to the list.
             PropResult r = leds("A", "300");
             r.modbusChanged = r.modbus = true;
             return f.core->applyEdit(seq(f, "A"), r);
         },
         Ending::Refused, {"unit ids are 0 to 247 on a Modbus port (300 is not)"}},
        {"edit that makes two DTUs list one unit", TWO, {}, {},
         [](CoreFixture& f) {
             // Only Modbus is turned on, so A keeps unit 1, which B also lists. The edit is done,
             // and a note names the clash with both numbers.
             PropResult r;
             r.modbusChanged = r.modbus = true;
             return f.core->applyEdit(seq(f, "A"), r);
         },
         Ending::Done,
         {"COM3: units listed by more than one DTU, each of which gets their requests: 1 (A, B)"}},
        {"edit when Config.xml cannot be written, then the clash", TWO, {}, unwritable,
         [](CoreFixture& f) {
             // The same edit when the write fails: the write error comes first, then the clash
             // note, and the ending is Fatal.
             PropResult r;
             r.modbusChanged = r.modbus = true;
             return f.core->applyEdit(seq(f, "A"), r);
         },
         Ending::Fatal,
         {NOT_WRITTEN, "COM3: units listed by more than one DTU, each of which gets their requests: 1 (A, B)"}},
        {"edit a DTU that is gone", TWO, {}, {}, [](CoreFixture& f) { return f.core->applyEdit(999999, leds("A", "")); },
         Ending::Refused, {}},
        {"delete, answered no", TWO, {MsgAnswer::No}, {},
         [](CoreFixture& f) { return f.core->BtnDelDtuClick({seq(f, "A")}); }, Ending::Refused, {}},
        {"delete, answered yes", TWO, {MsgAnswer::Yes}, {},
         [](CoreFixture& f) { return f.core->BtnDelDtuClick({seq(f, "A")}); }, Ending::Done, {}},
        {"delete nothing", TWO, {}, {}, [](CoreFixture& f) { return f.core->BtnDelDtuClick({}); }, Ending::Refused, {}},
        {"delete when Config.xml cannot be written", TWO, {}, unwritable,
         [](CoreFixture& f) { return f.core->deleteDtus({seq(f, "A")}); }, Ending::Fatal, {NOT_WRITTEN}},
        {"select", TWO, {}, {}, [](CoreFixture& f) { return f.core->setChecked(seq(f, "A"), true); }, Ending::Done, {}},
        {"select a DTU that is gone", TWO, {}, {}, [](CoreFixture& f) { return f.core->setChecked(999999, true); },
         Ending::Refused, {}},
        {"select all", TWO, {}, {}, [](CoreFixture& f) { return f.core->BtnSelectAllClick(seq(f, "A")); },
         Ending::Done, {}},
        {"select all on a port of no protocol", portXml(5, 0, 1, dtuXml("U")), {}, {},
         [](CoreFixture& f) { return f.core->BtnSelectAllClick(seq(f, "U")); }, Ending::Refused, {}},
        {"deselect all", TWO, {}, {}, [](CoreFixture& f) { return f.core->BtnDeselectAllClick(seq(f, "A")); },
         Ending::Done, {}},
        {"save the selection", TWO, {}, {}, [](CoreFixture& f) { return f.core->BtnSaveSelectClick(); }, Ending::Done,
         {"Save sucessfully!"}},
        {"save the selection when Config.xml cannot be written", TWO, {}, unwritable,
         [](CoreFixture& f) { return f.core->BtnSaveSelectClick(); }, Ending::Fatal, {NOT_WRITTEN}},
    };
    // Each case builds its own fixture from the Sys line, its ports and the closing tag, so no
    // case sees state left by another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CoreFixture f(sysLine(DIRECT_SYS) + c.ports + "</VSPConfig>");
        ASSERT_TRUE(f.load());
        if (c.before) c.before(f);
        // Queued before the operation runs; the core takes one answer for each question it asks,
        // and the check below needs every one of them asked.
        f.msgs.answers.assign(c.answers.begin(), c.answers.end());
        const Outcome o = c.op(f);
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_EQ(texts(o), c.said);
        // Only an Exists row sets `existing`, so every other ending must leave `id` at zero.
        EXPECT_EQ(o.id, c.existing ? seq(f, c.existing) : 0u);
        if (c.kind == Ending::Fatal) {
            EXPECT_TRUE(o.cause);  // the file's error; a fake port has none
        }
        // The end of the program is requested exactly when the outcome is Fatal, and on no other
        // ending.
        EXPECT_EQ(f.core->view().endRequested, c.kind == Ending::Fatal);
        // Only questions reach the sink: the caller shows the outcome.
        EXPECT_EQ(f.msgs.shown.size(), c.answers.size());
    }
}

// The shell's status and streams come from the outcome: results on standard
// output, faults on standard error.
TEST(Outcomes, MakeTheShellsReply) {
    CoreFixture f(sysLine(DIRECT_SYS) + TWO + "</VSPConfig>");
    ASSERT_TRUE(f.load());
    // The shell runs on the same core as the direct calls below, so an edit made either way is
    // seen by the other.
    ShellCommands shell(*f.core, f.dir.path, [] { return true; });
    ShellReply r = shell.run({"set-dtu", "A", "--leds", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    PropResult modbus;
    modbus.modbusChanged = modbus.modbus = true;
    // After this, A lists 2 and B lists 1, so turning Modbus on for A raises no clash note.
    ASSERT_EQ(f.core->applyEdit(seq(f, "A"), modbus).notes.size(), 0u);  // 2 and 1: no clash
    // Giving B unit 2 as well makes both DTUs list it. The command still succeeds with status 0,
    // and the clash note goes to standard output, ending in a newline.
    r = shell.run({"set-dtu", "B", "--leds", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "COM3: units listed by more than one DTU, each of which gets their requests: 2 (A, B)\n");
    // The same failure as in the cases above: the file is replaced by a directory after load.
    unwritable(f);
    r = shell.run({"save-select"});
    // A Fatal outcome becomes status 1, with nothing on standard output and the error text on
    // standard error.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, NOT_WRITTEN + "\n");
    // No message reached the sink across all three commands; each reply came only from the
    // outcome.
    EXPECT_TRUE(f.msgs.shown.empty());
}
