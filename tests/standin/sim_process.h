// Starts ovix-crate-sim as a separate process on a free port for one test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace ovix::test {

// Limits of open files the simulator starts with; 0 leaves one as it is.
struct FileLimits {
    rlim_t soft = 0;
    rlim_t hard = 0;
};

class SimProcess {
public:
    // Adds --port 0 unless args name a port; waits for "listening on ...".
    explicit SimProcess(std::vector<std::string> args = {}, FileLimits limits = {});
    ~SimProcess();
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &error() const { return error_; }
    void Kill();  // SIGKILL, as a crash would
    // Sends sig (SIGTERM by default) and returns the exit status; -1 when it
    // did not exit within the bound.
    int Terminate(int sig = 15, std::chrono::milliseconds bound = std::chrono::milliseconds(5000));

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string error_;
};

// A loopback port nothing listens on: bound, then closed.
uint16_t DeadPort();

// Runs the simulator with args to its end; the exit status, -1 on a hang.
int RunSim(const std::vector<std::string> &args, std::string *output = nullptr);

}  // namespace ovix::test
