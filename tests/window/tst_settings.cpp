// The window's settings: as one value and back, channels 5 to 16 set up in
// the details table and sent by a start, a change during a run marked in
// the status line, the status line after each action, and the arrow keys
// on the buttons.
#include "BoxWatcher.h"
#include "OVIX27_ChannelTableModel.h"
#include "OVIX27_DetailsPanel.h"
#include "OVIX27_RecordControl.h"
#include "WindowTests.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTableView>
#include <QTemporaryDir>
#include <QFile>

#include <cstring>

namespace d = ovixdouble;

// Lets QTest::addColumn and QFETCH carry a whole RunSettings as one column, since both go through
// QVariant. It has to stand outside the namespaces, before the first use.
Q_DECLARE_METATYPE(ovix::RunSettings)

namespace {

using Model = OVIX27_ChannelTableModel;

// Reads the label anew on each call, so a check after an action sees the line as it is then, not
// an earlier copy.
QString Status(TOVIX27TestForm &form) { return Find<QLabel>(form, "StatusLabel")->text(); }
bool StatusIsRed(TOVIX27TestForm &form)
{
    // Only this exact colour in the WindowText role counts as red; another shade set by the window
    // would read as not red.
    return Find<QLabel>(form, "StatusLabel")->palette().color(QPalette::WindowText) == QColor(0xA0, 0, 0);
}

// May be called when no run is on: a disabled Stop is not clicked and only the wait for the idle
// state remains. It gives false if the run is still on when the wait ends, so callers wrap it in
// QVERIFY.
bool StopRun(TOVIX27TestForm &form)
{
    if (auto *stop = Find<QPushButton>(form, "StopButton"); stop->isEnabled())
        stop->click();
    return WaitUntil([&] { return !form.IsRunning(); }, 10000);
}

// The logical-channel entries of the descriptor at the last OVIX27_SetADC:
// the double's OVIX27_CreateLChannel gives the bytes (mode, channel, range).
std::vector<ovix::ChannelSetting> SentChannels()
{
    const auto calls = d::Calls("OVIX27_SetADC");
    // With no OVIX27_SetADC since the last Reset the list is empty, and the callers' comparison of
    // its size then fails before any element is read.
    if (calls.empty())
        return {};
    // The descriptor is copied out of the recorded bytes, which avoids reading it in place at an
    // unsuitable alignment. The record has to hold at least a whole ModuleDescriptor.
    ModuleDescriptor sent;
    std::memcpy(&sent, calls.back().record.data(), sizeof sent);
    std::vector<ovix::ChannelSetting> channels;
    // The second bound keeps the loop inside the LChannels array whatever count was sent.
    // ChannelSetting begins with the input while the bytes begin with the mode, hence the index
    // order 1, 0, 2: bytes 32, 9, 1 become input 9, mode 32, range 1.
    for (int i = 0; i < sent.LChCount && i < OVIX27_MAX_LCHANNELS; ++i)
        channels.push_back({sent.LChannels[i].Data[1], sent.LChannels[i].Data[0], sent.LChannels[i].Data[2]});
    return channels;
}

// Compares the three codes one by one, so that two settings are the same exactly when input, mode
// and range all agree.
bool Same(const ovix::ChannelSetting &a, const ovix::ChannelSetting &b)
{
    return a.input == b.input && a.modeCode == b.modeCode && a.rangeCode == b.rangeCode;
}

QString Describe(const ovix::ChannelSetting &c)
{
    return QString("(input %1, mode %2, range %3)").arg(c.input).arg(c.modeCode).arg(c.rangeCode);
}

// Settings with every field away from its default; channel i cycles
// through the inputs, modes and ranges by `seed`.
ovix::RunSettings Varied(int count, int seed, int sync, int calibration, int interval, int divider, bool therm)
{
    // Mode codes are not consecutive numbers, so the cycle runs over this table's indexes instead
    // of over the codes themselves.
    static const int32_t modes[] = {0, 32, 40};
    // Crate and slot are not set here. settingsAsOneValue relies on that to show that applying
    // such a value leaves the window's own slot in place.
    ovix::RunSettings s;
    s.channelCount = count;
    // Fills every channel, also those beyond count, so a round trip can show that unused channels
    // are kept. With seed 1, i = 4 gives input (20 + 1) % 16 = 5, mode modes[5 % 3] = 40 and range
    // (8 + 1) % 3 = 0. As 5 and 16 share no factor, 16 channels in a row get 16 different inputs.
    for (int i = 0; i < ovix::kMaxRunChannels; ++i)
        s.channels[std::size_t(i)] = {(i * 5 + seed) % 16, modes[(i + seed) % 3], (i * 2 + seed) % 3};
    s.syncCode = sync;
    s.calibrationMode = calibration;
    s.interval = interval;
    s.divider = divider;
    s.thermometer = therm;
    return s;
}

// A failed QCOMPARE or QVERIFY2 normally returns from this helper only: the test is marked as
// failed, but the calling method goes on with its next line. Crate and slot are not compared,
// because a value applied to the window need not name the ones it shows.
void CompareSettings(const ovix::RunSettings &shown, const ovix::RunSettings &expected)
{
    QCOMPARE(shown.channelCount, expected.channelCount);
    // Runs over all channels and not just the first channelCount, so a setting lost beyond the
    // count is found as well.
    for (int i = 0; i < ovix::kMaxRunChannels; ++i)
        QVERIFY2(Same(shown.channels[std::size_t(i)], expected.channels[std::size_t(i)]),
                 qPrintable(QString("channel %1: %2, not %3").arg(i + 1).arg(Describe(shown.channels[std::size_t(i)]),
                                                                            Describe(expected.channels[std::size_t(i)]))));
    QCOMPARE(shown.syncCode, expected.syncCode);
    QCOMPARE(shown.calibrationMode, expected.calibrationMode);
    QCOMPARE(shown.interval, expected.interval);
    QCOMPARE(shown.divider, expected.divider);
    QCOMPARE(shown.thermometer, expected.thermometer);
}

// Opens the editor of a table cell, picks item, as the operator does.
bool EditCell(QTableView *table, int row, int column, int item)
{
    // The editor of an earlier edit is gone first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QModelIndex index = table->model()->index(row, column);
    table->scrollTo(index);
    // The cell is scrolled into view and made current before the edit, as it would be when an
    // operator clicks it.
    table->setCurrentIndex(index);
    table->edit(index);
    // The editor is found by its object name among the viewport's children. An earlier editor
    // still waiting for its deferred deletion has the same name and could be found in its place,
    // which is why those deletions are carried out first.
    QComboBox *editor = table->viewport()->findChild<QComboBox *>("ChannelSettingEditor");
    // No editor means that the view refused the edit, as it does for a cell whose flags lack
    // ItemIsEditable.
    if (!editor)
        return false;
    editor->setCurrentIndex(item);
    // QComboBox emits activated only for a choice made by the user, not for setCurrentIndex, so
    // the test has to emit it.
    emit editor->activated(item);
    QCoreApplication::processEvents();
    // The answer comes from the model, not from the editor: it is true only when the chosen item
    // has arrived there as the cell's EditRole value.
    return table->model()->data(index, Qt::EditRole).toInt() == item;
}

}  // namespace

