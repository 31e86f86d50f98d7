/*
 * Implements the main window over a Manager core: a tree view of ports and their DTUs through
 * VSPListModel, a panel for creating, editing and deleting DTUs, and the File menu. Each handler
 * takes the selected DTU ids, lets the core act, reports the outcome with tell, then refreshes the
 * model and lets the ViewDriver follow the core's state. The driver's ticked and shown callbacks
 * bring periodic row refreshes and the core's view (caption, status, button states) to the
 * widgets. A model reset would lose the selection, so its ids are saved before the reset and
 * selected again after. Dialogs run modally through the replaceable execPropForm and
 * execConfigForm hooks.
 */
#include "ui/Formmain.h"

#include "ui/Widgets.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStatusBar>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/Formconfig.h"
#include "ui/Formmonitor.h"
#include "ui/Formprop.h"
#include "ui/LinkView.h"
#include "ui/VSPListModel.h"

namespace {
// "Last Logon Time" must show its whole text, and its header, in the
// view's own font and style: the widest digit in every place, plus what the
// style (and its item border) takes around the text.
int timeColumnWidth(QTreeView& view) {
    // ensurePolished makes the style sheet and font take effect before they are measured.
    view.ensurePolished();
    const QFontMetrics fm(view.font());
    QChar widest = '0';
    for (char c = '1'; c <= '9'; ++c)
        if (fm.horizontalAdvance(QChar(c)) > fm.horizontalAdvance(widest)) widest = QChar(c);
    // Every '0' in the formatted time becomes the widest digit, so no time can need more room than
    // this sample.
    const QString sample = QString::fromStdString(logonText(0)).replace('0', widest);
    QStyleOptionViewItem opt;
    opt.initFrom(&view);
    opt.font = view.font();
    opt.fontMetrics = fm;
    opt.text = sample;
    opt.features = QStyleOptionViewItem::HasDisplay;
    // What the item needs for that text in the view's style, its border included.
    const int cell = view.style()->sizeFromContents(QStyle::CT_ItemViewItem, &opt, QSize(), &view).width();
    // The column gets whichever is wider, the cell or its header.
    return std::max(cell, view.header()->sectionSizeHint(ColLastLogon + 1));
}
}  // namespace

TMainForm::TMainForm(const QString& exeDir, MessageSink& msg, Clock& clock, ManagerOptions opts) : log_(msg) {
    ManagerOptions o = std::move(opts);
    // The configuration file is always Config.xml in exeDir, whatever cfgFileName opts carried.
    o.cfgFileName = (exeDir + "/Config.xml").toStdString();
    core_ = std::make_unique<Manager>(log_, clock, std::move(o));
    model_ = new VSPListModel(*core_, exeDir + "/ports", this);
    execPropForm = [](TPropForm& f) { return f.exec(); };
    execConfigForm = [](TConfigForm& f) { return f.exec(); };
    build();
}

TMainForm::~TMainForm() {
    delete monitorForm_;  // it watches the core, which goes before the window's children
    driver_->stop();
    core_->FormDestroy();
}

