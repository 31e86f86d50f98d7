/*
 * Runs a fixed-size properties dialog with four tabs: the port's protocol options, the DTU's
 * fields, its state and its advanced configuration. The constructor builds the widgets and fills
 * them from the DtuView. prepare then sets the protocol, the comment and the relay-mode tabs, and
 * only after that connects the change signals, so its own setting never counts as an edit. Without
 * prepare, no change flag is ever set. accept checks a changed device number and LED list before
 * closing, and result() gathers the values and flags. The management buttons run commands through
 * cmds_, whose wait callback pumps events for 50 ms a call.
 */
#include "ui/Formprop.h"

#include "ui/Widgets.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {
// These labels stay hidden until a command's outcome is Timeout.
QLabel* redLabel() {
    auto* l = new QLabel("Response timeout!");
    l->setStyleSheet("color: red;");
    l->hide();
    return l;
}
// The limit counts QString units (UTF-16), not bytes.
constexpr int COMMENT_MAX = 30;
}  // namespace

TPropForm::TPropForm(Manager& core, const DtuView& dtu, QWidget* parent)
    : QDialog(parent), dtu_(dtu), boxes_(core.messages()), cmds_(core, dtu.id, [this] {
          // Each wait runs the event loop for 50 ms, so the dialog keeps painting and can be
          // closed. The callback returns false once finished has set closed_.
          pumpEvents50ms();
          return !closed_;
      }) {
    setWindowTitle("Properties");
    auto* v = new QVBoxLayout(this);
    // Narrower than the style's margins, so that the pages fit 304 x 253 in
    // the fonts of an ordinary desktop, not one pixel more.
    v->setContentsMargins(6, 6, 6, 6);
    pages = new QTabWidget;
    v->addWidget(pages);

    TSPort = new QWidget;
    auto* fp = new QFormLayout(TSPort);
    cbProto = new QComboBox;
    cbProto->addItems({"Unknow", "No-Ack Protocol", "Kestrel Protocol", "Osprey/Farcomm Protocol", "Harrier Protocol"});
    fp->addRow(boldLabel("Protocol"), cbProto);
    // Off: a burst leaves after 50 ms of silence, as always.
    cbLineGap = new QCheckBox("End bursts at line speed");
    cbLineGap->setToolTip("Unknow and No-Ack: send after 3.5 characters of silence at the baud rate the program set (at least 2 ms)");
    fp->addRow(cbLineGap);
    // A Modbus RTU request leaves the moment it is complete, to the DTU of its unit id.
    cbModbus = new QCheckBox("Modbus RTU frames");
    cbModbus->setToolTip("Unknow and No-Ack: send each request when complete (function code and CRC); No-Ack: to the "
                         "DTU whose Unit IDs hold its unit");
    fp->addRow(cbModbus);
    // The first tab is titled with the DTU's port, for example COM3.
    pages->addTab(TSPort, QStringLiteral("COM%1").arg(dtu.portNo));

    TSDtu = new QWidget;
    auto* fd = new QFormLayout(TSDtu);
    DeviceID = new QLineEdit;
    limitUtf8Bytes(DeviceID, DEVNO_MAX);
    Comment = new QPlainTextEdit;
    Comment->setFixedHeight(48);
    LEDNums = new QLineEdit;
    LEDNums->setMaxLength(32);
    // It stays disabled until showProto decides whether the protocol takes a list.
    LEDNums->setEnabled(false);
    fd->addRow(boldLabel("Device No."), DeviceID);
    fd->addRow(boldLabel("Comment"), new QLabel("( 30s )"));
    fd->addRow(Comment);
    lblLedNums = boldLabel("LED Nums");
    fd->addRow(lblLedNums, LEDNums);
    fd->addRow(new QLabel("e.g. 0,9,21,... No space"));
    lblLedRule = new QLabel;
    lblLedRule->setStyleSheet("color: red;");
    lblLedRule->setWordWrap(true);
    lblLedRule->hide();
    fd->addRow(lblLedRule);
    pages->addTab(TSDtu, "DTU");

    TSState = new QWidget;
    auto* fs = new QFormLayout(TSState);
    lblRSSI = new QLabel("99");
    lblResultState = redLabel();
    BtnGetState = new QPushButton("Get State");
    fs->addRow(new QLabel("RSSI"), lblRSSI);
    fs->addRow(lblResultState);
    fs->addRow(BtnGetState);
    pages->addTab(TSState, "State");

    TSAdv = new QWidget;
    auto* fa = new QFormLayout(TSAdv);
    cbBaudRate = new QComboBox;
    MaxNetPacketLen = new QLineEdit;
    MaxNetPacketLen->setMaxLength(31);
    HostAddress = new QLineEdit;
    HostAddress->setMaxLength(31);
    cbTimeOut = new QComboBox;
    // The choices are 1 to 9 seconds. Index 2 is the default of 3 seconds, since waitSeconds adds
    // one.
    for (int i = 1; i <= 9; ++i) cbTimeOut->addItem(QString::number(i));
    cbTimeOut->setCurrentIndex(2);
    lblResult = redLabel();
    btnGetCfg = new QPushButton("Get Configuration");
    btnRestart = new QPushButton("Restart");
    fa->addRow(new QLabel("Serial baud rate"), cbBaudRate);
    fa->addRow(new QLabel("Max GPRS packet length"), MaxNetPacketLen);
    fa->addRow(new QLabel("( <1400 )"));
    fa->addRow(new QLabel("Host address"), HostAddress);
    fa->addRow(new QLabel("Wait time(s)"), cbTimeOut);
    fa->addRow(lblResult);
    fa->addRow(btnGetCfg, btnRestart);
    pages->addTab(TSAdv, "Advance");

    auto* box = new QDialogButtonBox;
    QPushButton* ok = box->addButton("Ok", QDialogButtonBox::AcceptRole);
    QPushButton* cancel = box->addButton("Cancel", QDialogButtonBox::RejectRole);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    v->addWidget(box);
    // expandedTo takes the larger of each dimension, so the dialog only grows past 304 x 253 when
    // the layout's minimum needs it.
    setFixedSize(QSize(304, 253).expandedTo(minimumSizeHint()));

    // The filter in eventFilter limits what can be typed into the LED list.
    LEDNums->installEventFilter(this);
    connect(BtnGetState, &QPushButton::clicked, this, [this] { BtnGetStateClick(); });
    connect(btnGetCfg, &QPushButton::clicked, this, [this] { btnGetCfgClick(); });
    connect(btnRestart, &QPushButton::clicked, this, [this] { btnRestartClick(); });
    // finished fires on Ok, Cancel and closing alike. The wait callback reads closed_.
    connect(this, &QDialog::finished, this, [this] { closed_ = true; });
    FormShow();
}

