// The frequency field and the start sequence: the status chain, what reaches
// the descriptor and the worker, and the starts that must not happen.
#include "BoxWatcher.h"
#include "OVIX27_ProcessThread.h"
#include "WindowTests.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>

namespace d = ovixdouble;

namespace {

// Ends a run that a test started, serving the worker's calls meanwhile.
bool StopRun(TOVIX27TestForm &form)
{
    // The click is skipped when Stop is disabled, as it is after a refused start; with no run in
    // progress the wait below then succeeds at once.
    if (auto *stop = Find<QPushButton>(form, "StopButton"); stop->isEnabled())
        stop->click();
    // False means the form still ran after 10 seconds, so a caller's QVERIFY reports the hang and
    // the test binary goes on.
    return WaitUntil([&] { return !form.IsRunning(); }, 10000);
}

// Sets a box through its widget, so the form learns of the choice by the box's own change signals,
// as it would from a user.
void Select(TOVIX27TestForm &form, const char *name, int index)
{
    Find<QComboBox>(form, name)->setCurrentIndex(index);
}

}  // namespace

class tst_Start : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void frequency_data();
    void frequency();
    void statusChain_data();
    void statusChain();
    void descriptorAtSetADC_data();
    void descriptorAtSetADC();
    void openGetsTheSelectedSlot();
    void noSlotToStart_data();
    void noSlotToStart();
    void boxWithoutLibraryText_data();
    void boxWithoutLibraryText();
};

// Each data row starts here with an empty call record and the C locale, so neither scripts nor
// number formats carry over from the row before.
void tst_Start::init()
{
    d::Reset();
    QLocale::setDefault(QLocale::c());
}

// The default locale belongs to the whole process. Restoring it here and not at the end of
// frequency() also covers a failed QCOMPARE, which returns from the test early.
void tst_Start::cleanup() { QLocale::setDefault(QLocale::c()); }

// The expected text is 8000 / divider with up to 15 significant digits and no trailing zeros: 8000
// / 2 gives "4000", 8000 / 3 gives "2666.66666666667". The last row differs from the second in the
// locale alone and so checks the decimal separator.
void tst_Start::frequency_data()
{
    QTest::addColumn<int>("divider");
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("text");
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    QTest::newRow("2") << 2 << english << "4000";
    QTest::newRow("3") << 3 << english << "2666.66666666667";
    QTest::newRow("7") << 7 << english << "1142.85714285714";
    // A double-precision quotient would end in 6.
    QTest::newRow("106") << 106 << english << "75.4716981132075";
    QTest::newRow("8000") << 8000 << english << "1";
    QTest::newRow("3, comma") << 3 << QLocale(QLocale::German, QLocale::Germany) << "2666,66666666667";
}

void tst_Start::frequency()
{
    QFETCH(int, divider);
    QFETCH(QLocale, locale);
    QFETCH(QString, text);
    // The default has to be in place before the form is built, so that the form meets this locale
    // from its constructor on.
    QLocale::setDefault(locale);
    TOVIX27TestForm form;
    auto *spin = Find<QSpinBox>(form, "FreqDividerSpin");
    auto *freq = Find<QLineEdit>(form, "FreqEdit");
    // Away and back, so that every divider, 2 included, is a change.
    spin->setValue(divider == 5 ? 6 : 5);
    // Proves that the field followed the detour: divider 5 stands for 1600, which no row expects.
    // Without this check, a text left over from construction could pass for an update in the row
    // with divider 2.
    QVERIFY(freq->text() != text);
    spin->setValue(divider);
    QCOMPARE(freq->text(), text);
    QVERIFY(!freq->isEnabled());
}

// Each row lets one call of the start fail, and the list ends with what must follow. Close appears
// once Open has succeeded and is missing when Open itself was refused, as there is then nothing to
// close. The error text is looked up last, after the close.
void tst_Start::statusChain_data()
{
    QTest::addColumn<int>("openStatus");
    QTest::addColumn<int>("configStatus");
    QTest::addColumn<int>("adcStatus");
    QTest::addColumn<QStringList>("ops");
    QTest::newRow("open refused") << -21 << 0 << 0
                                  << QStringList{"OVIX27_Init", "OVIX27_Open", "OVIX27_GetErrorString"};
    QTest::newRow("read refused") << 0 << -22 << 0
                                  << QStringList{"OVIX27_Init", "OVIX27_Open", "OVIX27_GetConfig", "OVIX27_Close",
                                                 "OVIX27_GetErrorString"};
    QTest::newRow("send refused") << 0 << 0 << -23
                                  << QStringList{"OVIX27_Init", "OVIX27_Open", "OVIX27_GetConfig",
                                                 "OVIX27_CreateLChannel", "OVIX27_SetADC", "OVIX27_Close",
                                                 "OVIX27_GetErrorString"};
}

