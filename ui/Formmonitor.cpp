/*
 * Builds a filter bar, a table of entries over a MonitorModel, a hex pane beneath it and a counts
 * line, then opens a TrafficMonitor from the core and starts a 250 ms timer. Each tick moves the
 * fresh decoded entries from that monitor into the model unless Pause is on, and keeps the view at
 * the bottom only if it was already there. The port, device and text controls feed applyFilter,
 * which gives the model a new filter and redraws the hex pane. Moving the current row shows that
 * entry's line and full hex dump. Copy reads the shown rows, and Save writes the model's records.
 */
#include "ui/Formmonitor.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "app/traffic/TrafficFiles.h"
#include "ui/MonitorModel.h"

TMonitorForm::TMonitorForm(Manager& core, QWidget* parent)
    : QWidget(parent, Qt::Window), core_(core), monitor_(core.openMonitor()) {
    // Closing the window deletes the form, and monitor_ (a unique_ptr) deletes its TrafficMonitor
    // with it.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Traffic monitor");
    model_ = new MonitorModel(this);

    cbPort = new QComboBox;
    // Each item's data is its port number, and applyFilter reads it. 0 stands for every port, and
    // the loop adds COM1 up to COM(PORT_COUNT-1).
    cbPort->addItem("All ports", 0);
    for (int i = 1; i < PORT_COUNT; ++i) cbPort->addItem(QStringLiteral("COM%1").arg(i), i);
    DeviceFilter = new QLineEdit;
    DeviceFilter->setPlaceholderText("Device No.");
    DeviceFilter->setMaxLength(DEVNO_MAX);
    TextFilter = new QLineEdit;
    TextFilter->setPlaceholderText("Filter: type, address, frame");
    cbPause = new QCheckBox("Pause");
    btnClear = new QPushButton("Clear");
    btnCopy = new QPushButton("Copy");
    btnSave = new QPushButton("Save capture...");
    auto* bar = new QHBoxLayout;
    bar->addWidget(cbPort);
    bar->addWidget(DeviceFilter);
    bar->addWidget(TextFilter, 1);
    for (QWidget* w : {static_cast<QWidget*>(cbPause), static_cast<QWidget*>(btnClear),
                       static_cast<QWidget*>(btnCopy), static_cast<QWidget*>(btnSave)})
        bar->addWidget(w);

    EntryList = new QTableView;
    EntryList->setModel(model_);
    EntryList->setSelectionBehavior(QAbstractItemView::SelectRows);
    EntryList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    EntryList->verticalHeader()->hide();
    // Rows are the font's height plus 4 pixels, which is denser than the style's default.
    EntryList->verticalHeader()->setDefaultSectionSize(EntryList->fontMetrics().height() + 4);
    EntryList->horizontalHeader()->setStretchLastSection(true);
    EntryList->setWordWrap(false);
    // The array needs at least ColData entries. Columns from ColData on get no fixed width, and
    // the last one stretches to the window's edge.
    const int widths[] = {90, 30, 140, 150, 110, 55, 190};
    for (int c = 0; c < MonitorModel::ColData; ++c) EntryList->setColumnWidth(c, widths[c]);
    HexView = new QPlainTextEdit;
    HexView->setReadOnly(true);
    HexView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    auto* split = new QSplitter(Qt::Vertical);
    split->addWidget(EntryList);
    split->addWidget(HexView);
    // The list gets three parts of the height and the hex pane one.
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    Counts = new QLabel;

    auto* v = new QVBoxLayout(this);
    v->addLayout(bar);
    v->addWidget(split, 1);
    v->addWidget(Counts);

    // Each change to a filter control rebuilds the filter at once. There is no apply button.
    connect(cbPort, &QComboBox::currentIndexChanged, this, [this] { applyFilter(); });
    connect(DeviceFilter, &QLineEdit::textChanged, this, [this] { applyFilter(); });
    connect(TextFilter, &QLineEdit::textChanged, this, [this] { applyFilter(); });
    connect(btnClear, &QPushButton::clicked, this, [this] { btnClearClick(); });
    connect(btnCopy, &QPushButton::clicked, this, [this] { btnCopyClick(); });
    connect(btnSave, &QPushButton::clicked, this, [this] {
        QString path = QFileDialog::getSaveFileName(this, "Save capture", "capture.pcap", "pcap (*.pcap)");
        if (!path.isEmpty()) saveCapture(path);
    });
    // The selection model only exists after setModel, so this connection has to come after that
    // call.
    connect(EntryList->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { showSelected(); });

    TimerMonitor = new QTimer(this);
    TimerMonitor->setInterval(250);
    connect(TimerMonitor, &QTimer::timeout, this, [this] { TimerMonitorTimer(); });
    TimerMonitor->start();
    resize(1000, 560);
    // The first tick runs here so the list and the counts fill without waiting 250 ms.
    TimerMonitorTimer();
}

