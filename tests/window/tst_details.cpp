// The details toggle: the window keeps the size and controls it has without
// it, grows by the panel when it is checked, and the panel follows every run
// whether shown or not.
#include "BoxWatcher.h"
#include "OVIX27_ChannelTableModel.h"
#include "OVIX27_DetailsPanel.h"
#include "OVIX27_Format.h"
#include "WindowTests.h"

#include <QHeaderView>
#include <QScreen>
#include <QLineEdit>
#include <QTableView>
#include <QPushButton>
#include <QSpinBox>

namespace d = ovixdouble;

class tst_Details : public QObject
{
    Q_OBJECT

private slots:
    void init() { d::Reset(); }
    void toggleGrowsAndShrinks();
    void panelFollowsTheRun_data();
    void panelFollowsTheRun();
};

void tst_Details::toggleGrowsAndShrinks()
{
    ScriptOneCrate({3});
    TOVIX27TestForm form;
    form.show();
    auto *details = Find<QPushButton>(form, "DetailsButton");
    QVERIFY(details->isCheckable());
    QVERIFY(!details->isChecked());
    QCOMPARE(details->text(), QString("Details"));
    QCOMPARE(form.size(), QSize(710, 392));
    QVERIFY(!form.findChild<OVIX27_DetailsPanel *>());  // built on first use
    const QPoint before = form.pos();

    details->click();
    auto *panel = form.findChild<OVIX27_DetailsPanel *>();
    QVERIFY(panel);
    QVERIFY(panel->isVisible());
    auto *area = Find<QWidget>(form, "DetailsArea");
    QCOMPARE(area->geometry().top(), 392);
    QCOMPARE(form.size(), QSize(area->width(), 392 + area->height()));
    QVERIFY(form.width() >= 710);
    QVERIFY(form.screen()->availableGeometry().contains(form.frameGeometry()));
    // Every control of the window keeps its place.
    QCOMPARE(Find<QWidget>(form, "ResultsGroup")->geometry(), QRect(24, 200, 512, 129));

    details->click();
    QVERIFY(!panel->isVisible());
    QCOMPARE(form.size(), QSize(710, 392));
    QCOMPARE(form.pos(), before);
}

void tst_Details::panelFollowsTheRun_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("shown");
    QTest::newRow("1 channel, hidden") << 1 << false;
    QTest::newRow("4 channels, shown") << 4 << true;
    QTest::newRow("16 channels, shown") << 16 << true;
}

void tst_Details::panelFollowsTheRun()
{
    QFETCH(int, channels);
    QFETCH(bool, shown);
    ScriptOneCrate({3});
    TOVIX27TestForm form;
    form.show();
    if (shown)
        Find<QPushButton>(form, "DetailsButton")->click();
    Find<QSpinBox>(form, "LChCntEdit")->setValue(channels);
    std::vector<double> values;
    for (int frame = 0; frame < 10; ++frame)
        for (int c = 0; c < channels; ++c)
            values.push_back(c + 0.001 * frame);
    d::ScriptReceives({{4000, 0, false}, {4000, 0, false}});
    d::ScriptProcessing({{0, values, {}}, {0, values, {}}});
    Find<QPushButton>(form, "StartButton")->click();
    auto *panel = form.findChild<OVIX27_DetailsPanel *>();
    QVERIFY(panel);
    QCOMPARE(panel->isVisible(), shown);
    QCOMPARE(panel->TableModel()->rowCount(), channels);
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 3; }));
    // The last channel's mean and maximum over the ten frames of the block.
    auto *model = panel->TableModel();
    const auto text = [&](int column) { return model->index(channels - 1, column).data().toString(); };
    QVERIFY(WaitUntil([&] { return !text(OVIX27_ChannelTableModel::MeanColumn).isEmpty(); }));
    QCOMPARE(text(OVIX27_ChannelTableModel::MeanColumn), QString::fromStdString(ovix::InstrumentText(channels - 1 + 0.0045, "V")));
    QCOMPARE(text(OVIX27_ChannelTableModel::MaxColumn), QString::fromStdString(ovix::InstrumentText(channels - 1 + 0.009, "V")));
    Find<QPushButton>(form, "StopButton")->click();
    QVERIFY(WaitUntil([&] { return !form.IsRunning(); }));
}

WINDOW_TEST(tst_Details, "details")
#include "tst_details.moc"
