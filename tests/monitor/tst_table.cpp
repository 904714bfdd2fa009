// The channel table: rows for the run's channels, the texts of a row, the
// stale marking, one dataChanged spanning the cells whose value changed.
#include "MonitorTests.h"
#include "OVIX27_ChannelTableModel.h"
#include "OVIX27_DetailsPanel.h"
#include "OVIX27_ValueDelegate.h"

#include <QTableView>

#include <QBrush>
#include <QFont>
#include <QSignalSpy>

// Drives the channel table model as a run does and reads the outcome back through data(), flags()
// and its signals. BeginRun sets the rows and clears old values, ShowBlock fills and updates them,
// SetStale changes their look, and ShowSettings opens some rows for editing between runs. One test
// goes through a shown panel instead, to count how often its value delegate lays out a text.
// ChannelStats and ChannelSetting are declared as metatypes because test data columns and the
// QVariants recorded by a signal spy need them.
Q_DECLARE_METATYPE(ovix::ChannelStats)
Q_DECLARE_METATYPE(ovix::ChannelSetting)

class TableTests : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs the private slots in the order declared; one ending in _data is no test itself
    // but fills the data rows for the slot it is named after.
    void RowTexts_data();
    void RowTexts();
    void EmptyUntilFirstBlock();
    void OnlyChangedCellsAreSignalled();
    void StaleRows();
    void ValueTextsLaidOutOncePerText();
    void SettingsBetweenRuns();
};

using Model = OVIX27_ChannelTableModel;

// The codes are given as stored and the texts as read: input 11, mode 32 and range 1 show as 12, R
// (I+) and +/- 2 V (1200 Om).
void TableTests::RowTexts_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("input");
    QTest::addColumn<int>("modeCode");
    QTest::addColumn<int>("rangeCode");
    QTest::addColumn<ovix::ChannelStats>("stats");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QStringList>("texts");  // Ch to Unit
    QTest::addColumn<QString>("tip");  // the first value's tooltip

    // The statistics stand in the order first value, mean, min, max, standard deviation,
    // over-range count, value count; the last has no column. Measured values show six significant
    // digits and the deviation four, so 1.5 gives 1.50000 V and 0.125 gives 125.0 mV.
    QTest::newRow("1 channel, U")
        << 1 << 0 << 0 << 0 << 0 << ovix::ChannelStats{1.5, 1.25, -0.5, 10, 0.125, 0, 4000} << "C"
        << QStringList{"1", "1", "U", "+/- 10 V (400 Om)", "1.50000 V", "1.25000 V", "−500.000 mV", "10.0000 V", "125.0 mV", "0", "V"} << "1.5 V";
    // The tooltip stays in the base unit without padding zeros: 1199.5 Ω beside the cell's 1.19950
    // kΩ.
    QTest::newRow("4 channels, R (I+), small values in µΩ and nΩ")
        << 4 << 3 << 11 << 32 << 1 << ovix::ChannelStats{1199.5, 1000.0625, 1e-6, 1200, 2.5e-7, 7, 1000} << "C"
        << QStringList{"4", "12", "R (I+)", "+/- 2 V (1200 Om)", "1.19950 kΩ", "1.00006 kΩ", "1.00000 µΩ", "1.20000 kΩ", "250.0 nΩ", "7", "Ω"} << "1199.5 Ω";
    QTest::newRow("16 channels, R (I-), last row, a spread beyond the prefixes")
        << 16 << 15 << 15 << 40 << 2 << ovix::ChannelStats{3999.75, 2000, 0, 4000, 1.5e20, 1, 250} << "C"
        << QStringList{"16", "16", "R (I-)", "+/- 0.4 V (4000 Om)", "3.99975 kΩ", "2.00000 kΩ", "0.00000 Ω", "4.00000 kΩ", "1.500×10^20 Ω", "1", "Ω"} << "3999.75 Ω";
    // Cells write a negative number with the typographic minus sign, the tooltip with a plain
    // hyphen: −375,000 mV against -0,375 V.
    QTest::newRow("16 channels, U, decimal comma")
        << 16 << 7 << 2 << 0 << 2 << ovix::ChannelStats{-0.375, 0.1, -0.4, 0.4, 0.0625, 0, 250} << "de_DE"
        << QStringList{"8", "3", "U", "+/- 0.4 V (4000 Om)", "−375,000 mV", "100,000 mV", "−400,000 mV", "400,000 mV", "62,50 mV", "0", "V"} << "-0,375 V";
    QTest::newRow("4 channels, NaN values")
        << 4 << 0 << 0 << 0 << 0
        << ovix::ChannelStats{std::nan(""), std::nan(""), std::nan(""), std::nan(""), std::nan(""), 0, 10} << "C"
        << QStringList{"1", "1", "U", "+/- 10 V (400 Om)", "NaN", "NaN", "NaN", "NaN", "NaN", "0", "V"} << "NAN V";
}