// Qt Test finds the private slots through the meta-object and pairs each test with the _data slot
// of the same name. Each test builds its own form, so no window state passes from one row to the
// next.
class tst_Settings : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every data row, not just once per method, so calls counted and results scripted
    // for one row do not reach the next.
    void init() { d::Reset(); }
    void settingsAsOneValue_data();
    void settingsAsOneValue();
    void codesOutsideTheLists();
    void channelsFiveToSixteen_data();
    void channelsFiveToSixteen();
    void tableEditableOnlyWhileIdle();
    void changeDuringARunIsMarked_data();
    void changeDuringARunIsMarked();
    void statusAfterEachAction_data();
    void statusAfterEachAction();
    void arrowKeysKeepTheFocus_data();
    void arrowKeysKeepTheFocus();
    void emptyRunInTheRecording();
    void copyHoldsEveryChannel();
    void destroyedFromOutside_data();
    void destroyedFromOutside();
};

void tst_Settings::settingsAsOneValue_data()
{
    QTest::addColumn<ovix::RunSettings>("settings");
    QTest::newRow("the window's defaults") << ovix::RunSettings{};
    QTest::newRow("16 channels, Slave, Auto, thermometer, the top of every range")
        << Varied(16, 1, 4, 2, 65535, 8000, true);
    QTest::newRow("5 channels, Master") << Varied(5, 2, 2, 1, 12, 3, false);
    // The count is 1 while channels 2 to 16 hold values too: the window has to give these back
    // although a start sends only the first.
    QTest::newRow("1 channel, channels beyond it set up too") << Varied(1, 0, 1, 2, 0, 106, true);
}