void TPropForm::prepare(SerProto serProto, const QString& comment, bool relayMode) {
    // The index is the enum's value, so the combo's item order has to match SerProto.
    cbProto->setCurrentIndex(static_cast<int>(serProto));
    cbLineGap->setChecked(dtu_.lineGap);
    cbModbus->setChecked(dtu_.modbus);
    // The index signal is not connected yet, so the enabled state is set here by hand.
    showProto(serProto);
    Comment->setPlainText(comment);
    pages->setCurrentWidget(TSDtu);
    // In relay mode, the State and Advance tabs are hidden.
    pages->setTabVisible(pages->indexOf(TSState), !relayMode);
    pages->setTabVisible(pages->indexOf(TSAdv), !relayMode);
    // Only what the user does from here on counts as a change.
    connect(cbProto, &QComboBox::currentIndexChanged, this, [this](int i) {
        showProto(static_cast<SerProto>(i));  // the list's rows are the protocols in order
        protoChanged = true;
    });
    connect(cbLineGap, &QCheckBox::toggled, this, [this] { lineGapChanged = true; });
    connect(cbModbus, &QCheckBox::toggled, this, [this] {
        showProto(static_cast<SerProto>(cbProto->currentIndex()));
        modbusChanged = true;
    });
    auto changed = [this] { fieldsChanged = true; };
    connect(DeviceID, &QLineEdit::textChanged, this, changed);
    connect(LEDNums, &QLineEdit::textChanged, this, changed);
    connect(Comment, &QPlainTextEdit::textChanged, this, [this, changed] {
        QString t = Comment->toPlainText();
        // Truncating emits textChanged again. That second pass finds 30 units or fewer and only
        // sets the flag.
        if (t.size() > COMMENT_MAX) {
            Comment->setPlainText(t.left(COMMENT_MAX));
            Comment->moveCursor(QTextCursor::End);
        }
        changed();
    });
}

void TPropForm::showProto(SerProto p) {
    // Modbus counts only when the protocol cuts bursts and the box is checked. The list field is
    // enabled for protocols that do not cut bursts, or under Modbus, where it is relabelled to
    // hold Unit IDs.
    const bool modbus = cutsBursts(p) && cbModbus->isChecked();
    cbLineGap->setEnabled(cutsBursts(p));
    cbModbus->setEnabled(cutsBursts(p));
    LEDNums->setEnabled(!cutsBursts(p) || modbus);
    lblLedNums->setText(modbus ? "Unit IDs" : "LED Nums");
}

void TPropForm::FormShow() {
    // A DTU with a zero id leaves the fields and the baud list empty. The command buttons also
    // return early for it.
    if (!dtu_.id) return;
    DeviceID->setText(QString::fromStdString(dtu_.devNo));
    LEDNums->setText(QString::fromStdString(dtu_.ledNums));
    for (uint32_t rate : baudRates) cbBaudRate->addItem(QString::number(rate));
    // With no rate chosen, the box stays blank until a configuration is read from the DTU.
    cbBaudRate->setCurrentIndex(-1);
}