void TableTests::RowTexts()
{
    QFETCH(int, channels);
    QFETCH(int, row);
    QFETCH(int, input);
    QFETCH(int, modeCode);
    QFETCH(int, rangeCode);
    QFETCH(ovix::ChannelStats, stats);
    QFETCH(QString, locale);
    QFETCH(QStringList, texts);
    QFETCH(QString, tip);

    // The model is built while the case's locale is the default and read after the default is C
    // again, so the decimal comma shows that it keeps the locale from its construction. Restoring
    // comes before the first check because a failing QCOMPARE returns at once and would leave the
    // locale set for later tests.
    QLocale::setDefault(QLocale(locale));
    Model model;
    QLocale::setDefault(QLocale::c());
    ovix::RunSettings settings = RunOf(channels);
    settings.channels[row] = {input, modeCode, rangeCode};
    model.BeginRun(settings);
    ovix::BlockStats block;
    block.channelCount = channels;
    block.channels[row] = stats;
    model.ShowBlock(block);

    QCOMPARE(model.rowCount(), channels);
    QCOMPARE(model.columnCount(), int(Model::ColumnCount));
    QStringList shown;
    for (int column = Model::ChannelColumn; column < Model::ColumnCount; ++column)
        shown << model.data(model.index(row, column)).toString();
    QCOMPARE(shown, texts);
    QCOMPARE(model.data(model.index(row, Model::FirstColumn), Qt::ToolTipRole).toString(), tip);

    const QModelIndex over = model.index(row, Model::OverRangeColumn);
    QCOMPARE(model.data(over, Qt::BackgroundRole).isValid(), stats.overRange > 0);
    QVERIFY(!model.data(model.index(row, Model::MeanColumn), Qt::BackgroundRole).isValid());
    for (int r = 0; r < channels; ++r)
        QCOMPARE(model.data(model.index(r, Model::PickColumn), Qt::CheckStateRole).toInt(),
                 int(r < 4 ? Qt::Checked : Qt::Unchecked));
    QVERIFY(!model.index(channels, 0).isValid());
}

void TableTests::EmptyUntilFirstBlock()
{
    Model model;
    model.BeginRun(RunOf(4));
    QCOMPARE(model.data(model.index(2, Model::ChannelColumn)).toString(), QString("3"));
    for (int column = Model::FirstColumn; column <= Model::OverRangeColumn; ++column)
        QCOMPARE(model.data(model.index(2, column)).toString(), QString());

    // A new run forgets the last run's block.
    model.ShowBlock(TestBlock(RunOf(4), 10, 0).stats);
    QVERIFY(!model.data(model.index(2, Model::MeanColumn)).toString().isEmpty());
    // Row 1 exists in both runs, so its empty mean shows that BeginRun cleared the values, not
    // merely that the row went away.
    model.BeginRun(RunOf(2));
    QCOMPARE(model.rowCount(), 2);
    QCOMPARE(model.data(model.index(1, Model::MeanColumn)).toString(), QString());
}

