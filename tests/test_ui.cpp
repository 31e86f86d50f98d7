// The window on the offscreen platform, driven as a user would; messages are
// read through the message interface.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QKeyEvent>
#include <QStatusBar>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QTest>
#include <QTreeView>
#include <pugixml.hpp>

#include "shell/ShellCommands.h"
#include "link/LinkProtocol.h"
#include "link/Mgmt.h"
#include "support/BridgeFixture.h"
#include "support/Frames.h"
#include "ui/Formconfig.h"
#include "ui/Formmain.h"
#include "ui/Formmonitor.h"
#include "ui/MonitorModel.h"
#include "ui/Formprop.h"
#include "ui/LinkView.h"
#include "ui/VSPListModel.h"
#include <QTableWidget>

namespace {
// Test fixture for one main window. It writes Config.xml into a temporary directory, then builds
// the form on it with fake message boxes and a fake clock, so dialogs and time are scripted.
// Members are destroyed in reverse order, so `form` goes first, before the simulators, the fakes
// it was handed and the directory its files live in. Keep `form` declared last when adding
// members.
struct Window {
    // The defaults give Direct mode ("0") with user "u" and password "p". Several tests rely on
    // that exact `usr="u"` text to splice in a hand edit. `udpPort` is set in the initialiser
    // list, so the Sys line below already has the free port when the file is written.
    explicit Window(const std::string& ports, const std::string& mode = "0", const std::string& usr = "u",
                    const std::string& pwd = "p")
        : udpPort(freeUdpPort()) {
        // The file is written before the form exists, so its creation reads these ports. `ports`
        // is spliced between the Sys line and the closing tag. An empty string gives a window with
        // no ports at all.
        dir.write("Config.xml", sysLine("udpport=\"" + std::to_string(udpPort) + "\" tcpport=\"\" mode=\"" + mode +
                                        "\" usr=\"" + usr + "\" pwd=\"" + pwd + "\"") +
                                    ports + "</VSPConfig>");
        // The relay's built-in address is pointed at loopback. Virtual ports are made as
        // pseudo-terminals under dir/ports, which is where tests look for files such as
        // ports/COM5.
        ManagerOptions o;
        o.relayBuiltinIp = "127.0.0.1";
        o.makePort = ptyPortMaker(dir.path + "/ports");
        form = std::make_unique<TMainForm>(QString::fromStdString(dir.path), msgs, clock, o);
        // Construction alone does not load anything the tests check. Every window here is used
        // only after FormCreate.
        form->FormCreate();
    }
    // Scans the core's rows inside withRows and keeps the last row whose caption matches. It
    // returns nullptr when no caption matches, which tests use as "this DTU is gone".
    const Row* row(const std::string& caption) {
        const Row* found = nullptr;
        form->core().withRows([&](const auto& rows, const auto&) {
            for (const Row* r : rows)
                if (r->caption == caption) found = r;
        });
        return found;
    }
    // Yields 0 for an unknown caption, so `id(x) != 0` doubles as a presence check.
    DtuId id(const std::string& caption) {
        const Row* r = row(caption);
        return r ? r->seq : 0;
    }
    // Resolves through the DTU id, so the index follows the row even after the model has been
    // reset.
    QModelIndex index(const std::string& caption) { return form->model().indexOf(id(caption)); }
    // Selects first, then calls the click handler, the same order a mouse click produces, because
    // the handler reads the current selection.
    void click(const std::string& caption) {
        form->selectRows({id(caption)});
        form->VSPListViewClick();
    }
    // Starts a DTU simulator that logs on from loopback to the window's UDP port, with a chosen
    // signal strength. It reports a fixed host address, which the management test later reads
    // back. It is kept in `sims` as a unique_ptr, so the returned reference stays valid when later
    // simulators grow the vector. A failed bind only warns, and the logon is still attempted.
    DtuSim& sim(const std::string& devNo, uint8_t rssi = 20) {
        DtuSimOptions o;
        o.devNo = devNo;
        o.peer = VDIPAddress(127, 0, 0, 1, udpPort);
        o.rssi = rssi;
        o.hostAddr = "10.9.8.7:21012";
        sims.push_back(std::make_unique<DtuSim>(o));
        if (!sims.back()->start()) qWarning("the DTU simulator could not bind its port");
        sims.back()->logon();
        return *sims.back();
    }
    TempDir dir;
    uint16_t udpPort;
    FakeMessages msgs;
    FakeClock clock;
    std::vector<std::unique_ptr<DtuSim>> sims;
    std::unique_ptr<TMainForm> form;
};

// Typed key by key, as a keyboard layout would deliver characters beyond ASCII.
void typeText(QWidget* w, const QString& text) {
    // One KeyPress per QChar, with Key_unknown and the character as event text. This goes through
    // the widget's text input and its byte limits, as a layout outside ASCII would. No release
    // events are sent.
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &press);
    }
}

// Display text of column `col` on the DTU row named by `caption`. Examples: column 1 is the
// on-line mark, 3 the last logon, 6 the controller list and 7 the comment.
QString cell(Window& w, const std::string& caption, int col) {
    QModelIndex i = w.index(caption);
    return w.form->model().data(i.siblingAtColumn(col), Qt::DisplayRole).toString();
}
}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data feeds rows to the slot of
// the same name. The fixture is rebuilt inside each test, so no window, file or port is shared
// between tests.
class UiTest : public QObject {
    Q_OBJECT
private slots:
    // Checks the window as first opened: headings, menus, button states, field limits and how the
    // loaded rows look before any DTU has logged on.
    void layoutAndStartState() {
        Window w(portXml(3, 2, 1, dtuXml("K1", "2,1")));
        TMainForm& f = *w.form;
        QCOMPARE(f.windowTitle(), QString("Vardo Mobile Virtual Serial Port Manager"));
        QCOMPARE(f.StatusBar->text(), QString("Ready"));
        QStringList cols;
        // Eight columns, 0 to 7. The comment column is the last one and is the one given a width
        // of 170.
        for (int c = 0; c < 8; ++c) cols << f.model().headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        QCOMPARE(cols, QStringList({"Device No.", "On", "Address", "Last Logon Time", "Tx Bytes", "Rx Bytes",
                                    "Controller", "Comment"}));
        QCOMPARE(f.VSPListView->header()->sectionSize(7), 170);
        QStringList menus;
        for (QAction* a : f.menuBar()->actions()) menus << a->text();
        QCOMPARE(menus, QStringList({"File", "Help"}));
        QStringList file;
        for (QAction* a : f.menuBar()->actions()[0]->menu()->actions()) file << a->text();
        QCOMPARE(file, QStringList({"Config", "Reload Config.xml", "Monitor", "Links", "E&xit"}));
        QCOMPARE(f.BtnSelectAll->text(), QString("Select all DTUs in selected port"));
        // Select-all needs a selected row, so it starts disabled. Save-select starts disabled
        // because nothing has been changed yet.
        QVERIFY(!f.BtnSelectAll->isEnabled());
        QVERIFY(f.BtnDeselectAll->isEnabled());
        QVERIFY(!f.BtnSaveSelect->isEnabled());
        QCOMPARE(f.BtnDelDtu->text(), QString("Delete  dtu"));
        // 99 entries, COM1 to COM99, so combo index n is COMn+1.
        QCOMPARE(f.CommPort->count(), 99);
        QCOMPARE(f.CommPort->currentText(), QString("COM1"));
        QCOMPARE(f.Comment->maxLength(), 30);
        // Top-level rows are ports and DTUs are their children, so row 0 at the top is the COM3
        // header.
        QCOMPARE(f.model().data(f.model().index(0, 0), Qt::DisplayRole).toString(), QString("COM3"));
        // × marks a DTU that is not on line. The other tests wait for √ after a logon.
        QCOMPARE(cell(w, "K1", 1), QString::fromUtf8("×"));
        QCOMPARE(cell(w, "K1", 6), QString("2,1"));
        QCOMPARE(f.model().data(w.index("K1"), Qt::CheckStateRole).toInt(), int(Qt::Checked));
    }

    // Close is refused (close() returns false) and the window is minimised instead. The second
    // operand accepts platforms where isMinimized lags the state flag.
    void closeBoxMinimises() {
        Window w("");
        w.form->show();
        QVERIFY(!w.form->close());
        QVERIFY(w.form->isMinimized() || w.form->windowState() & Qt::WindowMinimized);
    }

    // Closing minimises the window. bringToFront must clear the minimised flag and leave the
    // window visible, not merely raise it.
    void bringToFrontRestoresTheMinimisedWindow() {
        Window w("");
        w.form->show();
        w.form->close();  // the close box minimises
        QVERIFY(w.form->windowState() & Qt::WindowMinimized);
        w.form->bringToFront();
        QVERIFY(!(w.form->windowState() & Qt::WindowMinimized));
        QVERIFY(w.form->isVisible());
    }

