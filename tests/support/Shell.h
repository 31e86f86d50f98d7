#pragma once
// A shell command line as a user types it: its standard output and exit
// status (-1 when it did not exit).
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <utility>

inline std::pair<std::string, int> shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {out, -1};
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}
