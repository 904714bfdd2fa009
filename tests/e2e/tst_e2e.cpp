// The real window, worker and libraries against the crate server simulator
// running as a separate process on 127.0.0.1:11111, driven through the
// controls as an operator would.
#include "BoxWatcher.h"
#include "OVIX27API.h"
#include "OVIX27_Test.h"
#include "SimProcess.h"
#include "OVIX27_DetailsPanel.h"
#include "OVIX27_PlotView.h"
#include "OVIX27_RecordControl.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <memory>
#include <set>

namespace {

// Default simulator inputs: input n (1 to 15) carries -4 + 0.5 n volts and
// shows 100 n ohms to the resistance modes; input 16 a slow sine of 1.5 V.
double DefaultLevel(int input) { return -4.0 + 0.5 * input; }
double DefaultOhms(int input) { return 100.0 * input; }

// Codes of the module library that these runs meet.
constexpr int32_t kNoAnswer = -2004;
constexpr int32_t kConnectionLost = -2005;
constexpr int32_t kBusy = -2011;
constexpr int32_t kBadLogicalChannel = -2013;
constexpr int32_t kBufferTooSmall = -2020;
constexpr int32_t kBadFrameLength = -2023;
constexpr int32_t kCrateRefused = -1003;
constexpr int32_t kCrateUnknown = -1007;

}  // namespace

// Qt Test fixture whose tests each run between init and cleanup. A test starts the simulator with
// the flags for its case, builds the window, finds controls by object name and sets or clicks
// them, then reads the fields, the buttons and the boxes caught by the watcher. The simulator has
// to be started before the window, which already asks for crates while it is being built;
// noServerAtCreationThenFind turns that order round to get the error.
class tst_EndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void opensWithDefaultCrateAndLowestSlot();
    void runShowsTheSignalsAndStops();
    void slaveWithoutMasterShowsNothingAndStops();
    void serverKilledDuringRun();
    void noServerAtCreationThenFind();
    void closeDuringRunStopsAndReleases();
    void runOpensTheChosenCrate();
    void statusSaysNoDataWhenTheStreamStalls();
    void recordedRunOfSixteenChannels();
    void faultsShowTheirBox_data();
    void faultsShowTheirBox();

private:
    // Aborts the program on a missing name or a wrong type, so callers use the result without a
    // null check.
    template <typename T> T *Control(const char *name)
    {
        T *control = form->findChild<T *>(QString::fromLatin1(name));
        if (!control)
            qFatal("no control %s", name);
        return control;
    }
    void MakeForm();
    void SetRow(int row, int channel, int mode, int range);
    // Waits until a field's text differs from `before`, then returns it.
    QString NextText(const char *field, const QString &before, int timeoutMs = 4000);
    bool WaitIdle(int timeoutMs);
    static bool SlotFree(int slot);

    // Members are destroyed in reverse order: the window goes before the watcher and the simulator
    // it works with.
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<BoxWatcher> boxes;
    std::unique_ptr<TOVIX27TestForm> form;
};

void tst_EndToEnd::initTestCase()
{
    QLocale::setDefault(QLocale::c());
    sim = std::make_unique<SimProcess>(QStringLiteral(OVIX_CRATE_SIM));
    // Fail clearly, not strangely, when another program holds the port.
    if (!sim->Start())
        QFAIL(qPrintable(QStringLiteral("cannot start the simulator on 127.0.0.1:11111: ") + sim->Error()));
    // The start was a trial of the port; each test starts the simulator again with its own flags.
    sim->Stop();
}

void tst_EndToEnd::init()
{
    // Renewed for each test and each data row, so box counts start at zero, and made before the
    // window, whose construction can already raise a box.
    boxes = std::make_unique<BoxWatcher>();
}

void tst_EndToEnd::cleanup()
{
    // Also runs after a failed check, when a run may still be going. close() can then refuse, as
    // closeDuringRunStopsAndReleases shows, so reset() destroys the window in either case, while
    // the simulator has not yet been stopped here.
    if (form) {
        form->close();
        form.reset();
    }
    boxes.reset();
    sim->Stop();
}

void tst_EndToEnd::MakeForm()
{
    form = std::make_unique<TOVIX27TestForm>();
    form->show();
}

