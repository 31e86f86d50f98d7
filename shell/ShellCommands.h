#pragma once
// The commands that `vsp-manager list|create|delete|...` sends to the
// running manager, carried out with the same core operations as the window.
#include <functional>
#include <string>
#include <vector>

#include "app/manager/Manager.h"
#include "app/manager/MgmtCommands.h"
#include "net/StatusFacts.h"
#include "shell/ShellReply.h"


class ShellCommands {
public:
    // `folder`: the manager's data folder; `pump` lets the manager's events
    // run while a DTU's answer is awaited.
    ShellCommands(Manager& core, std::string folder, MgmtCommands::Pump pump)
        : core_(core), folder_(std::move(folder)), pump_(std::move(pump)) {}

    ShellReply run(const std::vector<std::string>& args);
    // Commands answered above the core (the fleet's history): true when
    // `more` took the command, its answer in the reply.
    using MoreCommands = std::function<bool(const std::vector<std::string>&, ShellReply&)>;
    void addCommands(MoreCommands more) { more_ = std::move(more); }
    // Facts of `status` known above the core (the history's, the metrics').
    using MoreStatus = std::function<void(StatusFacts&)>;
    void addStatus(MoreStatus more) { moreStatus_.push_back(std::move(more)); }

    // A command: its name, its usage (`COMMAND --help`), whether it only
    // reads (open to the ports' group) or changes Config.xml (a hand edit is
    // taken in first), and its handler (none: answered above the core, or
    // by the shell itself).
    struct Command {
        const char* name;
        const char* usage;
        bool looks, changes;
        ShellReply (ShellCommands::*run)(const std::vector<std::string>& args);
    };
    static const Command COMMANDS[];
    static const Command* command(const std::string& name);  // null: none of ours

private:
    ShellReply list(bool json);
    // The handlers, each given the whole command line.
    ShellReply listCommand(const std::vector<std::string>& args);
    ShellReply statusCommand(const std::vector<std::string>& args);
    ShellReply reloadCommand(const std::vector<std::string>& args);
    ShellReply portsCommand(const std::vector<std::string>& args);
    ShellReply createCommand(const std::vector<std::string>& args);
    ShellReply deleteCommand(const std::vector<std::string>& args);
    ShellReply selectCommand(const std::vector<std::string>& args);  // and deselect
    ShellReply stateCommand(const std::vector<std::string>& args);
    ShellReply restartCommand(const std::vector<std::string>& args);
    ShellReply saveSelectCommand(const std::vector<std::string>& args);
    ShellReply editCommand(const std::vector<std::string>& args);  // set-port, set-dtu
    ShellReply wrongArguments(const std::vector<std::string>& args);
    ShellReply offLine(const std::vector<std::string>& args);  // a DTU no request can reach
    // The DTU a command names (args[1]), looked up before its other
    // arguments: true, with the reason in `r`, when no DTU has that number.
    bool nameless(const std::vector<std::string>& args, DtuId& id, ShellReply& r);
    ShellReply setPort(const std::vector<std::string>& args);
    ShellReply setDtu(const std::vector<std::string>& args);
    // The properties dialog's edit.
    ShellReply edit(DtuId id, const PropResult& change);
    // What `status` says, for its text and for `status --json`.
    StatusFacts status();
    // The settings dialog's apply.
    ShellReply setNet(const std::vector<std::string>& args);
    ShellReply reload();
    // `cmd` names the command in the message when no DTU has the number.
    DtuId idOf(const std::string& cmd, const std::string& devNo, ShellReply& r);
    // On line, or at a fixed address: a request may reach it.
    bool reachable(DtuId id);

    Manager& core_;
    std::string folder_;
    MgmtCommands::Pump pump_;
    MoreCommands more_;
    std::vector<MoreStatus> moreStatus_;
};

// How a core operation ended, as the command's result: each note one line,
// results on standard output and faults on standard error.
void report(ShellReply& r, const Outcome& o);
// `set-net`'s password, from standard input (`--password-stdin`) or a file
// (`--password-file F`), read by the shell and sent as `--password-data`;
// never taken from the command line. False, with why, when it cannot be read.
bool readPassword(std::vector<std::string>& args, std::string& why);
// "COMn" with n from 1 to 254.
bool portNumber(const std::string& text, int& n);