// A view repaints the cells a dataChanged spans, so each block sends one
// that spans the rows and columns of the cells whose value changed, and
// none when nothing did.
void TableTests::OnlyChangedCellsAreSignalled()
{
    using Span = QList<int>;  // top, left, bottom, right
    auto spans = [](const QSignalSpy &spy) {
        QList<Span> out;
        for (const QList<QVariant> &signal : spy) {
            const QModelIndex from = signal.at(0).toModelIndex(), to = signal.at(1).toModelIndex();
            out.append(Span{from.row(), from.column(), to.row(), to.column()});
        }
        return out;
    };
    for (int channels : {1, 16}) {
        Model model;
        const ovix::RunSettings settings = RunOf(channels);
        model.BeginRun(settings);
        QSignalSpy changed(&model, &Model::dataChanged);
        QSignalSpy reset(&model, &Model::modelReset);
        QSignalSpy layout(&model, &Model::layoutChanged);
        const int last = channels - 1;

        ovix::BlockStats block = TestBlock(settings, 100, 0).stats;
        model.ShowBlock(block);
        // The value cells were empty until this block, so the span covers them whole. The inner
        // parentheses keep the macro from splitting the braces at their commas.
        QCOMPARE(spans(changed), QList<Span>{(Span{0, Model::FirstColumn, last, Model::OverRangeColumn})});

        // The same values again: nothing to repaint.
        changed.clear();
        model.ShowBlock(block);
        QCOMPARE(changed.count(), 0);

        // One standard deviation: that cell alone.
        changed.clear();
        block.channels[last].stddev *= 2;
        model.ShowBlock(block);
        QCOMPARE(spans(changed), QList<Span>{(Span{last, Model::StdDevColumn, last, Model::StdDevColumn})});

        // A mean in the last row and an over-range count in the first: the
        // span of both, the tint with it.
        changed.clear();
        const QString meanBefore = model.data(model.index(last, Model::MeanColumn)).toString();
        block.channels[last].mean += 1;
        block.channels[0].overRange = 2;
        model.ShowBlock(block);
        // MeanColumn in one row and OverRangeColumn in another give a rectangle that also holds
        // unchanged cells, rows 0 to 15 with 16 channels; one signal is sent, not two.
        QCOMPARE(spans(changed), QList<Span>{(Span{0, Model::MeanColumn, last, Model::OverRangeColumn})});
        QCOMPARE(model.data(model.index(0, Model::OverRangeColumn)).toString(), QString("2"));
        QVERIFY(model.data(model.index(0, Model::OverRangeColumn), Qt::BackgroundRole).isValid());
        QVERIFY(model.data(model.index(last, Model::MeanColumn)).toString() != meanBefore);

        // A NaN that stays a NaN is no change; a channel without values
        // empties its cells.
        changed.clear();
        // NaN compares unequal to itself, so a plain != would signal this cell again at the second
        // call. The count of 1 is the first call's change from a number to NaN.
        block.channels[0].min = std::nan("");
        model.ShowBlock(block);
        model.ShowBlock(block);
        QCOMPARE(changed.count(), 1);
        block.channels[0].count = 0;
        model.ShowBlock(block);
        QCOMPARE(spans(changed).last(), (Span{0, Model::FirstColumn, 0, Model::OverRangeColumn}));
        QCOMPARE(model.data(model.index(0, Model::MeanColumn)).toString(), QString());
        QCOMPARE(reset.count(), 0);
        QCOMPARE(layout.count(), 0);
    }
}

void TableTests::StaleRows()
{
    Model model;
    model.BeginRun(RunOf(4));
    ovix::BlockStats block = TestBlock(RunOf(4), 10, 0).stats;
    block.channels[1].overRange = 3;
    model.ShowBlock(block);
    // True only for a grey brush and an italic font together, so a false result does not tell
    // which is missing; the FontRole check after SetStale(false) covers the font by itself.
    auto isGreyItalic = [&](int row, int column) {
        const QModelIndex index = model.index(row, column);
        const QVariant brush = model.data(index, Qt::ForegroundRole);
        return brush.isValid() && brush.value<QBrush>().color() == QColor(Qt::gray) &&
               model.data(index, Qt::FontRole).value<QFont>().italic();
    };

    QSignalSpy changed(&model, &Model::dataChanged);
    model.SetStale(true);
    QCOMPARE(changed.count(), 1);
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < Model::ColumnCount; ++column)
            QVERIFY2(isGreyItalic(row, column), qPrintable(QString("row %1 column %2").arg(row).arg(column)));
    // The last values stay readable while stale.
    QCOMPARE(model.data(model.index(1, Model::OverRangeColumn)).toString(), QString("3"));

    model.SetStale(false);
    QCOMPARE(changed.count(), 2);
    QVERIFY(!isGreyItalic(0, Model::MeanColumn));
    QVERIFY(!model.data(model.index(0, Model::MeanColumn), Qt::FontRole).isValid());
    // The over-range count keeps its own colour when not stale.
    QVERIFY(model.data(model.index(1, Model::OverRangeColumn), Qt::BackgroundRole).isValid());
}