void tst_EndToEnd::SetRow(int row, int channel, int mode, int range)
{
    // SetRow(2, 8, 0, 1) sets LCH2_ChannelBox to index 7, LCH2_ModeBox to 0 and LCH2_GainBox to 1:
    // the channel counts from 1, while mode and range are list indexes.
    const QByteArray prefix = "LCH" + QByteArray::number(row) + "_";
    Control<QComboBox>(prefix + "ChannelBox")->setCurrentIndex(channel - 1);
    Control<QComboBox>(prefix + "ModeBox")->setCurrentIndex(mode);
    Control<QComboBox>(prefix + "GainBox")->setCurrentIndex(range);
}

QString tst_EndToEnd::NextText(const char *field, const QString &before, int timeoutMs)
{
    auto *edit = Control<QLineEdit>(field);
    // The result of the wait is dropped: after a time-out the old text comes back, so callers must
    // compare it with before. A new block that gives the same text goes unnoticed.
    WaitUntil([&] { return edit->text() != before; }, timeoutMs);
    return edit->text();
}

bool tst_EndToEnd::WaitIdle(int timeoutMs)
{
    auto *start = Control<QPushButton>("StartButton");
    auto *stop = Control<QPushButton>("StopButton");
    // Both are needed: Stop goes off at the click, while the run ends later and then gives Start
    // back.
    return WaitUntil([&] { return start->isEnabled() && !stop->isEnabled(); }, timeoutMs);
}

bool tst_EndToEnd::SlotFree(int slot)
{
    ModuleDescriptor other;
    OVIX27_Init(&other);
    // Opens as a second client, which is refused while the window holds the module. The close
    // follows at once, since the probe would otherwise occupy the slot itself.
    const int32_t status = OVIX27_Open(&other, 0x7F000001, 11111, "", slot);
    OVIX27_Close(&other);
    return status == 0;
}

void tst_EndToEnd::opensWithDefaultCrateAndLowestSlot()
{
    // Started without flags, the simulator offers one crate with modules in slots 3 and 7, and the
    // window preselects the lower one.
    QVERIFY(sim->Start());
    MakeForm();
    QVERIFY(boxes->Boxes().empty());
    auto *crates = Control<QComboBox>("CratesBox");
    auto *modules = Control<QComboBox>("ModulesBox");
    QCOMPARE(crates->count(), 1);
    QCOMPARE(crates->currentText(), QStringLiteral("OVX-0001"));
    QCOMPARE(modules->count(), 2);
    QCOMPARE(modules->itemText(0), QStringLiteral("Slot 3"));
    QCOMPARE(modules->itemText(1), QStringLiteral("Slot 7"));
    QCOMPARE(modules->currentIndex(), 0);
    QVERIFY(Control<QPushButton>("StartButton")->isEnabled());
    QVERIFY(!Control<QPushButton>("StopButton")->isEnabled());
}

void tst_EndToEnd::runShowsTheSignalsAndStops()
{
    // Drift is set to 0 because the readings below are compared with fixed levels.
    QVERIFY(sim->Start({QStringLiteral("--drift"), QStringLiteral("0")}));
    MakeForm();
    Control<QSpinBox>("LChCntEdit")->setValue(4);
    Control<QCheckBox>("ThermCheckBox")->setChecked(true);
    SetRow(1, 1, 0, 0);   // input 1, "U", "+/- 10 V (400 Om)"
    SetRow(2, 8, 0, 1);   // input 8, "U", "+/- 2 V (1200 Om)"
    SetRow(3, 2, 1, 0);   // input 2, "R (I+)", 400 Om full scale
    SetRow(4, 16, 0, 1);  // input 16: the sine, "+/- 2 V (1200 Om)"

    Control<QPushButton>("StartButton")->click();
    QVERIFY(boxes->Boxes().empty());
    QVERIFY(!Control<QPushButton>("StartButton")->isEnabled());
    QVERIFY(Control<QPushButton>("StopButton")->isEnabled());

    // The field starts empty, so an empty result means that no block came within the time-out.
    QString sine = NextText("LCh4Edit", QString());
    QVERIFY2(!sine.isEmpty(), "no block arrived");
    std::set<QString> sineTexts{sine};
    for (int block = 0; block < 3; ++block) {
        sine = NextText("LCh4Edit", sine);
        sineTexts.insert(sine);
        QVERIFY(std::abs(sine.toDouble()) <= 1.5 + 0.02);
    }
    // Up to four different readings can be in the set, but a sine may return to an earlier value,
    // as in A, B, A, C; three different texts are therefore enough.
    QVERIFY2(sineTexts.size() >= 3, "the values did not change from block to block");

    // Expected are -3.5 V from input 1, 0 V from input 8 and 200 ohms from input 2; the tolerance
    // is tighter on the smaller voltage range.
    QVERIFY(std::abs(Control<QLineEdit>("LCh1Edit")->text().toDouble() - DefaultLevel(1)) < 0.01);
    QVERIFY(std::abs(Control<QLineEdit>("LCh2Edit")->text().toDouble() - DefaultLevel(8)) < 0.002);
    QVERIFY(std::abs(Control<QLineEdit>("LCh3Edit")->text().toDouble() - DefaultOhms(2)) < 0.5);
    const double degrees = Control<QLineEdit>("ThermEdit")->text().toDouble();
    QVERIFY2(degrees > 10 && degrees < 40, qPrintable(Control<QLineEdit>("ThermEdit")->text()));

    // Shows that the probe is refused during the run; otherwise its success after the stop would
    // prove nothing.
    QVERIFY(!SlotFree(3));
    Control<QPushButton>("StopButton")->click();
    QVERIFY(!Control<QPushButton>("StopButton")->isEnabled());
    QVERIFY(WaitIdle(4000));
    QVERIFY(boxes->Boxes().empty());
    QVERIFY2(SlotFree(3), "the module was not released");
}

