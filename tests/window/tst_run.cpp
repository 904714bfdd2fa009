// Whole runs: the buttons through a run, discoveries during it, the release
// of the finished worker, Stop, and closing the window in every phase.
#include "BoxWatcher.h"
#include "OVIX27_ProcessThread.h"
#include "WindowTests.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

namespace d = ovixdouble;

namespace {

// A window that found one OVIX27 in slot 5 and is shown.
std::unique_ptr<TOVIX27TestForm> ShownWindow()
{
    ScriptOneCrate({5});
    auto form = std::make_unique<TOVIX27TestForm>();
    form->show();
    return form;
}

ovix27_ProcessThread *WorkerOf(TOVIX27TestForm &form) { return form.findChild<ovix27_ProcessThread *>(); }

bool Enabled(TOVIX27TestForm &form, const char *name) { return Find<QWidget>(form, name)->isEnabled(); }

// Stops a run that a close failed to stop, after limitMs, so that such a
// fault fails the test instead of hanging it.
class StopGuard
{
public:
    StopGuard(TOVIX27TestForm &form, int limitMs)
    {
        QTimer::singleShot(limitMs, &timer, [&form, this] {
            if (auto *worker = WorkerOf(form); worker && form.IsRunning()) {
                forced = true;
                worker->SetState(ovix27_ProcessThread::StateStopRequested);
            }
        });
    }
    bool forced = false;

private:
    QObject timer;
};

}  // namespace

class tst_Run : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void buttonsThroughARun();
    void discoveryDuringARun_data();
    void discoveryDuringARun();
    void closeWithNoRun();
    void closeDuringARun();
    void closeAfterStop();
    void closeWhileTheWorkersBoxIsOpen();
    void nestedClose();
    void destroyedDuringARun();
};

void tst_Run::init() { d::Reset(); }

void tst_Run::buttonsThroughARun()
{
    auto form = ShownWindow();
    // No worker yet: Stop only disables itself.
    form->StopButtonClick(form.get());
    QVERIFY(!Enabled(*form, "StopButton"));
    QVERIFY(Enabled(*form, "StartButton"));
    QVERIFY(!form->IsRunning());

    d::ScriptReceives({{4000, 0, false}});
    d::ScriptProcessing({{0, {1.25, 2.5, -3.75, 4}, {}}});
    Find<QSpinBox>(*form, "LChCntEdit")->setValue(4);
    Find<QPushButton>(*form, "StartButton")->click();
    QVERIFY(form->IsRunning());
    QVERIFY(!Enabled(*form, "StartButton"));
    QVERIFY(Enabled(*form, "StopButton"));
    QPointer<ovix27_ProcessThread> worker = WorkerOf(*form);
    QVERIFY(worker);
    QVERIFY(WaitUntil([&] { return Find<QLineEdit>(*form, "LCh4Edit")->text() == "4"; }));
    QCOMPARE(Find<QLineEdit>(*form, "LCh1Edit")->text(), QString("1.25"));

    Find<QPushButton>(*form, "StopButton")->click();
    QVERIFY(!Enabled(*form, "StopButton"));
    QVERIFY(!Enabled(*form, "StartButton"));
    QVERIFY(WaitUntil([&] { return !form->IsRunning(); }));
    QVERIFY(Enabled(*form, "StartButton"));
    QVERIFY(!Enabled(*form, "StopButton"));
    QCOMPARE(d::Count("OVIX27_Stop"), 1);
    QCOMPARE(d::Count("OVIX27_Close"), 1);

    // The finished worker is released, and nothing reaches it afterwards.
    QVERIFY(WaitUntil([&] { return worker.isNull(); }));
    form->StopButtonClick(form.get());
    QVERIFY(!Enabled(*form, "StopButton"));
    QVERIFY(Enabled(*form, "StartButton"));

    // A second run starts afresh.
    Find<QPushButton>(*form, "StartButton")->click();
    QVERIFY(form->IsRunning());
    QCOMPARE(d::Count("OVIX27_Init"), 2);
    Find<QPushButton>(*form, "StopButton")->click();
    QVERIFY(WaitUntil([&] { return !form->IsRunning(); }));
}

void tst_Run::discoveryDuringARun_data()
{
    QTest::addColumn<bool>("slotsFound");
    QTest::newRow("slots found") << true;
    QTest::newRow("no slot found") << false;
}

// Start stays disabled while the run lasts, and afterwards unless a module
// item is selected.
void tst_Run::discoveryDuringARun()
{
    QFETCH(bool, slotsFound);
    auto form = ShownWindow();
    Find<QPushButton>(*form, "StartButton")->click();
    QVERIFY(form->IsRunning());

    d::SetModules(slotsFound ? Ovix27Slots({1, 9}) : ovix::ModuleTypeTable{});
    Find<QPushButton>(*form, "FindOvixButton")->click();
    QVERIFY(!Enabled(*form, "StartButton"));
    QVERIFY(Enabled(*form, "StopButton"));
    QCOMPARE(Find<QComboBox>(*form, "ModulesBox")->count(), slotsFound ? 2 : 0);

    Find<QPushButton>(*form, "StopButton")->click();
    QVERIFY(WaitUntil([&] { return !form->IsRunning(); }));
    QCOMPARE(Enabled(*form, "StartButton"), slotsFound);
    QVERIFY(!Enabled(*form, "StopButton"));
}

