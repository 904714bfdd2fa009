/*
 * Runs the simulator as a child process for tests and bounds the time spent on its output. A
 * SimProcess starts it, takes the port from the first line it prints and stops it at destruction,
 * while RunSim collects the output of a run that ends by itself. Both go through Spawn, ReadAll
 * and WaitExit. A positive pid_ means a child not yet reaped, so it is cleared only after a wait.
 */
#include "sim_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ovix::test {

namespace {

// On success the caller owns the read end in *out_fd and must reap the returned pid.
pid_t Spawn(const std::vector<std::string> &args, int *out_fd, FileLimits limits = {})
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    std::vector<char *> argv;
    std::string path = OVIX_CRATE_SIM_PATH;
    argv.push_back(path.data());
    // execv takes mutable strings, and argv points into this copy, so it must not change or go
    // away before the exec.
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A test that dies must not leave its simulator behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Starts from the current limits, so a limit given as 0 stays as it is. The soft limit is
        // cut to the hard one because setrlimit refuses a larger one.
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        if (limits.hard > 0)
            lim.rlim_max = limits.hard;
        if (limits.soft > 0)
            lim.rlim_cur = limits.soft;
        lim.rlim_cur = std::min(lim.rlim_cur, lim.rlim_max);
        if ((limits.soft > 0 || limits.hard > 0) && ::setrlimit(RLIMIT_NOFILE, &lim) != 0)
            ::_exit(126);
        ::dup2(fds[1], 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    *out_fd = fds[0];
    return pid;
}

// Waits for the child with a bound: poll() on a pidfd, no sleeping loop.
int WaitExit(pid_t pid, std::chrono::milliseconds bound)
{
    const int pfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (pfd >= 0) {
        pollfd p{pfd, POLLIN, 0};
        int n;
        do
            n = ::poll(&p, 1, int(bound.count()));
        while (n < 0 && errno == EINTR);
        ::close(pfd);
        // Timed out: the child is still running and unreaped, so the caller may signal it and wait
        // again.
        if (n == 0)
            return -1;
    }
    int status = 0;
    if (::waitpid(pid, &status, pfd >= 0 ? WNOHANG : 0) != pid)
        return -1;
    // Death by signal maps to 128 plus its number, 137 for SIGKILL, which keeps -1 free for a
    // failed wait.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The bound covers the whole call, each poll getting only the time left. Timeout, end of file and
// error alike return the text so far.
std::string ReadAll(int fd, std::chrono::milliseconds bound, bool first_line_only)
{
    std::string text;
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return text;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0)
            return text;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            return text;
        text.append(buf, size_t(n));
        if (first_line_only && text.find('\n') != std::string::npos)
            return text;
    }
}

}  // namespace

SimProcess::SimProcess(std::vector<std::string> args, FileLimits limits)
{
    bool has_port = false;
    for (const std::string &a : args)
        has_port = has_port || a == "--port";
    if (!has_port) {
        args.push_back("--port");
        args.push_back("0");
    }
    int fd = -1;
    pid_ = Spawn(args, &fd, limits);
    if (pid_ < 0) {
        error_ = "cannot start the simulator";
        return;
    }
    const std::string line = ReadAll(fd, std::chrono::milliseconds(10000), true);
    ::close(fd);
    const std::string prefix = "listening on 127.0.0.1:";
    // rfind from position 0 matches only at the start of the line. stoi stops at the newline, so
    // "40000\n" gives 40000.
    if (line.rfind(prefix, 0) == 0)
        port_ = uint16_t(std::stoi(line.substr(prefix.size())));
    else
        error_ = "the simulator did not start: '" + line + "'";
}

SimProcess::~SimProcess()
{
    // SIGKILL follows only when the gentler signal brought no exit in time.
    if (pid_ > 0 && Terminate() < 0) {
        ::kill(pid_, SIGKILL);
        WaitExit(pid_, std::chrono::milliseconds(5000));
    }
}

void SimProcess::Kill()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    WaitExit(pid_, std::chrono::milliseconds(5000));
    // Keeps the destructor from signalling a number the system may have given to another process.
    pid_ = -1;
}

int SimProcess::Terminate(int sig, std::chrono::milliseconds bound)
{
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, sig);
    const int status = WaitExit(pid_, bound);
    // After a timeout pid_ stays set, so Kill() or the destructor can still end the child.
    if (status >= 0)
        pid_ = -1;
    return status;
}

int RunSim(const std::vector<std::string> &args, std::string *output)
{
    int fd = -1;
    const pid_t pid = Spawn(args, &fd);
    if (pid < 0)
        return -1;
    // Reads to the end before waiting, as a child blocked on a full pipe would never exit.
    std::string text = ReadAll(fd, std::chrono::milliseconds(5000), false);
    ::close(fd);
    if (output)
        *output = text;
    const int status = WaitExit(pid, std::chrono::milliseconds(5000));
    if (status < 0) {
        ::kill(pid, SIGKILL);
        WaitExit(pid, std::chrono::milliseconds(5000));
    }
    return status;
}

// Port 0 lets the kernel pick a free port, which getsockname reads back. The socket never listens.
uint16_t DeadPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

}  // namespace ovix::test