void tst_EndToEnd::slaveWithoutMasterShowsNothingAndStops()
{
    QVERIFY(sim->Start());
    MakeForm();
    Control<QComboBox>("SyncModeBox")->setCurrentIndex(2);  // "External (Slave)"
    Control<QPushButton>("StartButton")->click();
    QVERIFY(Control<QPushButton>("StopButton")->isEnabled());
    // Waits the full 2500 ms, which is longer than one receive time-out, and expects the empty
    // text back.
    QCOMPARE(NextText("LCh1Edit", QString(), 2500), QString());

    QElapsedTimer stopping;
    stopping.start();
    Control<QPushButton>("StopButton")->click();
    // The receive in progress returns at its time-out of 2000 ms at the latest.
    QVERIFY(WaitIdle(5000));
    QVERIFY(boxes->Boxes().empty());
    QCOMPARE(Control<QLineEdit>("LCh1Edit")->text(), QString());
}

void tst_EndToEnd::serverKilledDuringRun()
{
    QVERIFY(sim->Start());
    MakeForm();
    Control<QPushButton>("StartButton")->click();
    QVERIFY(!NextText("LCh1Edit", QString()).isEmpty());
    // No Stop is clicked in this run: the loss of the connection must raise the box and end the
    // run by itself.
    sim->Kill();
    QVERIFY(boxes->WaitForBoxes(1, 8000));
    QCOMPARE(boxes->Boxes()[0].caption, QStringLiteral("OVIX27 Error"));
    QCOMPARE(boxes->Boxes()[0].text, QString::fromUtf8(OVIX27_GetErrorString(kConnectionLost)));
    QVERIFY(WaitIdle(4000));

    QVERIFY(sim->Start());
    // The old run's reading is still shown; once cleared, the field gives NextText an empty text
    // to wait from, so a non-empty one belongs to the new run.
    Control<QLineEdit>("LCh1Edit")->clear();
    Control<QPushButton>("StartButton")->click();
    QVERIFY(!NextText("LCh1Edit", QString()).isEmpty());
    // Still the box of the first run, so the second raised none.
    QCOMPARE(boxes->Boxes().size(), std::size_t(1));
}

void tst_EndToEnd::noServerAtCreationThenFind()
{
    MakeForm();
    QCOMPARE(boxes->Boxes().size(), std::size_t(1));
    QCOMPARE(boxes->Boxes()[0].caption, QStringLiteral("OVIX_Crates Error"));
    QVERIFY(!Control<QComboBox>("CratesBox")->isEnabled());
    QVERIFY(!Control<QComboBox>("ModulesBox")->isEnabled());
    QVERIFY(!Control<QPushButton>("StartButton")->isEnabled());

    QVERIFY(sim->Start());
    Control<QPushButton>("FindOvixButton")->click();
    QCOMPARE(boxes->Boxes().size(), std::size_t(1));
    QCOMPARE(Control<QComboBox>("CratesBox")->currentText(), QStringLiteral("OVX-0001"));
    QVERIFY(Control<QComboBox>("CratesBox")->isEnabled());
    QCOMPARE(Control<QComboBox>("ModulesBox")->currentText(), QStringLiteral("Slot 3"));
    QVERIFY(Control<QPushButton>("StartButton")->isEnabled());
}

