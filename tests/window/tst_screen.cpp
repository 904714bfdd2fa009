// The window with the details open on the screen it is shown on (the test
// runs once per screen size, with the platform's window frame): its frame
// within the available area, the table's columns in view where there is
// room, the plot's axis titles whole, the panel scrolling only where the
// screen is too low for it.
#include "BoxWatcher.h"
#include "OVIX27_DetailsPanel.h"
#include "OVIX27_PlotView.h"
#include "WindowTests.h"

#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QHeaderView>
#include <qcustomplot.h>

namespace d = ovixdouble;

class tst_Screen : public QObject
{
    Q_OBJECT

private slots:
    void init() { d::Reset(); }
    void detailsWithinTheScreen_data();
    void detailsWithinTheScreen();
};

void tst_Screen::detailsWithinTheScreen_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("run");
    QTest::newRow("idle, 1 channel") << 1 << false;
    QTest::newRow("16 channels running") << 16 << true;
}

void tst_Screen::detailsWithinTheScreen()
{
    QFETCH(int, channels);
    QFETCH(bool, run);
    ScriptOneCrate({3});
    TOVIX27TestForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QRect available = form.screen()->availableGeometry();
    qInfo("screen %dx%d, available %d,%d %dx%d", form.screen()->geometry().width(), form.screen()->geometry().height(),
          available.x(), available.y(), available.width(), available.height());
    QVERIFY(available.contains(form.frameGeometry()));
    const QMargins frame(form.geometry().left() - form.frameGeometry().left(), form.geometry().top() - form.frameGeometry().top(),
                         form.frameGeometry().right() - form.geometry().right(),
                         form.frameGeometry().bottom() - form.geometry().bottom());

    Find<QSpinBox>(form, "LChCntEdit")->setValue(channels);
    Find<QPushButton>(form, "DetailsButton")->click();
    if (run) {
        std::vector<double> values;
        for (int frameIndex = 0; frameIndex < 50; ++frameIndex)
            for (int c = 0; c < channels; ++c)
                values.push_back(-3.5 + c * 0.25 + 0.0001 * frameIndex);
        d::ScriptReceives({{4000, 0, false}, {4000, 0, false}});
        d::ScriptProcessing({{0, values, {}}, {0, values, {}}});
        Find<QPushButton>(form, "StartButton")->click();
        QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 3; }));
    }
    QCoreApplication::processEvents();
    const QRect outer = form.frameGeometry();
    qInfo("window with its frame %d,%d %dx%d (frame %d,%d,%d,%d), panel area %d px high, panel at least %d", outer.x(), outer.y(), outer.width(),
          outer.height(), frame.left(), frame.top(), frame.right(), frame.bottom(), Find<QWidget>(form, "DetailsArea")->height(),
          form.findChild<OVIX27_DetailsPanel *>()->minimumSizeHint().height());
    QVERIFY2(available.contains(outer), qPrintable(QString("frame %1,%2 %3x%4").arg(outer.x()).arg(outer.y()).arg(outer.width()).arg(outer.height())));
    QCOMPARE(form.frameGeometry().size(), form.size().grownBy(frame));

    auto *panel = form.findChild<OVIX27_DetailsPanel *>();
    auto *area = Find<QScrollArea>(form, "DetailsArea");
    QVERIFY(panel->isVisible());
    // The panel scrolls only when the screen is too low for its smallest.
    const int room = available.height() - frame.top() - frame.bottom() - 392;
    QCOMPARE(area->verticalScrollBar()->maximum() > 0, room < panel->minimumSizeHint().height());
    if (room >= panel->sizeHint().height())
        QCOMPARE(area->height(), panel->sizeHint().height());
    // Every column in view when the screen is wide enough for them.
    QTableView *table = panel->Table();
    const int needed = table->horizontalHeader()->length() + 2 * table->frameWidth() +
                       table->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, table) + 8 + 2;
    if (needed + frame.left() + frame.right() <= available.width())
        QVERIFY(table->horizontalHeader()->length() <= table->viewport()->width());

    // Both axis titles of both views whole.
    for (auto view : {OVIX27_PlotView::TrendView, OVIX27_PlotView::BlockView}) {
        panel->PlotView()->SetView(view);
        QCoreApplication::processEvents();
        QCustomPlot *plot = panel->PlotView()->Plot(view);
        plot->replot(QCustomPlot::rpImmediateRefresh);
        const QRect axes = plot->axisRect()->rect();
        const QFontMetrics yMetrics(plot->yAxis->labelFont());
        const QFontMetrics xMetrics(plot->xAxis->labelFont());
        QVERIFY2(yMetrics.horizontalAdvance(plot->yAxis->label()) <= axes.height(),
                 qPrintable(QString("%1 in %2 px").arg(plot->yAxis->label()).arg(axes.height())));
        QVERIFY2(xMetrics.horizontalAdvance(plot->xAxis->label()) <= axes.width(), qPrintable(plot->xAxis->label()));
        // The time axis title stands inside the plot.
        QVERIFY(plot->axisRect()->outerRect().bottom() <= plot->height());
    }
    if (run) {
        Find<QPushButton>(form, "StopButton")->click();
        QVERIFY(WaitUntil([&] { return !form.IsRunning(); }));
    }
}

WINDOW_TEST(tst_Screen, "screen")
#include "tst_screen.moc"
