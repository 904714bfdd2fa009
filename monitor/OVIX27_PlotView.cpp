#include "OVIX27_PlotView.h"

#include "OVIX27_AxisTicker.h"
#include "OVIX27_ChannelColor.h"

#include <QTabWidget>
#include <QVBoxLayout>
#include <qcustomplot.h>

#include <algorithm>
#include <cmath>

namespace {

const QColor kStaleBackground(232, 232, 232);

void SetUpPlot(QCustomPlot *plot)
{
    // Lines without antialiasing: a block is thousands of points, and the
    // repaint at one block a second must stay cheap.
    plot->setNotAntialiasedElements(QCP::aeAll);
    plot->setNoAntialiasingOnDrag(true);
    plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    // No legend: the table's colour swatches name the lines, and sixteen
    // legend texts cost as much to draw as the lines.
    plot->legend->setVisible(false);
    // Nor legend items: hidden, they would still be measured at every replot.
    plot->setAutoAddPlottableToLegend(false);
    // A replot marks the plot for the window's next paint, with whatever
    // else the block changed, rather than painting it there and then.
    plot->setPlottingHint(QCP::phImmediateRefresh, false);
    // One paint buffer: the overlay layer, drawn into a buffer of its own
    // to be replotted alone, holds nothing here (no selection), yet its
    // buffer would be blended over the whole plot at every paint.
    if (QCPLayer *overlay = plot->layer(QStringLiteral("overlay")))
        overlay->setMode(QCPLayer::lmLogical);
    // The plot fills all of itself: what lies beneath need not be painted first.
    plot->setAttribute(Qt::WA_OpaquePaintEvent);
    // Values in the unit's prefix that fits the axis, as the table shows them.
    plot->yAxis->setTicker(QSharedPointer<OVIX27_AxisTicker>::create());
}

}  // namespace