void tst_EndToEnd::closeDuringRunStopsAndReleases()
{
    QVERIFY(sim->Start());
    MakeForm();
    Control<QPushButton>("StartButton")->click();
    QVERIFY(!NextText("LCh1Edit", QString()).isEmpty());
    // During a run close() returns false and the window stays; it has to disappear later without a
    // second call, once the run has ended.
    QVERIFY(!form->close());
    QVERIFY(form->isVisible());
    QVERIFY(WaitUntil([&] { return !form->isVisible(); }, 5000));
    QVERIFY(boxes->Boxes().empty());
    QVERIFY2(SlotFree(3), "the module was not released");
}

// Two crates hold slot 4; another client has C2's module. A run of
// C2 / Slot 4 opens C2's module (busy), one of C1 / Slot 4 opens C1's.
void tst_EndToEnd::runOpensTheChosenCrate()
{
    QVERIFY(sim->Start({QStringLiteral("--crate"), QStringLiteral("C1:4=ovix27"), QStringLiteral("--crate"),
                        QStringLiteral("C2:4=ovix27")}));
    ModuleDescriptor other;
    OVIX27_Init(&other);
    // Taken before the window exists and held through both runs, so the same slot number is busy
    // in C2 and free in C1.
    QCOMPARE(OVIX27_Open(&other, 0x7F000001, 11111, "C2", 4), 0);

    MakeForm();
    auto *crates = Control<QComboBox>("CratesBox");
    QCOMPARE(crates->count(), 2);
    crates->setCurrentIndex(1);
    // setCurrentIndex does not emit activated as a user's choice does, so the handler is called
    // directly.
    form->CratesBoxChange(crates);
    QCOMPARE(Control<QComboBox>("ModulesBox")->currentText(), QStringLiteral("Slot 4"));
    Control<QPushButton>("StartButton")->click();
    QCOMPARE(boxes->Boxes().size(), std::size_t(1));
    QCOMPARE(boxes->Boxes()[0].caption, QStringLiteral("OVIX27_Error"));
    QCOMPARE(boxes->Boxes()[0].text, QString::fromUtf8(OVIX27_GetErrorString(kBusy)));
    QVERIFY(!form->IsRunning());

    crates->setCurrentIndex(0);
    form->CratesBoxChange(crates);
    Control<QPushButton>("StartButton")->click();
    QVERIFY(form->IsRunning());
    QVERIFY(!NextText("LCh1Edit", QString()).isEmpty());
    Control<QPushButton>("StopButton")->click();
    QVERIFY(WaitIdle(5000));
    QCOMPARE(boxes->Boxes().size(), std::size_t(1));
    OVIX27_Close(&other);
}

// Start succeeds, then no words come: after twice the block time the
// status line says so.
void tst_EndToEnd::statusSaysNoDataWhenTheStreamStalls()
{
    QVERIFY(sim->Start({QStringLiteral("--stall"), QStringLiteral("data")}));
    MakeForm();
    Control<QPushButton>("StartButton")->click();
    QVERIFY(form->IsRunning());
    auto *status = Control<QLabel>("StatusLabel");
    // Read straight after the click, so the counters must still be at zero.
    QVERIFY(status->text().contains("running for 0 s, 0 blocks"));
    QVERIFY2(WaitUntil([&] { return status->text().contains("no data for 2 s"); }, 5000), qPrintable(status->text()));
    Control<QPushButton>("StopButton")->click();
    QVERIFY(WaitIdle(5000));
    QVERIFY(status->text().contains("ended by Stop"));
}

