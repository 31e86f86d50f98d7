#pragma once
// The ports' terminals from a devpts instance of the manager's own, mounted
// in its data folder. Its ptmx is root's alone (0600), so no other program
// is ever given one of its terminals; and once the manager and its guardian
// are gone, however they ended, each terminal goes with its master: a link
// left behind leads nowhere, never into another program's terminal, which
// links into the shared /dev/pts cannot promise. Mounting needs CAP_SYS_ADMIN
// in the mount namespace other programs see: root.
#include <string>

namespace privateterminals {
// The instance at `dir`: mounted (the folder made when missing), or the one
// a manager that ended left there taken again. False, with the cause, when
// it cannot be had; the system's /dev/pts mounted there is refused.
bool open(const std::string& dir, std::string& why);
// Detaches the instances mounted at `dir` (whoever still holds a terminal
// of theirs keeps it) and removes the folder when empty. False, with the
// cause, when one is left; `found`: whether there was one.
bool release(const std::string& dir, bool& found, std::string& why);
}  // namespace privateterminals