// What the plan view needs: set the window from a settings value, start
// with it (every channel reaches the module), and put the operator's own
// settings back afterwards.
void tst_Settings::settingsAsOneValue()
{
    QFETCH(ovix::RunSettings, settings);
    ScriptOneCrate({3});
    TOVIX27TestForm form;
    // Two settings are moved off their starting values, so that putting own back at the end can be
    // told from a window merely left at its defaults.
    Find<QComboBox>(form, "LCH2_ModeBox")->setCurrentIndex(2);
    Find<QSpinBox>(form, "IntervalSpin")->setValue(77);
    const ovix::RunSettings own = form.CurrentSettings();
    QCOMPARE(own.crate, std::string("OVIX-0042"));
    QCOMPARE(own.slot, 3);

    // The applied value carries no slot of its own, and the slot check below shows that the window
    // stays on slot 3.
    form.ApplySettings(settings);
    CompareSettings(form.CurrentSettings(), settings);
    QCOMPARE(form.CurrentSettings().slot, 3);
    QCOMPARE(Find<QSpinBox>(form, "LChCntEdit")->value(), settings.channelCount);
    QCOMPARE(Find<QCheckBox>(form, "ThermCheckBox")->isChecked(), settings.thermometer);

    // The receive is scripted before the click, because the run may ask for data as soon as it
    // starts.
    d::ScriptReceives({{10, 0, false}});
    Find<QPushButton>(form, "StartButton")->click();
    QVERIFY(form.IsRunning());
    const std::vector<ovix::ChannelSetting> sent = SentChannels();
    // Comes before the loop because a failure here leaves the method, so sent[i] is never read
    // past its end.
    QCOMPARE(int(sent.size()), settings.channelCount);
    for (int i = 0; i < settings.channelCount; ++i)
        QVERIFY2(Same(sent[std::size_t(i)], settings.channels[std::size_t(i)]), qPrintable(QString("channel %1").arg(i + 1)));
    QVERIFY(StopRun(form));

    // The run is over by now, so this is the idle window taking its earlier settings back.
    form.ApplySettings(own);
    CompareSettings(form.CurrentSettings(), own);
    QCOMPARE(Find<QComboBox>(form, "LCH2_ModeBox")->currentIndex(), 2);
    QCOMPARE(Find<QSpinBox>(form, "IntervalSpin")->value(), 77);
}

// Settings from elsewhere may hold codes no list gives: each control takes
// its first item or the end of its range, and what is sent is what is shown.
void tst_Settings::codesOutsideTheLists()
{
    ScriptOneCrate({3});
    TOVIX27TestForm form;
    ovix::RunSettings odd;
    odd.channelCount = 40;
    // Channel 1 belongs to an LCH row and channel 10 to the details table, so both ways of holding
    // a channel meet unlisted codes. All three codes of both are expected to come back as those of
    // a default ChannelSetting.
    odd.channels[0] = {99, 7, 5};
    odd.channels[9] = {-3, 33, -1};
    odd.syncCode = 3;
    odd.calibrationMode = 9;
    odd.interval = 70000;
    odd.divider = 1;
    form.ApplySettings(odd);
    const ovix::RunSettings shown = form.CurrentSettings();
    // Numbers are held to the nearer end of their range: 40 channels become 16, interval 70000
    // becomes 65535 and divider 1 becomes 2. Codes picked from a list fall back to the first item
    // instead, so sync code 3 becomes 1 and not a neighbouring code.
    QCOMPARE(shown.channelCount, 16);
    QVERIFY(Same(shown.channels[0], {}));
    QVERIFY(Same(shown.channels[9], {}));
    QCOMPARE(shown.syncCode, 1);
    QCOMPARE(shown.calibrationMode, 1);
    QCOMPARE(shown.interval, 65535);
    QCOMPARE(shown.divider, 2);
}