OVIX27_PlotView::OVIX27_PlotView(QWidget *parent) : QWidget(parent)
{
    tabs = new QTabWidget(this);
    trendPlot = new QCustomPlot;
    blockPlot = new QCustomPlot;
    trendPlot->setObjectName(QStringLiteral("TrendPlot"));
    blockPlot->setObjectName(QStringLiteral("BlockPlot"));
    SetUpPlot(trendPlot);
    SetUpPlot(blockPlot);
    tabs->addTab(trendPlot, tr("Trend"));
    tabs->addTab(blockPlot, tr("Block"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabs);
    connect(tabs, &QTabWidget::currentChanged, this, [this](int) { ReplotIfShown(); });
    // Dragging or zooming holds the axes where the operator put them; a
    // double-click follows the data again.
    for (View view : {TrendView, BlockView}) {
        QCustomPlot *plot = Plot(view);
        plot->setToolTip(tr("Drag or turn the wheel to look around; double-click to follow the run"));
        connect(plot, &QCustomPlot::mousePress, this, [this, view](QMouseEvent *) { following[view] = false; });
        connect(plot, &QCustomPlot::mouseWheel, this, [this, view](QWheelEvent *) { following[view] = false; });
        connect(plot, &QCustomPlot::mouseDoubleClick, this, [this, view](QMouseEvent *) {
            following[view] = true;
            if (view == BlockView)
                FillBlockGraphs();
            dirty[view] = true;
            ReplotIfShown();
        });
    }
    // Looking around the block: the frames in view are reduced to the
    // columns again, so a closer look shows every frame.
    connect(blockPlot->xAxis, qOverload<const QCPRange &>(&QCPAxis::rangeChanged), this, [this](const QCPRange &) {
        if (!following[BlockView])
            blockGraphsStale = true;
    });
    // The views are drawn from the data as it is when the replot runs.
    connect(blockPlot, &QCustomPlot::beforeReplot, this, [this] {
        if (blockGraphsStale)
            FillBlockGraphs();
    });
    settings.channelCount = 0;
    UpdateValueLabels();
}

QCustomPlot *OVIX27_PlotView::Plot(View view) const
{
    return view == TrendView ? trendPlot : blockPlot;
}

void OVIX27_PlotView::BeginRun(const ovix::RunSettings &runSettings)
{
    settings = runSettings;
    channelCount = std::clamp(runSettings.channelCount, 0, ovix::kMaxRunChannels);
    for (QCustomPlot *plot : {trendPlot, blockPlot})
        plot->clearGraphs();
    trendGraphs.fill(nullptr);
    blockGraphs.fill(nullptr);
    for (int i = 0; i < channelCount; ++i) {
        const QString name = tr("Ch %1").arg(i + 1);
        trendGraphs[i] = trendPlot->addGraph();
        blockGraphs[i] = blockPlot->addGraph();
        for (QCPGraph *graph : {trendGraphs[i], blockGraphs[i]}) {
            graph->setName(name);
            graph->setPen(QPen(ChannelColor(i)));
        }
        picked[i] = i < 4;
        for (QCPGraph *graph : {trendGraphs[i], blockGraphs[i]})
            graph->setVisible(picked[i]);
    }
    lastValues.clear();
    blockGraphsStale = false;
    lastStats = ovix::BlockStats{};
    lastFrames = 0;
    frameSeconds = 0;
    lastSeconds = 0;
    stale = false;
    following.fill(true);
    for (QCustomPlot *plot : {trendPlot, blockPlot})
        plot->axisRect()->setBackground(Qt::white);
    UpdateValueLabels();
    dirty.fill(true);
    ReplotIfShown();
}

void OVIX27_PlotView::ShowBlock(const ovix::BlockStats &stats, const ovix::BlockValues &values)
{
    const int count = std::min(channelCount, int(stats.channelCount));
    for (int i = 0; i < count; ++i) {
        const ovix::ChannelStats &channel = stats.channels[i];
        if (channel.count == 0)
            continue;
        QSharedPointer<QCPGraphDataContainer> data = trendGraphs[i]->data();
        data->add(QCPGraphData(stats.secondsSinceStart, channel.mean));
        if (data->size() > kMaxTrendPoints)
            data->removeBefore((data->constBegin() + (data->size() - kMaxTrendPoints))->key);
    }
    lastSeconds = stats.secondsSinceStart;
    lastStats = stats;

    const int valueChannels = values.channelCount > 0 ? values.channelCount : 0;
    lastFrames = valueChannels > 0 && values.values ? std::max(0, values.count) / valueChannels : 0;
    lastValues.assign(values.values, values.values + std::size_t(lastFrames) * valueChannels);
    // A frame carries one word per logical channel (and the thermometer's,
    // when on): its length is the words received over the frames of the block.
    const double wordsPerSecond = 8000.0 / std::max(1, int(settings.divider));
    double frameWords = valueChannels + (settings.thermometer ? 1 : 0);
    if (stats.wordsReceived > 0 && lastFrames > 0)
        frameWords = double(stats.wordsReceived) / lastFrames;
    frameSeconds = frameWords / wordsPerSecond;
    blockGraphsStale = true;
    dirty.fill(true);
    ReplotIfShown();
}

int OVIX27_PlotView::BlockColumns() const
{
    // Before the plot is laid out, a wide screen's worth.
    const int width = blockPlot->axisRect()->width();
    return width > 16 ? width : 1920;
}

void OVIX27_PlotView::FillBlockGraphs() const
{
    for (int i = 0; i < channelCount; ++i) {
        if (picked[i])
            FillBlockGraph(i);
    }
    blockGraphsStale = false;
}

void OVIX27_PlotView::FillBlockGraph(int channel) const
{
    QCPGraphDataContainer &data = *blockGraphs[channel]->data();
    const int channels = lastFrames > 0 ? int(lastValues.size() / lastFrames) : 0;
    const int frames = channel < channels ? lastFrames : 0;
    const double frameMs = frameSeconds * 1000;
    const double *values = lastValues.data() + channel;
    const auto value = [&](int f) { return values[std::size_t(f) * std::size_t(channels)]; };

    // The frames in view: the whole block while following it, else the
    // axis's range, with one frame either side so the line runs on.
    int from = 0, to = frames;  // [from, to)
    if (!following[BlockView] && frames > 0 && frameMs > 0) {
        const double lo = blockPlot->xAxis->range().lower, hi = blockPlot->xAxis->range().upper;
        const double first = std::clamp(std::floor(lo / frameMs) - 1, 0.0, double(frames - 1));
        from = int(first);
        to = int(std::clamp(std::ceil(hi / frameMs) + 2, first + 1, double(frames)));
    }
    const int columns = BlockColumns();
    const int n = to - from;
    blockPoints.clear();
    if (n <= 2 * columns) {
        for (int f = from; f < to; ++f)
            blockPoints.emplace_back(f * frameMs, value(f));
    } else {
        // Each pixel column's frames (evenly shared out), their minimum and
        // maximum in the order they came: the line drawn through them covers
        // every value of the column, so no peak is lost, at two points a
        // column. Of equal values the first is the minimum and the last the
        // maximum, so a flat column still spans its width; a NaN is never
        // either while the column has a number.
        for (int c = 0; c < columns; ++c) {
            const int begin = from + int(int64_t(n) * c / columns);
            const int end = from + int(int64_t(n) * (c + 1) / columns);
            int minAt = begin, maxAt = begin;
            double lo = value(begin), hi = lo;
            const double *v = values + std::size_t(begin) * std::size_t(channels);
            for (int f = begin + 1; f < end; ++f) {
                v += channels;
                if (*v < lo || std::isnan(lo)) {
                    lo = *v;
                    minAt = f;
                }
                if (*v >= hi || std::isnan(hi)) {
                    hi = *v;
                    maxAt = f;
                }
            }
            const int a = std::min(minAt, maxAt), b = std::max(minAt, maxAt);
            blockPoints.emplace_back(a * frameMs, value(a));
            blockPoints.emplace_back(b * frameMs, value(b));
        }
    }
    // Written in place: the container keeps its storage from block to block.
    const int count = int(blockPoints.size());
    if (data.size() != count) {
        QVector<QCPGraphData> points(count);
        data.set(points, true);
    }
    if (count == 0)
        return;
    // begin() once: the container's non-const iterators check for sharing.
    QCPGraphData *point = &*data.begin();
    for (const auto &[key, v] : blockPoints) {
        point->key = key;
        point->value = v;
        ++point;
    }
}

void OVIX27_PlotView::SetPicked(int channel, bool isPicked)
{
    if (channel < 0 || channel >= channelCount || picked[channel] == isPicked)
        return;
    picked[channel] = isPicked;
    for (QCPGraph *graph : {trendGraphs[channel], blockGraphs[channel]})
        graph->setVisible(isPicked);
    if (isPicked && !blockGraphsStale)
        FillBlockGraph(channel);
    else if (!isPicked)
        blockGraphs[channel]->data()->clear();
    UpdateValueLabels();
    dirty.fill(true);
    ReplotIfShown();
}

void OVIX27_PlotView::SetStale(bool isStale)
{
    if (stale == isStale)
        return;
    stale = isStale;
    for (QCustomPlot *plot : {trendPlot, blockPlot})
        plot->axisRect()->setBackground(stale ? QBrush(kStaleBackground) : QBrush(Qt::white));
    dirty.fill(true);
    ReplotIfShown();
}

void OVIX27_PlotView::SetView(View view)
{
    tabs->setCurrentIndex(view == TrendView ? 0 : 1);
}

int OVIX27_PlotView::TrendPointCount(int channel) const
{
    return channel >= 0 && channel < channelCount ? trendGraphs[channel]->dataCount() : 0;
}

int OVIX27_PlotView::BlockPointCount(int channel) const
{
    if (blockGraphsStale)
        FillBlockGraphs();
    return channel >= 0 && channel < channelCount ? blockGraphs[channel]->dataCount() : 0;
}

bool OVIX27_PlotView::IsShownInPlot(int channel) const
{
    return channel >= 0 && channel < channelCount && trendGraphs[channel]->visible() && blockGraphs[channel]->visible();
}

QString OVIX27_PlotView::AxisLabel(View view, Qt::Orientation orientation) const
{
    QCustomPlot *plot = Plot(view);
    return orientation == Qt::Horizontal ? plot->xAxis->label() : plot->yAxis->label();
}

void OVIX27_PlotView::UpdateValueLabels()
{
    bool volts = false, ohms = false;
    for (int i = 0; i < channelCount; ++i) {
        if (!picked[i])
            continue;
        if (settings.channels[i].modeCode == 0)
            volts = true;
        else
            ohms = true;
    }
    const QString unit = volts && ohms ? QStringLiteral("V / Ω") : ohms ? QStringLiteral("Ω") : QStringLiteral("V");
    for (QCustomPlot *plot : {trendPlot, blockPlot}) {
        if (auto ticker = plot->yAxis->ticker().dynamicCast<OVIX27_AxisTicker>())
            ticker->SetUnit(volts && ohms ? QString() : ohms ? QStringLiteral("Ω") : QStringLiteral("V"));
    }
    trendPlot->xAxis->setLabel(tr("Time since start, s"));
    trendPlot->yAxis->setLabel(tr("Block mean, %1").arg(unit));
    blockPlot->xAxis->setLabel(tr("Time in block, ms"));
    blockPlot->yAxis->setLabel(tr("Value, %1").arg(unit));
}

void OVIX27_PlotView::Replot(View view)
{
    QCustomPlot *plot = Plot(view);
    bool any = false;
    for (int i = 0; i < plot->graphCount(); ++i)
        any = any || (plot->graph(i)->visible() && !plot->graph(i)->data()->isEmpty());
    if (any && following[view]) {
        if (view == TrendView) {
            const double from = std::max(0.0, lastSeconds - kTrendSpanSeconds);
            plot->xAxis->setRange(from, std::max(from + 1, lastSeconds));
            bool first = true;
            for (int i = 0; i < plot->graphCount(); ++i) {
                QCPGraph *graph = plot->graph(i);
                if (!graph->visible() || graph->data()->isEmpty())
                    continue;
                graph->rescaleValueAxis(!first, true);
                first = false;
            }
        } else {
            if (blockGraphsStale)
                FillBlockGraphs();
            // The block's range from its statistics: no second pass over the values.
            double lo = 0, hi = 0;
            bool found = false;
            for (int i = 0; i < channelCount; ++i) {
                const ovix::ChannelStats &c = lastStats.channels[i];
                if (!picked[i] || c.count == 0 || std::isnan(c.min) || std::isnan(c.max))
                    continue;
                lo = found ? std::min(lo, c.min) : c.min;
                hi = found ? std::max(hi, c.max) : c.max;
                found = true;
            }
            plot->xAxis->setRange(0, std::max(1.0, (lastFrames - 1) * frameSeconds * 1000));
            if (found) {
                const double margin = hi > lo ? (hi - lo) * 0.05 : std::max(1e-9, std::fabs(hi) * 0.05 + 1e-9);
                plot->yAxis->setRange(lo - margin, hi + margin);
            }
        }
    }
    if (view == BlockView && blockGraphsStale)
        FillBlockGraphs();  // held where the operator put them
    plot->replot(QCustomPlot::rpQueuedReplot);
    dirty[view] = false;
}

void OVIX27_PlotView::ReplotIfShown()
{
    if (!isVisible())
        return;
    const View view = tabs->currentIndex() == 0 ? TrendView : BlockView;
    if (dirty[view])
        Replot(view);
}

void OVIX27_PlotView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    ReplotIfShown();
}