// No run: the close neither stops nor waits, so not even one pass of event
// processing happens inside it.
void tst_Run::closeWithNoRun()
{
    auto form = ShownWindow();
    bool processed = false;
    QTimer::singleShot(0, form.get(), [&] { processed = true; });
    QVERIFY(form->close());
    QVERIFY(!processed);
    QVERIFY(!form->isVisible());
    QVERIFY(!form->IsRunning());
    QCOMPARE(d::Count("OVIX27_Stop"), 0);
}

// The run is in a receive when the close comes; the block that then arrives
// is still shown while the close waits, and the window closes after the run.
void tst_Run::closeDuringARun()
{
    auto form = ShownWindow();
    d::ScriptReceives({{4000, 0, true}});
    d::ScriptProcessing({{0, {7.5}, {}}});
    Find<QPushButton>(*form, "StartButton")->click();
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 1; }));

    StopGuard guard(*form, 8000);
    QTimer::singleShot(300, [] { d::ReleaseGate(); });
    QVERIFY(form->close());
    QVERIFY(!guard.forced);
    QVERIFY(!form->isVisible());
    QVERIFY(!form->IsRunning());
    QCOMPARE(Find<QLineEdit>(*form, "LCh1Edit")->text(), QString("7.5"));
    QCOMPARE(d::Count("OVIX27_Recv"), 1);
    QCOMPARE(d::Count("OVIX27_Stop"), 1);
    QVERIFY(!Enabled(*form, "StopButton"));
}

// After Stop the close sends the request again: here the worker is put back
// to running after the click, so only that second request ends the run.
void tst_Run::closeAfterStop()
{
    auto form = ShownWindow();
    d::ScriptReceives({{0, 0, true}});
    Find<QPushButton>(*form, "StartButton")->click();
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 1; }));
    Find<QPushButton>(*form, "StopButton")->click();
    WorkerOf(*form)->SetState(ovix27_ProcessThread::StateRunning);

    StopGuard guard(*form, 8000);
    QTimer::singleShot(100, [] { d::ReleaseGate(); });
    QVERIFY(form->close());
    QVERIFY(!guard.forced);
    QVERIFY(!form->IsRunning());
    QVERIFY(!form->isVisible());
}

// The worker's error box runs on the window thread while the worker waits
// for it: a close then is remembered, and done once the run has ended.
void tst_Run::closeWhileTheWorkersBoxIsOpen()
{
    auto form = ShownWindow();
    d::ScriptReceives({{-31, 0, false}});
    d::SetErrorText(-31, "connection lost");
    BoxWatcher boxes;
    bool closedAtBox = true;
    bool visibleAfterClose = false;
    boxes.SetOnOpen([&](QMessageBox *) {
        closedAtBox = form->close();
        visibleAfterClose = form->isVisible();
        return true;
    });
    Find<QPushButton>(*form, "StartButton")->click();
    QVERIFY(boxes.WaitForBoxes(1));
    QCOMPARE(boxes.Boxes()[0].caption, QString("OVIX27 Error"));
    QCOMPARE(boxes.Boxes()[0].text, QString("connection lost"));
    QVERIFY(!closedAtBox);
    QVERIFY(visibleAfterClose);

    QVERIFY(WaitUntil([&] { return !form->isVisible(); }));
    QVERIFY(!form->IsRunning());
    QCOMPARE(boxes.Boxes().size(), std::size_t(1));
    QCOMPARE(d::Count("OVIX27_Close"), 1);
}

// A close that arrives during the wait of another is ignored, whether it
// comes through close() or as a bare close event; the outer one closes the
// window once the run has ended.
void tst_Run::nestedClose()
{
    auto form = ShownWindow();
    d::ScriptReceives({{0, 0, true}});
    Find<QPushButton>(*form, "StartButton")->click();
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 1; }));

    bool eventAccepted = true;
    bool visibleInside = false;
    bool runningInside = false;
    QTimer::singleShot(50, form.get(), [&] {
        form->close();
        QCloseEvent event;
        QCoreApplication::sendEvent(form.get(), &event);
        eventAccepted = event.isAccepted();
        visibleInside = form->isVisible();
        runningInside = form->IsRunning();
        d::ReleaseGate();
    });
    StopGuard guard(*form, 8000);
    QVERIFY(form->close());
    QVERIFY(!eventAccepted);
    QVERIFY(visibleInside);
    QVERIFY(runningInside);
    QVERIFY(!guard.forced);
    QVERIFY(!form->isVisible());
    QVERIFY(!form->IsRunning());
}

// A window destroyed without a close still ends its run first.
void tst_Run::destroyedDuringARun()
{
    auto form = ShownWindow();
    Find<QPushButton>(*form, "StartButton")->click();
    QVERIFY(form->IsRunning());
    form.reset();
    QCOMPARE(d::Count("OVIX27_Stop"), 1);
    QCOMPARE(d::Count("OVIX27_Close"), 1);
}

WINDOW_TEST(tst_Run, "run")
#include "tst_run.moc"
