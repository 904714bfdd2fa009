// What judging costs: one block of 16 channels (divider 2, the thermometer
// on: some 3 300 values) through JudgeBlock with the 16 checks of a step,
// the step's EndStep, and the report of a 3-step, 48-check run written into
// a folder. scripts/bench-plan.sh sets these against a whole run's CPU.
#include "OVIX27_PlanReader.h"
#include "OVIX27_Runner.h"
#ifdef OVIX_BENCH_REPORT
#include "OVIX27_Report.h"
#endif

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace ovix::plan;

namespace {

// 3 steps of 16 channels, each with 16 checks (mean, stddev and p2p over
// channels in turn).
std::string PlanText()
{
    std::string text = "[plan]\nname = \"bench\"\nversion = \"1\"\n";
    const char *quantities[] = {"mean", "stddev", "p2p"};
    for (int s = 0; s < 3; ++s) {
        text += "[[step]]\nname = \"step " + std::to_string(s + 1) +
                "\"\nsettle = 0\njudge = 60\nthermometer = true\nlch = [\n";
        for (int c = 1; c <= 16; ++c)
            text += "  { input = " + std::to_string(c) + " },\n";
        text += "]\n";
        for (int k = 0; k < 16; ++k) {
            text += "[[step.check]]\nname = \"c" + std::to_string(k) + "\"\nchannel = " + std::to_string(k + 1) +
                    "\nquantity = \"" + quantities[(k + s) % 3] + "\"\nmin = -20\nmax = 20\n";
        }
    }
    return text;
}

Plan BenchPlan()
{
    PlanError error;
    auto plan = ReadPlanText(PlanText(), "bench.toml", &error);
    if (!plan)
        std::abort();
    return *plan;
}

struct Block {
    std::vector<double> values;
    std::vector<double> therm;
    ovix::BlockValues view;
};

// One second at divider 2 with 16 channels and the thermometer: a frame of
// 19 words, 210 frames.
Block MakeBlock()
{
    Block b;
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0, 0.0005);
    for (int f = 0; f < 210; ++f)
        for (int c = 0; c < 16; ++c)
            b.values.push_back(-3.5 + 0.5 * c + noise(rng));
    b.therm.assign(4, 23.5);
    b.view = {b.values.data(), int32_t(b.values.size()), 16, b.therm.data(), int32_t(b.therm.size())};
    return b;
}

void JudgeOneBlock(benchmark::State &state)
{
    PlanRunner runner(BenchPlan());
    runner.BeginRun({{"serial", "S"}, {"operator", "O"}}, "OVX-0001", 3, {});
    const Block block = MakeBlock();
    ovix::BlockStats stats;
    int64_t n = 0;
    runner.PrepareStep(0);
    for (auto _ : state) {
        if (++n % 60 == 0)
            runner.PrepareStep(0);  // the accumulators' block means stay a step's length
        benchmark::DoNotOptimize(runner.JudgeBlock(stats, block.view));
    }
    state.counters["values"] = double(block.values.size());
}
BENCHMARK(JudgeOneBlock);

// A whole step: prepared, its 60 blocks judged, its 16 checks judged.
void JudgeWholeStep(benchmark::State &state)
{
    PlanRunner runner(BenchPlan());
    runner.BeginRun({}, "OVX-0001", 3, {});
    const Block block = MakeBlock();
    ovix::BlockStats stats;
    for (auto _ : state) {
        runner.PrepareStep(0);
        for (int i = 0; i < 60; ++i)
            runner.JudgeBlock(stats, block.view);
        runner.EndStep({});
    }
}
BENCHMARK(JudgeWholeStep)->Unit(benchmark::kMicrosecond);

