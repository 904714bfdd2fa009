// The details panel's plot, drawn by QCustomPlot: the trend of each picked
// channel's block mean over the run, and the latest block's values of the
// picked channels against time within the block. Replots only while shown.
#pragma once

#include "OVIX27_BlockStats.h"

#include <QWidget>

#include <array>
#include <utility>
#include <vector>

class QCustomPlot;
class QCPGraph;
class QTabWidget;

class OVIX27_PlotView : public QWidget
{
    Q_OBJECT

public:
    enum View { TrendView, BlockView };

    // Trend points kept per channel: a day at one block a second. Older
    // points are dropped first.
    static constexpr int kMaxTrendPoints = 86400;
    // The trend shows the whole run up to this span, then its last part.
    static constexpr double kTrendSpanSeconds = 600;

    explicit OVIX27_PlotView(QWidget *parent = nullptr);

    // Empties both views and sets up one graph per channel of the run; the
    // picked channels follow SetPicked.
    void BeginRun(const ovix::RunSettings &settings);
    void ShowBlock(const ovix::BlockStats &stats, const ovix::BlockValues &values);
    void SetPicked(int channel, bool picked);
    void SetStale(bool stale);
    void SetView(View view);

    // What the views hold, for tests and benchmarks.
    int TrendPointCount(int channel) const;
    int BlockPointCount(int channel) const;
    // The pixel columns the block view's lines are reduced to: a channel's
    // frames in view become each column's minimum and maximum, in the order
    // they came, once there are more than two a column.
    int BlockColumns() const;
    bool IsShownInPlot(int channel) const;
    QString AxisLabel(View view, Qt::Orientation orientation) const;
    // Seconds from the block's first frame to frame f: frame length in words
    // over the conversion rate of 8000 / divider words a second.
    double FrameSeconds() const { return frameSeconds; }
    QCustomPlot *Plot(View view) const;

protected:
    void showEvent(QShowEvent *event) override;

private:
    // Written when the block view is drawn or asked about, not per block.
    void FillBlockGraph(int channel) const;
    void FillBlockGraphs() const;
    void UpdateValueLabels();
    void Replot(View view);
    void ReplotIfShown();

    QTabWidget *tabs = nullptr;
    QCustomPlot *trendPlot = nullptr;
    QCustomPlot *blockPlot = nullptr;
    std::array<QCPGraph *, ovix::kMaxRunChannels> trendGraphs{};
    std::array<QCPGraph *, ovix::kMaxRunChannels> blockGraphs{};
    std::array<bool, ovix::kMaxRunChannels> picked{};
    ovix::RunSettings settings;
    int channelCount = 0;
    // The latest block, kept so that a channel picked between blocks shows at once.
    std::vector<double> lastValues;
    ovix::BlockStats lastStats;
    int lastFrames = 0;
    double frameSeconds = 0;
    double lastSeconds = 0;
    bool stale = false;
    std::array<bool, 2> dirty{};
    std::array<bool, 2> following{true, true};  // axes follow the data
    mutable std::vector<std::pair<double, double>> blockPoints;  // key and value, reused for each channel's reduced block
    mutable bool blockGraphsStale = false;  // the block graphs lag behind the latest block
};
