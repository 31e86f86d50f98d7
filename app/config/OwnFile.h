#pragma once
// Files the manager writes for its user alone (a capture, a serial log, the
// history): a name another user made first, or a link put in its place, is
// refused, so nobody else can read what is written, or have it written
// elsewhere.
#include <string>

// A new file of mode 0600, or an existing regular file of ours (not a link,
// one name only) emptied and narrowed to 0600. The descriptor (close on
// exec), or -1 with `why` set.
int createOwnFile(const std::string& path, std::string& why);
// The same, opened for reading and writing, an existing file kept as it is
// (only narrowed to 0600).
int openOwnFile(const std::string& path, std::string& why);