    // A is stored selected and B is not. Checking B through the model leaves A reading unchecked,
    // and the core's `selected` flags agree with the check boxes.
    void checkBoxesFollowTheRules() {
        Window w(portXml(3, 0, 1, dtuXml("A") + dtuXml("B", "", false)));
        QAbstractItemModel& m = w.form->model();
        QVERIFY(m.setData(w.index("B"), Qt::Checked, Qt::CheckStateRole));
        // A is read back through the model, which shows that the model reflects the core's choice
        // and not just the last setData.
        QCOMPARE(m.data(w.index("A"), Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
        QVERIFY(w.row("B")->dtu->selected);
        QVERIFY(!w.row("A")->dtu->selected);
        // A successful save disables the button. The message text is compared exactly, spelling
        // included.
        w.form->BtnSaveSelectClick();  // syncs the button from the core
        QCOMPARE(w.msgs.texts(), std::vector<std::string>{"Save sucessfully!"});
        QVERIFY(!w.form->BtnSaveSelect->isEnabled());
        QVERIFY(m.setData(w.index("A"), Qt::Checked, Qt::CheckStateRole));
        QVERIFY(w.form->BtnSaveSelect->isEnabled());  // at once, no timer tick needed
    }

    // Here the only thing that can enable the button is the setData path itself, so this shows the
    // button follows a check at once.
    void checkBoxClickEnablesSaveSelectWithoutTimers() {
        // Relay mode before the logon: the list's timer does not run.
        Window w(portXml(3, 1, 1, dtuXml("A", "", false)), "2");
        w.form->BtnSaveSelectClick();
        QVERIFY(!w.form->BtnSaveSelect->isEnabled());
        QVERIFY(w.form->model().setData(w.index("A"), Qt::Checked, Qt::CheckStateRole));
        QVERIFY(w.form->BtnSaveSelect->isEnabled());
    }

    // Port 2 holds A and B, and port 5 holds C and D. The rows cover deleting within one port,
    // across two ports, and emptying a port entirely.
    void deletingSeveralRows_data() {
        QTest::addColumn<QStringList>("doomed");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("two of one port") << QStringList{"A", "B"} << QStringList{"C", "D"};
        QTest::newRow("three over two ports") << QStringList{"B", "C", "D"} << QStringList{"A"};
        QTest::newRow("a whole port and one more") << QStringList{"A", "B", "C"} << QStringList{"D"};
    }
    // Deletes several selected rows in one action after a Yes to the confirmation. It then checks
    // what the tree shows, that the selection is cleared and that Config.xml lost every deleted
    // id.
    void deletingSeveralRows() {
        QFETCH(QStringList, doomed);
        QFETCH(QStringList, left);
        Window w(portXml(2, 1, 1, dtuXml("A") + dtuXml("B")) + portXml(5, 1, 1, dtuXml("C") + dtuXml("D")));
        std::vector<DtuId> sel;
        for (const QString& c : doomed) sel.push_back(w.id(c.toStdString()));
        w.form->selectRows(sel);
        // The confirmation is answered from this queue. Without an answer queued, no Yes is given
        // to the question.
        w.msgs.answers = {MsgAnswer::Yes};
        w.form->BtnDelDtuClick();
        QStringList shown;
        QAbstractItemModel& m = w.form->model();
        // Walks ports, then their DTUs, collecting captions in view order. For "a whole port and
        // one more", port 2 has no children left, so only D is collected.
        for (int g = 0; g < m.rowCount(); ++g)
            for (int r = 0; r < m.rowCount(m.index(g, 0)); ++r) shown << m.index(r, 0, m.index(g, 0)).data().toString();
        QCOMPARE(shown, left);
        QVERIFY(w.form->selectedRows().empty());
        std::string saved = w.dir.read("Config.xml");
        // Searches for each `id="..."` attribute, so a deleted DTU left anywhere in the file fails
        // the test.
        for (const QString& c : doomed) QVERIFY(saved.find("id=\"" + c.toStdString() + "\"") == std::string::npos);
    }

    // The selection is kept by DtuId, not by row position. Removing B moves C from child row 2 to
    // row 1, yet A and C stay selected.
    void selectionSurvivesOtherRowsGoing() {
        Window w(portXml(2, 1, 1, dtuXml("A") + dtuXml("B") + dtuXml("C")));
        w.form->selectRows({w.id("A"), w.id("C")});
        w.form->core().removeDtu(w.id("B"));  // rows went: the model is reset
        // The removal goes straight to the core, bypassing the window. The timer tick is what
        // brings the model in line.
        w.form->TimerRuningTimer();
        QCOMPARE(w.form->selectedRows(), (std::vector<DtuId>{w.id("A"), w.id("C")}));
    }

    // A click copies the row's number, port and comment into the bottom fields and enables
    // select-all.
    void rowClickFillsTheBottomFields() {
        Window w(portXml(12, 1, 1, "<DTU id=\"Z9\" ip=\"\" cmt=\"north gate\" devids=\"\" sel=\"1\"/>") +
                 portXml(2, 0, 1, dtuXml("U")));
        w.click("Z9");
        QCOMPARE(w.form->DeviceID->text(), QString("Z9"));
        QCOMPARE(w.form->CommPort->currentText(), QString("COM12"));
        QCOMPARE(w.form->Comment->text(), QString("north gate"));
        QVERIFY(w.form->BtnSelectAll->isEnabled());
        // An empty selection followed by a click keeps the fields as they were instead of blanking
        // them.
        w.form->selectRows({});
        w.form->VSPListViewClick();  // nothing selected: the fields stay
        QCOMPARE(w.form->DeviceID->text(), QString("Z9"));
        w.form->BtnDeselectAllClick();
        // With nothing selected, Edit does nothing and shows no message box.
        w.form->BtnEditPortDtuClick();
        QVERIFY(w.msgs.shown.empty());
    }

    // Creates a DTU from the bottom fields in a window with no ports, then deletes it. It checks
    // the pty file, Config.xml and the tree on each side.
    void createAndDeleteFromTheWindow() {
        Window w("");
        QCOMPARE(w.form->PortPath->text(), QString(EMPTY_HINT));  // an empty window says what to do first
        w.form->DeviceID->setText("W1");
        // Index 4 is COM5 (index 0 is COM1). This is why the file ports/COM5 and a top row "COM5"
        // are expected.
        w.form->CommPort->setCurrentIndex(4);
        w.form->Comment->setText("yard");
        w.form->btnCreatePortDtuClick();
        QVERIFY(std::filesystem::exists(w.dir.file("ports/COM5")));
        // The new DTU is stored with an empty address, the typed comment, no device ids, and
        // selected.
        QVERIFY(w.dir.read("Config.xml").find("<DTU id=\"W1\" ip=\"\" cmt=\"yard\" devids=\"\" sel=\"1\"") != std::string::npos);
        QCOMPARE(w.form->model().data(w.form->model().index(0, 0), Qt::DisplayRole).toString(), QString("COM5"));
        QVERIFY(w.form->BtnSaveSelect->isEnabled());
        QVERIFY(w.form->PortPath->text() != QString(EMPTY_HINT));
        w.form->btnCreatePortDtuClick();  // the same number again: its row is selected
        QCOMPARE(w.form->selectedRows(), std::vector<DtuId>{w.id("W1")});
        w.msgs.answers = {MsgAnswer::Yes};
        w.form->BtnDelDtuClick();
        QVERIFY(!std::filesystem::exists(w.dir.file("ports/COM5")));
        // With its only DTU gone, the port's element leaves Config.xml too.
        QVERIFY(w.dir.read("Config.xml").find("CommPort") == std::string::npos);
        QCOMPARE(w.form->model().rowCount(), 0);  // the port's header went with it
        QCOMPARE(w.form->PortPath->text(), QString(EMPTY_HINT));
    }

    // Opens the properties dialog on a DTU and checks what it shows. It then edits protocol, LEDs,
    // comment and number and accepts. It checks the tree, the core and Config.xml afterwards, and
    // finally that a cancelled edit writes nothing.
    void propertiesDialogFieldsAndEdit() {
        Window w(portXml(3, 2, 1, "<DTU id=\"P1\" ip=\"\" cmt=\"old\" devids=\"4,2\" sel=\"1\"/>"));
        w.click("P1");
        // What the dialog showed, checked once it has closed.
        QString tab, dev, leds, comment, proto, rssi, timeout, ledsTyped;
        // QVERIFY and QCOMPARE return from the enclosing function on failure, which a lambda
        // returning int cannot do. This is why the hook only records values here.
        bool onDtuTab = false, ledsEnabled = false, changedEarly = true, ledsEnabledAfter = false, noAckKeeps = false;
        int devMax = 0, bauds = 0, baudSel = 0, commentLen = 0;
        // execPropForm stands in for the dialog's exec: it gets the filled dialog and returns its
        // result, so the test drives the dialog synchronously.
        w.form->execPropForm = [&](TPropForm& d) {
            tab = d.pages->tabText(0);
            onDtuTab = d.pages->currentWidget() == d.TSDtu;
            dev = d.DeviceID->text();
            // The file stores devids "4,2", but the field shows "2,4", as the comparison after the
            // dialog expects.
            leds = d.LEDNums->text();
            ledsEnabled = d.LEDNums->isEnabled();
            comment = d.Comment->toPlainText();
            proto = d.cbProto->currentText();
            // Filling the dialog must not count as a change, so both flags must still be false.
            changedEarly = d.protoChanged || d.fieldsChanged;
            rssi = d.lblRSSI->text();
            timeout = d.cbTimeOut->currentText();
            bauds = d.cbBaudRate->count();
            // -1 means no baud rate is chosen before the DTU's configuration has been read.
            baudSel = d.cbBaudRate->currentIndex();
            d.cbProto->setCurrentIndex(1);  // No-Ack: disabled, the text stays
            noAckKeeps = !d.LEDNums->isEnabled() && d.LEDNums->text() == "2,4";
            d.cbProto->setCurrentIndex(4);  // Harrier
            ledsEnabledAfter = d.LEDNums->isEnabled();
            d.LEDNums->clear();
            // Typed through key events so the field's input filter applies. The comparison after
            // the dialog shows "1,2" survives.
            QTest::keyClicks(d.LEDNums, "1, 2x");
            ledsTyped = d.LEDNums->text();
            // Set by the program, 40 characters are still cut to 30, so the limit is not only on
            // typing.
            d.Comment->setPlainText(QString(40, 'c'));
            commentLen = static_cast<int>(d.Comment->toPlainText().size());
            d.DeviceID->selectAll();
            // 15 digits typed over a selection leave 14, the field's limit.
            QTest::keyClicks(d.DeviceID, "123456789012345");
            devMax = static_cast<int>(d.DeviceID->text().size());
            d.DeviceID->setText("P2");
            // Accepting applies every change made above in one edit.
            return int(QDialog::Accepted);
        };
        w.form->VSPListViewDblClick();
        QCOMPARE(tab, QString("COM3"));
        QVERIFY(onDtuTab);
        QCOMPARE(dev, QString("P1"));
        QCOMPARE(devMax, 14);
        QCOMPARE(leds, QString("2,4"));
        QVERIFY(ledsEnabled);
        QVERIFY(noAckKeeps);
        QCOMPARE(comment, QString("old"));
        QCOMPARE(proto, QString("Kestrel Protocol"));
        QVERIFY(!changedEarly);
        QCOMPARE(rssi, QString("99"));
        QCOMPARE(timeout, QString("3"));
        QCOMPARE(bauds, 5);
        QCOMPARE(baudSel, -1);
        QVERIFY(ledsEnabledAfter);
        QCOMPARE(ledsTyped, QString("1,2"));  // blanks and letters are not taken
        QCOMPARE(commentLen, 30);
        QVERIFY(w.row("P2"));
        QCOMPARE(cell(w, "P2", 6), QString("1,2"));
        QCOMPARE(cell(w, "P2", 7), QString(30, 'c'));
        // Combo index 4 is stored as protocol value 4, both in the core and as serproto="4" in the
        // file.
        QCOMPARE(w.form->core().portSerProto(3), SerProto::Harrier);
        std::string saved = w.dir.read("Config.xml");
        QVERIFY(saved.find("serproto=\"4\"") != std::string::npos);
        QVERIFY(saved.find("id=\"P2\"") != std::string::npos);
        // Rejecting discards a rename made in the dialog. Config.xml must stay byte-identical to
        // the file saved above.
        w.form->execPropForm = [&](TPropForm& d) {
            d.DeviceID->setText("P3");
            return int(QDialog::Rejected);
        };
        w.form->BtnEditPortDtuClick();
        QCOMPARE(w.dir.read("Config.xml"), saved);
    }

    // The line-gap box: shown off and enabled for this port's protocol, disabled when index 2 is
    // chosen. It is stored as linegap="1" when on, and when turned off the attribute is dropped
    // from the file rather than written as 0.
    void lineSpeedBoxFollowsTheProtocolAndIsStored() {
        Window w(portXml(3, 0, 1, dtuXml("U1")));
        w.click("U1");
        bool shownOff = false, enabled = false, disabledForFrames = true;
        w.form->execPropForm = [&](TPropForm& d) {
            shownOff = !d.cbLineGap->isChecked();
            enabled = d.cbLineGap->isEnabled();
            d.cbProto->setCurrentIndex(2);  // controller frames leave when complete: no gap to choose
            disabledForFrames = !d.cbLineGap->isEnabled();
            // The box is checked only after returning to index 0, where it is enabled again.
            d.cbProto->setCurrentIndex(0);
            d.cbLineGap->setChecked(true);
            return int(QDialog::Accepted);
        };
        w.form->BtnEditPortDtuClick();
        QVERIFY(shownOff && enabled && disabledForFrames);
        QVERIFY(w.form->core().portLineGap(3));
        QVERIFY(w.dir.read("Config.xml").find("linegap=\"1\"") != std::string::npos);
        bool shownOn = false;
        w.form->execPropForm = [&](TPropForm& d) {
            shownOn = d.cbLineGap->isChecked();
            d.cbLineGap->setChecked(false);
            return int(QDialog::Accepted);
        };
        w.form->BtnEditPortDtuClick();
        QVERIFY(shownOn);
        QVERIFY(!w.form->core().portLineGap(3));
        // Off is stored by absence, so any "linegap" text at all fails.
        QVERIFY(w.dir.read("Config.xml").find("linegap") == std::string::npos);
    }

    // The port tab's Modbus box: for burst protocols only; the LED field
    // becomes the unit ids, and the choice is stored with the port.
    void modbusFramesFromThePropertiesDialog() {
        // The DTU lists device id 7. The Modbus choice moves that list into the unit-id role.
        Window w(portXml(3, 1, 1, "<DTU id=\"U1\" ip=\"\" cmt=\"\" devids=\"7\" sel=\"1\"/>"));
        w.click("U1");
        bool enabledBefore = true, enabledAfter = false, kestrelAllows = true;
        QString label;
        w.form->execPropForm = [&](TPropForm& d) {
            enabledBefore = d.LEDNums->isEnabled();
            d.cbModbus->setChecked(true);
            enabledAfter = d.LEDNums->isEnabled();
            label = d.lblLedNums->text();
            // Index 2 disables the Modbus box. Going back to index 1 must still leave Modbus on
            // when the dialog is accepted, as the core and file checks confirm.
            d.cbProto->setCurrentIndex(2);
            kestrelAllows = d.cbModbus->isEnabled();
            d.cbProto->setCurrentIndex(1);
            d.LEDNums->setText("4,5");
            return int(QDialog::Accepted);
        };
        w.form->BtnEditPortDtuClick();
        QVERIFY(!enabledBefore);
        QVERIFY(enabledAfter);
        QCOMPARE(label, QString("Unit IDs"));
        QVERIFY(!kestrelAllows);
        QVERIFY(w.form->core().portModbus(3));
        const std::string cfg = w.dir.read("Config.xml");
        QVERIFY2(cfg.find("modbus=\"1\"") != std::string::npos, cfg.c_str());
        QVERIFY2(cfg.find("devids=\"4,5\"") != std::string::npos, cfg.c_str());
        QCOMPARE(cell(w, "U1", 6), QString("4,5"));
    }

    // "Ok" takes LED numbers 0-255, and unit ids 0-247 once the port routes
    // Modbus requests: anything else keeps the dialog open and says why
    // under the field, and nothing is stored (never wrapped).
    void ledFieldRefusesNumbersOutOfRange() {
        // Each case picks a protocol index, the Modbus box, the LED text, and the message expected
        // under the field, or "" when "Ok" takes the text.
        struct Case {
            int proto;
            bool modbus;
            const char* text;
            const char* said;  // "" when taken
        };
        // "99999999999" does not fit a 32-bit int. The expected message quotes the typed digits,
        // so the value is not wrapped into range.
        const Case cases[] = {
            {2, false, "99999999999", "LED numbers are 0 to 255 (99999999999 is not)"},
            {2, false, "1,256", "LED numbers are 0 to 255 (256 is not)"},
            {2, false, "2,255", ""},
            {1, true, "248", "unit ids are 0 to 247 on a Modbus port (248 is not)"},
            {1, true, "247", ""},
        };
        // A fresh window per case, so a refused case cannot leave changes that the next one would
        // see.
        for (const Case& c : cases) {
            Window w(portXml(3, 2, 1, dtuXml("K1", "1")));
            w.click("K1");
            const std::string before = w.dir.read("Config.xml");
            QString said;
            bool shown = false;
            int result = -1;
            w.form->execPropForm = [&](TPropForm& d) {
                d.cbProto->setCurrentIndex(c.proto);
                d.cbModbus->setChecked(c.modbus);
                d.LEDNums->setText(c.text);
                // accept() runs the dialog's own check. When the check refuses, the dialog stays
                // open, so result() is not Accepted and the label under the field is shown.
                d.accept();
                said = d.lblLedRule->text();
                shown = !d.lblLedRule->isHidden();
                // Read through QDialog, so the hook returns exactly what accept() decided.
                result = d.QDialog::result();
                return result;
            };
            w.form->BtnEditPortDtuClick();
            QCOMPARE(said, QString(c.said));
            // `*c.said != 0` means the case expects a refusal: then the label must be visible, and
            // hidden otherwise.
            QCOMPARE(shown, *c.said != 0);
            QCOMPARE(result == QDialog::Accepted, *c.said == 0);
            // A refusal leaves Config.xml as it was. An accepted text appears in the controller
            // column as typed.
            if (*c.said) QCOMPARE(w.dir.read("Config.xml"), before);
            else QCOMPARE(cell(w, "K1", 6), QString(c.text));
        }
    }

    // A unit two DTUs of a No-Ack Modbus port list: the edit is made, and a
    // warning says which units and DTUs.
    void unitListedTwiceIsWarnedAbout() {
        // M1 lists 1 and 2 and M2 lists 3. Renaming M2's list to "2,3" puts unit 2 on both.
        std::string port = portXml(3, 1, 1, dtuXml("M1", "1,2") + dtuXml("M2", "3"));
        // modbus="1" goes in at the first " cmt=" of the XML text.
        port.insert(port.find(" cmt="), " modbus=\"1\"");
        Window w(port);
        w.click("M2");
        w.form->execPropForm = [&](TPropForm& d) {
            d.LEDNums->setText("2,3");
            d.accept();
            // The hook returns what accept() decided, so a refused edit would show up as the list
            // not changing.
            return d.QDialog::result();
        };
        w.form->BtnEditPortDtuClick();
        QCOMPARE(cell(w, "M2", 6), QString("2,3"));
        bool warned = false;
        // Looks through every message shown for one with the right caption, icon and text. The
        // text lists the doubled unit and the DTUs sharing it, and the edit was still made.
        for (const Shown& s : w.msgs.shown)
            warned |= s.caption == "Unit IDs" && s.icon == MsgIcon::Warning &&
                      s.text == "COM3: units listed by more than one DTU, each of which gets their requests: 2 (M1, M2)";
        QVERIFY(warned);
    }

    // Drives the dialog with real key events while it is shown: its fixed size, the device
    // number's byte limit, editing keys in the LED field, and Tab leaving it.
    void propertiesDialogKeysAndFrame() {
        Window w(portXml(3, 2, 1, dtuXml("K1", "1,2")));
        w.click("K1");
        QString typedNumber, afterTab, edited;
        bool tabLeft = false, fixed = false;
        QSize size;
        w.form->execPropForm = [&](TPropForm& d) {
            // Shown without painting so that focus and key handling behave as on screen.
            d.setAttribute(Qt::WA_DontShowOnScreen);  // laid out and focusable, never painted
            d.show();
            // A fixed-size dialog has equal minimum and maximum size.
            fixed = d.minimumSize() == d.maximumSize();
            size = d.size();
            d.DeviceID->clear();
            // The limit is in bytes: 8 letters of 2 bytes each would be 16, over the field's 14,
            // so 7 remain (14 bytes).
            typeText(d.DeviceID, QString::fromUtf8("ÄÄÄÄÄÄÄÄ"));  // two bytes each: seven fit
            typedNumber = d.DeviceID->text();
            d.LEDNums->setFocus();
            // The field held "1,2" with the cursor at the end, so "3" makes "1,23" and the blank
            // is dropped.
            QTest::keyClicks(d.LEDNums, "3 ");
            QTest::keyClick(d.LEDNums, Qt::Key_Home);
            // Home then Delete removes the leading "1", leaving ",23".
            QTest::keyClick(d.LEDNums, Qt::Key_Delete);
            edited = d.LEDNums->text();
            // Tab must move focus on and not be eaten or inserted by the field.
            QTest::keyClick(d.LEDNums, Qt::Key_Tab);
            tabLeft = d.focusWidget() && d.focusWidget() != d.LEDNums;
            afterTab = d.LEDNums->text();
            return int(QDialog::Rejected);
        };
        w.form->BtnEditPortDtuClick();
        QVERIFY(fixed);
        QCOMPARE(size, QSize(304, 253));
        QCOMPARE(typedNumber, QString::fromUtf8("ÄÄÄÄÄÄÄ"));
        QCOMPARE(edited, QString(",23"));  // Home and Delete work, the blank was not taken
        QVERIFY(tabLeft);
        QCOMPARE(afterTab, QString(",23"));
    }

    // An empty device number is refused by accept(), which says why in the rule label. The hook
    // then cancels, so K1 must still exist.
    void dialogSaysWhyItRefusesADeviceNumber() {
        Window w(portXml(3, 2, 1, dtuXml("K1", "1,2")));
        w.click("K1");
        bool taken = true;
        QString said;
        w.form->execPropForm = [&](TPropForm& d) {
            d.DeviceID->setText("");  // it could not be addressed
            d.accept();
            taken = d.QDialog::result() == QDialog::Accepted;
            said = d.lblLedRule->text();
            return int(QDialog::Rejected);
        };
        w.form->BtnEditPortDtuClick();
        QVERIFY(!taken);
        QCOMPARE(said, QString("a device number cannot be empty"));
        QVERIFY(w.row("K1"));
    }

    // A space is part of a device number: a stored one loads, and the
    // window takes one, in the bottom fields and in the dialog.
    void deviceNumbersWithSpaces() {
        // A stored number with a space loads as its own row.
        Window w(portXml(3, 2, 1, dtuXml("K 1", "1")));
        QVERIFY(w.row("K 1"));
        w.form->DeviceID->setText("K 2");
        // Index 2 is COM3, so K 2 is created on the port that already holds K 1.
        w.form->CommPort->setCurrentIndex(2);
        w.form->btnCreatePortDtuClick();
        // No message box means the number with a space was taken, not refused.
        QVERIFY(w.msgs.shown.empty());
        QVERIFY(w.row("K 2"));
        w.click("K 1");
        w.form->execPropForm = [](TPropForm& d) {
            d.DeviceID->setText("K 3");
            return int(QDialog::Accepted);
        };
        w.form->BtnEditPortDtuClick();
        QVERIFY(w.msgs.shown.empty());
        QVERIFY(w.row("K 3"));
        const std::string saved = w.dir.read("Config.xml");
        QVERIFY(saved.find("id=\"K 2\"") != std::string::npos);
        QVERIFY(saved.find("id=\"K 3\"") != std::string::npos);
    }

    // setText bypasses the typing limit, so a 16-byte number reaches the save. The whole edit is
    // refused, the comment change included: K1 survives and Config.xml is unchanged.
    void renameThatDoesNotFitIsRefused() {
        Window w(portXml(3, 2, 1, dtuXml("K1", "1,2")));
        w.click("K1");
        std::string before = w.dir.read("Config.xml");
        w.form->execPropForm = [&](TPropForm& d) {
            d.DeviceID->setText(QString::fromUtf8("ÄÄÄÄÄÄÄÄ"));  // set whole by the program: 16 bytes
            d.Comment->setPlainText("changed too");
            return int(QDialog::Accepted);
        };
        w.form->BtnEditPortDtuClick();
        QCOMPARE(w.msgs.texts(), std::vector<std::string>{"Create dtu error, please check!"});
        QVERIFY(w.row("K1"));
        QCOMPARE(w.dir.read("Config.xml"), before);
    }

    // Checks the size the window lays itself out at: a central area 764 wide, and 446 high
    // counting the status bar.
    void windowGeometry() {
        Window w(portXml(3, 0, 1, dtuXml("G1")));
        w.form->setAttribute(Qt::WA_DontShowOnScreen);  // laid out, never painted
        w.form->show();
        QCOMPARE(w.form->centralWidget()->width(), 764);
        QCOMPARE(w.form->centralWidget()->height() + w.form->statusBar()->height(), 446);
    }

    // One run with the default font and one with a 20-point application font.
    void lastLogonTimeIsReadable_data() {
        QTest::addColumn<int>("pointSize");
        QTest::newRow("default font") << 0;
        QTest::newRow("large font") << 20;
    }
    // The last-logon column must show a full timestamp unelided at either font size. At the
    // default font, every other column has its set width.
    void lastLogonTimeIsReadable() {
        QFETCH(int, pointSize);
        const QFont before = QApplication::font();
        // A point size of 0 leaves the default font in place.
        if (pointSize) {
            QFont big = before;
            big.setPointSize(pointSize);
            QApplication::setFont(big);
        }
        Window w(portXml(3, 0, 1, dtuXml("T1")));
        w.form->setAttribute(Qt::WA_DontShowOnScreen);  // laid out, never painted
        w.form->show();
        // The font is restored right after the window is laid out and before any check, so a
        // failing check cannot leave the large font for later tests.
        QApplication::setFont(before);
        QHeaderView* h = w.form->VSPListView->header();
        QVERIFY(h->sectionSize(3) >= 120);
        // What the item needs for its whole text, as the view lays it out.
        QTreeView* v = w.form->VSPListView;
        // 2026-12-11 03:59:58
        {
            // Writes a logon time straight into the core's registry under its guard. The block
            // ends so the guard is released before the window's timer tick runs.
            const DtuId t1 = w.id("T1");
            Registry& reg = ManagerProbe(w.form->core()).registry();
            RegGuard g(reg);
            // The seconds value is scaled by FILETIME_PER_SECOND into the unit the registry keeps.
            reg.row(g, t1)->shown.logon = 13441435198LL * FILETIME_PER_SECOND;
        }
        // One tick copies the registry into the model, so the column shows the new time.
        w.form->TimerRuningTimer();
        QModelIndex idx = w.index("T1").siblingAtColumn(3);
        const QString shown = idx.data().toString();
        QCOMPARE(shown, QString("2026-12-11 03:59:58"));
        // The text rectangle the view draws into, less the margins drawing
        // keeps, must hold the whole text: nothing elided.
        QStyleOptionViewItem opt;
        // Rebuilds the style option the view would use for this cell, so subElementRect returns
        // the rectangle the text is drawn into.
        opt.initFrom(v);
        opt.font = v->font();
        opt.fontMetrics = QFontMetrics(v->font());
        opt.text = shown;
        opt.features = QStyleOptionViewItem::HasDisplay;
        opt.rect = v->visualRect(idx);
        const QRect text = v->style()->subElementRect(QStyle::SE_ItemViewItemText, &opt, v);
        // The focus-frame margin plus one pixel is kept on each side of the text, so room is the
        // text width minus twice that.
        const int margin = v->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, &opt, v) + 1;
        const int room = text.width() - 2 * margin;
        QVERIFY2(opt.fontMetrics.horizontalAdvance(shown) <= room,
                 qPrintable(QString("%1 > %2").arg(opt.fontMetrics.horizontalAdvance(shown)).arg(room)));
        // elidedText returning the text unchanged confirms nothing would be cut with "…".
        QCOMPARE(opt.fontMetrics.elidedText(shown, Qt::ElideRight, room), shown);
        QVERIFY(h->sectionSizeHint(3) <= h->sectionSize(3));  // nor the header
        // The list is indexed by column. Column 3 is never looked up there, so its 0 is unused.
        // Column 7, for example, must be 170 wide.
        if (!pointSize)
            for (int c : {0, 1, 2, 4, 5, 6, 7}) QCOMPARE(h->sectionSize(c), (QList<int>{140, 30, 120, 0, 60, 60, 60, 170}[c]));
    }

    // Two ports, four DTUs: one on line by its logon, one by its fixed
    // address before any. Every time shown is real or none, never 1601.
    // A known history drawn: the periods where they were, grey before the
    // DTU was known, the signal strength where it was read; the list worst first.
    void linkViewDrawsAKnownHistory() {
        // now is the fake clock's time and h one hour in ms, so every event below sits at a fixed
        // offset from the moment the view draws.
        Window w(portXml(3, 0, 1, dtuXml("L1") + dtuXml("L2")));
        const int64_t now = w.clock.utcMs(), h = MS_PER_HOUR;
        {
            // The store is closed at the end of this block, before FleetHealth opens the same
            // file.
            HistoryStore db(w.dir.file("history.db"));
            // Builds one LinkEvent. snprintf copies the device number into the fixed array, cut to
            // fit and terminated. value stays -1 unless a reading is given.
            auto ev = [](const char* devNo, int64_t ms, LinkEventKind k, LinkCause c, int value = -1) {
                LinkEvent e;
                std::snprintf(e.devNo, sizeof e.devNo, "%s", devNo);
                e.ms = ms;
                e.kind = k;
                e.cause = c;
                e.value = value;
                return e;
            };
            const auto on = LinkEventKind::Online, off = LinkEventKind::Offline, state = LinkEventKind::StateRead;
            QVERIFY(db.write({ev("L2", now - 72 * h, on, LinkCause::Logon), ev("L1", now - 30 * h, state, LinkCause::Answered, 10),
                              ev("L1", now - 20 * h, on, LinkCause::Logon), ev("L1", now - 14 * h, off, LinkCause::Timeout),
                              ev("L1", now - 2 * h, on, LinkCause::Logon), ev("L1", now - h, state, LinkCause::Answered, 25),
                              // Two minutes off line: less than a pixel of the week.
                              ev("L1", now - 30 * 60000, off, LinkCause::Timeout), ev("L1", now - 28 * 60000, on, LinkCause::Logon)},
                             {}, now));
        }
        // FleetHealth reads the history file for the window's core. The link window gets it
        // through HealthCommands set on the form.
        FleetHealth health(w.form->core(), w.clock, {w.dir.file("history.db")});
        std::string error;
        QVERIFY(health.start(error));
        HealthCommands commands(health, w.clock);
        w.form->setHealth(&commands);
        // Opened with no DTU: nothing drawn, neither on nor off line.
        TLinkForm* f = w.form->mnuLinksClick();
        QVERIFY(f);
        f->resize(860, 400);
        f->show();
        QCOMPARE(f->summary()->text(), QString("Select a DTU to draw its link."));
        // Before a DTU is chosen, the bar's centre pixel must be none of on, off or unknown, on
        // both the day and week timelines.
        for (LinkTimeline* t : {f->day(), f->week()}) {
            const QImage img = t->grab().toImage();
            const QColor c(img.pixel(t->bar().center()));
            QVERIFY(c != LinkTimeline::ON && c != LinkTimeline::OFF && c != LinkTimeline::UNKNOWN);
        }
        f->showDtu("L1");
        // The table lists the worst first. L1 was off for 12 h (14 h to 2 h ago) plus 2 minutes,
        // and L2 for none.
        QCOMPARE(f->table()->item(0, 0)->text(), QString("L1"));  // 12 h off line
        QCOMPARE(f->table()->item(0, 3)->text(), QString("12 h 2 min"));
        QCOMPARE(f->table()->item(1, 0)->text(), QString("L2"));
        // Its first logon is no reconnect; the two after time-outs are.
        QCOMPARE(f->summary()->text(), QString("L1 on line 39.8 % of the last day, 2 reconnects"));
        for (LinkTimeline* t : {f->day(), f->week()}) {
            const QImage img = t->grab().toImage();
            const int y = t->bar().center().y();
            // Samples the grabbed image at the x where a given time is drawn. The same checks run
            // on the day and the week timelines.
            auto at = [&](int64_t ms, int yy) { return QColor(img.pixel(t->xOf(ms), yy)); };
            // 22 h ago is before L1's first logon 20 h ago. The state read 30 h ago does not make
            // that time on line or off line.
            QCOMPARE(at(now - 22 * h, y), LinkTimeline::UNKNOWN);  // before anything was known
            QCOMPARE(at(now - 17 * h, y), LinkTimeline::ON);
            QCOMPARE(at(now - 8 * h, y), LinkTimeline::OFF);
            QCOMPARE(at(now - 90 * 60000, y), LinkTimeline::ON);
            const QRect b = t->bar();
            // The row where the bar draws the strength 25 read an hour ago, measured up from the
            // bar's bottom.
            QCOMPARE(at(now - h, b.bottom() - 25 * (b.height() - 4) / 31 - 2), LinkTimeline::RSSI);
            // The two minutes off line show, however short, and say when they were.
            QCOMPARE(at(now - 30 * 60000, y), LinkTimeline::OFF);
            // The tooltip at that x names the 2-minute period with both ends in msText's form.
            const QString tip = t->tipAt(t->xOf(now - 30 * 60000));
            QCOMPARE(tip, QString("off line %1 to %2 (2 min 0 s)")
                              .arg(QString::fromStdString(msText(now - 30 * 60000)))
                              .arg(QString::fromStdString(msText(now - 28 * 60000))));
        }
        // The window follows the history as it goes: L2 went off line a minute ago.
        {
            // Another writer appends to the history while the window is open.
            HistoryStore db(w.dir.file("history.db"));
            LinkEvent e;
            std::snprintf(e.devNo, sizeof e.devNo, "L2");
            e.ms = now;
            e.kind = LinkEventKind::Offline;
            e.cause = LinkCause::Timeout;
            QVERIFY(db.write({e}, {}, now));
        }
        // The fake clock moves a minute on, so the new offline period is 1 min long when the view
        // next refreshes.
        w.clock.advanceSeconds(60);
        // Finds a device's off-line cell by name, because refreshing or sorting can reorder rows.
        auto offlineOf = [&](const char* devNo) {
            for (int r = 0; r < f->table()->rowCount(); ++r)
                if (f->table()->item(r, 0)->text() == devNo) return f->table()->item(r, 3)->text();
            return QString();
        };
        // Waits up to 10 s for the window to refresh itself. Nothing here calls a refresh.
        QTRY_COMPARE_WITH_TIMEOUT(offlineOf("L2"), QString("1 min 0 s"), 10000);
        QCOMPARE(f->summary()->text().left(3), QString("L1 "));  // still drawn: the selection stays
        // A click on a heading sorts by it: least off-line time first.
        f->table()->sortItems(3, Qt::AscendingOrder);
        QCOMPARE(f->table()->item(0, 0)->text(), QString("L2"));
        f->table()->sortItems(3, Qt::DescendingOrder);
        f->showDtu("L1");
        // Screenshots are taken only when VSP_SCREENSHOTS names a directory.
        if (const char* dir = std::getenv("VSP_SCREENSHOTS")) f->grab().save(QString(dir) + "/link-view.png");
        f->close();
        // The form is detached from the commands before health stops and before these locals go
        // out of scope.
        w.form->setHealth(nullptr);
        health.stop();
    }

    // Only a logged-on DTU shows a logon time. A DTU with a fixed address counts as on line but
    // shows the all-zero time, as does one that never logged on.
    void mainWindowShowsOnlyRealTimes() {
        Window w(portXml(3, 2, 1,
                         "<DTU id=\"13800001111\" ip=\"\" cmt=\"Main gate display\" devids=\"1,2\" sel=\"1\"/>"
                         "<DTU id=\"13800002222\" ip=\"\" cmt=\"Car park\" devids=\"3\" sel=\"0\"/>") +
                 portXml(7, 0, 1,
                         "<DTU id=\"13900003333\" ip=\"\" cmt=\"Platform 1\" devids=\"\" sel=\"1\"/>"
                         "<DTU id=\"13900004444\" ip=\"192.168.10.20:5000\" cmt=\"Spare unit\" devids=\"\" sel=\"0\"/>"));
        w.sim("13800001111");
        // Waits up to 2.5 s for the window's own timer to show the logon.
        QVERIFY(QTest::qWaitFor([&] { return cell(w, "13800001111", 1) == QString::fromUtf8("√"); }, 2500));
        // This DTU has a fixed address in its ip attribute and no simulator, yet shows √.
        QCOMPARE(cell(w, "13900004444", 1), QString::fromUtf8("√"));
        QCOMPARE(cell(w, "13900004444", 3), QString("0000-00-00 00:00:00"));
        QCOMPARE(cell(w, "13800002222", 3), QString("0000-00-00 00:00:00"));
        // Only a real time's leading "20" is checked, since the logon time comes from the running
        // clock.
        QVERIFY(cell(w, "13800001111", 3).startsWith("20"));
        if (const char* dir = std::getenv("VSP_SCREENSHOTS")) {
            w.form->resize(800, 487);
            w.form->show();
            w.form->selectRows({w.id("13800001111")});
            w.form->VSPListViewClick();
            w.form->grab().save(QString(dir) + "/main-window.png");
        }
    }

    // A port row's tooltip is its pty path. The PortPath field is empty until a DTU is selected,
    // shows that DTU's port path, and empties again when the selection clears.
    void portPathIsShown() {
        Window w(portXml(3, 0, 1, dtuXml("P1")) + portXml(12, 0, 1, dtuXml("P2")));
        QAbstractItemModel& m = w.form->model();
        const QString com12 = QString::fromStdString(w.dir.file("ports/COM12"));
        // Top row 1 is the second port, COM12.
        QCOMPARE(m.index(1, 0).data(Qt::ToolTipRole).toString(), com12);
        QVERIFY(QFileInfo(m.index(0, 0).data(Qt::ToolTipRole).toString()).exists());
        QCOMPARE(w.form->PortPath->text(), QString());
        w.form->selectRows({w.id("P2")});
        QCOMPARE(w.form->PortPath->text(), com12);
        w.form->selectRows({});
        QCOMPARE(w.form->PortPath->text(), QString());
    }

    // In relay mode ("2") the dialog hides the state and advanced tabs but keeps the port tab.
    // Before the logon, the status bar shows the connecting text.
    void relayModeHidesTheNetworkTabs() {
        Window w(portXml(3, 0, 1, dtuXml("R")), "2");
        w.click("R");
        bool stateShown = true, advShown = true, portShown = false;
        w.form->execPropForm = [&](TPropForm& d) {
            stateShown = d.pages->isTabVisible(d.pages->indexOf(d.TSState));
            advShown = d.pages->isTabVisible(d.pages->indexOf(d.TSAdv));
            portShown = d.pages->isTabVisible(0);
            return int(QDialog::Rejected);
        };
        w.form->BtnEditPortDtuClick();
        QVERIFY(!stateShown && !advShown && portShown);
        QCOMPARE(w.form->StatusBar->text(), QString("Connecting to server ..."));
    }

    void managementCommandsWithTheSimulator() {
        Window w(portXml(3, 0, 1, dtuXml("M1")));
        // The simulator reports signal strength 77, which the state read must show.
        DtuSim& sim = w.sim("M1", 77);
        // The window's own once-a-second timer shows it on line.
        QVERIFY(QTest::qWaitFor([&] { return cell(w, "M1", 1) == QString::fromUtf8("√"); }, 2500));
        // The address column shows the simulator's own loopback endpoint.
        QCOMPARE(cell(w, "M1", 2), QString("127.0.0.1:%1").arg(sim.localPort()));
        w.click("M1");
        // The simulator's configuration bytes before any change, to compare the parts the dialog
        // must send back untouched.
        std::vector<uint8_t> before = sim.config();
        // Each step returns Rejected as soon as a shown value is wrong. The save and restart then
        // never happen, and the message list check after the dialog fails.
        w.form->execPropForm = [&](TPropForm& d) {
            d.BtnGetStateClick();
            if (d.lblRSSI->text() != "77") return int(QDialog::Rejected);
            // The first click reads the configuration and turns the button into "Save
            // Configuration". Later clicks save.
            d.btnGetCfgClick();
            if (d.btnGetCfg->text() != "Save Configuration") return int(QDialog::Rejected);
            if (d.HostAddress->text() != "10.9.8.7:21012" || d.MaxNetPacketLen->text() != "1024" ||
                d.cbBaudRate->currentText() != "9600")
                return int(QDialog::Rejected);
            d.HostAddress->setText("192.168.5.5:9000");
            d.MaxNetPacketLen->setText("12x");
            // "12x" is refused with a message, and nothing is sent, so only one save reaches the
            // simulator.
            d.btnGetCfgClick();  // not a number: nothing is sent
            d.MaxNetPacketLen->setText("70000");
            // Index 4 is 115200 baud, as the parsed configuration confirms.
            d.cbBaudRate->setCurrentIndex(4);
            d.btnGetCfgClick();  // saves now
            d.btnRestartClick();
            return int(QDialog::Accepted);
        };
        w.form->BtnEditPortDtuClick();
        QCOMPARE(w.msgs.texts(), (std::vector<std::string>{"'12x' is not a valid integer value",
                                                          "Save configuration sucessfully!",
                                                          "Restart command has been sent, please wait DTU logon."}));
        // The two success boxes use different captions, "OK" and "Ok", and both are compared as
        // they are.
        QCOMPARE(w.msgs.shown[1].caption, std::string("OK"));
        QCOMPARE(w.msgs.shown[2].caption, std::string("Ok"));
        std::vector<uint8_t> after = sim.config();
        DtuConfig got, had;
        QCOMPARE(parseDtuConfig(after.data(), after.size(), got), Parsed::Complete);
        QCOMPARE(parseDtuConfig(before.data(), before.size(), had), Parsed::Complete);
        QCOMPARE(got.baudRate, 115200u);
        QCOMPARE(got.hostText(), std::string("192.168.5.5:9000"));
        // 70000 − 65536 = 4464, the low 16 bits that the packet-length field keeps.
        QCOMPARE(got.maxPacketLen, uint16_t(4464));  // 70000 kept in 16 bits
        QVERIFY(std::equal(std::begin(got.rest), std::end(got.rest), std::begin(had.rest)));  // sent back unchanged
        QVERIFY(eventually([&] { return sim.restarts() == 1; }));
    }

    // A DTU that never logged on gets no answer: each request waits out its time-out, and a red
    // label is shown instead of a message box.
    void noAnswerShowsTheRedLabel() {
        Window w(portXml(3, 0, 1, dtuXml("Q1")));  // never logged on: endpoint 0.0.0.0:0
        w.click("Q1");
        w.form->execPropForm = [&](TPropForm& d) {
            // Index 0 is a 1-second time-out.
            d.cbTimeOut->setCurrentIndex(0);  // 1 second
            d.BtnGetStateClick();
            bool red = d.lblResultState->isVisibleTo(&d);
            d.btnGetCfgClick();
            return int(red && d.lblResult->isVisibleTo(&d) && d.btnGetCfg->text() == "Get Configuration"
                           ? QDialog::Accepted
                           : QDialog::Rejected);
        };
        QElapsedTimer t;
        t.start();
        w.form->BtnEditPortDtuClick();
        // Two requests, each waiting out its 1-second time-out, take at least 2000 ms.
        QVERIFY(t.elapsed() >= 2000);
        QVERIFY(w.msgs.shown.empty());
        QCOMPARE(w.dir.read("Config.xml").find("P9"), std::string::npos);
    }

    void theShellWaitsWhileTheSettingsDialogIsOpen() {
        Window w(portXml(3, 0, 1, dtuXml("S")));
        // ShellCommands runs shell commands against the same core and directory as the window.
        ShellCommands control(w.form->core(), w.dir.path, [] { return true; });
        const uint16_t other = freeUdpPort();
        const std::vector<std::string> move{"set-net", "--udp-port", std::to_string(other)};
        ShellReply during;
        // The shell command runs while the settings dialog is open, the way a second process would
        // while the user edits settings.
        w.form->execConfigForm = [&](TConfigForm&) {
            during = control.run(move);
            return int(QDialog::Rejected);
        };
        w.form->mnuConfigClick();
        // Status 1 with the reason on err. The core's UDP port is untouched.
        QCOMPARE(during.status, 1);
        QCOMPARE(during.err, std::string("vsp-manager set-net: the settings dialog is open\n"));
        QCOMPARE(w.form->core().udpPort(), w.udpPort);
        // Once the dialog has closed, the same command succeeds and moves the port.
        QCOMPARE(control.run(move).status, 0);  // closed: taken
        QCOMPARE(w.form->core().udpPort(), other);
    }

    // After a hand edit of Config.xml, a create is refused instead of overwriting it. After a
    // reload takes the edit in, the next save keeps it.
    void aSaveNeverOverwritesAHandEdit() {
        Window w(portXml(3, 0, 1, dtuXml("H1")));
        std::string text = w.dir.read("Config.xml");
        // 7 is the length of `usr="u"`, the text the fixture writes.
        text.replace(text.find("usr=\"u\""), 7, "usr=\"by-hand\"");
        w.dir.write("Config.xml", text);
        w.form->DeviceID->setText("H2");
        w.form->btnCreatePortDtuClick();
        QCOMPARE(w.dir.read("Config.xml"), text);
        QCOMPARE(w.msgs.texts().size(), size_t(1));
        QVERIFY(w.msgs.texts()[0].find("was changed by someone else") != std::string::npos);
        // A refused save must not be handled like a failing disk, which would request the program
        // to end.
        QVERIFY(!w.form->core().view().endRequested);  // refused, not a failed disk
        // Taken in, the next change saves both.
        QCOMPARE(w.form->core().reloadConfig().kind, Ending::Done);
        w.form->DeviceID->setText("H3");
        w.form->btnCreatePortDtuClick();
        const std::string saved = w.dir.read("Config.xml");
        QVERIFY(saved.find("usr=\"by-hand\"") != std::string::npos);
        QVERIFY(saved.find("id=\"H3\"") != std::string::npos);
    }

    // Every action of the window that saves tells of success only when
    // Config.xml was written; after a hand edit it tells the refusal, and
    // the file stays as the hand left it.
    void savingActionsTellTheTruth_data() {
        // Five saving actions, each run on the file as written and on a hand-edited file: ten
        // rows.
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("handEdited");
        for (const char* a : {"create", "delete", "edit", "save select", "settings"}) {
            QTest::newRow((std::string(a) + ", file as read").c_str()) << QString(a) << false;
            QTest::newRow((std::string(a) + ", file edited by hand").c_str()) << QString(a) << true;
        }
    }
    // For each saving action: a refusal is said exactly when the file was hand-edited, the file is
    // kept then, and success is announced only by save-select on an unedited file.
    void savingActionsTellTheTruth() {
        QFETCH(QString, action);
        QFETCH(bool, handEdited);
        Window w(portXml(3, 1, 1, dtuXml("H1") + dtuXml("H2")));
        std::string text = w.dir.read("Config.xml");
        if (handEdited) {
            text.replace(text.find("usr=\"u\""), 7, "usr=\"by-hand\"");
            w.dir.write("Config.xml", text);
        }
        if (action == "create") {
            w.form->DeviceID->setText("H3");
            w.form->CommPort->setCurrentIndex(2);
            w.form->btnCreatePortDtuClick();
        } else if (action == "delete") {
            w.form->selectRows({w.id("H2")});
            w.msgs.answers = {MsgAnswer::Yes};
            w.form->BtnDelDtuClick();
            // The first message shown is the delete confirmation. Removing it leaves only what the
            // save said.
            w.msgs.shown.erase(w.msgs.shown.begin());  // the question
        } else if (action == "edit") {
            w.click("H1");
            w.form->execPropForm = [](TPropForm& d) {
                d.DeviceID->setText("H9");
                return int(QDialog::Accepted);
            };
            w.form->BtnEditPortDtuClick();
        } else if (action == "save select") {
            // Unchecks H1 in the core first, so save-select has a change to write.
            QCOMPARE(w.form->core().setChecked(w.id("H1"), false).kind, Ending::Done);
            w.form->BtnSaveSelectClick();
        } else {
            w.form->execConfigForm = [](TConfigForm& d) {
                d.rbFastRelay->setChecked(true);
                d.UserName->setText("fleet");
                return int(QDialog::Accepted);
            };
            w.form->mnuConfigClick();
        }
        const std::vector<std::string> said = w.msgs.texts();
        // A refusal is recognised by its text anywhere in the messages shown.
        const bool refused = std::any_of(said.begin(), said.end(), [](const std::string& t) {
            return t.find("was changed by someone else") != std::string::npos;
        });
        const bool success = std::any_of(said.begin(), said.end(), [](const std::string& t) {
            return t.find("sucessfully") != std::string::npos;
        });
        QCOMPARE(refused, handEdited);
        QVERIFY(!(success && handEdited));
        QCOMPARE(success, action == "save select" && !handEdited);
        // The file equals the text read or written here exactly when it was hand-edited, so every
        // unedited action must have written something.
        QCOMPARE(w.dir.read("Config.xml") == text, handEdited);
        QVERIFY(!w.form->core().view().endRequested);
        // A selection that was not written can still be saved.
        if (action == "save select") QCOMPARE(w.form->BtnSaveSelect->isEnabled(), handEdited);
    }

    // A Config.xml open to other users is narrowed to its owner, and the
    // window's status bar says so, not standard error alone.
    void narrowingOfConfigXmlIsShown() {
        // Config.xml is made 0640, readable by the group. The reload must narrow it to 0600 and
        // say so in FileNote.
        Window w(portXml(3, 1, 1, dtuXml("N1")));
        const std::string file = w.dir.file("Config.xml");
        QVERIFY(chmod(file.c_str(), 0640) == 0);
        w.form->mnuReloadClick();
        QCOMPARE(w.form->FileNote->text().toStdString(), file + " was open to other users (0640); made 0600");
        QVERIFY(!w.form->FileNote->isHidden());
        struct stat st {};
        QVERIFY(stat(file.c_str(), &st) == 0);
        // Masking with 07777 keeps the permission bits, including setuid, setgid and sticky, so
        // any extra bit also fails.
        QCOMPARE(int(st.st_mode & 07777), 0600);
    }

    // File, Reload Config.xml does what the shell's `reload` does and says
    // how it ended; a file that would not load changes nothing and says why.
    void reloadFromTheFileMenu() {
        // The action is found by menu text and triggered, as a user would from File.
        Window w(portXml(3, 1, 1, dtuXml("R1")));
        QAction* reload = nullptr;
        for (QAction* m : w.form->menuBar()->actions())
            if (m->text() == "File")
                for (QAction* a : m->menu()->actions())
                    if (a->text() == "Reload Config.xml") reload = a;
        QVERIFY(reload);
        std::string text = w.dir.read("Config.xml");
        // 12 is the length of "</VSPConfig>". Port 4 with R2 is appended inside the root element.
        text.replace(text.find("</VSPConfig>"), 12, portXml(4, 1, 1, dtuXml("R2")) + "</VSPConfig>");
        w.dir.write("Config.xml", text);
        reload->trigger();
        QCOMPARE(w.msgs.texts(), std::vector<std::string>{"Config.xml reloaded: 1 ports opened, 0 closed; 1 DTUs "
                                                          "added, 0 edited, 0 removed"});
        QVERIFY(w.id("R2") != 0u);
        // A save after the reload must succeed, so the reloaded file counts as the known one.
        w.form->BtnSaveSelectClick();  // taken in: the next save is written
        QCOMPARE(w.msgs.texts().back(), std::string("Save sucessfully!"));
        w.msgs.shown.clear();
        // A truncated document that cannot load. The reload must refuse and keep R2.
        w.dir.write("Config.xml", "<VSPConfig><Sys");
        reload->trigger();
        const std::vector<std::string> said = w.msgs.texts();
        QVERIFY(!said.empty());
        QCOMPARE(said.back(), std::string("Config.xml was not reloaded; nothing changed"));
        QVERIFY(w.id("R2") != 0u);
    }

    // The settings dialog fills from the running state, and a mode change enables the credential
    // fields. Accepting saves mode, user and password. Reopening refills them, and cancelling
    // writes nothing.
    void settingsDialogFillsAndApplies() {
        Window w(portXml(3, 0, 1, dtuXml("S")));
        w.form->execConfigForm = [&](TConfigForm& d) {
            // In Direct mode the user field is disabled and shown empty, even though the fixture
            // stores user "u".
            if (d.LocalPort->text() != QString::number(w.udpPort) || !d.rbDirect->isChecked() ||
                d.UserName->isEnabled() || !d.UserName->text().isEmpty())
                return int(QDialog::Rejected);
            d.rbFastRelay->setChecked(true);
            if (!d.UserName->isEnabled() || !d.Password->isEnabled()) return int(QDialog::Rejected);
            d.UserName->setText("fleet");
            d.Password->setText("pw");
            d.Edit1->setText("99");
            return int(QDialog::Accepted);
        };
        w.form->mnuConfigClick();
        pugi::xml_document doc;
        doc.load_file(w.dir.file("Config.xml").c_str());
        pugi::xml_node sys = doc.document_element().child("Sys");
        // Fast relay is stored as mode "1".
        QCOMPARE(std::string(sys.attribute("mode").value()), std::string("1"));
        QCOMPARE(std::string(sys.attribute("usr").value()), std::string("fleet"));
        QVERIFY(!sys.attribute("timeout"));
        bool refilled = false;
        w.form->execConfigForm = [&](TConfigForm& d) {
            refilled = d.rbFastRelay->isChecked() && d.UserName->text() == "fleet" && d.Password->text() == "pw";
            d.Password->clear();
            // 17 ASCII characters typed, 16 kept, because the dialog was opened in a relay mode.
            QTest::keyClicks(d.Password, "0123456789abcdefg");  // opened in a relay mode: 16 bytes
            refilled = refilled && d.Password->text() == "0123456789abcdef";
            return int(QDialog::Rejected);
        };
        std::string before = w.dir.read("Config.xml");
        w.form->mnuConfigClick();
        QVERIFY(refilled);
        QCOMPARE(w.dir.read("Config.xml"), before);
    }

    // Each row gives the mode the window opens in, what is typed into each field, and what
    // Config.xml must hold afterwards.
    void credentialsAreLimitedByBytes_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("typedUser");
        QTest::addColumn<QString>("typedPwd");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("pwd");
        // ü and ö are two bytes each: the fields hold 15 and 16 bytes in a relay mode.
        QTest::newRow("relay") << "2" << QString::fromUtf8("Jürgen-Müller12") << QString::fromUtf8("öööööööö1")
                               << QString::fromUtf8("Jürgen-Müller") << QString::fromUtf8("öööööööö");
        QTest::newRow("ascii fills the fields") << "1" << "0123456789abcdefg" << "0123456789abcdefg"
                                                << "0123456789abcde" << "0123456789abcdef";
        // Opened in Direct mode, both fields keep the form's 15 bytes.
        QTest::newRow("direct to relay") << "0" << "0123456789abcdefg" << QString::fromUtf8("ööööööööö")
                                         << "0123456789abcde" << QString::fromUtf8("ööööööö");
    }
    void credentialsAreLimitedByBytes() {
        QFETCH(QString, mode);
        QFETCH(QString, typedUser);
        QFETCH(QString, typedPwd);
        QFETCH(QString, user);
        QFETCH(QString, pwd);
        // The stored user and password are empty, so the typed text is all that the fields hold.
        Window w("", mode.toStdString(), "", "");
        w.form->execConfigForm = [&](TConfigForm& d) {
            // Relay is chosen before typing, so the fields are enabled for the key events.
            d.rbRelay->setChecked(true);
            typeText(d.UserName, typedUser);
            typeText(d.Password, typedPwd);
            return int(QDialog::Accepted);
        };
        w.form->mnuConfigClick();
        pugi::xml_document doc;
        doc.load_file(w.dir.file("Config.xml").c_str());
        pugi::xml_node sys = doc.document_element().child("Sys");
        QCOMPARE(QString::fromUtf8(sys.attribute("usr").value()), user);
        QCOMPARE(QString::fromUtf8(sys.attribute("pwd").value()), pwd);
    }