void TMainForm::build() {
    setWindowTitle(QString::fromStdString(core_->view().caption));
    auto* central = new QWidget;
    auto* v = new QVBoxLayout(central);
    v->setContentsMargins(0, 0, 0, 0);

    VSPListView = new QTreeView;
    VSPListView->setModel(model_);
    VSPListView->setSelectionMode(QAbstractItemView::ExtendedSelection);
    VSPListView->setSelectionBehavior(QAbstractItemView::SelectRows);
    VSPListView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    VSPListView->setSortingEnabled(false);
    VSPListView->setItemsExpandable(false);
    VSPListView->setRootIsDecorated(false);
    VSPListView->setUniformRowHeights(true);  // keeps 10,000 rows cheap to lay out
    // Grid lines; with an item style the selection colours must be given too.
    VSPListView->setStyleSheet(
        "QTreeView::item { border-right: 1px solid #d8d8d8; border-bottom: 1px solid #d8d8d8; }"
        "QTreeView::item:selected { background: palette(highlight); color: palette(highlighted-text); }");
    // The loop below reads widths[0] to widths[ColCount], so the array needs ColCount + 1 entries.
    // The last-logon section, at ColLastLogon + 1, is only widened here, never narrowed below its
    // preset width.
    int widths[] = {140, 30, 120, 120, 60, 60, 60, 170};
    widths[ColLastLogon + 1] = std::max(widths[ColLastLogon + 1], timeColumnWidth(*VSPListView));
    for (int c = 0; c <= ColCount; ++c) VSPListView->header()->resizeSection(c, widths[c]);
    VSPListView->header()->setSectionsClickable(false);
    v->addWidget(VSPListView, 1);
    connect(VSPListView, &QTreeView::clicked, this, [this] { VSPListViewClick(); });
    connect(VSPListView, &QTreeView::doubleClicked, this, [this] { VSPListViewDblClick(); });
    VSPListView->setContextMenuPolicy(Qt::CustomContextMenu);
    // Group rows offer the port's monitor. DTU rows offer the DTU's monitor and, when health
    // commands are set, its link view, found by the device number in column 0.
    connect(VSPListView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        const QModelIndex idx = VSPListView->indexAt(at);
        if (!idx.isValid()) return;
        QMenu menu;
        const bool group = model_->groupOf(idx) != 0;
        connect(menu.addAction(group ? "Monitor this port" : "Monitor this DTU"), &QAction::triggered, this,
                [this, idx] { monitorRow(idx); });
        if (!group && health_)
            connect(menu.addAction("Link of this DTU"), &QAction::triggered, this, [this, idx] {
                mnuLinksClick(model_->data(idx.siblingAtColumn(0), Qt::DisplayRole).toString().toStdString());
            });
        menu.exec(VSPListView->viewport()->mapToGlobal(at));
    });
    // A reset (rows came or went) forgets the selection: it is taken over by
    // row, only then, so the once-a-second refresh does not walk the rows.
    connect(model_, &QAbstractItemModel::modelAboutToBeReset, this, [this] { keepSelected_ = selectedRows(); });
    connect(model_, &QAbstractItemModel::modelReset, VSPListView, &QTreeView::expandAll);
    connect(model_, &QAbstractItemModel::modelReset, this, [this] {
        // Each group row spans all columns, so the port's text is not cut at the first one.
        for (int g = 0; g < model_->rowCount(); ++g) VSPListView->setFirstColumnSpanned(g, {}, true);
        selectRows(keepSelected_);  // ids of rows that went are simply not found
        keepSelected_.clear();
    });
    // A click on a check box changes the core's state: Save Select follows at once.
    connect(model_, &VSPListModel::checkChanged, this, [this] { driver_->follow(); });
    // showPortPath runs on every selection change, while the refresh path calls it only when rows
    // changed.
    connect(VSPListView->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] { showPortPath(); });

    auto* BottomPanel = new QWidget;
    BottomPanel->setFixedHeight(91);
    auto* h = new QHBoxLayout(BottomPanel);
    auto* left = new QVBoxLayout;
    BtnSelectAll = new QPushButton("Select all DTUs in selected port");
    BtnDeselectAll = new QPushButton("De-select all DTUs in selected port");
    BtnSaveSelect = new QPushButton("Save Select");
    BtnSelectAll->setEnabled(false);
    BtnSaveSelect->setEnabled(false);
    for (auto* b : {BtnSelectAll, BtnDeselectAll, BtnSaveSelect}) left->addWidget(b);
    h->addLayout(left);

    auto* gbPortDTU = new QGroupBox("Port and DTU");
    auto* g = new QGridLayout(gbPortDTU);
    DeviceID = new QLineEdit;
    CommPort = new QComboBox;
    // Item i - 1 is COMi, so port number n maps to index n - 1.
    for (int i = 1; i <= 99; ++i) CommPort->addItem(QStringLiteral("COM%1").arg(i));
    btnCreatePortDtu = new QPushButton("Create port | dtu");
    BtnEditPortDtu = new QPushButton("Edit port | dtu");
    Comment = new QLineEdit;
    Comment->setMaxLength(30);
    BtnDelDtu = new QPushButton("Delete  dtu");
    g->addWidget(boldLabel("Device No."), 0, 0);
    g->addWidget(DeviceID, 0, 1);
    g->addWidget(CommPort, 0, 2);
    g->addWidget(btnCreatePortDtu, 0, 3);
    g->addWidget(BtnEditPortDtu, 0, 4);
    g->addWidget(boldLabel("Comment( 30s )"), 1, 0);
    g->addWidget(Comment, 1, 1, 1, 2);
    g->addWidget(BtnDelDtu, 1, 3);
    h->addWidget(gbPortDTU, 1);
    v->addWidget(BottomPanel);
    setCentralWidget(central);

    connect(BtnSelectAll, &QPushButton::clicked, this, [this] { BtnSelectAllClick(); });
    connect(BtnDeselectAll, &QPushButton::clicked, this, [this] { BtnDeselectAllClick(); });
    connect(BtnSaveSelect, &QPushButton::clicked, this, [this] { BtnSaveSelectClick(); });
    connect(btnCreatePortDtu, &QPushButton::clicked, this, [this] { btnCreatePortDtuClick(); });
    connect(BtnEditPortDtu, &QPushButton::clicked, this, [this] { BtnEditPortDtuClick(); });
    connect(BtnDelDtu, &QPushButton::clicked, this, [this] { BtnDelDtuClick(); });

    StatusBar = new QLabel("Ready");
    statusBar()->addWidget(StatusBar, 1);
    // Config.xml's mode as the load found it: said on standard error too.
    FileNote = new QLabel;
    FileNote->setVisible(false);
    statusBar()->addPermanentWidget(FileNote);
    PortPath = new QLabel;
    PortPath->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusBar()->addPermanentWidget(PortPath);

    QMenu* file = menuBar()->addMenu("File");
    connect(file->addAction("Config"), &QAction::triggered, this, [this] { mnuConfigClick(); });
    connect(file->addAction("Reload Config.xml"), &QAction::triggered, this, [this] { mnuReloadClick(); });
    connect(file->addAction("Monitor"), &QAction::triggered, this, [this] { mnuMonitorClick(); });
    linksAction_ = file->addAction("Links");
    linksAction_->setEnabled(false);
    connect(linksAction_, &QAction::triggered, this, [this] { mnuLinksClick(); });
    connect(file->addAction("E&xit"), &QAction::triggered, this, [this] { mnuExitClick(); });
    menuBar()->addMenu("Help");

    // The driver is parented to the window, so Qt deletes it with the window's other children.
    driver_ = new ViewDriver(*core_, 0);
    driver_->setParent(this);
    driver_->ticked = [this] {
        // model_->refresh() is true when rows changed, and only then is the path label redone.
        if (model_->refresh()) showPortPath();
    };
    driver_->shown = [this](const MainView& v) {
        setWindowTitle(QString::fromStdString(v.caption));
        StatusBar->setText(QString::fromStdString(v.statusText));
        FileNote->setText(QString::fromStdString(v.fileNote));
        FileNote->setVisible(!v.fileNote.empty());
        BtnSelectAll->setEnabled(v.selectAllEnabled);
        BtnSaveSelect->setEnabled(v.saveSelectEnabled);
    };

    resize(764, 446 + menuBar()->sizeHint().height());  // the status bar is part of the client area
    if (QScreen* s = QGuiApplication::primaryScreen()) move(s->availableGeometry().center() - rect().center());
}

