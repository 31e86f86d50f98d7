#pragma once
// The main window: a thin view over the core. It shows the rows, forwards
// clicks and menu commands, and runs the two once-a-second timers.
#include <QMainWindow>
#include <QPointer>
#include <memory>

#include "app/manager/Manager.h"
#include "ui/ViewDriver.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class TMonitorForm;
class QTreeView;
class VSPListModel;

// The status bar of a window without DTUs.
inline const char* const EMPTY_HINT =
    "To begin: type a DTU's device number, choose a COM port, then \"Create port | dtu\"";

class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    // `exeDir`: where Config.xml and the ports/ folder live.
    // `opts` brings the ports (and in tests the sockets); the folder gives Config.xml.
    TMainForm(const QString& exeDir, MessageSink& msg, Clock& clock, ManagerOptions opts = {});
    ~TMainForm() override;

    void FormCreate();  // start-up; then check core().view().endRequested
    Manager& core() { return *core_; }
    VSPListModel& model() { return *model_; }

    // Window actions, public so that tests drive them as a user would.
    void btnCreatePortDtuClick();
    void BtnDelDtuClick();
    void BtnEditPortDtuClick();
    void BtnSelectAllClick();
    void BtnDeselectAllClick();
    void BtnSaveSelectClick();
    void VSPListViewClick();
    void VSPListViewDblClick();
    void mnuConfigClick();
    // Takes in Config.xml as changed by hand, as the shell's `reload` does.
    void mnuReloadClick();
    void mnuExitClick();
    // The traffic monitor, made once and brought to the front; from a row's
    // context menu with that DTU (or a group's port) chosen.
    TMonitorForm* mnuMonitorClick();
    TMonitorForm* monitorRow(const QModelIndex& index);
    // The links' window (worst first), made once; with `devNo` that DTU drawn.
    void setHealth(class HealthCommands* health);
    class TLinkForm* mnuLinksClick(const std::string& devNo = "");
    void TimerRuningTimer();
    void TimerLogonTOTimer();
    void selectRows(const std::vector<DtuId>& rows);  // replaces the list's selection
    std::vector<DtuId> selectedRows() const;          // in list order
    void bringToFront();  // shown, restored and active, also from minimised
    void refresh();       // the list and the controls follow the core
    // Properties dialog factory: tests replace it to answer the dialog.
    std::function<int(class TPropForm&)> execPropForm;
    std::function<int(class TConfigForm&)> execConfigForm;

    QTreeView* VSPListView;
    QLineEdit* DeviceID;
    QComboBox* CommPort;
    QLineEdit* Comment;
    QPushButton *BtnSelectAll, *BtnDeselectAll, *BtnSaveSelect;
    QPushButton *btnCreatePortDtu, *BtnEditPortDtu, *BtnDelDtu;
    QLabel* StatusBar;
    QLabel* PortPath;  // the selected row's port, for the user's serial program
    QLabel* FileNote;  // what the load did to Config.xml's mode

protected:
    void closeEvent(QCloseEvent* e) override;  // minimises: only "E&xit" ends the program

private:
    void build();
    void editDtu();
    std::vector<QModelIndex> selectedItems() const;  // in list order
    void showPortPath();

    LoggingMessageSink log_;
    std::unique_ptr<Manager> core_;
    VSPListModel* model_;
    ViewDriver* driver_ = nullptr;  // the timers, the caption, the status line and the buttons
    std::vector<DtuId> keepSelected_;  // across a model reset: ids, as the rows may be gone
    QPointer<TMonitorForm> monitorForm_;  // deleted when closed
    class HealthCommands* health_ = nullptr;
    class QAction* linksAction_ = nullptr;
    QPointer<class TLinkForm> linkForm_;  // deleted when closed
};
