// The details panel under a 16-channel run with the thermometer at divider 2
// (4000 values per channel a block), offscreen, panel shown:
//   ShowBlockLatency  ShowBlock plus the paint events it posts; median and
//                     90th percentile per block; process CPU per block
//   HiddenShowBlock   the same with the panel hidden
//   HourOfBlocks      resident growth over 3600 blocks fed back to back
//   MinuteAtOneHz     process CPU over 60 real seconds, one block a second
#include "OVIX27_ChannelTableModel.h"
#include "OVIX27_DetailsPanel.h"
#include "OVIX27_PlotView.h"
#include "OVIX27_RecordControl.h"
#include "Resident.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kChannels = 16;
constexpr int kFrames = 4000;

int64_t ClockNs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

ovix::RunSettings Run()
{
    ovix::RunSettings settings;
    settings.crate = "OVX-0001";
    settings.slot = 3;
    settings.channelCount = kChannels;
    for (int i = 0; i < kChannels; ++i)
        settings.channels[i] = {int32_t(i), i % 4 == 3 ? 32 : 0, 0};
    settings.divider = 2;
    settings.thermometer = true;
    settings.start = std::chrono::system_clock::now();
    return settings;
}

// A few different blocks of noisy sines, handed out in turn.
struct Blocks {
    static constexpr int kDistinct = 8;
    ovix::RunSettings settings = Run();
    std::vector<std::vector<double>> values;
    std::vector<double> therm = std::vector<double>(kFrames, 23.5);
    std::vector<ovix::BlockStats> stats;
    int64_t next = 0;

    Blocks()
    {
        values.resize(kDistinct);
        stats.resize(kDistinct);
        uint32_t noise = 1;
        for (int b = 0; b < kDistinct; ++b) {
            values[b].resize(std::size_t(kFrames) * kChannels);
            for (int f = 0; f < kFrames; ++f)
                for (int i = 0; i < kChannels; ++i) {
                    noise = noise * 1664525u + 1013904223u;
                    const double scale = settings.channels[i].modeCode ? 100.0 : 1.0;
                    values[b][std::size_t(f) * kChannels + i] =
                        scale * (std::sin(0.002 * f + i + b) + 1e-3 * double(noise >> 8) / double(1 << 24));
                }
            ovix::ComputeBlockStats(View(b), settings, &stats[b]);
            stats[b].wordsReceived = kFrames * (kChannels + 1);
            stats[b].thermCount = kFrames;
        }
    }
    ovix::BlockValues View(int b) const
    {
        return {values[b].data(), int32_t(values[b].size()), kChannels, therm.data(), kFrames};
    }
    void Feed(OVIX27_DetailsPanel &panel)
    {
        const int b = int(next % kDistinct);
        ovix::BlockStats s = stats[b];
        s.index = next;
        s.secondsSinceStart = double(next + 1);
        s.arrival = std::chrono::system_clock::now();
        panel.ShowBlock(s, View(b));
        ++next;
    }
};

// The paint events the block posted (the table's viewport, the queued
// replot and its repaint): all of them done before the clock stops.
void Settle()
{
    QApplication::sendPostedEvents();
    QApplication::processEvents();
    QApplication::sendPostedEvents();
    QApplication::processEvents();
}

std::unique_ptr<OVIX27_DetailsPanel> ShownPanel(Blocks &blocks, OVIX27_PlotView::View view, int picked, int history)
{
    auto panel = std::make_unique<OVIX27_DetailsPanel>();
    panel->show();
    panel->BeginRun(blocks.settings);
    for (int i = 0; i < kChannels; ++i)
        panel->TableModel()->SetPicked(i, i < picked);
    panel->PlotView()->SetView(view);
    for (int b = 0; b < history; ++b)
        blocks.Feed(*panel);
    Settle();
    return panel;
}

// Arguments: view (0 trend, 1 block), channels picked.
void ShowBlockLatency(benchmark::State &state)
{
    Blocks blocks;
    const auto view = state.range(0) == 0 ? OVIX27_PlotView::TrendView : OVIX27_PlotView::BlockView;
    // Ten minutes of history in the trend.
    auto panel = ShownPanel(blocks, view, int(state.range(1)), 600);
    std::vector<double> ms;
    int64_t cpu = 0;
    for (auto _ : state) {
        const int64_t cpu0 = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
        const auto t0 = std::chrono::steady_clock::now();
        blocks.Feed(*panel);
        Settle();
        const auto t1 = std::chrono::steady_clock::now();
        cpu += ClockNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    state.counters["max_ms"] = ms.back();
    // At one block a second, CPU per block in ms over 1000 ms is the share of one core.
    state.counters["cpu_pct_at_1Hz"] = double(cpu) / 1e6 / double(ms.size()) / 1000.0 * 100.0;
}

// The panel hidden (Details not checked): table and plot data kept up, no paint.
void HiddenShowBlock(benchmark::State &state)
{
    Blocks blocks;
    auto panel = ShownPanel(blocks, OVIX27_PlotView::TrendView, 4, 600);
    panel->hide();
    Settle();
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        blocks.Feed(*panel);
        Settle();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
}

// Argument: 1 records to a file in a temporary folder (no raw values).
void HourOfBlocks(benchmark::State &state)
{
    for (auto _ : state) {
        Blocks blocks;
        auto panel = ShownPanel(blocks, OVIX27_PlotView::TrendView, 4, 0);
        QTemporaryDir dir;
        if (state.range(0)) {
            const QString path = dir.filePath("hour.csv");
            panel->AskFileName = [path](QWidget *, const QString &) { return path; };
            panel->RecordControl()->RecordButton()->click();
            panel->BeginRun(blocks.settings);
        }
        // Warm-up: the first blocks allocate the plot's and the table's buffers.
        for (int b = 0; b < 20; ++b) {
            blocks.Feed(*panel);
            Settle();
        }
        const long before = ResidentKiB();
        for (int b = 0; b < 3600; ++b) {
            blocks.Feed(*panel);
            Settle();
        }
        const long after = ResidentKiB();
        state.counters["rss_before_MiB"] = double(before) / 1024;
        state.counters["rss_growth_MiB"] = double(after - before) / 1024;
        state.counters["trend_points"] = panel->PlotView()->TrendPointCount(0);
        panel->EndRun("ended by Stop");
    }
}

void MinuteAtOneHz(benchmark::State &state)
{
    for (auto _ : state) {
        Blocks blocks;
        auto panel = ShownPanel(blocks, OVIX27_PlotView::TrendView, 4, 0);
        QEventLoop loop;
        QTimer tick;
        int fed = 0;
        QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
            blocks.Feed(*panel);
            if (++fed == 60)
                loop.quit();
        });
        const int64_t cpu0 = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
        const int64_t wall0 = ClockNs(CLOCK_MONOTONIC);
        tick.start(1000);
        loop.exec();
        Settle();
        const int64_t cpu = ClockNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        const int64_t wall = ClockNs(CLOCK_MONOTONIC) - wall0;
        state.counters["cpu_pct"] = 100.0 * double(cpu) / double(wall);
        state.counters["blocks"] = fed;
    }
}

}  // namespace

BENCHMARK(ShowBlockLatency)
    ->ArgsProduct({{0, 1}, {4, 16}})
    ->ArgNames({"view", "picked"})
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(HiddenShowBlock)->Iterations(300)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(HourOfBlocks)->Arg(0)->Arg(1)->ArgName("record")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(MinuteAtOneHz)->Iterations(1)->Unit(benchmark::kSecond)->MeasureProcessCPUTime()->UseRealTime();

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
