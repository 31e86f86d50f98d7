/*
 * Tests the config loading path of the manager core in three stages: loadConfig parses or creates
 * the file, readSettings checks the Sys element, and readPorts builds ports and DTU rows. Each
 * test checks the messages shown, the end request on the view and the rows that are left. Every
 * test builds its own CoreFixture around a file text, or none, so only the process-wide limits and
 * file descriptors that a few tests change are shared, and those are restored. Saving is tested
 * too: by killing a child that saves in a loop, by a save over a directory, and by a file in
 * another encoding. In error cases, loading stops at the first bad port or DTU and keeps the rows
 * made before it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <pugixml.hpp>

#include "support/Stderr.h"
#include "support/TestSupport.h"

namespace {
// The exact bytes expected when no file exists: CRLF line ends, udpport 21012, empty tcpport, mode
// 0, empty user and password. The whole string is compared, so any change in spacing or line
// ending fails the test.
const char DEFAULT_BYTES[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<VSPConfig>\r\n"
    "<Sys udpport=\"21012\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\" />\r\n</VSPConfig>";

// Builds a whole document from the text sysLine returns for attrs. Port elements must come in
// rest, which sits between that text and the closing root tag.
std::string withSys(const std::string& attrs, const std::string& rest = "") {
    return sysLine(attrs) + rest + "</VSPConfig>";
}
}  // namespace

// With no file present, loading writes the default bytes and reads the settings back from them:
// udpport 21012, and mode 0 as NetMode::Direct, with no message shown.
TEST(Config, MissingFileIsCreatedByteForByte) {
    CoreFixture f;
    ASSERT_TRUE(f.load());
    EXPECT_EQ(f.dir.read("Config.xml"), DEFAULT_BYTES);
    EXPECT_EQ(ManagerProbe(*f.core).net().udpPort, 21012);
    EXPECT_EQ(ManagerProbe(*f.core).net().mode(), NetMode::Direct);
    EXPECT_TRUE(f.msgs.shown.empty());
}

// Two ways loadConfig fails before any setting is read: a truncated document gives CannotParse,
// and a path inside a missing directory gives CannotCreate. Both show the same load message.
TEST(Config, UnparsableAndUncreatableFiles) {
    {
        // The text is cut inside a tag, so the parser refuses it. The failure shows one Error box
        // and asks the view to end.
        CoreFixture f("<VSPConfig><Sys");
        EXPECT_EQ(f.core->loadConfig(), LoadResult::CannotParse);
        EXPECT_EQ(f.msgs.texts(), std::vector<std::string>{"Can't load config.xml, please check!"});
        EXPECT_EQ(f.msgs.shown[0].caption, "Error");
        EXPECT_TRUE(f.core->view().endRequested);
    }
    {
        FakeMessages msgs;
        FakeClock clock;
        ManagerOptions o;
        o.cfgFileName = "/nonexistent-dir/Config.xml";
        Manager m(msgs, clock, o);
        // Stderr is captured before the call so the whole line, with the path, the call and the
        // errno text, can be compared.
        testing::internal::CaptureStderr();
        EXPECT_EQ(m.loadConfig(), LoadResult::CannotCreate);
        // The cause goes to stderr beside the message: the call and its reason.
        EXPECT_EQ(capturedStderr(),
                  "/nonexistent-dir/Config.xml: open: No such file or directory\n");
        EXPECT_EQ(msgs.texts(), std::vector<std::string>{"Can't load config.xml, please check!"});
    }
}

// One row of the readSettings table. The udp, tcp and mode numbers are only compared when message
// is empty.
struct SysCase {
    const char* attrs;
    const char* message;  // "" when the settings load
    int udp, tcp, mode;
};

class SysTable : public ::testing::TestWithParam<SysCase> {};

// Each case must parse first, and then readSettings runs alone. A failing case must return false,
// show exactly one Error message and ask the view to end. A passing case compares the three
// settings.
TEST_P(SysTable, ReadSettings) {
    const SysCase& c = GetParam();
    CoreFixture f(withSys(c.attrs));
    ASSERT_EQ(f.core->loadConfig(), LoadResult::Loaded);
    bool ok = f.core->readSettings();
    // Only the first character is tested, so an empty message selects the success branch.
    if (*c.message) {
        EXPECT_FALSE(ok);
        ASSERT_EQ(f.msgs.shown.size(), 1u) << c.attrs;
        EXPECT_EQ(f.msgs.shown[0].text, c.message) << c.attrs;
        EXPECT_EQ(f.msgs.shown[0].caption, "Error");
        EXPECT_TRUE(f.core->view().endRequested);
    } else {
        EXPECT_TRUE(ok) << c.attrs;
        EXPECT_TRUE(f.msgs.shown.empty()) << c.attrs;
        EXPECT_EQ(ManagerProbe(*f.core).net().udpPort, c.udp);
        EXPECT_EQ(ManagerProbe(*f.core).net().tcpPort, c.tcp);
        EXPECT_EQ(static_cast<int>(ManagerProbe(*f.core).net().mode()), c.mode);
    }
}

// Reading the rows: udpport 0 and 65536 are refused and 65535 is kept. The value -5 ends up as udp
// 0, and that row still loads because tcpport 7 is given. Both ports empty gives the port message,
// and tcpport 70000 gives the tcpport message. Mode "x" loads as 0, while mode 3 is a value error.
// A Sys element with no pwd attribute is a value error, but when udpport is also 0 the udpport
// message is the one shown.
INSTANTIATE_TEST_SUITE_P(
    Settings, SysTable,
    ::testing::Values(
        SysCase{"udpport=\"21012\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"", "", 21012, 0, 0},
        SysCase{"udpport=\"0\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"", "Config.xml udpport value error, please check!", 0, 0, 0},
        SysCase{"udpport=\"\" tcpport=\"5000\" mode=\"2\" usr=\"\" pwd=\"\"", "", 0, 5000, 2},
        SysCase{"udpport=\"65536\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"", "Config.xml udpport value error, please check!", 0, 0, 0},
        SysCase{"udpport=\"65535\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"", "", 65535, 0, 0},
        SysCase{"udpport=\"-5\" tcpport=\"7\" mode=\"0\" usr=\"\" pwd=\"\"", "", 0, 7, 0},
        SysCase{"udpport=\"1\" tcpport=\"70000\" mode=\"0\" usr=\"\" pwd=\"\"", "Config.xml tcpport value error, please check!", 0, 0, 0},
        SysCase{"udpport=\"\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\"", "Config.xml port value error, please check!", 0, 0, 0},
        SysCase{"udpport=\"9\" tcpport=\"\" mode=\"x\" usr=\"\" pwd=\"\"", "", 9, 0, 0},
        SysCase{"udpport=\"9\" tcpport=\"\" mode=\"3\" usr=\"\" pwd=\"\"", "Config.xml value error, please check!", 0, 0, 0},
        SysCase{"udpport=\"9\" tcpport=\"\" mode=\"1\" usr=\"\"", "Config.xml value error, please check!", 0, 0, 0},
        SysCase{"udpport=\"0\" tcpport=\"\" mode=\"1\" usr=\"\"", "Config.xml udpport value error, please check!", 0, 0, 0}));

// A document with no Sys element still parses, but readSettings reports a value error. The title
// attribute of Sys sets the view caption, and an empty title falls back to the fixed program name.
TEST(Config, MissingSysAndTitle) {
    {
        CoreFixture f("<?xml version=\"1.0\"?><VSPConfig></VSPConfig>");
        ASSERT_EQ(f.core->loadConfig(), LoadResult::Loaded);
        EXPECT_FALSE(f.core->readSettings());
        EXPECT_EQ(f.msgs.texts(), std::vector<std::string>{"Config.xml value error, please check!"});
    }
    for (auto [title, caption] : {std::pair{"title=\"Plant 4\"", "Plant 4"},
                                  std::pair{"title=\"\"", "Vardo Mobile Virtual Serial Port Manager"}}) {
        // A fresh fixture is built for each title pair, so the captions never mix.
        CoreFixture f(withSys(std::string(DIRECT_SYS) + " " + title));
        ASSERT_TRUE(f.load());
        EXPECT_EQ(f.core->view().caption, caption);
    }
}

// Ports and DTUs load in file order. Each non-DTU child of a CommPort shows a format error and is
// skipped, and the rest still load; here those are Note, the comment and Other, giving three
// messages.
TEST(Config, PortsLoadInFileOrderWithFormatErrors) {
    CoreFixture f(withSys(DIRECT_SYS,
                          "<CommPort port=\"12\" netproto=\"0\" appproto=\"1\" serproto=\"2\" cmt=\"\">\r\n"
                          "<DTU id=\"K1\" ip=\"10.0.0.5:5000\" cmt=\"roof\" devids=\"3,1\" sel=\"1\"/>\r\n"
                          "<Note/>\r\n<!-- a remark -->\r\n"
                          "<DTU id=\"K2\" ip=\"\" cmt=\"\" devids=\"x\"/>\r\n<Other/>\r\n"
                          "</CommPort>\r\n"
                          "<CommPort port=\"3\" netproto=\"0\" appproto=\"1\" serproto=\"0\" cmt=\"\">"
                          "<DTU id=\"U1\" ip=\"\" cmt=\"\" devids=\"\" sel=\"1\"/><DTU id=\"U2\" ip=\"\" cmt=\"\" devids=\"\" sel=\"1\"/>"
                          "</CommPort>\r\n"
                          "<CommPort port=\"12\" netproto=\"0\" appproto=\"0\" serproto=\"0\" cmt=\"\">"
                          "<DTU id=\"K3\" ip=\"\" cmt=\"\" devids=\"\" sel=\"1\"/></CommPort>\r\n"));
    ASSERT_TRUE(f.load());
    // Once per child that is not a DTU element, the comment included.
    EXPECT_EQ(f.msgs.texts(), (std::vector<std::string>{"Config.xml format error, please check!",
                                                       "Config.xml format error, please check!",
                                                       "Config.xml format error, please check!"}));
    std::vector<std::string> order;
    for (const Row* r : f.rows()) order.push_back(r->caption);
    EXPECT_EQ(order, (std::vector<std::string>{"K1", "K2", "U1", "U2", "K3"}));
    // K1 is on the serproto 2 (Kestrel) port, so its devids "3,1" shows as its LED list, and
    // sel="1" turns it on.
    EXPECT_EQ(f.row("K1")->leds, "3,1");
    EXPECT_TRUE(f.row("K1")->shown.on);
    EXPECT_EQ(f.row("K1")->comment, "roof");
    // The devids value "x" leaves the LED list empty and shows no message of its own.
    EXPECT_EQ(f.row("K2")->leds, "");
    EXPECT_FALSE(f.row("K2")->checked);  // no sel attribute
    EXPECT_TRUE(f.row("U1")->checked);
    // Port 3 has serproto 0, so of its two DTUs marked sel="1" only the first stays checked.
    EXPECT_FALSE(f.row("U2")->checked);  // Unknow: one only
    // A second CommPort with port 12 makes no new port. Its serproto 0 does not replace the 2 read
    // first.
    EXPECT_EQ(f.row("K3")->groupId, 12);  // joined the earlier port, which keeps Kestrel
    EXPECT_EQ(f.core->portSerProto(12), SerProto::Kestrel);
    EXPECT_TRUE(f.row("K3")->checked);
    EXPECT_EQ(f.row("K3")->leds, "");  // Kestrel port, no LED numbers
}

// Attribute text for the middle CommPort, with one field made invalid in each case.
struct PortCase {
    const char* attrs;
};
class BadPortTable : public ::testing::TestWithParam<PortCase> {};

// A bad middle port makes readPorts return false with a value error and an end request. The DTU of
// the earlier port stays, while the bad port's DTU and the later port's DTU are never made.
TEST_P(BadPortTable, StopsStartUpAfterEarlierPorts) {
    CoreFixture f(withSys(DIRECT_SYS,
                          "<CommPort port=\"2\" netproto=\"0\" appproto=\"1\" serproto=\"0\" cmt=\"\">"
                          "<DTU id=\"OK\" ip=\"\" cmt=\"\" devids=\"\" sel=\"1\"/></CommPort>"
                          "<CommPort " + std::string(GetParam().attrs) + "><DTU id=\"BAD\" ip=\"\" cmt=\"\" devids=\"\"/></CommPort>"
                          "<CommPort port=\"4\" netproto=\"0\" appproto=\"1\" serproto=\"0\" cmt=\"\">"
                          "<DTU id=\"LATE\" ip=\"\" cmt=\"\" devids=\"\"/></CommPort>"));
    ASSERT_EQ(f.core->loadConfig(), LoadResult::Loaded);
    ASSERT_TRUE(f.core->readSettings());
    EXPECT_FALSE(f.core->readPorts());
    EXPECT_EQ(f.msgs.texts(), std::vector<std::string>{"Config.xml value error, please check!"});
    EXPECT_TRUE(f.core->view().endRequested);
    EXPECT_NE(f.row("OK"), nullptr);
    EXPECT_EQ(f.row("BAD"), nullptr);
    EXPECT_EQ(f.row("LATE"), nullptr);
}

// Refused: port 0, 255, 256 or not a number, netproto 3, appproto -1, serproto 5, and a CommPort
// with no netproto attribute.
INSTANTIATE_TEST_SUITE_P(
    Values, BadPortTable,
    ::testing::Values(PortCase{"port=\"0\" netproto=\"0\" appproto=\"1\" serproto=\"0\" cmt=\"\""},
                      PortCase{"port=\"255\" netproto=\"0\" appproto=\"1\" serproto=\"0\" cmt=\"\""},
                      PortCase{"port=\"256\" netproto=\"0\" appproto=\"1\" serproto=\"0\" cmt=\"\""},
                      PortCase{"port=\"x\" netproto=\"0\" appproto=\"1\" serproto=\"0\" cmt=\"\""},
                      PortCase{"port=\"5\" netproto=\"3\" appproto=\"1\" serproto=\"0\" cmt=\"\""},
                      PortCase{"port=\"5\" netproto=\"0\" appproto=\"-1\" serproto=\"0\" cmt=\"\""},
                      PortCase{"port=\"5\" netproto=\"0\" appproto=\"1\" serproto=\"5\" cmt=\"\""},
                      PortCase{"port=\"5\" appproto=\"1\" serproto=\"0\" cmt=\"\""}));

// A stored LED number too big for its byte never stops a file that loaded
// before: it is ignored with a warning naming the DTU and the value, is
// never wrapped into another display's number, and stays in the file until
// the user edits that DTU. Other characters still leave the list empty.
TEST(Config, StoredLedNumberAboveTheRangeLoadsWithAWarning) {
    // The fields are the port's serproto, the stored devids text, the number the warning names,
    // and the LED list the row is expected to show.
    struct Case {
        int serProto;  // 2: a Kestrel port shows and routes LED numbers; 0: Unknow shows none
        std::string leds, over, routes;
    };
    // Worked cases: "256" alone warns about 256 and routes nothing. "1,99999999999" keeps 1.
    // "007,300" reads the leading-zero 7 and warns about 300. On the serproto 0 port the same text
    // still warns but routes nothing.
    const Case cases[] = {
        {2, "256", "256", ""},          {2, "1,99999999999", "99999999999", "1"},
        {2, "4294967297", "4294967297", ""}, {2, "007,300", "300", "7"},
        {0, "007,300", "300", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.leds);
        // The devids of OK, "1, 300", holds a space. It leaves an empty list and gives no warning,
        // so the only message expected is the one about DTU 007.
        CoreFixture f(withSys(DIRECT_SYS,
                              "<CommPort port=\"2\" netproto=\"0\" appproto=\"1\" serproto=\"" +
                                  std::to_string(c.serProto) + "\" cmt=\"\">"
                                  "<DTU id=\"OK\" ip=\"\" cmt=\"\" devids=\"1, 300\" sel=\"1\"/>"
                                  "<DTU id=\"007\" ip=\"\" cmt=\"\" devids=\"" + c.leds + "\"/></CommPort>"));
        ASSERT_TRUE(f.load());
        EXPECT_EQ(f.msgs.texts(), std::vector<std::string>{"Config.xml: DTU 007 lists LED number " + c.over +
                                                           ", above 255; it is ignored, and kept in the file until "
                                                           "the DTU is edited"});
        // The warning alone does not end start-up.
        EXPECT_FALSE(f.core->view().endRequested);
        ASSERT_NE(f.row("OK"), nullptr);
        EXPECT_EQ(f.row("OK")->leds, "");
        ASSERT_NE(f.row("007"), nullptr);
        EXPECT_EQ(f.row("007")->leds, c.routes);
        // findDtu gives the loaded DTU, and the loop checks that its ledMap holds only the number
        // routed, across the full range up to LED_MAX.
        const _tagDTU* d = findDtu(*f.core, "007");
        for (unsigned n = 0; n <= LED_MAX; ++n)  // nothing wrapped: 300 is not 44, 4294967297 not 1
            EXPECT_EQ(ledHas(d->ledMap, n), c.routes == "1" ? n == 1 : c.routes == "7" ? n == 7 : false) << n;
        // Other saves keep it; an edit of the DTU writes the list it routes.
        EXPECT_EQ(f.core->BtnSaveSelectClick().kind, Ending::Done);
        EXPECT_NE(f.dir.read("Config.xml").find("devids=\"" + c.leds + "\""), std::string::npos);
        // Stands in for the edit dialog: the fields are marked changed and ledNums is the list
        // shown. On a serproto 0 port, the test expects devids "7" to be saved.
        PropResult r;
        r.fieldsChanged = true;
        r.devNo = "007";
        r.ledNums = c.routes;
        r.comment = "edited";
        EXPECT_EQ(f.core->applyEdit(f.row("007")->seq, r).kind, Ending::Done);
        const std::string saved = f.dir.read("Config.xml");
        EXPECT_NE(saved.find("<DTU id=\"007\" ip=\"\" cmt=\"edited\" devids=\"" +
                             std::string(c.serProto ? c.routes : "7") + "\""),
                  std::string::npos)
            << saved;
    }
}

// failCreate makes port creation fail. That gives one port message and one DTU message for each of
// its DTUs, and no rows. Loading still succeeds and the view is not asked to end.
TEST(Config, PortThatCannotBeMadeReportsEachDtu) {
    const std::string ports =
        "<CommPort port=\"2\" netproto=\"0\" appproto=\"1\" serproto=\"0\" cmt=\"\">"
        "<DTU id=\"A\" ip=\"\" cmt=\"\" devids=\"\"/><DTU id=\"B\" ip=\"\" cmt=\"\" devids=\"\"/></CommPort>";
    CoreFixture f(withSys(DIRECT_SYS, ports));
    f.failCreate = true;
    EXPECT_TRUE(f.load());
    EXPECT_EQ(f.msgs.texts(), (std::vector<std::string>{"Create port error, please check!",
                                                       "Create dtu error, please check!",
                                                       "Create dtu error, please check!"}));
    EXPECT_FALSE(f.core->view().endRequested);
    EXPECT_TRUE(f.rows().empty());
}

// A device number of 15 characters is refused with a DTU message, and the 14-character one after
// it is still added.
TEST(Config, OverlongDeviceNumberInFileIsReported) {
    CoreFixture f(withSys(DIRECT_SYS,
                          "<CommPort port=\"3\" netproto=\"0\" appproto=\"1\" serproto=\"0\" cmt=\"\">"
                          "<DTU id=\"NUMBER-OF-15-CH\" ip=\"\" cmt=\"\" devids=\"\"/>"
                          "<DTU id=\"NUMBER-OF-14-C\" ip=\"\" cmt=\"\" devids=\"\"/></CommPort>"));
    EXPECT_TRUE(f.load());
    EXPECT_EQ(f.msgs.texts(), std::vector<std::string>{"Create dtu error, please check!"});
    ASSERT_EQ(f.rows().size(), 1u);
    EXPECT_EQ(f.rows()[0]->caption, "NUMBER-OF-14-C");
}

// Numbers typed today pass the device-number rule; a file written before
// it keeps every DTU it holds, whatever its number looks like.
TEST(Config, StoredNumbersTheRuleWouldRefuseStillLoad) {
    // Ids with a space, an empty id, and an id holding a tab read from &#9; all load silently.
    // Compare the missing id attribute, which is a value error.
    CoreFixture f(withSys(DIRECT_SYS,
                          "<CommPort port=\"3\" netproto=\"0\" appproto=\"1\" serproto=\"1\" cmt=\"\">"
                          "<DTU id=\"A 1\" ip=\"\" cmt=\"\" devids=\"\"/>"
                          "<DTU id=\"\" ip=\"\" cmt=\"\" devids=\"\"/>"
                          "<DTU id=\"B&#9;2\" ip=\"\" cmt=\"\" devids=\"\"/></CommPort>"));
    EXPECT_TRUE(f.load());
    EXPECT_TRUE(f.msgs.shown.empty());
    ASSERT_EQ(f.rows().size(), 3u);
    EXPECT_EQ(f.rows()[0]->caption, "A 1");
    EXPECT_EQ(f.rows()[1]->caption, "");
    EXPECT_EQ(f.rows()[2]->caption, "B\t2");
}

// Each round forks a child that keeps adding DTUs. The parent waits until the file's inode
// changes, which shows a new file has replaced the old one at the name, then kills the child after
// a varied delay and parses what is left.
TEST(Config, SavingNeverLeavesABrokenFile) {
    // A child saves in a loop and is killed at random moments; the file must
    // parse every time.
    TempDir dir;
    {
        CoreFixture first;
        ConfigStore store(dir.file("Config.xml"));
        // The default file must exist before the loop so that inode() has a real starting value.
        ASSERT_EQ(store.load(), LoadResult::Loaded);  // the default file exists before the first kill
    }
    // Returns 0 when stat fails, so a missing file counts as a change from any earlier inode.
    auto inode = [&] {
        struct stat st {};
        return stat(dir.file("Config.xml").c_str(), &st) == 0 ? st.st_ino : 0;
    };
    for (int round = 0; round < 20; ++round) {
        const ino_t before = inode();
        pid_t pid = fork();
        if (pid == 0) {
            FakeMessages msgs;
            FakeClock clock;
            ManagerOptions o;
            o.cfgFileName = dir.file("Config.xml");
            o.makePort = [] { return std::make_shared<FakePort>(); };
            Manager m(msgs, clock, o);
            // If the child exits with 3, no save ever happens, and saved stays false for that
            // round.
            if (m.loadConfig() != LoadResult::Loaded || !m.readSettings()) _exit(3);
            for (int i = 0;; ++i) {
                // Device numbers repeat every 5000 and ports run from 1 to 9. The 200-character
                // comment makes each written file larger.
                m.btnCreatePortDtuClick("D" + std::to_string(i % 5000), 1 + i % 9, std::string(200, 'c'));
            }
        }
        // Time is the input here: the kill lands at another point of the
        // saves each round, counted from the first one, so that a slow
        // machine still kills the child at work.
        const bool saved = eventually([&] { return inode() != before; }, 20000);
        // The extra delay is 2000 plus (round × 7919) mod 20000 microseconds. Round 0 waits 2000,
        // round 1 waits 9919, and round 3 waits 5757 since 23757 mod 20000 is 3757.
        usleep(static_cast<useconds_t>(2000 + (round * 7919) % 20000));
        kill(pid, SIGKILL);
        int status = 0;
        // Reaps the killed child so no zombie remains before the next round.
        waitpid(pid, &status, 0);
        ASSERT_TRUE(saved) << "round " << round;
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_file(dir.file("Config.xml").c_str())) << "round " << round;
        // The file must parse and still hold its Sys element.
        ASSERT_TRUE(doc.document_element().child("Sys")) << "round " << round;
    }
}

TEST(Config, SaveFailureIsReportedAndEndsTheProgram) {
    CoreFixture f;
    ASSERT_TRUE(f.load());
    // A directory now stands at the name, so the save cannot finish. The result is Fatal with a
    // cause and one Error note. The core shows nothing itself, still asks the view to end, and
    // leaves no .tmp file.
    std::filesystem::remove(f.dir.file("Config.xml"));
    std::filesystem::create_directory(f.dir.file("Config.xml"));  // nothing can be renamed over it
    const Outcome o = f.core->saveConfig();
    EXPECT_EQ(o.kind, Ending::Fatal);
    EXPECT_TRUE(o.cause);
    ASSERT_EQ(o.notes.size(), 1u);
    EXPECT_EQ(o.notes[0].text, "Can not write config.xml, please check!");
    EXPECT_EQ(o.notes[0].caption, "Error");
    EXPECT_EQ(o.notes[0].icon, MsgIcon::Error);
    EXPECT_TRUE(f.msgs.shown.empty());  // the caller tells
    EXPECT_TRUE(f.core->view().endRequested);
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("Config.xml.tmp")));
}

TEST(Config, DefaultThatCannotBeWrittenIsReported) {
    CoreFixture f;
    // No file may grow here: the new file is made, but writing fails.
    rlimit old{};
    // A file size limit of 0 makes the new file's write fail with EFBIG. SIGXFSZ is ignored first,
    // otherwise the limit would kill the test process.
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit none = old;
    none.rlim_cur = 0;
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &none);
    // Standard error into a pipe: a captured file could not grow either.
    int pipeFds[2];
    // Stderr goes to a pipe, because a captured file could not grow under the limit.
    ASSERT_EQ(pipe(pipeFds), 0);
    int savedErr = dup(2);
    dup2(pipeFds[1], 2);
    LoadResult r = f.core->loadConfig();
    // The log is flushed while fd 2 still points at the pipe, so its line lands there. Only after
    // that is the old stderr restored.
    logFlush(5000);
    dup2(savedErr, 2);
    close(savedErr);
    close(pipeFds[1]);
    // The limit is restored before reading and asserting, so later output and tests can write
    // files again.
    setrlimit(RLIMIT_FSIZE, &old);
    // The zeroed buffer and the read of at most 511 bytes keep the text null-terminated for the
    // string search.
    char said[512] = {};
    (void)!read(pipeFds[0], said, sizeof said - 1);
    close(pipeFds[0]);
    EXPECT_EQ(r, LoadResult::CannotWrite);
    EXPECT_NE(std::string(said).find("Config.xml: write: File too large"), std::string::npos) << said;
    EXPECT_EQ(f.msgs.texts(), std::vector<std::string>{"Can't write config.xml, please check!"});
    EXPECT_EQ(f.msgs.shown[0].caption, "Error");
    EXPECT_TRUE(f.core->view().endRequested);
}

// A DTU with no id attribute stops readPorts with a value error. FIRST stays, and AFTER is never
// made.
TEST(Config, DtuWithoutNumberIsAValueError) {
    CoreFixture f(withSys(DIRECT_SYS,
                          "<CommPort port=\"3\" netproto=\"0\" appproto=\"1\" serproto=\"1\" cmt=\"\">"
                          "<DTU id=\"FIRST\" ip=\"\" cmt=\"\" devids=\"\"/>"
                          "<DTU ip=\"\" cmt=\"\" devids=\"\" sel=\"1\"/>"
                          "<DTU id=\"AFTER\" ip=\"\" cmt=\"\" devids=\"\"/></CommPort>"));
    ASSERT_EQ(f.core->loadConfig(), LoadResult::Loaded);
    ASSERT_TRUE(f.core->readSettings());
    EXPECT_FALSE(f.core->readPorts());
    EXPECT_EQ(f.msgs.texts(), std::vector<std::string>{"Config.xml value error, please check!"});
    EXPECT_TRUE(f.core->view().endRequested);
    ASSERT_EQ(f.rows().size(), 1u);
    EXPECT_EQ(f.rows()[0]->caption, "FIRST");
}

// The ISO-8859-1 comment is converted to UTF-8 at load. The save starts with a utf-8 declaration,
// and a fresh fixture reads the same comment back.
TEST(Config, FileInAnotherEncodingIsSavedAsUtf8AndSaysSo) {
    // "Müller" in ISO-8859-1: one byte for the u with umlaut.
    CoreFixture f("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<VSPConfig>\r\n<Sys " + std::string(DIRECT_SYS) +
                  " />\r\n<CommPort port=\"3\" netproto=\"0\" appproto=\"1\" serproto=\"1\" cmt=\"\">"
                  "<DTU id=\"A\" ip=\"\" cmt=\"M\xFCller\" devids=\"\"/></CommPort></VSPConfig>");
    ASSERT_TRUE(f.load());
    ASSERT_EQ(f.row("A")->comment, "M\xC3\xBCller");
    f.core->saveSelection();
    const std::string saved = f.dir.read("Config.xml");
    // rfind with position 0 matches only at the very start, so the declaration must be the first
    // bytes of the file.
    EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << saved;
    EXPECT_NE(saved.find("cmt=\"M\xC3\xBCller\""), std::string::npos);
    CoreFixture again(saved);  // the next start reads it back unchanged
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.row("A")->comment, "M\xC3\xBCller");
}
