// ovix-crate-sim: a crate server with simulated OVIX27 modules on loopback.
#include "options.h"
#include "server.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/resource.h>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnStopSignal(int) { g_stop = 1; }

// Every client holds a descriptor, and a refused one holds it a moment
// longer: take all the system allows, and say so when that is too few.
void RaiseDescriptorLimit(size_t max_clients)
{
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
        ::getrlimit(RLIMIT_NOFILE, &lim);
    }
    const rlim_t want = rlim_t(max_clients) + 64;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want)
        std::fprintf(stderr, "ovix-crate-sim: only %llu file descriptors for %zu clients; more connections wait\n",
                     (unsigned long long)lim.rlim_cur, max_clients);
}
}  // namespace

int main(int argc, char **argv)
{
    ovix::sim::Options opts;
    std::string error;
    bool help = false;
    if (!ovix::sim::ParseOptions(argc, argv, &opts, &error, &help)) {
        if (help) {
            std::fputs(ovix::sim::UsageText(), stdout);
            return 0;
        }
        std::fprintf(stderr, "ovix-crate-sim: %s\n%s", error.c_str(), ovix::sim::UsageText());
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit(opts.max_clients);

    ovix::sim::Server server(opts);
    if (!server.Listen(&error)) {
        std::fprintf(stderr, "ovix-crate-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u\n", unsigned(server.port()));
    std::fflush(stdout);
    return server.Run(&g_stop);
}
