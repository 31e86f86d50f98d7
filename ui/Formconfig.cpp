/*
 * Builds the settings dialog: a local port field, three mode buttons, and the relay user name and
 * password. fill loads the current values before the dialog runs, and input reads them back after
 * it closes. The mode buttons enable the credential fields for both relay modes and disable them
 * for Direct.
 */
#include "ui/Formconfig.h"

#include "ui/Widgets.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

TConfigForm::TConfigForm(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Config");
    auto* v = new QVBoxLayout(this);
    auto* top = new QGridLayout;
    LocalPort = new QLineEdit;
    Edit1 = new QLineEdit;  // has no effect; kept for the familiar layout
    top->addWidget(boldLabel("Local Port"), 0, 0);
    top->addWidget(LocalPort, 0, 1);
    top->addWidget(boldLabel("Logon timeout"), 1, 0);
    top->addWidget(Edit1, 1, 1);
    top->addWidget(boldLabel("s"), 1, 2);
    v->addLayout(top);

    auto* gbMode = new QGroupBox("Mode");
    auto* g = new QGridLayout(gbMode);
    rbDirect = new QRadioButton("Direct");
    rbFastRelay = new QRadioButton("Fast Relay");
    rbRelay = new QRadioButton("Relay");
    g->addWidget(rbDirect, 0, 0);
    g->addWidget(rbFastRelay, 0, 1);
    g->addWidget(rbRelay, 0, 2);
    UserName = new QLineEdit;
    Password = new QLineEdit;
    limitUtf8Bytes(UserName, 15);
    // limitUtf8Bytes caps both fields at 15, and the password's validator is kept so fill can
    // change its cap.
    passwordLimit_ = limitUtf8Bytes(Password, 15);
    UserName->setEnabled(false);
    Password->setEnabled(false);
    g->addWidget(new QLabel("User Name"), 1, 0);
    g->addWidget(UserName, 1, 1, 1, 2);
    g->addWidget(new QLabel("Password"), 2, 0);
    g->addWidget(Password, 2, 1, 1, 2);
    v->addWidget(gbMode);
    for (QRadioButton* rb : {rbDirect, rbFastRelay, rbRelay})
        connect(rb, &QRadioButton::toggled, this, [this, rb](bool on) {
            if (on) rbModeClick(rb);
        });

    auto* box = new QDialogButtonBox;
    QPushButton* btnOK = box->addButton("Ok", QDialogButtonBox::AcceptRole);
    QPushButton* btnCancel = box->addButton("Cancel", QDialogButtonBox::RejectRole);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    v->addWidget(box);
    setFixedSize(sizeHint());
}

void TConfigForm::rbModeClick(QRadioButton* clicked) {
    bool relay = clicked != rbDirect;
    UserName->setEnabled(relay);
    Password->setEnabled(relay);
}

void TConfigForm::fill(int portInUse, NetMode netMode, const QString& user, const QString& pwd) {
    LocalPort->setText(QString::number(portInUse));
    // Any mode other than FastRelay or Relay shows as Direct.
    QRadioButton* rb = netMode == NetMode::FastRelay ? rbFastRelay : netMode == NetMode::Relay ? rbRelay : rbDirect;
    rb->setChecked(true);
    rbModeClick(rb);
    // For Direct, the credential fields keep their text and stay disabled.
    if (netMode != NetMode::Direct) {
        UserName->setText(user);
        // The password's cap is raised to 16 before the stored password is put in.
        passwordLimit_->setMaxBytes(16);
        Password->setText(pwd);
    }
}

SettingsInput TConfigForm::input() const {
    SettingsInput in;
    in.localPort = LocalPort->text().toStdString();
    // With neither Direct nor Fast Relay checked, the mode reads as Relay.
    in.mode = rbDirect->isChecked() ? NetMode::Direct : rbFastRelay->isChecked() ? NetMode::FastRelay : NetMode::Relay;
    // User name and password are read even when the fields are disabled.
    in.userName = UserName->text().toStdString();
    in.password = Password->text().toStdString();
    return in;
}
