#pragma once
// A shell command line running beside a test or benchmark (socat, a Modbus
// meter), in a process group of its own, ended with the group.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

struct Background {
    explicit Background(const std::string& cmd) {
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
            _exit(127);
        }
        if (pid > 0) setpgid(pid, pid);
    }
    ~Background() {
        if (pid <= 0) return;
        kill(-pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    pid_t pid;
};
