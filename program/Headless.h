#pragma once
// The manager without a window: the same core and Config.xml, every message
// one line on standard error, the two timers on the event loop. Where the
// window would wait for "OK", it goes on.
#include <QObject>
#include <memory>
#include <string>

#include "app/manager/Manager.h"
#include "ui/ViewDriver.h"

class HeadlessManager : public QObject {
public:
    HeadlessManager(const std::string& folder, Clock& clock, ManagerOptions opts);
    ~HeadlessManager() override;

    // Start-up; false when it ended the program (its message was written).
    bool FormCreate();
    Manager& core() { return *core_; }
    ViewDriver& driver() { return *driver_; }

private:
    // Answers every message as its first button would; questions with yes.
    class Answers : public MessageSink {
        MsgAnswer show(const std::string&, const std::string&, MsgIcon, MsgButtons buttons) override {
            return buttons == MsgButtons::YesNo ? MsgAnswer::Yes : MsgAnswer::Ok;
        }
    };
    Answers answers_;
    LoggingMessageSink log_{answers_};
    std::unique_ptr<Manager> core_;
    std::unique_ptr<ViewDriver> driver_;
};