void TMainForm::FormCreate() {
    core_->FormCreate();
    refresh();
}


void TMainForm::refresh() {
    // The path follows the selection by its own signal; a walk of the
    // selection here is needed only when the rows changed.
    const bool rows = model_->refresh();
    driver_->follow();
    if (rows) showPortPath();
}

std::vector<QModelIndex> TMainForm::selectedItems() const {
    // In list order, as the rows stand in the core: ids grow with creation.
    std::vector<QModelIndex> out;
    // Only rows under a group (the DTUs) are checked; a selected group row is not returned.
    for (int g = 0; g < model_->rowCount(); ++g) {
        QModelIndex parent = model_->index(g, 0);
        for (int r = 0; r < model_->rowCount(parent); ++r) {
            QModelIndex idx = model_->index(r, 0, parent);
            if (VSPListView->selectionModel()->isSelected(idx)) out.push_back(idx);
        }
    }
    // Sorting by id puts the oldest DTU first, and handlers that act on one row use front().
    std::sort(out.begin(), out.end(),
              [this](const QModelIndex& a, const QModelIndex& b) { return model_->idAt(a) < model_->idAt(b); });
    return out;
}

std::vector<DtuId> TMainForm::selectedRows() const {
    std::vector<DtuId> out;
    for (const QModelIndex& i : selectedItems()) out.push_back(model_->idAt(i));
    return out;
}

