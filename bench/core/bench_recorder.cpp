// The recorder's cost to the acquisition: Append of a 16-channel block with
// the thermometer (the caller's side), and the time until that row is
// formatted, written and flushed by the writer; the block statistics beside.
#include "OVIX27_BlockStats.h"
#include "OVIX27_Recorder.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    ovix::RunSettings settings;
    std::vector<double> values, therm;
    ovix::BlockValues block;
    ovix::BlockStats stats;

    Run()
    {
        settings.channelCount = 16;
        settings.thermometer = true;
        settings.start = std::chrono::system_clock::now();
        // One block at divider 2: 4000 words, 16 channels of about 230 frames.
        for (int f = 0; f < 230; ++f)
            for (int c = 0; c < 16; ++c)
                values.push_back(-3.5 + 0.5 * c + 1e-4 * std::sin(f * 0.1 + c));
        therm = {23.512, 23.515, 23.518, 23.52};
        block = {values.data(), int32_t(values.size()), 16, therm.data(), int32_t(therm.size())};
        stats.wordsReceived = 3996;
        stats.arrival = std::chrono::system_clock::now();
        stats.secondsSinceStart = 1.0234567;
        ovix::ComputeBlockStats(block, settings, &stats);
    }
};

std::string BenchFile()
{
    return "/tmp/ovix-bench-recorder-" + std::to_string(::getpid()) + ".csv";
}

void WaitWritten(const ovix::Recorder &recorder)
{
    while (recorder.Pending() != 0)
        std::this_thread::yield();
}

// One 16-channel row a block, as in a run: the time Append takes, or with
// untilWritten the time until the writer has written and flushed the row.
void AppendRows(benchmark::State &state, bool untilWritten)
{
    Run run;
    ovix::Recorder recorder;
    std::string error;
    const std::string path = BenchFile();
    if (!recorder.Open(path, run.settings, "1.0.0", &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    WaitWritten(recorder);
    for (auto _ : state) {
        const auto begin = Clock::now();
        recorder.Append(run.stats, run.block);
        if (untilWritten)
            WaitWritten(recorder);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
        ++run.stats.index;
        WaitWritten(recorder);  // one block at a time
    }
    recorder.Close("stopped");
    ::unlink(path.c_str());
    if (!recorder.Error().empty())
        state.SkipWithError(recorder.Error().c_str());
}

void BM_Append16Channels(benchmark::State &state) { AppendRows(state, false); }
BENCHMARK(BM_Append16Channels)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RowWrittenAndFlushed(benchmark::State &state) { AppendRows(state, true); }
BENCHMARK(BM_RowWrittenAndFlushed)->UseManualTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ComputeBlockStats16Channels(benchmark::State &state)
{
    Run run;
    for (auto _ : state) {
        ovix::ComputeBlockStats(run.block, run.settings, &run.stats);
        benchmark::DoNotOptimize(run.stats);
    }
}
BENCHMARK(BM_ComputeBlockStats16Channels)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
