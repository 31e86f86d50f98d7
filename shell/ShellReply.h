#pragma once
// A shell command's answer and its wire on the control socket: what the
// commands answered above the core (the history's) need, without the core.
#include <string>
#include <vector>

struct ShellReply {
    int status = 0;
    std::string out;  // for the caller's standard output
    std::string err;  // one line per message, for its standard error
};

// The wire form of a request and a reply on the control socket.
std::string encodeRequest(const std::vector<std::string>& args);
std::vector<std::string> decodeRequest(const std::string& bytes);
std::string encodeReply(const ShellReply& r);
bool decodeReply(const std::string& bytes, ShellReply& r);
// A refusal: `text` on standard error, and the status.
ShellReply failure(const std::string& text, int status = 2);
// Commands that only read (list, status, ports): the ports' group may use them.
bool lookOnly(const std::string& cmd);
// What `vsp-manager COMMAND --help` says of a command; null for none of ours.
const char* commandUsage(const std::string& name);