void TMainForm::showPortPath() {
    // An empty window says what to do first.
    if (model_->rowCount() == 0) {
        PortPath->setText(EMPTY_HINT);
        return;
    }
    std::vector<QModelIndex> sel = selectedItems();
    // With several rows selected, the first by id decides which port's path is shown; no selection
    // clears the label.
    PortPath->setText(sel.empty() ? QString() : model_->portPath(model_->groupOf(sel.front().parent())));
}

void TMainForm::selectRows(const std::vector<DtuId>& rows) {
    QItemSelection sel;
    for (DtuId id : rows) {
        QModelIndex idx = model_->indexOf(id);
        // Each row is selected whole, from column 0 to ColCount, and ClearAndSelect drops the old
        // selection.
        if (idx.isValid()) sel.select(idx, idx.siblingAtColumn(ColCount));
    }
    VSPListView->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
}

void TMainForm::VSPListViewClick() {
    std::vector<DtuId> sel = selectedRows();
    if (sel.empty()) return;
    Row r = core_->rowCopy(sel.front());
    DeviceID->setText(QString::fromStdString(r.caption));
    // Combo index 0 holds COM1, so groupId 7 selects index 6, COM7.
    CommPort->setCurrentIndex(r.groupId - 1);
    Comment->setText(QString::fromStdString(r.comment));
    core_->VSPListViewClick(sel.front());
    driver_->follow();
}

void TMainForm::setHealth(HealthCommands* health) {
    // The Links menu item is enabled only while health commands are set.
    health_ = health;
    linksAction_->setEnabled(health_ != nullptr);
}

TLinkForm* TMainForm::mnuLinksClick(const std::string& devNo) {
    // Without health commands, nothing opens and nullptr is returned.
    if (!health_) return nullptr;
    if (!linkForm_) {
        linkForm_ = new TLinkForm(*health_, this);
        linkForm_->setAttribute(Qt::WA_DeleteOnClose);
        linkForm_->resize(760, 520);
    } else {
        // An open window is refreshed rather than rebuilt.
        linkForm_->refresh();
    }
    // An empty devNo shows the window without moving to a DTU.
    if (!devNo.empty()) linkForm_->showDtu(devNo);
    linkForm_->show();
    linkForm_->raise();
    return linkForm_;
}

TMonitorForm* TMainForm::mnuMonitorClick() {
    // One monitor window is made on first use and reused after.
    if (!monitorForm_) monitorForm_ = new TMonitorForm(*core_, this);
    monitorForm_->show();
    monitorForm_->raise();
    monitorForm_->activateWindow();
    return monitorForm_;
}

TMonitorForm* TMainForm::monitorRow(const QModelIndex& index) {
    TMonitorForm* m = mnuMonitorClick();
    // A group row shows its port with an empty device number; a DTU row shows its port and
    // caption.
    if (int port = model_->groupOf(index)) {
        m->showDtu(port, {});
    } else {
        Row row = core_->rowCopy(model_->idAt(index));
        m->showDtu(row.groupId, row.caption);
    }
    return m;
}

void TMainForm::VSPListViewDblClick() {
    // The double-clicked row is loaded into the panel first, then edited.
    if (selectedRows().empty()) return;
    VSPListViewClick();
    editDtu();
}