// The panel's value cells lay a text out when it changes, not at each paint:
// a repaint of the same texts lays out none, a block with one new text one.
void TableTests::ValueTextsLaidOutOncePerText()
{
    OVIX27_DetailsPanel panel;
    // A cell outside the viewport is not painted and so not laid out. The panel must be large
    // enough to show the 16 rows with their value columns, or the count below is not reached.
    panel.resize(1400, 700);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    const ovix::RunSettings settings = RunOf(16);
    panel.BeginRun(settings);
    auto *table = panel.findChild<QTableView *>(QStringLiteral("ChannelTable"));
    QVERIFY(table);
    auto *delegate = qobject_cast<OVIX27_ValueDelegate *>(table->itemDelegateForColumn(Model::MeanColumn));
    QVERIFY(delegate);
    QCOMPARE(table->itemDelegateForColumn(Model::FirstColumn), delegate);
    ovix::BlockStats block = TestBlock(settings, 100, 0).stats;
    panel.TableModel()->ShowBlock(block);
    // repaint() paints before it returns, where update() would only queue it, so the counter can
    // be read right after.
    table->viewport()->repaint();
    const int first = delegate->Layouts();
    // Six value columns times 16 rows make at least 96 layouts. The later checks compare with the
    // count found here, not with 96.
    QVERIFY2(first >= 16 * (Model::OverRangeColumn - Model::FirstColumn + 1), qPrintable(QString::number(first)));

    table->viewport()->repaint();
    QCOMPARE(delegate->Layouts(), first);

    block.channels[5].mean += 0.25;
    panel.TableModel()->ShowBlock(block);
    table->viewport()->repaint();
    QCOMPARE(delegate->Layouts(), first + 1);
}

// While no run goes the table shows the next start's channels: a row whose
// setting changed loses the last values, the others keep them; rows 5 to
// 16 take edits until the next run begins.
void TableTests::SettingsBetweenRuns()
{
    Model model;
    const ovix::RunSettings run = RunOf(8);
    model.BeginRun(run);
    model.ShowBlock(TestBlock(run, 10, 0).stats);
    const auto mean = [&](int row) { return model.data(model.index(row, Model::MeanColumn)).toString(); };
    const auto editable = [&](int row, int column) { return bool(model.flags(model.index(row, column)) & Qt::ItemIsEditable); };
    QVERIFY(!editable(4, Model::InputColumn));

    ovix::RunSettings next = run;
    // Same channel count but another setting for row 5: the model must update in place, without
    // the reset that a changed count brings below.
    next.channels[5] = {2, 40, 1};
    QSignalSpy reset(&model, &Model::modelReset);
    model.ShowSettings(next);
    QCOMPARE(reset.count(), 0);
    QCOMPARE(model.data(model.index(5, Model::ModeColumn)).toString(), QString("R (I-)"));
    QCOMPARE(mean(5), QString());
    QVERIFY(!mean(6).isEmpty());
    // Rows 4 and 7 are channels 5 and 8, the two ends of the editable part with eight channels;
    // row 3 lies just before it.
    for (int column : {Model::InputColumn, Model::ModeColumn, Model::RangeColumn}) {
        QVERIFY(editable(4, column));
        QVERIFY(editable(7, column));
        QVERIFY(!editable(3, column));
    }
    QVERIFY(!editable(4, Model::MeanColumn));
    QCOMPARE(model.data(model.index(5, Model::RangeColumn), Qt::EditRole).toInt(), 1);

    QSignalSpy edited(&model, &Model::ChannelEdited);
    // An accepted edit sends the row and its new setting and, as with ShowSettings, empties the
    // row's values, which belong to the old range.
    QVERIFY(model.setData(model.index(6, Model::RangeColumn), 2, Qt::EditRole));
    QCOMPARE(edited.count(), 1);
    QCOMPARE(edited.at(0).at(0).toInt(), 6);
    QCOMPARE(edited.at(0).at(1).value<ovix::ChannelSetting>().rangeCode, 2);
    QCOMPARE(mean(6), QString());
    QVERIFY(!model.setData(model.index(2, Model::RangeColumn), 2, Qt::EditRole));
    QCOMPARE(edited.count(), 1);

    // Going from 8 to 12 channels changes the number of rows, hence the one reset; row 11 took no
    // part in the run and has no values.
    next.channelCount = 12;
    model.ShowSettings(next);
    QCOMPARE(reset.count(), 1);
    QCOMPARE(model.rowCount(), 12);
    QCOMPARE(mean(11), QString());
    model.BeginRun(next);
    QVERIFY(!editable(8, Model::InputColumn));
}

MONITOR_TEST(TableTests, "table")
#include "tst_table.moc"