// Runs a start that fails at the row's step, then checks three things: the calls made, the one
// message box, and the button states both while the box is open and after it.
void tst_Start::statusChain()
{
    QFETCH(int, openStatus);
    QFETCH(int, configStatus);
    QFETCH(int, adcStatus);
    QFETCH(QStringList, ops);
    ScriptOneCrate({7});
    TOVIX27TestForm form;
    auto *start = Find<QPushButton>(form, "StartButton");
    auto *stop = Find<QPushButton>(form, "StopButton");
    // Scripted after the form is built, right before the click that uses them. A status of 0 lets
    // its call succeed, so the chain moves on to the next one.
    d::Script("OVIX27_Open", {openStatus});
    d::Script("OVIX27_GetConfig", {configStatus});
    d::Script("OVIX27_SetADC", {adcStatus});
    // Picks the first status that is not 0, in call order. For the row "read refused" that is 0,
    // then -22, so code is -22 and the box must carry the text set for it.
    const int code = openStatus ? openStatus : configStatus ? configStatus : adcStatus;
    d::SetErrorText(code, "module says " + std::to_string(code));

    BoxWatcher boxes;
    // Both flags start as the opposite of what is expected, so the test also fails if the hook is
    // never called.
    bool startAtBox = true, stopAtBox = false;
    // Returning true lets the watcher close the box. The buttons have to be read in here, because
    // by the time the click returns they have been switched back.
    boxes.SetOnOpen([&](QMessageBox *) {
        startAtBox = start->isEnabled();
        stopAtBox = stop->isEnabled();
        return true;
    });
    // The checks below follow without any wait, so the whole chain, box included, has to be
    // finished when click() returns.
    start->click();

    QCOMPARE(OpsOf("OVIX27_"), ops);
    QCOMPARE(d::Calls("OVIX27_GetErrorString").at(0).args.at(0), code);
    QCOMPARE(boxes.Boxes().size(), std::size_t(1));
    QCOMPARE(boxes.Boxes()[0].caption, QString("OVIX27_Error"));
    QCOMPARE(boxes.Boxes()[0].text, QString::fromStdString("module says " + std::to_string(code)));
    QCOMPARE(boxes.Boxes()[0].icon, QMessageBox::NoIcon);
    QCOMPARE(boxes.Boxes()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(!startAtBox);
    QVERIFY(stopAtBox);
    QVERIFY(start->isEnabled());
    QVERIFY(!stop->isEnabled());
    QVERIFY(!form.IsRunning());
    // A refused start must leave no worker behind as a child of the form, not even one that was
    // never started.
    QVERIFY(!form.findChild<ovix27_ProcessThread *>());
}

// The last two columns are the codes expected for the chosen list indexes. Sync index 0, 1, 2
// becomes 1, 2, 4, and auto index 0, 1 becomes 1, 2. The rows also cover the ends of several
// ranges, such as 1 and 16 channels, or an interval of 0 and of 65535.
void tst_Start::descriptorAtSetADC_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("divider");
    QTest::addColumn<bool>("therm");
    QTest::addColumn<int>("syncIndex");
    QTest::addColumn<int>("autoIndex");
    QTest::addColumn<int>("syncCode");
    QTest::addColumn<int>("calibrationMode");
    QTest::newRow("1 channel, Internal, Init") << 1 << 0 << 2 << false << 0 << 0 << 1 << 1;
    QTest::newRow("6 channels, Master, thermometer") << 6 << 1000 << 3 << true << 1 << 0 << 2 << 1;
    QTest::newRow("16 channels, External (Slave), thermometer, Auto")
        << 16 << 65535 << 8000 << true << 2 << 1 << 4 << 2;
    QTest::newRow("4 channels, Auto") << 4 << 12 << 106 << false << 0 << 1 << 1 << 2;
}

