#pragma once
// No link to a port may lead to a terminal that is not ours. A terminal's
// number is free for the next program the moment the last copy of its master
// closes, so the guardian, a small process of its own, holds a copy of each
// port's master (passed over its socket) and lets go of it only once the link
// is gone: when the manager removes the port, or, when the manager ends
// however it ends (kill -9, a crash, the OOM killer), after removing the
// links itself. A link is made only once the guardian holds its master.
// The manager watches the guardian: one that dies, or stops taking what it is
// told, is replaced at once, the links removed first and made again once the
// new one holds their masters; when no new one can be started the ports run
// without links rather than with unguarded ones. Nothing here blocks: link
// changes wait in a bounded queue for a slow guardian.
#include <string>
#include <vector>

#include "net/SysError.h"

namespace linkguard {
// A guardian that takes nothing for this long, or lets this many link
// changes wait, is dead to us and replaced.
constexpr int STALL_MS = 2000;
constexpr size_t QUEUE_LIMIT = 512;

// Starts the guardian and the watch over it. `hold`: a descriptor every
// guardian keeps until its work is done (the folder's lock, so no new
// manager makes links it could take for ours). Without a guardian (false)
// no link is made; without `start` at all links are made unguarded.
bool start(int hold, SysError& error);
// The link `link` -> `target`, the slave of `master`: made once the guardian
// holds a copy of the master, at once or when it takes the message.
// `replace`: renamed over what is at `link`. False, with the cause, when the
// link could not be made; true without a link when no guardian guards.
bool place(const std::string& link, const std::string& target, int master, bool replace, SysError& error);
// Removes the link when it still leads to `target`; then the guardian lets
// go of that master.
void remove(const std::string& link, const std::string& target);
// Whether a link's `target` is a terminal's: in /dev/pts/, or in the folder
// `terminals` of the manager's own instance ("": none).
bool isTerminal(const std::string& target, const std::string& terminals);
// Links to terminals in `dir`, left by a run that has ended: whoever holds
// the folder's lock holds no terminal behind them. Removed; their names.
std::vector<std::string> removeStale(const std::string& dir, const std::string& terminals);
// For `status`: who guards the links, or why nobody does.
std::string state();
}  // namespace linkguard