void tst_Settings::channelsFiveToSixteen_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("openDetails");
    // Per edited cell: row (0-based), column, list item.
    QTest::addColumn<QList<QList<int>>>("edits");
    // With the details never opened, channels 5 to 16 must still be sent, so their settings cannot
    // depend on the table having been shown.
    QTest::newRow("details never opened: the defaults") << 16 << false << QList<QList<int>>{};
    QTest::newRow("details opened, nothing changed: the defaults") << 16 << true << QList<QList<int>>{};
    // Rows count from 0, so 4, 8 and 15 are channels 5, 9 and 16. Row 8 changes its range alone,
    // which shows that one edit leaves the other two settings of a channel as they were.
    QTest::newRow("rows 5, 9 and 16 changed")
        << 16 << true
        << QList<QList<int>>{{4, Model::InputColumn, 6},  {4, Model::ModeColumn, 1}, {8, Model::RangeColumn, 2},
                             {15, Model::InputColumn, 15}, {15, Model::ModeColumn, 2}, {15, Model::RangeColumn, 1}};
    QTest::newRow("6 channels, row 6 changed") << 6 << true << QList<QList<int>>{{5, Model::ModeColumn, 2}};
}

// Rows 5 to 16 of the table are set up by the operator; the start sends
// them with the LCH rows for channels 1 to 4.
void tst_Settings::channelsFiveToSixteen()
{
    QFETCH(int, count);
    QFETCH(bool, openDetails);
    QFETCH(QList<QList<int>>, edits);
    ScriptOneCrate({3});
    TOVIX27TestForm form;
    form.show();
    Find<QComboBox>(form, "LCH3_ChannelBox")->setCurrentIndex(9);
    Find<QSpinBox>(form, "LChCntEdit")->setValue(count);

    // Starts as defaults for every channel and then follows each change made in the window. The
    // count has to be at least 3, because channel 3 is written on the next line.
    std::vector<ovix::ChannelSetting> expected(static_cast<std::size_t>(count));
    expected[2].input = 9;
    if (openDetails) {
        Find<QPushButton>(form, "DetailsButton")->click();
        auto *panel = form.findChild<OVIX27_DetailsPanel *>();
        QTableView *table = panel->Table();
        // The table has one row per channel in use, so the count is set first; an edit of row 15
        // needs all 16 rows.
        QCOMPARE(table->model()->rowCount(), count);
        for (const QList<int> &edit : edits) {
            const int row = edit[0], column = edit[1], item = edit[2];
            QVERIFY2(EditCell(table, row, column, item), qPrintable(QString("row %1 column %2").arg(row).arg(column)));
            ovix::ChannelSetting &c = expected[std::size_t(row)];
            // An input item is its own code, while mode and range items are list positions that
            // have to be turned into codes. The table shows inputs from 1, so item 6 reads as 7 in
            // the check after the edits.
            if (column == Model::InputColumn)
                c.input = item;
            else if (column == Model::ModeColumn)
                c.modeCode = ovix::ModeCode(item);
            else
                c.rangeCode = ovix::RangeCode(item);
        }
        // What the table shows is what will be sent.
        for (int row = 0; row < count; ++row)
            QCOMPARE(table->model()->index(row, Model::InputColumn).data().toString(),
                     QString::number(expected[std::size_t(row)].input + 1));
    }
    d::ScriptReceives({{10, 0, false}});
    Find<QPushButton>(form, "StartButton")->click();
    QVERIFY(form.IsRunning());
    const std::vector<ovix::ChannelSetting> sent = SentChannels();
    // The size is settled first, so the loop below can index sent and expected alike.
    QCOMPARE(int(sent.size()), count);
    for (int i = 0; i < count; ++i)
        QVERIFY2(Same(sent[std::size_t(i)], expected[std::size_t(i)]),
                 qPrintable(QString("channel %1: %2").arg(i + 1).arg(Describe(sent[std::size_t(i)]))));
    QVERIFY(StopRun(form));
}