bool TPropForm::eventFilter(QObject* o, QEvent* e) {
    if (o == LEDNums && e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        QString t = k->text();
        QChar c = t.isEmpty() ? QChar() : t.at(0);
        // Returning false passes the key on to the field.
        if (!c.isPrint()) return false;  // navigation and editing keys: Tab, Backspace, arrows, shortcuts
        // Returning true swallows the key. Only ASCII digits and commas get through, so digits
        // from other scripts, which isDigit accepts, are blocked.
        return !(c.isDigit() && c.unicode() < 128) && c != ',';
    }
    return QDialog::eventFilter(o, e);
}

// The values are read from the widgets when this is called. The flags tell the caller which of
// them the user actually changed.
PropResult TPropForm::result() const {
    PropResult r;
    r.protoChanged = protoChanged;
    r.proto = static_cast<SerProto>(cbProto->currentIndex());
    r.fieldsChanged = fieldsChanged;
    r.devNo = DeviceID->text().toStdString();
    r.ledNums = LEDNums->text().toStdString();
    r.comment = Comment->toPlainText().toStdString();
    r.lineGapChanged = lineGapChanged;
    r.lineGap = cbLineGap->isChecked();
    r.modbusChanged = modbusChanged;
    r.modbus = cbModbus->isChecked();
    return r;
}

void TPropForm::accept() {
    const std::string text = LEDNums->text().toStdString();
    const SerProto p = static_cast<SerProto>(cbProto->currentIndex());
    // The stored list is the core's to keep; a changed one must fit.
    const std::string devNo = DeviceID->text().toStdString();
    // A number that is kept needs no check; a changed one is checked as the
    // shell and the registry check it.
    std::string rule = devNo == dtu_.devNo ? "" : devNoRule(devNo);
    // The device number is checked first. Only if it passes is the LED list checked, so field
    // always names the control that failed.
    QWidget* field = DeviceID;
    if (rule.empty()) {
        // The longest list allowed depends on the protocol and on Modbus. An unchanged list is
        // kept without a check, even if it would now fail.
        rule = text == dtu_.ledNums ? "" : ledNumsRule(text, listMax(p, cbModbus->isChecked()));
        field = LEDNums;
    }
    lblLedRule->setText(QString::fromStdString(rule));
    lblLedRule->setVisible(!rule.empty());
    // On a failed rule, the dialog stays open with the DTU tab shown and the failing field
    // focused.
    if (!rule.empty()) {
        pages->setCurrentWidget(TSDtu);
        field->setFocus();
        return;
    }
    QDialog::accept();
}

// Maps index 0..8 to 1..9 seconds.
int TPropForm::waitSeconds() const { return cbTimeOut->currentIndex() + 1; }

void TPropForm::BtnGetStateClick() {
    // Because the wait callback runs the event loop, a second click can arrive while a command is
    // running. busy() turns that click away.
    if (!dtu_.id || cmds_.busy()) return;
    lblResultState->hide();
    MgmtCommands::Outcome r = cmds_.getState(waitSeconds());
    tell(boxes_, cmds_.told());
    if (r == MgmtCommands::Outcome::Timeout) lblResultState->show();
    if (r == MgmtCommands::Outcome::Done) lblRSSI->setText(QString::number(cmds_.rssi()));
}

void TPropForm::btnGetCfgClick() {
    if (!dtu_.id || cmds_.busy()) return;
    lblResult->hide();
    // This is decided before the call. When no configuration has been read yet, this click reads.
    // After a read, the button is renamed and later clicks save instead.
    const bool reading = !cmds_.cfgRead();
    MgmtCommands::Outcome r = cmds_.getOrSaveConfig(waitSeconds(), cbBaudRate->currentIndex(),
                                                    MaxNetPacketLen->text().toStdString(),
                                                    HostAddress->text().toLatin1().toStdString());
    tell(boxes_, cmds_.told());
    if (r == MgmtCommands::Outcome::Timeout) lblResult->show();
    // The fields are only refilled after a successful read, never after a save.
    if (r != MgmtCommands::Outcome::Done || !reading) return;
    const DtuConfig& cfg = cmds_.config();
    // The five listed rates are compared with the DTU's rate. If none matches, the selection stays
    // as it was.
    for (int i = 0; i < 5; ++i)
        if (baudRates[i] == cfg.baudRate) cbBaudRate->setCurrentIndex(i);
    MaxNetPacketLen->setText(QString::number(cfg.maxPacketLen));
    // The host text is Latin-1 both ways, matching the toLatin1 in the save call above.
    HostAddress->setText(QString::fromLatin1(cfg.hostText()));
    btnGetCfg->setText("Save Configuration");
}

void TPropForm::btnRestartClick() {
    if (!dtu_.id) return;
    cmds_.restart();
    tell(boxes_, cmds_.told());
}