// Sixteen channels recorded for about five seconds through the details
// panel: the file holds a row per block with the DC levels within the
// range's accuracy, and the sine on input 16 moves within and between
// blocks, in the file and in both plot views.
void tst_EndToEnd::recordedRunOfSixteenChannels()
{
    QVERIFY(sim->Start({QStringLiteral("--drift"), QStringLiteral("0")}));
    MakeForm();
    QTemporaryDir dir;
    const QString path = dir.filePath("run.csv");
    Control<QSpinBox>("LChCntEdit")->setValue(16);
    // Rows 5 to 16 keep their defaults; the checks on ch5 and ch16 below expect input 1 there, at
    // -3.5 V.
    SetRow(1, 2, 0, 0);   // input 2: -3 V
    SetRow(2, 5, 0, 0);   // input 5: -1.5 V
    SetRow(3, 9, 0, 1);   // input 9: +0.5 V on the 2 V range
    SetRow(4, 16, 0, 0);  // input 16: the sine
    Control<QPushButton>("DetailsButton")->click();
    auto *panel = form->findChild<OVIX27_DetailsPanel *>();
    QVERIFY(panel);
    // Replaces the question for a file name, so the test supplies its path without a dialog that
    // would wait for an operator.
    panel->AskFileName = [&](QWidget *, const QString &) { return path; };
    panel->RecordControl()->RecordButton()->click();
    QVERIFY(panel->RecordControl()->RecordButton()->isChecked());

    Control<QPushButton>("StartButton")->click();
    QVERIFY(form->IsRunning());
    // At about one block a second this gives some five blocks; the check below accepts four, which
    // leaves room for a slow start.
    QTest::qWait(5200);
    Control<QPushButton>("StopButton")->click();
    QVERIFY(WaitIdle(5000));
    QVERIFY(boxes->Boxes().empty());
    OVIX27_PlotView *plot = panel->PlotView();
    const int blocks = plot->TrendPointCount(3);
    QVERIFY2(blocks >= 4, qPrintable(QString::number(blocks)));
    QVERIFY(plot->BlockPointCount(3) > 100);
    panel->RecordControl()->RecordButton()->click();  // closes the file

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QStringList header;
    std::vector<QStringList> rows;
    QString last;
    // Lines with # are remarks, of which the last one is kept for the check of the end mark; the
    // first other line is the header and the rest are rows.
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith('#')) {
            last = line;
            continue;
        }
        if (header.isEmpty())
            header = line.split(',');
        else
            rows.push_back(line.split(','));
    }
    // The plot's trend serves as the count of blocks, and the file must have a row for each of
    // them.
    QCOMPARE(int(rows.size()), blocks);
    QVERIFY2(last.startsWith("# end"), qPrintable(last));
    // Finds columns by name, so their order in the file does not matter; -1 means absent.
    auto column = [&](const QString &name) { return int(header.indexOf(name)); };
    for (const char *name : {"ch1_mean", "ch2_mean", "ch3_mean", "ch4_min", "ch4_max", "ch16_mean"})
        QVERIFY2(column(name) >= 0, name);
    // Within a few millivolts: the noise of 0.5 mV averages out over a block.
    const struct { const char *column; double volts; } levels[] = {
        {"ch1_mean", DefaultLevel(2)}, {"ch2_mean", DefaultLevel(5)}, {"ch3_mean", DefaultLevel(9)},
        {"ch5_mean", DefaultLevel(1)}, {"ch16_mean", DefaultLevel(1)}};
    std::set<QString> sineMeans;
    for (const QStringList &row : rows) {
        // Checked before indexing, since a short row would have no field at some of the header's
        // positions.
        QCOMPARE(row.size(), header.size());
        for (const auto &level : levels)
            QVERIFY2(std::abs(row[column(level.column)].toDouble() - level.volts) < 0.01,
                     qPrintable(QString("%1 = %2").arg(level.column, row[column(level.column)])));
        const double low = row[column("ch4_min")].toDouble(), high = row[column("ch4_max")].toDouble();
        QVERIFY(high - low > 0.05);  // the sine moves within a block
        QVERIFY(low >= -1.6 && high <= 1.6);
        sineMeans.insert(row[column("ch4_mean")]);
    }
    // Means are compared as text: with 5 blocks the set must hold 5 different ones, so a block
    // written twice would fail.
    QCOMPARE(int(sineMeans.size()), blocks);  // and between blocks
}