#ifdef OVIX_BENCH_REPORT
// The report of the whole run (3 steps of 60 judged blocks), as written
// after each step and at the end.
void WriteWholeReport(benchmark::State &state)
{
    PlanRunner runner(BenchPlan());
    runner.BeginRun({{"serial", "S"}, {"operator", "O"}}, "OVX-0001", 3, {});
    const Block block = MakeBlock();
    ovix::BlockStats stats;
    for (std::size_t s = 0; s < 3; ++s) {
        runner.PrepareStep(s);
        for (int i = 0; i < 60; ++i)
            runner.JudgeBlock(stats, block.view);
        runner.EndStep({});
    }
    runner.EndRun();
    char dir[] = "/tmp/bench-plan-XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    std::string error;
    for (auto _ : state)
        if (!ovix::report::WriteReport(runner.Run(), dir, &error))
            state.SkipWithError(error.c_str());
    for (const char *name : {"result.json", "junit.xml", "report.html"})
        unlink((std::string(dir) + "/" + name).c_str());
    rmdir(dir);
}
BENCHMARK(WriteWholeReport)->Unit(benchmark::kMillisecond);

// The record as a run of blocks judged blocks a step stands at each of its
// report writes: begun (every step PENDING), after step 1, after step 2,
// and ended.
std::vector<PlanRun> RunStages(int blocks)
{
    PlanRunner runner(BenchPlan());
    runner.BeginRun({{"serial", "S"}, {"operator", "O"}}, "OVX-0001", 3, {});
    runner.Run().reportDir = "/tmp/report";
    const Block block = MakeBlock();
    ovix::BlockStats stats;
    std::vector<PlanRun> stages{runner.Run()};
    for (std::size_t s = 0; s < 3; ++s) {
        runner.PrepareStep(s);
        runner.Run().steps[s].recording = "step-" + std::to_string(s + 1) + ".csv";
        for (int i = 0; i < blocks; ++i)
            runner.JudgeBlock(stats, block.view);
        runner.EndStep({});
        if (s < 2)
            stages.push_back(runner.Run());
    }
    runner.EndRun();
    stages.push_back(runner.Run());
    return stages;
}

// Each run's report writes into a folder of its own, made outside the
// timing: writes(folder, stages, error) makes them.
template <typename Writes>
void WritesOfARun(benchmark::State &state, Writes writes)
{
    const std::vector<PlanRun> stages = RunStages(30);
    char dir[] = "/tmp/bench-plan-XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    int64_t n = 0;
    for (auto _ : state) {
        const std::string folder = std::string(dir) + "/" + std::to_string(n++);
        state.PauseTiming();
        mkdir(folder.c_str(), 0755);
        state.ResumeTiming();
        std::string error;
        if (!writes(folder, stages, &error))
            state.SkipWithError(error.c_str());
    }
    std::filesystem::remove_all(dir);
}

// Every report write of one 3-step, 48-check run of 30 judged blocks a
// step, as ovix27-cli test makes them (at the start, after steps 1 and 2,
// at the end): what a run pays for its report, files and syncs included.
void ReportWritesOfARun(benchmark::State &state)
{
    WritesOfARun(state, [](const std::string &folder, const std::vector<PlanRun> &stages, std::string *error) {
        ovix::report::ReportWriter writer;
        if (!writer.Open(folder, error))
            return false;
        for (const PlanRun &stage : stages)
            if (!writer.Write(stage, error))
                return false;
        return true;
    });
}
BENCHMARK(ReportWritesOfARun)->Unit(benchmark::kMillisecond);

// The same four writes each made whole and on its own (WriteReport), as the
// runs wrote them before the writer kept its folder and spares: the three
// documents every time, each into a new file, the folder scanned each time.
void ReportWritesOfARunOneByOne(benchmark::State &state)
{
    WritesOfARun(state, [](const std::string &folder, const std::vector<PlanRun> &stages, std::string *error) {
        for (const PlanRun &stage : stages)
            if (!ovix::report::WriteReport(stage, folder, error))
                return false;
        return true;
    });
}
BENCHMARK(ReportWritesOfARunOneByOne)->Unit(benchmark::kMillisecond);

// The same four writes' documents only made, not written.
void ReportTextsOfARun(benchmark::State &state)
{
    const std::vector<PlanRun> stages = RunStages(30);
    for (auto _ : state)
        for (const PlanRun &stage : stages) {
            benchmark::DoNotOptimize(ovix::report::JUnitXml(stage));
            benchmark::DoNotOptimize(ovix::report::ReportHtml(stage));
            benchmark::DoNotOptimize(ovix::report::ResultJson(stage));
        }
}
BENCHMARK(ReportTextsOfARun)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
