// The plot through the panel: every block reaches both views whether the
// panel is shown or not, the time axis of a block, picking channels, the
// axis units, and no replot while hidden.
#include "MonitorTests.h"
#include "OVIX27_ChannelTableModel.h"
#include "OVIX27_DetailsPanel.h"
#include "OVIX27_PlotView.h"

#include <QApplication>
#include <QLabel>
#include <QSignalSpy>
#include <qcustomplot.h>

class PlotTests : public QObject
{
    Q_OBJECT

private slots:
    void EveryBlockPlotted_data();
    void EveryBlockPlotted();
    void NoReplotWhileHidden();
    void PickAndUnpick();
    void AxisUnits_data();
    void AxisUnits();
    void TickLabelsInThePrefixThatFits_data();
    void TickLabelsInThePrefixThatFits();
    void StaleUntilNextBlock();
    void AxesHeldWhileOperatorLooks();
    void BlockViewKeepsEveryPeak();
    void ThermometerReadingMovesNothing();
};

void PlotTests::EveryBlockPlotted_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("frames");
    QTest::addColumn<bool>("thermometer");
    QTest::addColumn<bool>("shown");
    QTest::newRow("1 channel, shown") << 1 << 4000 << false << true;
    QTest::newRow("4 channels, thermometer, hidden") << 4 << 2000 << true << false;
    QTest::newRow("16 channels, divider 2, shown") << 16 << 4000 << true << true;
    QTest::newRow("16 channels, hidden") << 16 << 500 << false << false;
}

void PlotTests::EveryBlockPlotted()
{
    QFETCH(int, channels);
    QFETCH(int, frames);
    QFETCH(bool, thermometer);
    QFETCH(bool, shown);

    OVIX27_DetailsPanel panel;
    if (shown)
        panel.show();
    const ovix::RunSettings settings = RunOf(channels, thermometer);
    panel.BeginRun(settings);
    OVIX27_PlotView *plot = panel.PlotView();
    const int blocks = 5;
    for (int b = 0; b < blocks; ++b) {
        TestBlock block(settings, frames, b);
        panel.ShowBlock(block.stats, block.Values());
        QApplication::processEvents();
    }
    for (int i = 0; i < channels; ++i) {
        QCOMPARE(plot->TrendPointCount(i), blocks);
        // Reduced to the plot's pixel columns: two points a column, once
        // there are more frames (the columns as the plot was laid out then:
        // its axis labels may have moved them by a few since).
        const int columns = plot->BlockColumns(), points = plot->BlockPointCount(i);
        if (i >= 4)
            QCOMPARE(points, 0);
        else if (frames <= 2 * (columns - 16))
            QCOMPARE(points, frames);
        else
            QVERIFY2(points % 2 == 0 && points >= 2 * (columns - 16) && points <= 2 * (columns + 16),
                     qPrintable(QString("%1 points, %2 columns").arg(points).arg(columns)));
        QCOMPARE(plot->IsShownInPlot(i), i < 4);
    }
    // Divider 2: 4000 words a second; a frame is one word per channel and
    // the thermometer's.
    const double frameMs = 1000.0 * (channels + (thermometer ? 1 : 0)) / 4000.0;
    QCOMPARE(plot->FrameSeconds() * 1000, frameMs);
    QCPGraph *first = plot->Plot(OVIX27_PlotView::BlockView)->graph(0);
    QCOMPARE((first->data()->constEnd() - 1)->key, (frames - 1) * frameMs);
    QCOMPARE((first->data()->constEnd() - 1)->value, TestBlock(settings, frames, blocks - 1).values[std::size_t(frames - 1) * channels]);
    QCPGraph *trend = plot->Plot(OVIX27_PlotView::TrendView)->graph(channels - 1);
    QCOMPARE((trend->data()->constEnd() - 1)->key, double(blocks));
    QCOMPARE((trend->data()->constEnd() - 1)->value, TestBlock(settings, frames, blocks - 1).stats.channels[channels - 1].mean);

    QCOMPARE(panel.ThermometerText().contains("23.5 °C"), thermometer);

    // A new run starts with empty views.
    panel.BeginRun(settings);
    QCOMPARE(plot->TrendPointCount(0), 0);
    QCOMPARE(plot->BlockPointCount(0), 0);
}