// The double's OVIX27_Init fills the descriptor with 0xA5 and its
// OVIX27_CreateLChannel gives the bytes (mode, channel, range), so the record
// at SetADC shows every field that the start wrote, and only those.
void tst_Start::descriptorAtSetADC()
{
    QFETCH(int, count);
    QFETCH(int, interval);
    QFETCH(int, divider);
    QFETCH(bool, therm);
    QFETCH(int, syncIndex);
    QFETCH(int, autoIndex);
    QFETCH(int, syncCode);
    QFETCH(int, calibrationMode);
    ScriptOneCrate({3});
    TOVIX27TestForm form;
    // These choices lead to the rows table below. Mode index 1 becomes 32 and index 2 becomes 40,
    // while channel and gain indexes go in unchanged. The mode of LCH3 and the channel of LCH4 are
    // left alone on purpose and must arrive as 0.
    Select(form, "LCH1_ModeBox", 1);
    Select(form, "LCH1_ChannelBox", 15);
    Select(form, "LCH1_GainBox", 1);
    Select(form, "LCH2_ModeBox", 2);
    Select(form, "LCH2_ChannelBox", 4);
    Select(form, "LCH2_GainBox", 2);
    Select(form, "LCH3_ChannelBox", 9);
    Select(form, "LCH4_ModeBox", 1);
    Select(form, "LCH4_GainBox", 2);
    Select(form, "SyncModeBox", syncIndex);
    Select(form, "AutocbrModeBox", autoIndex);
    Find<QSpinBox>(form, "LChCntEdit")->setValue(count);
    Find<QSpinBox>(form, "IntervalSpin")->setValue(interval);
    Find<QSpinBox>(form, "FreqDividerSpin")->setValue(divider);
    Find<QCheckBox>(form, "ThermCheckBox")->setChecked(therm);
    // One block of 10 words is enough to make the worker call the processing function once, which
    // the end of this test waits for.
    d::ScriptReceives({{10, 0, false}});

    Find<QPushButton>(form, "StartButton")->click();
    QVERIFY(form.IsRunning());
    QCOMPARE(d::Count("OVIX27_SetADC"), 1);
    // The double keeps the descriptor's bytes as they were at the moment of the call, so later
    // changes by the worker can't blur the result. The size check guards the memcpy below.
    const std::vector<uint8_t> bytes = d::Calls("OVIX27_SetADC")[0].record;
    QCOMPARE(bytes.size(), sizeof(ModuleDescriptor));
    ModuleDescriptor sent;
    std::memcpy(&sent, bytes.data(), sizeof sent);

    QCOMPARE(sent.LChCount, count);
    const uint8_t rows[4][3] = {{32, 15, 1}, {40, 4, 2}, {0, 9, 0}, {32, 0, 2}};
    for (int i = 0; i < OVIX27_MAX_LCHANNELS; ++i) {
        for (int b = 0; b < 3; ++b) {
            // With count 6, entries 0 to 3 must equal the rows table, 4 and 5 must be zero, and
            // from 6 on the 0xA5 filler must still stand. With count 1, entry 1 is already filler
            // although its boxes were set.
            const uint8_t expected = i >= count ? 0xA5 : i < 4 ? rows[i][b] : 0;
            QVERIFY2(sent.LChannels[i].Data[b] == expected, qPrintable(QString("entry %1 byte %2").arg(i).arg(b)));
        }
    }
    QCOMPARE(d::Count("OVIX27_CreateLChannel"), count);
    // The entries come from the window's own builder: it gives the same.
    for (int i = 0; i < 6; ++i) {
        // The builder is asked for six entries whatever the count is, so it has to work from the
        // boxes and not from the number of channels sent.
        const LogicalChannel built = form.BuildLogicalChannel(i);
        for (int b = 0; b < 3; ++b)
            QCOMPARE(int(built.Data[b]), i < 4 ? int(rows[i][b]) : 0);
    }
    QCOMPARE(int(sent.Interval), interval);
    QCOMPARE(int(sent.Features), therm ? 2 : 0);
    QCOMPARE(int(sent.AdcOptions), 0);
    QCOMPARE(int(sent.SyncMode), syncCode);
    QCOMPARE(sent.FreqDivider, divider);
    // Samples of bytes that the start must not write. A 0 here would mean that the descriptor was
    // cleared or that a field was written too wide.
    for (int offset : {733, 734, 735, 740, 743, 744, 831, 0, 339})
        QVERIFY2(bytes[std::size_t(offset)] == 0xA5, qPrintable(QString("byte %1").arg(offset)));

    // The worker got the calibration mode and the thermometer flag.
    const char *processing = therm ? "OVIX27_ProcessDataTherm" : "OVIX27_ProcessData";
    // Waiting for the function that matches the flag checks the flag itself: a worker that took
    // the wrong branch would never raise this count.
    QVERIFY(WaitUntil([&] { return d::Count(processing) >= 1; }));
    QCOMPARE(d::Calls(processing)[0].args.at(1), calibrationMode);
    QVERIFY(StopRun(form));
}

// Slots 2 and 12 are offered and list index 1 is chosen, so Open must get 12: the slot number, not
// the index and not the first slot.
void tst_Start::openGetsTheSelectedSlot()
{
    ScriptOneCrate({2, 12});
    TOVIX27TestForm form;
    Select(form, "ModulesBox", 1);
    Find<QPushButton>(form, "StartButton")->click();
    const auto opens = d::Calls("OVIX27_Open");
    QCOMPARE(opens.size(), std::size_t(1));
    QCOMPARE(opens[0].args, (std::vector<int64_t>{0x7F000001, 11111, 12}));
    QCOMPARE(opens[0].text, std::string("OVIX-0042"));
    QVERIFY(StopRun(form));
}