    void storedLongCredentialsAreNotCutByOk() {
        // Both stored values are longer than the fields accept when typed.
        const std::string usr = "a-user-name-of-twenty-six", pwd = "a-password-of-twenty-four";
        Window w("", "1", usr, pwd);
        std::string before = w.dir.read("Config.xml");
        QString shownUser;
        w.form->execConfigForm = [&](TConfigForm& d) {
            shownUser = d.UserName->text();
            return int(QDialog::Accepted);
        };
        w.form->mnuConfigClick();
        QCOMPARE(shownUser, QString::fromStdString(usr));
        // "Ok" with nothing changed does not save, so the long credentials are not cut to the
        // fields' limits.
        QCOMPARE(w.dir.read("Config.xml"), before);  // nothing changed: nothing saved
        const uint16_t other = freeUdpPort();
        w.form->execConfigForm = [&](TConfigForm& d) {
            d.LocalPort->setText(QString::number(other));
            return int(QDialog::Accepted);
        };
        // A real change saves. The long user and password are written back whole.
        w.form->mnuConfigClick();
        pugi::xml_document doc;
        doc.load_file(w.dir.file("Config.xml").c_str());
        pugi::xml_node sys = doc.document_element().child("Sys");
        QCOMPARE(sys.attribute("udpport").as_int(), int(other));
        QCOMPARE(std::string(sys.attribute("usr").value()), usr);
        QCOMPARE(std::string(sys.attribute("pwd").value()), pwd);
    }