void PlotTests::NoReplotWhileHidden()
{
    OVIX27_DetailsPanel panel;
    const ovix::RunSettings settings = RunOf(4);
    panel.BeginRun(settings);
    OVIX27_PlotView *plot = panel.PlotView();
    // The plots' own first replot, queued when they were made.
    QApplication::processEvents();
    QSignalSpy trendReplots(plot->Plot(OVIX27_PlotView::TrendView), &QCustomPlot::afterReplot);
    QSignalSpy blockReplots(plot->Plot(OVIX27_PlotView::BlockView), &QCustomPlot::afterReplot);
    for (int b = 0; b < 3; ++b) {
        TestBlock block(settings, 100, b);
        panel.ShowBlock(block.stats, block.Values());
        QApplication::processEvents();
    }
    QCOMPARE(trendReplots.count() + blockReplots.count(), 0);

    // Opened mid-run, it shows the run so far.
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    QTRY_VERIFY(trendReplots.count() > 0);
    QCOMPARE(plot->TrendPointCount(0), 3);
    QCPAxis *x = plot->Plot(OVIX27_PlotView::TrendView)->xAxis;
    QVERIFY(x->range().contains(1.0) && x->range().contains(3.0));

    // Only the view on show replots per block.
    trendReplots.clear();
    blockReplots.clear();
    TestBlock block(settings, 100, 3);
    panel.ShowBlock(block.stats, block.Values());
    QTRY_COMPARE(trendReplots.count(), 1);
    QCOMPARE(blockReplots.count(), 0);
    plot->SetView(OVIX27_PlotView::BlockView);
    QTRY_COMPARE(blockReplots.count(), 1);
    QCPAxis *t = plot->Plot(OVIX27_PlotView::BlockView)->xAxis;
    QCOMPARE(t->range().upper, 99 * plot->FrameSeconds() * 1000);
}