// Start stays disabled after the box when nothing is selected, but comes back when an entry is
// selected, even one without a usable slot.
void tst_Start::noSlotToStart_data()
{
    QTest::addColumn<QString>("entry");  // empty: nothing selected
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("startAfter");
    QTest::newRow("nothing selected") << "" << "No OVIX27 module is selected." << false;
    QTest::newRow("no slot number") << "Slot 17" << "The module entry \"Slot 17\" names no slot from 1 to 16."
                                    << true;
}

// Only a direct call can start without a slot: the box says why, and no
// call follows the initialisation.
void tst_Start::noSlotToStart()
{
    QFETCH(QString, entry);
    QFETCH(QString, text);
    QFETCH(bool, startAfter);
    // The crate is listed without modules, so the form finds nothing to select and keeps Start
    // disabled.
    d::SetCrates(CrateListOf({"OVIX-1"}));
    TOVIX27TestForm form;
    auto *modules = Find<QComboBox>(form, "ModulesBox");
    QCOMPARE(modules->currentIndex(), -1);
    QVERIFY(!Find<QWidget>(form, "StartButton")->isEnabled());
    if (!entry.isEmpty()) {
        modules->addItem(entry);
        modules->setCurrentIndex(0);
    }
    // Drops the calls made while the form was built; the list checked below then holds those of
    // the direct call alone.
    d::Reset();
    BoxWatcher boxes;
    // click() does nothing on a disabled button, hence the call of the handler itself.
    form.StartButtonClick(&form);
    QCOMPARE(OpsOf("OVIX27_"), QStringList{"OVIX27_Init"});
    QCOMPARE(boxes.Boxes().size(), std::size_t(1));
    QCOMPARE(boxes.Boxes()[0].caption, QString("OVIX27_Error"));
    QCOMPARE(boxes.Boxes()[0].text, text);
    QCOMPARE(Find<QWidget>(form, "StartButton")->isEnabled(), startAfter);
    QVERIFY(!Find<QWidget>(form, "StopButton")->isEnabled());
    QVERIFY(!form.IsRunning());
}

// Builds six failing calls, once with an empty error text and once with a null one. The first
// three rows of each kind fail while the form looks for crates and modules, the others during a
// start, and the caption tells these places apart.
void tst_Start::boxWithoutLibraryText_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("null");
    QTest::addColumn<QString>("caption");
    for (bool null : {false, true}) {
        const char *kind = null ? "null" : "empty";
        QTest::addRow("crate open, %s", kind) << "OVIX_Open" << -1003 << null << "OVIX_Crates Error";
        QTest::addRow("crate list, %s", kind) << "OVIX_GetCrates" << -1006 << null << "OVIX_Crates Error";
        QTest::addRow("module table, %s", kind) << "OVIX_GetCrateModules" << -1007 << null << "OVIX_GetCrateModules Error";
        QTest::addRow("module open, %s", kind) << "OVIX27_Open" << -2011 << null << "OVIX27_Error";
        QTest::addRow("read configuration, %s", kind) << "OVIX27_GetConfig" << -2004 << null << "OVIX27_Error";
        QTest::addRow("send configuration, %s", kind) << "OVIX27_SetADC" << -2013 << null << "OVIX27_Error";
    }
}

// A failure is decided by its status: when the library has no text for the
// code, the box shows the program's own, naming the code.
void tst_Start::boxWithoutLibraryText()
{
    QFETCH(QString, op);
    QFETCH(int, code);
    QFETCH(bool, null);
    QFETCH(QString, caption);
    ScriptOneCrate({3});
    if (null)
        d::SetNullErrorText(code);
    else
        d::SetErrorText(code, "");
    // Set after ScriptOneCrate, so that the crate and its module are there and the calls ahead of
    // the failing one can succeed.
    d::Script(op.toStdString(), {code});
    // The watcher must exist before the form: the crate calls fail inside the form's constructor,
    // and their box opens there.
    BoxWatcher boxes;
    TOVIX27TestForm form;
    // A crate failure has already shown its box by now. A click is needed just for the module
    // calls, which the start makes.
    if (op.startsWith("OVIX27_"))
        Find<QPushButton>(form, "StartButton")->click();
    QCOMPARE(boxes.Boxes().size(), std::size_t(1));
    QCOMPARE(boxes.Boxes()[0].caption, caption);
    QCOMPARE(boxes.Boxes()[0].text,
             QString("The module library reported error code %1 and gave no text for it.").arg(code));
    QVERIFY(!form.IsRunning());
}

WINDOW_TEST(tst_Start, "start")
#include "tst_start.moc"