    // With no port in use, Exit asks nothing and requests the end. With two ports in use it asks
    // once per port, and a No stops the exit and keeps the ports.
    void exitAsksPerPortInUse() {
        Window w(portXml(3, 0, 1, dtuXml("E1")) + portXml(4, 0, 1, dtuXml("E2")));
        w.form->mnuExitClick();
        QVERIFY(w.msgs.shown.empty());
        QVERIFY(w.form->core().view().endRequested);
        Window v(portXml(3, 0, 1, dtuXml("E1")) + portXml(4, 0, 1, dtuXml("E2")));
        // Opening both ptys from a serial program makes the ports in use. eventually waits for the
        // core to notice.
        SerialProgram p3(v.dir.file("ports/COM3")), p4(v.dir.file("ports/COM4"));
        QVERIFY(eventually([&] { return v.form->core().portInUse(3) && v.form->core().portInUse(4); }));
        // Yes for the first port, No for the second.
        v.msgs.answers = {MsgAnswer::Yes, MsgAnswer::No};
        v.form->mnuExitClick();
        QCOMPARE(v.msgs.texts(), (std::vector<std::string>{"Are you sure you want delete all virtual serial ports?",
                                                          "Are you sure you want delete all virtual serial ports?"}));
        QVERIFY(!v.form->core().view().endRequested);
        QVERIFY(std::filesystem::exists(v.dir.file("ports/COM3")));
    }