// No cell is edited during a run; rows 1 to 4 are the LCH rows' and never
// edited in the table; after the run the table takes edits again.
void tst_Settings::tableEditableOnlyWhileIdle()
{
    ScriptOneCrate({3});
    TOVIX27TestForm form;
    form.show();
    // Eight channels give rows 0 to 7, so the rows asked about below all exist, row 7 being the
    // last.
    Find<QSpinBox>(form, "LChCntEdit")->setValue(8);
    Find<QPushButton>(form, "DetailsButton")->click();
    auto *model = form.findChild<OVIX27_DetailsPanel *>()->TableModel();
    // Asks the model's flags directly, which is what the view goes by when it decides whether to
    // open an editor.
    const auto editable = [&](int row, int column) { return bool(model->flags(model->index(row, column)) & Qt::ItemIsEditable); };
    QVERIFY(editable(4, Model::InputColumn));
    QVERIFY(editable(7, Model::RangeColumn));
    // Row 3 is channel 4, the last one set by an LCH row; row 4 is the first that the table itself
    // may change. The mean is a result, so it is closed to edits even there.
    QVERIFY(!editable(3, Model::InputColumn));
    QVERIFY(!editable(4, Model::MeanColumn));
    // Channel 1's row follows its LCH row at once.
    Find<QComboBox>(form, "LCH1_ModeBox")->setCurrentIndex(1);
    QCOMPARE(model->index(0, Model::ModeColumn).data().toString(), QString("R (I+)"));
    // The unit is derived from the mode, so it has to change together with it.
    QCOMPARE(model->index(0, Model::UnitColumn).data().toString(), QString("Ω"));

    d::ScriptReceives({{10, 0, false}});
    Find<QPushButton>(form, "StartButton")->click();
    QVERIFY(form.IsRunning());
    QVERIFY(!editable(4, Model::InputColumn));
    // Calls setData past the view: the model itself has to refuse during a run, not just hide the
    // editor.
    QVERIFY(!model->setData(model->index(4, Model::InputColumn), 5, Qt::EditRole));
    QVERIFY(StopRun(form));
    QVERIFY(editable(4, Model::InputColumn));
    QVERIFY(model->setData(model->index(4, Model::InputColumn), 5, Qt::EditRole));
    // The accepted edit has to reach the form's own settings, from which a start is made, and not
    // just the table's display.
    QCOMPARE(form.ChannelSettingAt(4).input, 5);
}

void tst_Settings::changeDuringARunIsMarked_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("value");  // the index or value it is set to
    QTest::newRow("Ch Cnt") << "LChCntEdit" << 3;
    QTest::newRow("LCH1 input") << "LCH1_ChannelBox" << 4;
    // With one channel in use, channel 2 is no part of what the run sent, so changing it must not
    // bring up the mark.
    QTest::newRow("LCH2 mode (not sent: Ch Cnt 1)") << "LCH2_ModeBox" << 1;
    QTest::newRow("Sync Mode") << "SyncModeBox" << 1;
    QTest::newRow("Autocalibration") << "AutocbrModeBox" << 1;
    QTest::newRow("Interval") << "IntervalSpin" << 100;
    QTest::newRow("Divider") << "FreqDividerSpin" << 40;
    QTest::newRow("Thermometer") << "ThermCheckBox" << 1;
}

// Every setting stays enabled during a run and waits for the next start:
// the status line says so while one differs from the run's, and stops
// saying so when it is set back.
void tst_Settings::changeDuringARunIsMarked()
{
    QFETCH(QString, control);
    QFETCH(int, value);
    // Worked out from the control's name: a new row for another channel beyond the count would
    // have to be covered here as well.
    const bool sent = !control.startsWith("LCH2");
    ScriptOneCrate({3});
    TOVIX27TestForm form;
    d::SetDefaultReceive({0, 5, false});
    Find<QPushButton>(form, "StartButton")->click();
    QVERIFY(form.IsRunning());
    const QString mark = "Changed settings apply at the next start.";
    QVERIFY(!Status(form).contains(mark));

    QWidget *widget = Find<QWidget>(form, control.toLatin1().constData());
    QVERIFY(widget->isEnabled());
    // One setter serves every row because the control's type is known only at run time. Whatever
    // is neither a combo box nor a spin box is taken to be a check box.
    const auto set = [&](int v) {
        if (auto *box = qobject_cast<QComboBox *>(widget))
            box->setCurrentIndex(v);
        else if (auto *spin = qobject_cast<QSpinBox *>(widget))
            spin->setValue(v);
        else
            qobject_cast<QCheckBox *>(widget)->setChecked(v != 0);
    };
    // Stays 0 for the check box, so setting it back means unticked; this fits a box that starts
    // unticked.
    int before = 0;
    if (auto *box = qobject_cast<QComboBox *>(widget))
        before = box->currentIndex();
    else if (auto *spin = qobject_cast<QSpinBox *>(widget))
        before = spin->value();
    set(value);
    QCOMPARE(Status(form).contains(mark), sent);
    // The mark is an addition to the line: the state of the run still comes first.
    QVERIFY2(Status(form).startsWith("crate OVIX-0042, slot 3: running for "), qPrintable(Status(form)));
    set(before);
    // The change is undone and then made again, so that the run is stopped while a change is
    // pending. Only then does the last check show that the end of a run removes the mark.
    QVERIFY(!Status(form).contains(mark));
    set(value);
    QVERIFY(StopRun(form));
    // Once the run is over there is nothing left to wait for.
    QVERIFY(!Status(form).contains(mark));
}