TMonitorForm::~TMonitorForm() = default;

void TMonitorForm::showDtu(int port, const std::string& devNo) {
    // With both signals blocked, setting the port and the number calls applyFilter once, below,
    // instead of once per control.
    QSignalBlocker a(cbPort), b(DeviceFilter);
    // findData gives -1 for a port that is not listed, and max turns that into index 0, which is
    // "All ports".
    cbPort->setCurrentIndex(std::max(0, cbPort->findData(port)));
    DeviceFilter->setText(QString::fromStdString(devNo));
    applyFilter();
}

void TMonitorForm::applyFilter() {
    MonitorFilter f;
    f.port = cbPort->currentData().toInt();
    f.devNo = DeviceFilter->text().toStdString();
    f.text = TextFilter->text().toStdString();
    model_->setFilter(std::move(f));
    // The new filter may hide or shift the current row, so the hex pane is redrawn from whatever
    // row is current now.
    showSelected();
}

void TMonitorForm::TimerMonitorTimer() {
    // Paused: the core's ring keeps the newest entries until the list goes on.
    if (!cbPause->isChecked()) {
        std::vector<PacketView> fresh;
        monitor_->take(fresh);
        QScrollBar* bar = EntryList->verticalScrollBar();
        // This is measured before the append, because appending raises the maximum. A user who has
        // scrolled up stays where they are.
        const bool atEnd = bar->value() == bar->maximum();
        model_->append(std::move(fresh));
        if (atEnd) EntryList->scrollToBottom();
    }
    QString counts = QStringLiteral("%1 shown of %2 held (at most %3)")
                         .arg(model_->rowCount())
                         .arg(model_->held())
                         .arg(MonitorModel::LIMIT);
    // A nonzero count of missed entries is added to the status line. A zero count adds nothing.
    if (uint64_t missed = monitor_->missed()) counts += QStringLiteral("; %1 came too fast to be listed").arg(missed);
    Counts->setText(counts);
}

void TMonitorForm::btnClearClick() {
    model_->clear();
    HexView->clear();
}

void TMonitorForm::btnCopyClick() {
    // The set sorts the rows and drops duplicates, so the copied lines come in list order however
    // the selection was made.
    std::set<int> rows;
    for (const QModelIndex& i : EntryList->selectionModel()->selectedRows()) rows.insert(i.row());
    // With nothing selected, every shown row is copied.
    if (rows.empty())
        for (int r = 0; r < model_->rowCount(); ++r) rows.insert(r);
    std::string text;
    for (int r : rows) text += entryLine(model_->shown(r)) + '\n';
    QApplication::clipboard()->setText(QString::fromStdString(text));
}

bool TMonitorForm::saveCapture(const QString& path) {
    std::string error;
    // The leading :: calls the free function from TrafficFiles, not this member. It fills error
    // when it fails.
    if (::saveCapture(path.toStdString(), model_->records(), error)) return true;
    core_.messages().show(error, "Error", MsgIcon::None, MsgButtons::Ok);
    return false;
}

void TMonitorForm::showSelected() {
    const QModelIndex cur = EntryList->currentIndex();
    // After Clear or a narrower filter, the current index can point past the last row, so it is
    // checked against rowCount.
    if (!cur.isValid() || cur.row() >= model_->rowCount()) {
        HexView->clear();
        return;
    }
    const PacketView& v = model_->shown(cur.row());
    std::string head = entryLine(v);
    // When there is no tab, rfind gives npos and min keeps the whole line. Otherwise the last
    // field is cut off: "a\tb\tc" becomes "a\tb", which the next line turns into "a b".
    head.resize(std::min(head.size(), head.rfind('\t')));  // the hex follows in full below
    std::replace(head.begin(), head.end(), '\t', ' ');
    HexView->setPlainText(QString::fromStdString(head + "\n" + hexDump(v.rec.bytes.data(), v.rec.bytes.size())));
}
