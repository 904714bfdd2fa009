// The raw value files of a recording: bytes per value and the writer's CPU
// time for CSV text against HDF5, at 16 channels and divider 2 (4000 words
// a second, frames of 19 words: 210 frames a block, with 5 thermometer
// readings), and what the per-block fdatasync costs at a run's pace.
//
//   bench_core_raw_files [BLOCKS] [PACED_BLOCKS] [FOLDER]
//
// BLOCKS (default 600: ten minutes of data) are appended as fast as the
// writer takes them; PACED_BLOCKS (default 15) one a second, as a run does,
// for the sync figures. Files go to FOLDER (default /tmp) and are removed.
#include "OVIX27_BlockStats.h"
#include "OVIX27_Hdf5RawFile.h"
#include "OVIX27_Recorder.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int kChannels = 16;
constexpr int kFrames = 210;
constexpr int kTherm = 5;

// Values as a 24-bit converter gives them on the ±10 V range: a level per
// channel, some noise, quantized to the converter's step.
struct Blocks {
    std::mt19937 random{27};
    std::normal_distribution<double> noise{0, 2e-3};
    std::vector<double> values = std::vector<double>(kFrames * kChannels);
    std::vector<double> therm = std::vector<double>(kTherm);
    ovix::RunSettings settings;

    Blocks()
    {
        settings.crate = "OVX-0001";
        settings.slot = 3;
        settings.channelCount = kChannels;
        settings.divider = 2;
        settings.thermometer = true;
        settings.start = std::chrono::system_clock::now();
    }

    ovix::BlockStats Next(int64_t index, ovix::BlockValues *block)
    {
        const double step = 20.0 / (1 << 24);
        for (int f = 0; f < kFrames; ++f)
            for (int c = 0; c < kChannels; ++c) {
                const double level = -3.5 + 0.5 * c + (c == 15 ? 1.5 * std::sin(0.5 * M_PI * (index + f / 210.0)) : 0);
                values[std::size_t(f * kChannels + c)] = std::round((level + noise(random)) / step) * step;
            }
        for (int k = 0; k < kTherm; ++k)
            therm[std::size_t(k)] = std::round((23.5 + noise(random)) * 1000) / 1000;
        *block = {values.data(), int32_t(values.size()), kChannels, therm.data(), kTherm};
        ovix::BlockStats stats;
        stats.index = index;
        stats.arrival = std::chrono::system_clock::now();
        stats.secondsSinceStart = double(index + 1);
        stats.wordsReceived = kFrames * 19;
        ovix::ComputeBlockStats(*block, settings, &stats);
        return stats;
    }
};

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

long long Size(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

struct Figures {
    double bytesPerValue = 0, cpuPerBlockMs = 0;
    ovix::Recorder::SyncFigures syncs;
    long long bytes = 0;
};

// hdf5: the raw values as HDF5, else as CSV; the recording itself goes to
// /dev/null so that only the raw file counts.
Figures Measure(bool hdf5, int blocks, bool paced, const std::string &folder)
{
    const std::string raw = folder + "/ovix-bench-raw-" + std::to_string(::getpid()) + (hdf5 ? ".h5" : ".csv");
    ovix::Recorder recorder;
    ovix::Recorder::Files files;
    files.main.path = "/dev/null";
    if (hdf5) {
        files.rawData.path = raw;
        files.rawDataMaker = ovix::MakeHdf5RawFile;
    } else {
        files.raw.path = raw;
    }
    std::string error;
    Blocks source;
    if (!recorder.OpenFiles(files, "1.0.0", &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    recorder.BeginRun(source.settings);
    ovix::BlockValues block;
    double generating = 0;
    const double cpuBefore = ProcessCpuSeconds();
    for (int b = 0; b < blocks; ++b) {
        const double g0 = ProcessCpuSeconds();
        const ovix::BlockStats stats = source.Next(b, &block);
        generating += ProcessCpuSeconds() - g0;
        recorder.Append(stats, block);
        while (recorder.Pending() != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (paced)
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
    recorder.Close("stopped");
    Figures figures;
    figures.cpuPerBlockMs = 1000 * (ProcessCpuSeconds() - cpuBefore - generating) / blocks;
    figures.syncs = recorder.Syncs();
    figures.bytes = Size(raw);
    figures.bytesPerValue = double(figures.bytes) / (double(blocks) * (kFrames * kChannels + kTherm));
    if (!recorder.Error().empty())
        std::fprintf(stderr, "%s\n", recorder.Error().c_str());
    ::unlink(raw.c_str());
    return figures;
}

}  // namespace

int main(int argc, char **argv)
{
    const int blocks = argc > 1 ? std::atoi(argv[1]) : 600;
    const int paced = argc > 2 ? std::atoi(argv[2]) : 15;
    const std::string folder = argc > 3 ? argv[3] : "/tmp";
    std::printf("%d blocks of %d channels x %d frames and %d thermometer values, to %s\n", blocks, kChannels,
                kFrames, kTherm, folder.c_str());
    std::printf("| raw file | bytes per value | a day (GB) | writer CPU per block (ms) |\n|---|---|---|---|\n");
    for (bool hdf5 : {false, true}) {
        const Figures f = Measure(hdf5, blocks, false, folder);
        const double perDay = f.bytesPerValue * (kFrames * kChannels + kTherm) * 86400 / 1e9;
        std::printf("| %s | %.2f | %.2f | %.3f |\n", hdf5 ? "HDF5" : "CSV", f.bytesPerValue, perDay, f.cpuPerBlockMs);
    }
    if (paced <= 0)
        return 0;
    std::printf("\n%d blocks a second apart:\n| raw file | syncs | mean (ms) | longest (ms) |\n|---|---|---|---|\n",
                paced);
    for (bool hdf5 : {false, true}) {
        const Figures f = Measure(hdf5, paced, true, folder);
        std::printf("| %s | %lld | %.2f | %.2f |\n", hdf5 ? "HDF5" : "CSV", (long long)f.syncs.count,
                    f.syncs.count ? 1000 * f.syncs.seconds / double(f.syncs.count) : 0.0, 1000 * f.syncs.longest);
    }
    return 0;
}
