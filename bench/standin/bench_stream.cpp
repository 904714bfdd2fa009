// A client receiving a module's stream the way the program does, for a
// given time: its own CPU, the simulator's CPU and the word rate it got.
// With a client count, that many clients at once, one thread each, on a
// simulator of 16 crates of 16 modules: the simulator's CPU and the
// slowest and fastest client's word rate.
// Usage: bench_standin_stream [seconds] [divider] [clients]
#include "OVIX27API.h"
#include "sim_process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Runs a simulator as a child process, streams from it through the client library and compares the
// word rate received with the nominal 8000 / divider. Each client opens a module, sets its
// channels, calibrates and starts, in that order, then receives and converts blocks until the time
// is up. With one client, main does this itself and reports the CPU of both processes; with more,
// ManyClients gives each a thread running StreamFor and reports only the simulator's CPU. CPU
// figures are differences between two readings, the simulator's taken from /proc.
double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses, which may itself hold spaces or a ')'.
    // Searching from the end finds the real close, and skipping two characters puts the stream at
    // field 3.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks a second, 250 and 50
    // ticks make 3 seconds.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// User and system time of this whole process, all threads together.
double SelfCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// One client as the program runs it: 16 channels with the thermometer, one
// second of words per receive, each block converted. Words per second, or
// a negative status.
double StreamFor(uint16_t port, const std::string &serial, int slot, int divider, double seconds)
{
    ModuleDescriptor d;
    OVIX27_Init(&d);
    int32_t s = OVIX27_Open(&d, 0x7F000001, port, serial.c_str(), slot);
    d.LChCount = 16;
    for (int i = 0; i < 16; ++i)
        d.LChannels[i] = OVIX27_CreateLChannel(0, i, 0);
    d.Features = OVIX27_FEATURE_THERM;
    d.FreqDivider = divider;
    d.SyncMode = 1;
    if (s == 0)
        s = OVIX27_SetADC(&d);
    if (s == 0)
        s = OVIX27_Calibrate(&d);
    const auto t0 = std::chrono::steady_clock::now();
    if (s == 0)
        s = OVIX27_Start(&d);
    // The first failing call's status is kept in s, as each later call runs only while s is 0. The
    // descriptor is closed on this path too.
    if (s != 0) {
        OVIX27_Close(&d);
        return s;
    }
    const int fl = d.FrameLength;
    // One second of words in whole frames, and at least one frame. With a frame of 19 words and
    // divider 2, 8000 / 2 / 19 gives 210 frames, 3990 words.
    const uint32_t count = uint32_t(fl * std::max(1, 8000 / divider / fl));
    std::vector<uint32_t> data(count), aux(count);
    std::vector<double> values(count), therm(count);
    uint64_t words = 0;
    auto last = t0;
    // last moves only when a block has arrived, so the loop ends on a block boundary and the rate
    // is taken over the time in which the counted words really came.
    while (std::chrono::duration<double>(last - t0).count() < seconds) {
        const int32_t got = OVIX27_Recv(&d, data.data(), aux.data(), count, 2000);
        if (got < 0) {
            OVIX27_Close(&d);
            return got;
        }
        last = std::chrono::steady_clock::now();
        int32_t n = got, tn = 0;
        OVIX27_ProcessDataTherm(&d, data.data(), values.data(), therm.data(), &n, &tn, 2, 0);
        words += uint64_t(got);
    }
    OVIX27_Stop(&d);
    OVIX27_Close(&d);
    return double(words) / std::chrono::duration<double>(last - t0).count();
}