void TMainForm::BtnSelectAllClick() {
    std::vector<DtuId> sel = selectedRows();
    // The first selected DTU by id is passed, or 0 when nothing is selected.
    tell(log_, core_->BtnSelectAllClick(sel.empty() ? 0 : sel.front()));
    refresh();
}

void TMainForm::BtnDeselectAllClick() {
    std::vector<DtuId> sel = selectedRows();
    tell(log_, core_->BtnDeselectAllClick(sel.empty() ? 0 : sel.front()));
    refresh();
}

void TMainForm::BtnSaveSelectClick() {
    tell(log_, core_->BtnSaveSelectClick());
    // Save Select changes no rows, so only the driver follows, without a model refresh.
    driver_->follow();
}

void TMainForm::mnuReloadClick() {
    // The window's dialogs are modal: none is open when the menu is used.
    tell(log_, core_->reloadConfig());
    refresh();
    driver_->follow();
}

void TMainForm::btnCreatePortDtuClick() {
    // CommPort index 0 is COM1, so index 6 creates the DTU under port 7.
    const Outcome o = core_->btnCreatePortDtuClick(DeviceID->text().toStdString(), CommPort->currentIndex() + 1,
                                                   Comment->text().toStdString());
    tell(log_, o);
    refresh();
    // When the DTU already exists, its row is added to the selection so it can be found.
    if (o.kind == Ending::Exists) {
        std::vector<DtuId> sel = selectedRows();  // the others stay selected
        sel.push_back(o.id);
        selectRows(sel);
    }
}

void TMainForm::BtnDelDtuClick() {
    tell(log_, core_->BtnDelDtuClick(selectedRows()));
    refresh();
}

void TMainForm::BtnEditPortDtuClick() { editDtu(); }

void TMainForm::editDtu() {
    std::vector<DtuId> sel = selectedRows();
    if (sel.empty()) return;
    DtuView view = core_->dtuView(sel.front());
    // A zero id stops the edit before any dialog is built.
    if (!view.id) return;
    TPropForm dlg(*core_, view, this);
    dlg.prepare(core_->portSerProto(view.portNo), QString::fromStdString(view.comment),
                core_->netMode() == NetMode::Relay);
    // The dialog's channel is attached only for the modal run and detached before dlg, a local, is
    // destroyed.
    core_->attachMgmtListener(dlg.channel());
    int res = execPropForm(dlg);
    core_->detachMgmtListener(dlg.channel().get());
    // Only an accepted dialog reaches applyEdit; the list refreshes either way.
    if (res == QDialog::Accepted) tell(log_, core_->applyEdit(view.id, dlg.result()));
    refresh();
}

void TMainForm::mnuConfigClick() {
    TConfigForm dlg(this);
    const SettingsInput now = core_->settings();
    // The stored port text is turned into a number for the field.
    dlg.fill(std::stoi(now.localPort), now.mode, QString::fromStdString(now.userName), QString::fromStdString(now.password));
    // settingsFormOpen brackets the modal run, so the core knows while the dialog is up.
    core_->settingsFormOpen(true);
    const int res = execConfigForm(dlg);
    core_->settingsFormOpen(false);
    if (res == QDialog::Accepted) tell(log_, core_->applySettings(dlg.input()));
    refresh();
}

void TMainForm::mnuExitClick() {
    core_->mnuExitClick();
    driver_->follow();
}

// The two timers' handlers only forward to the driver's ticks.
void TMainForm::TimerRuningTimer() { driver_->runTick(); }

void TMainForm::TimerLogonTOTimer() { driver_->logonTick(); }

void TMainForm::bringToFront() {
    // showNormal first undoes a minimize, which closeEvent leaves the window in.
    showNormal();
    raise();
    activateWindow();
}

void TMainForm::closeEvent(QCloseEvent* e) {
    // The close is refused and the window minimized; File > Exit goes to the core's mnuExitClick
    // instead.
    e->ignore();
    showMinimized();
}