void tst_Settings::statusAfterEachAction_data()
{
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QString>("status");  // the line after the last action begins so
    QTest::addColumn<bool>("red");
    QTest::newRow("window opened") << QStringList{} << "Idle. 2 crates found; crate OVX-1 holds 2 OVIX27." << false;
    QTest::newRow("run, then a failed start")
        << QStringList{"run", "failed start"} << "crate OVX-1, slot 3: the start failed: module in use" << true;
    QTest::newRow("run, then Find Ovix") << QStringList{"run", "find"} << "Idle. 2 crates found; crate OVX-1 holds 2 OVIX27."
                                         << false;
    QTest::newRow("failed start, then Find Ovix")
        << QStringList{"failed start", "find"} << "Idle. 2 crates found; crate OVX-1 holds 2 OVIX27." << false;
    QTest::newRow("run, then another crate") << QStringList{"run", "crate 2"}
                                             << "Idle. 2 crates found; crate OVX-2 holds 2 OVIX27." << false;
    QTest::newRow("run, then a failed search")
        << QStringList{"run", "failed find"} << "Idle. The crate search failed: no crate server" << true;
    QTest::newRow("failed search, then a run") << QStringList{"failed find", "find", "run"}
                                               << "crate OVX-1, slot 3: ended by Stop after " << false;
    // A run that brought nothing ends in red, although its line begins just like that of a good
    // run; the next row shows that a later good run clears the colour.
    QTest::newRow("a run without data") << QStringList{"empty run"} << "crate OVX-1, slot 3: ended by Stop after " << true;
    QTest::newRow("empty run, then a run") << QStringList{"empty run", "run"} << "crate OVX-1, slot 3: ended by Stop after "
                                           << false;
    QTest::newRow("Find Ovix during a run")
        << QStringList{"start", "find"} << "crate OVX-1, slot 3: running for " << false;
}

// The status line is always about the last thing done.
void tst_Settings::statusAfterEachAction()
{
    QFETCH(QStringList, actions);
    QFETCH(QString, status);
    QFETCH(bool, red);
    d::SetCrates(CrateListOf({"OVX-1", "OVX-2"}));
    d::SetModules(Ovix27Slots({3, 7}));
    // The texts for the two codes scripted further down; the expected status lines quote them word
    // for word.
    d::SetErrorText(-2011, "module in use");
    d::SetErrorText(-1003, "no crate server");
    BoxWatcher boxes;
    TOVIX27TestForm form;
    auto *start = Find<QPushButton>(form, "StartButton");
    for (const QString &action : actions) {
        if (action == "run" || action == "empty run" || action == "start") {
            // Only "run" is given a block of data. "empty run" and "start" go by the double's
            // default receive, so no block is scripted for them.
            if (action == "run") {
                d::ScriptReceives({{4000, 0, false}});
                d::ScriptProcessing({{0, {1.5}, {}}});
            }
            // The count goes on through all actions of a row, so the wait is measured from here:
            // after 2 earlier receives it waits for 4.
            const int receives = d::Count("OVIX27_Recv");
            start->click();
            QVERIFY(form.IsRunning());
            QVERIFY(WaitUntil([&] { return d::Count("OVIX27_Recv") >= receives + 2; }));
            // "start" leaves the run going for the action after it; that run is stopped at the end
            // of the test.
            if (action != "start")
                QVERIFY(StopRun(form));
        } else if (action == "failed start") {
            // The status has to be scripted before the click, since the click is what leads to the
            // call that takes it.
            d::Script("OVIX27_Open", {-2011});
            start->click();
        } else if (action == "find" || action == "failed find") {
            if (action == "failed find")
                d::Script("OVIX_Open", {-1003});
            Find<QPushButton>(form, "FindOvixButton")->click();
        } else if (action == "crate 2") {
            auto *crates = Find<QComboBox>(form, "CratesBox");
            crates->setCurrentIndex(1);
            // As in EditCell, setCurrentIndex alone does not count as a choice by the user.
            emit crates->activated(1);
        }
    }
    QVERIFY2(Status(form).startsWith(status), qPrintable(Status(form)));
    QCOMPARE(StatusIsRed(form), red);
    // The seconds depend on how long the run lasted, so the pattern takes any number of them and
    // fixes only the wording and the end of the line.
    if (!actions.isEmpty() && actions.last() == "empty run")
        QVERIFY2(Status(form).contains(QRegularExpression(", 0 blocks: no data came in \\d+ s\\.$")), qPrintable(Status(form)));
    // A search during a run does not replace the line about the run but adds its result behind it.
    // Stopping then makes the line begin with the end of the run.
    if (!actions.isEmpty() && actions.last() == "find" && actions.contains("start")) {
        QVERIFY2(Status(form).endsWith(". 2 crates found; crate OVX-1 holds 2 OVIX27."), qPrintable(Status(form)));
        QVERIFY(StopRun(form));
        QVERIFY2(Status(form).startsWith("crate OVX-1, slot 3: ended by Stop after "), qPrintable(Status(form)));
    }
}