// Returns the exit code for main: 1 when the simulator does not start or a client fails.
int ManyClients(double seconds, int divider, int clients)
{
    std::vector<std::string> args;
    for (int k = 1; k <= 16; ++k) {
        // Makes one argument per crate, such as "C1:1=ovix27,2=ovix27" and on to slot 16, giving
        // 256 modules in all.
        std::string crate = "C" + std::to_string(k) + ":";
        for (int s = 1; s <= 16; ++s)
            crate += std::to_string(s) + "=ovix27" + (s < 16 ? "," : "");
        args.push_back("--crate");
        args.push_back(crate);
    }
    args.push_back("--max-clients");
    args.push_back(std::to_string(std::max(256, clients)));
    ovix::test::SimProcess sim(args);
    if (!sim.ok()) {
        std::fprintf(stderr, "%s\n", sim.error().c_str());
        return 1;
    }
    // Sized before the threads start and never resized: each thread writes only its own element,
    // and the results are read after the joins, so no lock is needed.
    std::vector<double> rates(size_t(clients), 0);
    std::vector<std::thread> threads;
    // Read before the clients open, so the simulator's figure here includes their opening and
    // calibration.
    const double server0 = ProcessCpuSeconds(sim.pid());
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            // Clients fill a crate's slots before moving to the next: client 17 takes crate C2,
            // slot 2. Client 256 comes back to C1, slot 1, so beyond 256 clients modules are
            // shared.
            rates[size_t(i)] = StreamFor(sim.port(), "C" + std::to_string(i / 16 % 16 + 1), i % 16 + 1, divider, seconds);
        });
    for (std::thread &t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double server = ProcessCpuSeconds(sim.pid()) - server0;
    const auto [lo, hi] = std::minmax_element(rates.begin(), rates.end());
    const double want = 8000.0 / divider;
    // A failed client leaves its negative status in place of a rate, so the minimum shows whether
    // there was one.
    if (*lo < 0) {
        std::fprintf(stderr, "a client failed: %s\n", OVIX27_GetErrorString(int32_t(*lo)));
        return 1;
    }
    std::printf("%d clients, divider %d, %.1f s: slowest %.2f, fastest %.2f words/s against %.2f (%+.3f%%, %+.3f%%)\n",
                clients, divider, elapsed, *lo, *hi, want, 100.0 * (*lo - want) / want, 100.0 * (*hi - want) / want);
    std::printf("server CPU %.3f s = %.2f%% of one core\n", server, 100.0 * server / elapsed);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const int divider = argc > 2 ? std::atoi(argv[2]) : 2;
    const int clients = argc > 3 ? std::atoi(argv[3]) : 1;
    // One client or fewer takes the path below, on a simulator started without arguments.
    if (clients > 1)
        return ManyClients(seconds, divider, clients);
    ovix::test::SimProcess sim;
    if (!sim.ok()) {
        std::fprintf(stderr, "%s\n", sim.error().c_str());
        return 1;
    }
    ModuleDescriptor d;
    OVIX27_Init(&d);
    int32_t s = OVIX27_Open(&d, 0x7F000001, sim.port(), "", 3);
    if (s == 0)
        s = OVIX27_GetConfig(&d);
    d.LChCount = 16;
    for (int i = 0; i < 16; ++i)
        d.LChannels[i] = OVIX27_CreateLChannel(0, i, 0);
    d.Features = OVIX27_FEATURE_THERM;
    d.AdcOptions = 0;
    d.FreqDivider = divider;
    d.SyncMode = 1;
    if (s == 0)
        s = OVIX27_SetADC(&d);
    if (s == 0)
        s = OVIX27_Calibrate(&d);
    // Taken after calibration, so that neither process is charged for the setup; starting the
    // stream is included.
    const double client0 = SelfCpuSeconds(), server0 = ProcessCpuSeconds(sim.pid());
    const auto t0 = std::chrono::steady_clock::now();
    if (s == 0)
        s = OVIX27_Start(&d);
    if (s != 0) {
        std::fprintf(stderr, "start failed: %s\n", OVIX27_GetErrorString(s));
        return 1;
    }
    const int fl = d.FrameLength;
    const int frames = std::max(1, 8000 / divider / fl);
    const uint32_t count = uint32_t(fl * frames);
    std::vector<uint32_t> data(count), aux(count);
    std::vector<double> values(count), therm(count);
    uint64_t words = 0;
    auto last = t0;
    while (std::chrono::duration<double>(last - t0).count() < seconds) {
        const int32_t got = OVIX27_Recv(&d, data.data(), aux.data(), count, 2000);
        if (got < 0) {
            std::fprintf(stderr, "receive failed: %s\n", OVIX27_GetErrorString(got));
            return 1;
        }
        last = std::chrono::steady_clock::now();
        int32_t n = got, tn = 0;
        OVIX27_ProcessDataTherm(&d, data.data(), values.data(), therm.data(), &n, &tn, 2, 0);
        words += uint64_t(got);
    }
    const double elapsed = std::chrono::duration<double>(last - t0).count();
    // Read before Stop and Close, so that the teardown stays out of both figures.
    const double client = SelfCpuSeconds() - client0, server = ProcessCpuSeconds(sim.pid()) - server0;
    OVIX27_Stop(&d);
    OVIX27_Close(&d);
    // The deviation is relative to the nominal rate: 3990 words/s at divider 2, against 4000,
    // prints as -0.250%.
    const double rate = double(words) / elapsed, want = 8000.0 / divider;
    std::printf("divider %d, %.1f s: %llu words, %.2f words/s against %.2f (%+.3f%%)\n", divider, elapsed,
                (unsigned long long)words, rate, want, 100.0 * (rate - want) / want);
    std::printf("client CPU %.3f s = %.3f%% of one core; server CPU %.3f s = %.3f%% of one core\n", client,
                100.0 * client / elapsed, server, 100.0 * server / elapsed);
    return 0;
}
