#pragma once
// No link to a port outlives the manager: a small process of its own, told
// of each link as it is made, removes those still there once the manager has
// ended, however it ended (kill -9, a crash, the OOM killer), because the
// kernel closes the manager's end of their socket. Otherwise a link would
// lead to the next terminal that gets the number, somebody else's.
#include <string>

#include "net/SysError.h"

namespace linkguard {
// Starts the guardian. `hold`: a descriptor it keeps until its work is done
// (the folder's lock, so no new manager makes links it could take for ours).
bool start(int hold, SysError& error);
// Before the link is made, and after it is removed; nothing without a guardian.
void add(const std::string& link, const std::string& target);
void drop(const std::string& link);
}  // namespace linkguard
