#pragma once
// A busy desktop: processes that hold descriptors and sleep, so that a look
// through /proc costs what it costs on a real machine.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

struct BusyMachine {
    BusyMachine(int count, int fds) {
        for (int i = 0; i < count; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                for (int j = 0; j < fds; ++j) open("/dev/null", O_RDONLY);
                for (;;) pause();
            }
            if (pid > 0) pids.push_back(pid);
        }
    }
    ~BusyMachine() {
        for (pid_t p : pids) kill(p, SIGKILL);
        for (pid_t p : pids) waitpid(p, nullptr, 0);
    }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;
    std::vector<pid_t> pids;
};
