// The report of a one-hour step: 3600 one-second blocks judged by 48 checks
// (16 channels, each its mean, standard deviation and peak-to-peak), every
// check keeping its 3600 block means. Each document made on its own, the
// whole folder written (three files, each synced and renamed), and the
// record read back as the results store imports it.
#include "OVIX27_Report.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace ovix;

// Builds one finished run record in memory, with no runner and no device behind it, and feeds it
// to every benchmark here. The record is made at the first call of Run() and shared read-only from
// then on, so the document, folder and read-back timings all work from identical data. The
// document benchmarks call a maker of the report library in the loop, the folder benchmark writes
// into a temporary folder it removes afterwards, and the read-back benchmark parses a text made
// before its loop.
plan::PlanRun OneHourRun()
{
    using Clock = std::chrono::system_clock;
    const auto start = Clock::now();
    plan::PlanRun run;
    run.uuid = "0b7e2a4c-6f1d-4c3a-9e58-2d1f0a9b8c71";
    run.planName = "One hour";
    run.planVersion = "1";
    run.planPath = "/home/lab/plans/hour.toml";
    run.planSha256 = std::string(64, 'a');
    run.programVersion = "1.0.0";
    run.libraries = report::LoadedLibraries();
    run.unit = {{"serial", "SN-1"}, {"operator", "A. Tester"}};
    run.station = "bench";
    run.crate = "CR0042";
    run.slot = 3;
    run.start = start;
    run.end = start + std::chrono::hours(1);
    run.verdict = plan::Verdict::kPass;
    plan::StepResult step;
    step.name = "One hour at 5 V";
    step.settings.channelCount = 16;
    for (int i = 0; i < 16; ++i)
        step.settings.channels[std::size_t(i)].input = i;
    step.start = start;
    step.end = run.end;
    step.verdict = plan::Verdict::kPass;
    step.blocksJudged = 3600;
    const plan::Quantity quantities[] = {plan::Quantity::kMean, plan::Quantity::kStddev, plan::Quantity::kPeakToPeak};
    for (int ch = 1; ch <= 16; ++ch)
        for (plan::Quantity quantity : quantities) {
            plan::CheckResult check;
            check.check = plan::QuantityName(quantity);
            check.channel = ch;
            check.input = ch;
            check.quantity = quantity;
            check.unit = "V";
            // Limits, value and margin are set by hand, not worked out from the block means below:
            // a mean of 5.000123 lies within 4.99 to 5.01, and 0.00042 within 0 to 0.01 for the
            // other two quantities, which agrees with the PASS verdict.
            check.limits.min = quantity == plan::Quantity::kMean ? 4.99 : 0.0;
            check.limits.max = quantity == plan::Quantity::kMean ? 5.01 : 0.01;
            check.low = check.limits.min;
            check.high = check.limits.max;
            check.value = quantity == plan::Quantity::kMean ? 5.000123 : 0.00042;
            check.margin = 0.0098;
            check.verdict = plan::Verdict::kPass;
            check.blocksJudged = 3600;
            // A slow sine plus a small sawtooth gives means that differ from block to block yet
            // are the same in every process. Block 0 of channel 1 is 5 + 0.0000841 + 0.000001,
            // about 5.0000851.
            for (int b = 0; b < 3600; ++b)
                check.blockMeans.push_back(5.0 + 1e-4 * std::sin(b * 0.01 + ch) + 1e-6 * ((b * 7919 + ch) % 97));
            step.checks.push_back(std::move(check));
        }
    run.steps.push_back(std::move(step));
    return run;
}

const plan::PlanRun &Run()
{
    // Built once, on the first call; later calls return the same object, so no benchmark may
    // change it.
    static const plan::PlanRun run = OneHourRun();
    return run;
}

// The maker is a template argument, so each document gets an instantiation, and a name, of its
// own.
template <std::string (*Make)(const plan::PlanRun &)>
void BM_Document(benchmark::State &state)
{
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = Make(Run());
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK_TEMPLATE(BM_Document, report::ResultJson)->Name("BM_ResultJson")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Document, report::JUnitXml)->Name("BM_JUnitXml")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Document, report::ReportHtml)->Name("BM_ReportHtml")->Unit(benchmark::kMillisecond);

void BM_WriteReport(benchmark::State &state)
{
    std::string dir = (std::filesystem::temp_directory_path() / "ovix27-bench-report-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; afterwards
    // dir holds the real name.
    if (!::mkdtemp(dir.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    // From the second iteration on, the folder already holds the files of the one before.
    for (auto _ : state) {
        std::string error;
        if (!report::WriteReport(Run(), dir, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.counters["report.html bytes"] = double(std::filesystem::file_size(std::filesystem::path(dir) / "report.html"));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteReport)->Unit(benchmark::kMillisecond);

void BM_ReadResultJson(benchmark::State &state)
{
    const std::string text = report::ResultJson(Run());
    for (auto _ : state) {
        plan::PlanRun back;
        std::string error;
        if (!report::ReadResultJson(text, &back, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(back.steps.data());
    }
}
BENCHMARK(BM_ReadResultJson)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