void tst_Settings::arrowKeysKeepTheFocus_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("key");
    // Two buttons by four keys make eight rows, each named after its button and key.
    for (const char *button : {"StartButton", "StopButton"}) {
        for (auto [key, name] : {std::pair{Qt::Key_Up, "Up"}, {Qt::Key_Down, "Down"}, {Qt::Key_Left, "Left"},
                                 {Qt::Key_Right, "Right"}})
            QTest::addRow("%s, %s", button, name) << button << int(key);
    }
}

// An arrow key on Start or Stop neither moves the focus nor changes a
// setting; Tab still moves on.
void tst_Settings::arrowKeysKeepTheFocus()
{
    QFETCH(QString, button);
    QFETCH(int, key);
    ScriptOneCrate({3});
    TOVIX27TestForm form;
    form.show();
    // A widget gets the keyboard focus only in an active window; without this wait focusWidget()
    // could still be null.
    QVERIFY(QTest::qWaitForWindowActive(&form));
    // A disabled button takes no focus, so Stop needs a run before it can be tested.
    if (button == "StopButton") {
        d::SetDefaultReceive({0, 5, false});
        Find<QPushButton>(form, "StartButton")->click();
        QVERIFY(form.IsRunning());
    }
    auto *focused = Find<QPushButton>(form, button.toLatin1().constData());
    focused->setFocus();
    QCOMPARE(QApplication::focusWidget(), focused);
    const ovix::RunSettings before = form.CurrentSettings();
    // The focus is checked after each press, since a later press could bring it back and hide an
    // earlier move.
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(focused, Qt::Key(key));
        QCOMPARE(QApplication::focusWidget(), focused);
    }
    CompareSettings(form.CurrentSettings(), before);
    // Shows that the button holds back the arrow keys only and does not trap the keyboard focus.
    QTest::keyClick(focused, Qt::Key_Tab);
    QVERIFY(QApplication::focusWidget() != focused);
    // In the Start rows no run is on, and StopRun then has nothing to click.
    QVERIFY(StopRun(form));
}

// A run that brought no block: the recording's closing line says so too.
void tst_Settings::emptyRunInTheRecording()
{
    ScriptOneCrate({3});
    TOVIX27TestForm form;
    form.show();
    Find<QPushButton>(form, "DetailsButton")->click();
    auto *panel = form.findChild<OVIX27_DetailsPanel *>();
    QTemporaryDir dir;
    const QString path = dir.filePath("empty.csv");
    // Replaces the question for a file name, so no dialog waits for an operator. It has to be set
    // before the record button is clicked, which leads to that question.
    panel->AskFileName = [&](QWidget *, const QString &) { return path; };
    panel->RecordControl()->RecordButton()->click();
    d::SetDefaultReceive({0, 5, false});
    Find<QPushButton>(form, "StartButton")->click();
    QVERIFY(form.IsRunning());
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 3; }));
    QVERIFY(StopRun(form));
    QString last;
    // The closing line may reach the file after the run has ended, so the file is opened and read
    // afresh on each try. A file that cannot be opened yet just means another try. Skipping empty
    // parts drops the piece after the last newline, so last() is a real line.
    QVERIFY(WaitUntil([&] {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        last = lines.isEmpty() ? QString() : lines.last();
        return last.startsWith("# end ");
    }));
    QVERIFY2(last.contains(QRegularExpression(": ended by Stop after \\d+ s, 0 blocks: no data came in \\d+ s\\.$")), qPrintable(last));
}