    void titleFromConfig() {
        TempDir dir;
        dir.write("Config.xml", sysLine("udpport=\"" + std::to_string(freeUdpPort()) +
                                        "\" tcpport=\"\" mode=\"0\" usr=\"\" pwd=\"\" title=\"Depot 7\"") +
                                    "</VSPConfig>");
        FakeMessages msgs;
        FakeClock clock;
        // Built directly, without the fixture's options, to check that the Sys title attribute
        // becomes the window title.
        TMainForm f(QString::fromStdString(dir.path), msgs, clock);
        f.FormCreate();
        QCOMPARE(f.windowTitle(), QString("Depot 7"));
    }
    // The monitor lists the logon, a data exchange both ways and a management request with its
    // response, each decoded. It also checks its filters, the context-menu jump to a DTU, and
    // clearing.
    void monitorShowsTheExchangeDecoded() {
        Window w(portXml(3, 2, 1, dtuXml("M1", "5")) + portXml(4, 0, 1, dtuXml("M2")));
        // The monitor is opened before the simulator logs on, so the logon is captured.
        TMonitorForm* m = w.form->mnuMonitorClick();
        DtuSim& sim = w.sim("M1", 63);
        QVERIFY(eventually([&] { return findDtu(w.form->core(), "M1")->online.load(); }));
        // A program opens COM3 as an application would. Data it writes goes to the DTU on that
        // port.
        SerialProgram program(w.dir.file("ports/COM3"));
        QVERIFY(eventually([&] { return w.form->core().portInUse(3); }));
        // Request and answer are framed for LED 5, the device id M1 lists.
        const std::string request = kestrel(5, "ping"), answer = kestrel(5, "pong!");
        program.write(request);
        QVERIFY(sim.waitData(request.size(), 3000));
        sim.sendData(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
        QCOMPARE(program.read(answer.size()), answer);
        auto get = encodeLinkPacket("M1", DtuGetState);
        // A management request sent through the core. Its response is the fifth row.
        QVERIFY(w.form->core().sendToDtu(w.id("M1"), get.data(), static_cast<int>(get.size())) > 0);
        QVERIFY(QTest::qWaitFor([&] {
            // Each poll runs the monitor's timer by hand to pull captured packets into the model.
            m->TimerMonitorTimer();
            return m->model().rowCount() == 5;
        }, 3000));
        auto text = [&](int row, int col) { return m->model().index(row, col).data().toString(); };
        const QString dtu = QString("127.0.0.1:%1").arg(sim.localPort());
        // A DTU may answer while the send that asked is still returning, so
        // an answer can be listed just before its request: compared as a set.
        QStringList rows;
        for (int r = 0; r < 5; ++r) {
            QCOMPARE(text(r, MonitorModel::ColPeer), dtu);
            QCOMPARE(text(r, MonitorModel::ColDevNo), QString("M1"));
            QStringList cells;
            for (int c : {MonitorModel::ColDir, MonitorModel::ColType, MonitorModel::ColLength, MonitorModel::ColFrame})
                cells << text(r, c);
            rows << cells.join('|');
        }
        // The logon is captured before anything else can happen, so it alone has a fixed place.
        QCOMPARE(rows.front(), QString("Rx|DtuLogon|16|"));
        rows.sort();
        // Each link packet has a 16-byte header: the 17-byte request frame is sent as 33 bytes,
        // the 18-byte answer as 34, and the state response as 16 plus the state.
        QCOMPARE(rows, QStringList({"Rx|DtuData|34|Kestrel LED 5, 18 bytes", "Rx|DtuLogon|16|",
                                    QString("Rx|management response|%1|").arg(16 + DTU_STATE_SIZE),
                                    "Tx|DtuData|33|Kestrel LED 5, 17 bytes", "Tx|DtuGetState|16|"}));
        m->TextFilter->setText("kestrel");
        m->EntryList->selectRow(0);
        QVERIFY(text(0, MonitorModel::ColData).startsWith("1B 24 56 41 52 44 4F 05"));  // the frame, after the header
        // Offset 0010 is byte 16, where the frame begins after the header.
        QVERIFY(m->HexView->toPlainText().contains("0010  1B 24 56 41 52 44 4F 05"));  // the frame after the header
        m->TextFilter->clear();
        m->EntryList->selectRow(1);
        if (const char* dir = std::getenv("VSP_SCREENSHOTS")) {
            m->resize(1000, 420);
            m->grab().save(QString(dir) + "/monitor.png");
        }

        // Filters: the port of the row, another port, a device number, text.
        const struct {
            int port;
            const char *devNo, *text;
            int rows;
        } filters[] = {{3, "", "", 5}, {4, "", "", 0}, {0, "M1", "", 5}, {0, "M2", "", 0}, {0, "", "kestrel", 2},
                       {3, "M1", "response", 1}};
        // Port 0 means no port filter, since port 0 with M1 still gives 5. Port 3 with M1 and
        // "response" narrows to the one management response.
        for (const auto& f : filters) {
            m->showDtu(f.port, f.devNo);
            m->TextFilter->setText(f.text);
            QCOMPARE(m->model().rowCount(), f.rows);
        }
        m->TextFilter->clear();
        // A row's context menu opens the monitor on that DTU.
        QCOMPARE(w.form->monitorRow(w.index("M2")), m);
        QCOMPARE(m->DeviceFilter->text(), QString("M2"));
        QCOMPARE(m->cbPort->currentText(), QString("COM4"));
        m->btnClearClick();
        QCOMPARE(m->model().held(), size_t(0));
    }

    void monitorHoldsAtMostItsLimit() {
        Window w(portXml(3, 0, 1, dtuXml("B1")));
        TMonitorForm* m = w.form->mnuMonitorClick();
        m->showDtu(0, "B1");
        std::vector<PacketView> batch;
        // LIMIT + 5 logon records, alternately from B2 (even i) and B1 (odd i), with usec equal to
        // i.
        for (size_t i = 0; i < MonitorModel::LIMIT + 5; ++i) {
            TapRecord r;
            r.dir = TapDir::Rx;
            r.usec = static_cast<int64_t>(i);
            r.bytes = encodeLinkPacket(i % 2 ? "B1" : "B2", DtuLogon);
            batch.push_back(describePacket(std::move(r)));
        }
        // Two batches, so the limit must hold across appends and not only within one.
        m->model().append(std::vector<PacketView>(batch.begin(), batch.begin() + 7));
        m->model().append(std::vector<PacketView>(batch.begin() + 7, batch.end()));
        // The 5 oldest (i 0 to 4) are dropped. What is left runs from usec 5 to LIMIT + 4.
        QCOMPARE(m->model().held(), MonitorModel::LIMIT);
        // With an even LIMIT, the odd i from 5 to LIMIT + 3 number LIMIT/2, and the first B1 shown
        // is usec 5.
        QCOMPARE(m->model().rowCount(), int(MonitorModel::LIMIT / 2));  // the B1 half of the newest
        QCOMPARE(m->model().records().front()->usec, int64_t(5));
        QCOMPARE(m->model().shown(0).rec.usec, int64_t(5));
        // The core's side closes with the window: the tap stops listening.
        QVERIFY(ManagerProbe(w.form->core()).traffic().listening());
        m->close();
        // QTRY waits, because the tap may stop listening after close returns.
        QTRY_VERIFY(!ManagerProbe(w.form->core()).traffic().listening());
    }
};

// Creates the application and runs UiTest's slots. The .moc include is needed because a Q_OBJECT
// class is declared in this .cpp.
QTEST_MAIN(UiTest)
#include "test_ui.moc"
