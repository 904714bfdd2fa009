// Qt Charts against QCustomPlot for the panel's plot: one block of a
// 16-channel run at divider 2 (16 series of 4000 points replaced), the trend
// (16 series of 600 points, one point appended to each), then the repaint.
// Offscreen platform. rss_growth_KiB: resident growth from before the two
// plots were made to the end; run each benchmark in a process of its own
// (--benchmark_filter) for it to mean anything.
#include "Resident.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QLabel>
#include <QLineSeries>
#include <QValueAxis>
#include <qcustomplot.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kChannels = 16;
constexpr int kBlockPoints = 4000;
constexpr int kTrendPoints = 600;

// Loads what any first paint loads (fonts, the raster engine) before the
// resident size is taken, so that the growth is the plot's own.
void PaintSomething()
{
    QLabel label(QStringLiteral("0123456789 V s ms"));
    label.resize(700, 260);
    label.show();
    label.grab();
    QApplication::processEvents();
}

double Sample(int channel, int frame, int block)
{
    return std::sin(0.01 * frame + channel) * (1 + channel) * 0.1 + 0.001 * block;
}

void ChartsUpdate(benchmark::State &state)
{
    PaintSomething();
    const long before = ResidentKiB();
    auto block = std::make_unique<QChartView>();
    auto trend = std::make_unique<QChartView>();
    std::vector<QLineSeries *> blockSeries, trendSeries;
    for (QChartView *view : {block.get(), trend.get()}) {
        auto *chart = new QChart;
        auto *x = new QValueAxis, *y = new QValueAxis;
        chart->addAxis(x, Qt::AlignBottom);
        chart->addAxis(y, Qt::AlignLeft);
        for (int c = 0; c < kChannels; ++c) {
            auto *series = new QLineSeries;
            chart->addSeries(series);
            series->attachAxis(x);
            series->attachAxis(y);
            (view == block.get() ? blockSeries : trendSeries).push_back(series);
        }
        view->setChart(chart);
        view->resize(700, 260);
        view->show();
    }
    for (int c = 0; c < kChannels; ++c) {
        QList<QPointF> points;
        for (int i = 0; i < kTrendPoints; ++i)
            points.append(QPointF(i, Sample(c, 0, i)));
        trendSeries[c]->replace(points);
    }
    int n = 0;
    QList<QPointF> points(kBlockPoints);
    for (auto _ : state) {
        for (int c = 0; c < kChannels; ++c) {
            for (int f = 0; f < kBlockPoints; ++f)
                points[f] = QPointF(f * 0.25, Sample(c, f, n));
            blockSeries[c]->replace(points);
            trendSeries[c]->append(kTrendPoints + n, Sample(c, 0, n));
        }
        auto axes = block->chart()->axes();
        axes[0]->setRange(0, kBlockPoints * 0.25);
        axes[1]->setRange(-2, 2);
        auto trendAxes = trend->chart()->axes();
        trendAxes[0]->setRange(n, kTrendPoints + n);
        trendAxes[1]->setRange(-2, 2);
        block->repaint();
        trend->repaint();
        QApplication::processEvents();
        ++n;
    }
    state.counters["rss_growth_KiB"] = double(ResidentKiB() - before);
}

void CustomPlotUpdate(benchmark::State &state)
{
    PaintSomething();
    const long before = ResidentKiB();
    auto block = std::make_unique<QCustomPlot>();
    auto trend = std::make_unique<QCustomPlot>();
    for (QCustomPlot *plot : {block.get(), trend.get()}) {
        for (int c = 0; c < kChannels; ++c)
            plot->addGraph();
        plot->resize(700, 260);
        plot->show();
    }
    for (int c = 0; c < kChannels; ++c)
        for (int i = 0; i < kTrendPoints; ++i)
            trend->graph(c)->addData(i, Sample(c, 0, i));
    int n = 0;
    QVector<double> xs(kBlockPoints), ys(kBlockPoints);
    for (int f = 0; f < kBlockPoints; ++f)
        xs[f] = f * 0.25;
    for (auto _ : state) {
        for (int c = 0; c < kChannels; ++c) {
            for (int f = 0; f < kBlockPoints; ++f)
                ys[f] = Sample(c, f, n);
            block->graph(c)->setData(xs, ys, true);
            trend->graph(c)->addData(kTrendPoints + n, Sample(c, 0, n));
        }
        block->rescaleAxes();
        trend->rescaleAxes();
        block->replot(QCustomPlot::rpImmediateRefresh);
        trend->replot(QCustomPlot::rpImmediateRefresh);
        QApplication::processEvents();
        ++n;
    }
    state.counters["rss_growth_KiB"] = double(ResidentKiB() - before);
}

}  // namespace

BENCHMARK(ChartsUpdate)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(CustomPlotUpdate)->Unit(benchmark::kMillisecond)->MinTime(3.0);

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