// Ctrl+C copies every channel of the run with its whole value, also those
// beyond the four LCH rows.
void tst_Settings::copyHoldsEveryChannel()
{
    ScriptOneCrate({3});
    TOVIX27TestForm form;
    form.show();
    // Six channels, so two lie beyond the LCH rows. By the formula in Varied, channel 5 gets input
    // code 5 with seed 1, which the copy shows as 6.
    ovix::RunSettings settings = Varied(6, 1, 1, 1, 0, 2, false);
    form.ApplySettings(settings);
    d::ScriptReceives({{4000, 0, false}});
    // One frame with one value per channel. The last two have 15 significant digits, so a copy
    // taken from rounded display text would not match.
    d::ScriptProcessing({{0, {1.5, -2.25, 3.125, 4, -0.000123456789012345, 1234.56789012345}, {}}});
    Find<QPushButton>(form, "StartButton")->click();
    // The first channel's value on screen shows that the block has arrived; copying earlier could
    // find no values.
    QVERIFY(WaitUntil([&] { return Find<QLineEdit>(form, "LCh1Edit")->text() == "1.5"; }));
    form.activateWindow();
    QTest::keyClick(&form, Qt::Key_C, Qt::ControlModifier);
    const QStringList lines = QApplication::clipboard()->text().split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 7);
    const QStringList fifth = lines[5].split('\t');
    QCOMPARE(fifth.mid(0, 2), (QStringList{"LCH5", QString::number(settings.channels[4].input + 1)}));
    QCOMPARE(fifth[4], QString("-0.000123456789012345"));
    QCOMPARE(lines[6].split('\t')[4], QString("1234.56789012345"));
    QVERIFY(StopRun(form));
}

void tst_Settings::destroyedFromOutside_data()
{
    QTest::addColumn<bool>("run");
    QTest::addColumn<int>("stopStatus");
    QTest::newRow("idle") << false << 0;
    QTest::newRow("during a run") << true << 0;
    QTest::newRow("during a run whose stop fails") << true << -2020;
}

// The window's platform window destroyed by another client: the run is
// stopped and the module closed as a close does, no box follows, and the
// window closes.
void tst_Settings::destroyedFromOutside()
{
    QFETCH(bool, run);
    QFETCH(int, stopStatus);
    ScriptOneCrate({3});
    BoxWatcher boxes;
    TOVIX27TestForm form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    if (run) {
        d::SetDefaultReceive({0, 5, false});
        // Scripted before the run starts, so it is in place for whichever stop comes first.
        d::Script("OVIX27_Stop", {stopStatus});
        Find<QPushButton>(form, "StartButton")->click();
        QVERIFY(form.IsRunning());
    }
    // Called directly in place of the platform's own notice. The outcome is waited for, as the run
    // need not be over when the call returns.
    form.WindowDestroyed();
    QVERIFY(WaitUntil([&] { return !form.IsRunning() && !form.isVisible(); }));
    QVERIFY(boxes.Boxes().empty());
    if (run) {
        // Exactly one stop, also when it fails: the failure leads neither to a second try nor to
        // leaving out the close.
        QCOMPARE(d::Count("OVIX27_Stop"), 1);
        QCOMPARE(d::Count("OVIX27_Close"), 1);
        const QStringList ops = OpsOf("OVIX27_");
        // indexOf gives -1 for a missing name, which alone could pass this comparison; the two
        // counts above make sure that both calls are in the list.
        QVERIFY(ops.indexOf("OVIX27_Close") > ops.indexOf("OVIX27_Stop"));
    }
}

// The class with its Q_OBJECT stands in a .cpp file, so the moc output has to be included here,
// after the class; without it the class's meta-object would be undefined.
WINDOW_TEST(tst_Settings, "settings")
#include "tst_settings.moc"