void PlotTests::PickAndUnpick()
{
    OVIX27_DetailsPanel panel;
    panel.show();
    const ovix::RunSettings settings = RunOf(16);
    panel.BeginRun(settings);
    for (int b = 0; b < 4; ++b) {
        TestBlock block(settings, 300, b);
        panel.ShowBlock(block.stats, block.Values());
    }
    OVIX27_ChannelTableModel *model = panel.TableModel();
    OVIX27_PlotView *plot = panel.PlotView();

    // Unpicked with the check box: gone from the plot, its history kept.
    QVERIFY(model->setData(model->index(1, OVIX27_ChannelTableModel::PickColumn), Qt::Unchecked, Qt::CheckStateRole));
    QVERIFY(!plot->IsShownInPlot(1));
    QCOMPARE(plot->BlockPointCount(1), 0);
    QCOMPARE(plot->TrendPointCount(1), 4);

    // Picked between blocks: the latest block shows at once.
    QVERIFY(model->setData(model->index(9, OVIX27_ChannelTableModel::PickColumn), Qt::Checked, Qt::CheckStateRole));
    QVERIFY(plot->IsShownInPlot(9));
    QCOMPARE(plot->BlockPointCount(9), 300);
    QCOMPARE(plot->TrendPointCount(9), 4);
    // The row's swatch is the line's colour.
    for (OVIX27_PlotView::View view : {OVIX27_PlotView::TrendView, OVIX27_PlotView::BlockView})
        QCOMPARE(plot->Plot(view)->graph(9)->pen().color(),
                 model->data(model->index(9, OVIX27_ChannelTableModel::ChannelColumn), Qt::DecorationRole).value<QColor>());
    QVERIFY(model->data(model->index(9, OVIX27_ChannelTableModel::ChannelColumn), Qt::DecorationRole) !=
            model->data(model->index(8, OVIX27_ChannelTableModel::ChannelColumn), Qt::DecorationRole));

    TestBlock block(settings, 200, 4);
    panel.ShowBlock(block.stats, block.Values());
    QCOMPARE(plot->BlockPointCount(1), 0);
    QCOMPARE(plot->BlockPointCount(9), 200);
    QCOMPARE(plot->TrendPointCount(1), 5);
    QCOMPARE(model->data(model->index(1, OVIX27_ChannelTableModel::PickColumn), Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
}

void PlotTests::AxisUnits_data()
{
    QTest::addColumn<QList<int>>("modes");  // of channels 1 to 4
    QTest::addColumn<QList<int>>("picked");
    QTest::addColumn<QString>("unit");
    QTest::newRow("all U") << QList<int>{0, 0, 0, 0} << QList<int>{0, 1, 2, 3} << "V";
    QTest::newRow("all R") << QList<int>{32, 40, 32, 40} << QList<int>{0, 1, 2, 3} << "Ω";
    QTest::newRow("mixed") << QList<int>{0, 32, 0, 0} << QList<int>{0, 1, 2, 3} << "V / Ω";
    QTest::newRow("mixed run, only R picked") << QList<int>{0, 32, 0, 40} << QList<int>{1, 3} << "Ω";
}

void PlotTests::AxisUnits()
{
    QFETCH(QList<int>, modes);
    QFETCH(QList<int>, picked);
    QFETCH(QString, unit);
    OVIX27_DetailsPanel panel;
    ovix::RunSettings settings = RunOf(4);
    for (int i = 0; i < 4; ++i)
        settings.channels[i].modeCode = modes[i];
    panel.BeginRun(settings);
    for (int i = 0; i < 4; ++i)
        panel.TableModel()->SetPicked(i, picked.contains(i));
    OVIX27_PlotView *plot = panel.PlotView();
    QVERIFY(plot->AxisLabel(OVIX27_PlotView::TrendView, Qt::Vertical).endsWith(", " + unit));
    QVERIFY(plot->AxisLabel(OVIX27_PlotView::BlockView, Qt::Vertical).endsWith(", " + unit));
    QVERIFY(plot->AxisLabel(OVIX27_PlotView::TrendView, Qt::Horizontal).endsWith(", s"));
    QVERIFY(plot->AxisLabel(OVIX27_PlotView::BlockView, Qt::Horizontal).endsWith(", ms"));
}

void PlotTests::TickLabelsInThePrefixThatFits_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<double>("scale");  // the block's values are multiplied by it
    QTest::addColumn<QString>("suffix");
    QTest::newRow("millivolts") << 0 << 1e-3 << " mV";
    QTest::newRow("microvolts") << 0 << 1e-6 << " µV";
    QTest::newRow("kilohms") << 32 << 1e3 << " kΩ";
}

// The value axes label their ticks as the table shows numbers: in the
// prefix that fits the axis, every label a different number.
void PlotTests::TickLabelsInThePrefixThatFits()
{
    QFETCH(int, mode);
    QFETCH(double, scale);
    QFETCH(QString, suffix);
    OVIX27_DetailsPanel panel;
    panel.resize(900, 500);
    panel.show();
    ovix::RunSettings settings = RunOf(4);
    for (int i = 0; i < 4; ++i)
        settings.channels[i].modeCode = mode;
    panel.BeginRun(settings);
    // Two blocks, so that the trend has a range of its own.
    for (int index = 0; index < 2; ++index) {
        TestBlock block(settings, 100, index);
        for (double &v : block.values)
            v *= scale;
        ovix::ComputeBlockStats(block.Values(), settings, &block.stats);
        panel.ShowBlock(block.stats, block.Values());
    }
    for (auto view : {OVIX27_PlotView::BlockView, OVIX27_PlotView::TrendView}) {
        panel.PlotView()->SetView(view);
        QCustomPlot *plot = panel.PlotView()->Plot(view);
        plot->replot(QCustomPlot::rpImmediateRefresh);
        const QVector<QString> labels = plot->yAxis->tickVectorLabels();
        QVERIFY(labels.size() >= 2);
        QSet<QString> distinct;
        for (const QString &label : labels) {
            QVERIFY2(label.endsWith(suffix), qPrintable(label));
            distinct.insert(label);
        }
        QCOMPARE(distinct.size(), labels.size());
    }
}

void PlotTests::StaleUntilNextBlock()
{
    OVIX27_DetailsPanel panel;
    panel.show();
    const ovix::RunSettings settings = RunOf(4);
    panel.BeginRun(settings);
    TestBlock block(settings, 100, 0);
    panel.ShowBlock(block.stats, block.Values());
    QCustomPlot *trend = panel.PlotView()->Plot(OVIX27_PlotView::TrendView);
    const QColor live = trend->axisRect()->backgroundBrush().color();

    panel.SetStale(true);
    QVERIFY(panel.TableModel()->IsStale());
    QVERIFY(trend->axisRect()->backgroundBrush().color() != live);
    QCOMPARE(panel.PlotView()->Plot(OVIX27_PlotView::BlockView)->axisRect()->backgroundBrush().color(),
             trend->axisRect()->backgroundBrush().color());
    // The data stays while stale; the next block clears the marking.
    QCOMPARE(panel.PlotView()->TrendPointCount(0), 1);
    TestBlock next(settings, 100, 1);
    panel.ShowBlock(next.stats, next.Values());
    QVERIFY(!panel.TableModel()->IsStale());
    QCOMPARE(trend->axisRect()->backgroundBrush().color(), live);
    QCOMPARE(panel.PlotView()->TrendPointCount(0), 2);
}

void PlotTests::AxesHeldWhileOperatorLooks()
{
    OVIX27_DetailsPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    const ovix::RunSettings settings = RunOf(1);
    panel.BeginRun(settings);
    QCustomPlot *trend = panel.PlotView()->Plot(OVIX27_PlotView::TrendView);
    auto feed = [&](int64_t index, double seconds) {
        TestBlock block(settings, 10, index);
        block.stats.secondsSinceStart = seconds;
        panel.ShowBlock(block.stats, block.Values());
        QApplication::processEvents();
    };
    feed(0, 1);
    feed(1, 700);
    // Ten minutes shown once the run is longer.
    QCOMPARE(trend->xAxis->range().lower, 100.0);
    QCOMPARE(trend->xAxis->range().upper, 700.0);

    QTest::mouseClick(trend, Qt::LeftButton, {}, trend->axisRect()->center());
    feed(2, 800);
    QCOMPARE(trend->xAxis->range().upper, 700.0);
    QTest::mouseDClick(trend, Qt::LeftButton, {}, trend->axisRect()->center());
    QTRY_COMPARE(trend->xAxis->range().upper, 800.0);
    feed(3, 900);
    QCOMPARE(trend->xAxis->range().upper, 900.0);
}

// The block view draws two points a pixel column, the column's minimum and
// maximum in the order they came: a one-frame spike and dip among 4000
// flat frames both stay; a closer look shows every frame in view.
void PlotTests::BlockViewKeepsEveryPeak()
{
    OVIX27_DetailsPanel panel;
    panel.resize(900, 700);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    const ovix::RunSettings settings = RunOf(1);
    panel.BeginRun(settings);
    OVIX27_PlotView *plot = panel.PlotView();
    plot->SetView(OVIX27_PlotView::BlockView);
    QApplication::processEvents();
    TestBlock block(settings, 4000, 0);
    std::fill(block.values.begin(), block.values.end(), 1.0);
    block.values[1234] = 5.0;
    block.values[1235] = std::nan("");
    block.values[3000] = -3.0;
    ovix::ComputeBlockStats(block.Values(), settings, &block.stats);
    panel.ShowBlock(block.stats, block.Values());
    QApplication::processEvents();

    const int columns = plot->BlockColumns();
    QVERIFY2(columns > 100 && columns < 1000, qPrintable(QString::number(columns)));
    QVERIFY2(std::abs(plot->BlockPointCount(0) - 2 * columns) <= 32, "reduced to the columns");
    QCPGraphDataContainer &data = *plot->Plot(OVIX27_PlotView::BlockView)->graph(0)->data();
    QVERIFY2(std::abs(data.size() - 2 * columns) <= 32, qPrintable(QString::number(data.size())));
    double lo = 1, hi = 1, lastKey = -1;
    bool sorted = true;
    for (const QCPGraphData &p : data) {
        lo = std::min(lo, p.value);
        hi = std::max(hi, p.value);
        sorted = sorted && p.key >= lastKey;
        lastKey = p.key;
    }
    QCOMPARE(hi, 5.0);
    QCOMPARE(lo, -3.0);
    QVERIFY(sorted);
    const double frameMs = plot->FrameSeconds() * 1000;
    QCOMPARE(data.constBegin()->key, 0.0);
    QCOMPARE((data.constEnd() - 1)->key, 3999 * frameMs);

    // Looked at closely, frames 1000 to 1100: every one of them, and one
    // either side.
    QCustomPlot *blockPlot = plot->Plot(OVIX27_PlotView::BlockView);
    emit blockPlot->mousePress(nullptr);
    blockPlot->xAxis->setRange(1000 * frameMs, 1100 * frameMs);
    QCOMPARE(plot->BlockPointCount(0), 103);
    QCOMPARE(data.constBegin()->key, 999 * frameMs);
    // Following the block again: the whole of it, reduced.
    emit blockPlot->mouseDoubleClick(nullptr);
    QVERIFY2(std::abs(plot->BlockPointCount(0) - 2 * columns) <= 32, qPrintable(QString::number(data.size())));
}


// Readings of any length stand whole at the row's right end; one of a new
// length moves neither the label nor the record control beside it (which
// would repaint it all), unless it needs more room than a usual reading.
void PlotTests::ThermometerReadingMovesNothing()
{
    OVIX27_DetailsPanel panel;
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    const ovix::RunSettings settings = RunOf(4, true);
    panel.BeginRun(settings);
    auto *label = panel.findChild<QLabel *>(QStringLiteral("ThermometerLabel"));
    auto *record = panel.findChild<QWidget *>(QStringLiteral("RecordControl"));
    QVERIFY(label && record);
    QRect labelAt, recordAt;
    int b = 0;
    for (double reading : {23.5, 23.456789012345678, -5.0, 100.25, 23.5}) {
        TestBlock block(settings, 100, b++);
        block.stats.thermFirst = reading;
        panel.ShowBlock(block.stats, block.Values());
        QApplication::processEvents();
        const QString text = label->text();
        QVERIFY2(text.startsWith("Thermometer: ") && text.endsWith(" °C"), qPrintable(text));
        QVERIFY2(label->contentsRect().width() >= label->fontMetrics().horizontalAdvance(text), qPrintable(text));
        QCOMPARE(label->geometry().right(), panel.contentsRect().right() - 4);
        if (labelAt.isNull()) {
            labelAt = label->geometry();
            recordAt = record->geometry();
        }
        QCOMPARE(label->geometry(), labelAt);
        QCOMPARE(record->geometry(), recordAt);
    }
    // A reading longer than usual still shows whole.
    TestBlock block(settings, 100, b);
    block.stats.thermFirst = -1.234567890123456e-20;
    panel.ShowBlock(block.stats, block.Values());
    QApplication::processEvents();
    QVERIFY2(label->contentsRect().width() >= label->fontMetrics().horizontalAdvance(label->text()), qPrintable(label->text()));
}

MONITOR_TEST(PlotTests, "plot")

#include "tst_plot.moc"