// In each row, start is false for faults that show while the window is being built and true for
// those that need a run. With an empty caption no box is expected and code is not looked at.
void tst_EndToEnd::faultsShowTheirBox_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<bool>("start");
    QTest::addColumn<QString>("caption");  // empty: no box
    QTest::addColumn<int>("code");         // the box shows the library's text for it
    QTest::addColumn<bool>("startEnabled");

    // For example, fail("open", kBusy) gives the two arguments --fail and open=-2011.
    const auto fail = [](const char *op, int32_t code) {
        return QStringList{"--fail", QString::fromLatin1(op) + "=" + QString::number(code)};
    };
    QTest::newRow("crate list refused") << fail("crates", kCrateRefused) << false << "OVIX_Crates Error"
                                        << kCrateRefused << false;
    QTest::newRow("module table refused") << fail("modules", kCrateRefused) << false
                                          << "OVIX_GetCrateModules Error" << kCrateRefused << false;
    QTest::newRow("no crate") << QStringList{"--no-crates"} << false << QString() << 0 << false;
    QTest::newRow("crate without modules") << QStringList{"--crate", "EMPTY-1"} << false << QString() << 0
                                           << false;
    QTest::newRow("15-character serial") << QStringList{"--crate", "ABCDEFGHIJKLMNO:5=ovix27"} << true
                                         << QString() << 0 << true;
    // The list entry is read as its first 15 characters, a crate the server does not know.
    QTest::newRow("entry without zero byte") << QStringList{"--crate", "ABCDEFGHIJKLMNOP:5=ovix27"} << false
                                             << "OVIX_GetCrateModules Error" << kCrateUnknown << false;
    // The caption depends on the step: opening and configuration fail under OVIX27_Error with an
    // underscore, the later steps under OVIX27 Error with a space.
    QTest::newRow("open refused") << fail("open", kBusy) << true << "OVIX27_Error" << kBusy << true;
    QTest::newRow("configuration refused") << fail("setadc", kBadLogicalChannel) << true << "OVIX27_Error"
                                           << kBadLogicalChannel << true;
    QTest::newRow("calibration refused") << fail("calibrate", kBufferTooSmall) << true << "OVIX27 Error"
                                         << kBufferTooSmall << true;
    QTest::newRow("stop refused") << fail("stop", kBusy) << true << "OVIX27 Error" << kBusy << true;
    QTest::newRow("connection dropped") << QStringList{"--drop-after", "2"} << true << "OVIX27 Error"
                                        << kConnectionLost << true;
    QTest::newRow("stalled stop") << QStringList{"--stall", "stop"} << true << "OVIX27 Error" << kNoAnswer
                                  << true;
    // Our module library refuses the start itself when the module reports a
    // frame length that does not fit, before the worker sees it.
    QTest::newRow("frame length 0") << QStringList{"--frame-length", "0"} << true << "OVIX27 Error"
                                    << kBadFrameLength << true;
    QTest::newRow("frame length 20000") << QStringList{"--frame-length", "20000"} << true << "OVIX27 Error"
                                        << kBadFrameLength << true;
}

void tst_EndToEnd::faultsShowTheirBox()
{
    QFETCH(QStringList, flags);
    QFETCH(bool, start);
    QFETCH(QString, caption);
    QFETCH(int, code);
    QFETCH(bool, startEnabled);

    QVERIFY2(sim->Start(flags), qPrintable(sim->Error()));
    MakeForm();
    int slot = 0;
    if (start) {
        QVERIFY(Control<QPushButton>("StartButton")->isEnabled());
        // "Slot 5" without its first five characters is "5"; slot stays 0 for rows that do not
        // start a run.
        slot = Control<QComboBox>("ModulesBox")->currentText().mid(5).toInt();
        Control<QPushButton>("StartButton")->click();
        // Stop is already off here if the run failed during the click, as with a refused open.
        if (Control<QPushButton>("StopButton")->isEnabled()) {
            // A fault that shows only at the stop needs a stop: after the first block.
            WaitUntil([&] { return !boxes->Boxes().empty(); }, 1500);
            // Asked again, since a dropped connection may have ended the run during the wait.
            if (Control<QPushButton>("StopButton")->isEnabled())
                Control<QPushButton>("StopButton")->click();
        }
        QVERIFY(WaitIdle(12000));
    }
    if (caption.isEmpty()) {
        QVERIFY(boxes->Boxes().empty());
    } else {
        // Exactly one: a fault must not raise a second box while the run is wound up.
        QCOMPARE(boxes->Boxes().size(), std::size_t(1));
        QCOMPARE(boxes->Boxes()[0].caption, caption);
        QCOMPARE(boxes->Boxes()[0].text, QString::fromUtf8(OVIX27_GetErrorString(code)));
    }
    // A failed run leaves Start usable for another try; where no module could be listed it stays
    // off.
    QCOMPARE(Control<QPushButton>("StartButton")->isEnabled(), startEnabled);
    QVERIFY(!Control<QPushButton>("StopButton")->isEnabled());
    // With every open refused, no other client can show that the slot is free.
    if (slot != 0 && !flags.contains("open=" + QString::number(kBusy)))
        QVERIFY2(SlotFree(slot), "the module was left open");
}

// Q_OBJECT in a source file needs its moc output included in that same file, after the class.
QTEST_MAIN(tst_EndToEnd)
#include "tst_e2e.moc"
