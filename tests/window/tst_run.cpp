// Whole runs: the buttons through a run, discoveries during it, the release
// of the finished worker, Stop, and closing the window in every phase.
#include "BoxWatcher.h"
#include "OVIX27_ProcessThread.h"
#include "WindowTests.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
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
    void closesDuringARun_data();
    void closesDuringARun();
    void closeWhileTheWorkersBoxIsOpen_data();
    void closeWhileTheWorkersBoxIsOpen();
    void closeDuringAHandlersBox_data();
    void closeDuringAHandlersBox();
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

void tst_Run::closesDuringARun_data()
{
    QTest::addColumn<int>("closes");
    QTest::addColumn<bool>("stopFirst");
    QTest::newRow("one close") << 1 << false;
    QTest::newRow("two closes") << 2 << false;
    QTest::newRow("three closes") << 3 << false;
    QTest::newRow("close after Stop") << 1 << true;
}

// A close during a run sends the stop request and returns at once: the
// window stays shown, says it is stopping, shows the block that still
// arrives, and closes itself once the run has ended. Further closes change
// nothing.
void tst_Run::closesDuringARun()
{
    QFETCH(int, closes);
    QFETCH(bool, stopFirst);
    auto form = ShownWindow();
    d::ScriptReceives({{4000, 0, true}});
    d::ScriptProcessing({{0, {7.5}, {}}});
    Find<QPushButton>(*form, "StartButton")->click();
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 1; }));
    if (stopFirst)
        Find<QPushButton>(*form, "StopButton")->click();

    StopGuard guard(*form, 8000);
    for (int i = 0; i < closes; ++i) {
        QVERIFY(!form->close());
        QVERIFY(form->isVisible());
        QVERIFY(form->IsRunning());
    }
    QVERIFY2(Find<QLabel>(*form, "StatusLabel")->text().endsWith(QString::fromUtf8("stopping\u2026")),
             qPrintable(Find<QLabel>(*form, "StatusLabel")->text()));
    QVERIFY(!Enabled(*form, "StopButton"));
    d::ReleaseGate();
    QVERIFY(WaitUntil([&] { return !form->isVisible(); }));
    QVERIFY(!guard.forced);
    QVERIFY(!form->IsRunning());
    QCOMPARE(Find<QLineEdit>(*form, "LCh1Edit")->text(), QString("7.5"));
    QCOMPARE(d::Count("OVIX27_Recv"), 1);
    QCOMPARE(d::Count("OVIX27_Stop"), 1);
    QCOMPARE(d::Count("OVIX27_Close"), 1);
}

// The worker's error box runs on the window thread while the worker waits
// for it: a close then is remembered, the box stays until it is answered,
// and the window closes once the run has ended.
void tst_Run::closeWhileTheWorkersBoxIsOpen_data()
{
    QTest::addColumn<bool>("asTheWatchDoes");
    QTest::newRow("close()") << false;
    QTest::newRow("blocked close request") << true;
}

void tst_Run::closeWhileTheWorkersBoxIsOpen()
{
    QFETCH(bool, asTheWatchDoes);
    auto form = ShownWindow();
    d::ScriptReceives({{-31, 0, false}});
    d::SetErrorText(-31, "connection lost");
    BoxWatcher boxes;
    bool visibleAfterClose = false;
    bool closedAtBox = false;
    int offered = 0;
    boxes.SetOnOpen([&](QMessageBox *) {
        // Offered a few times: the box stays open after the close.
        if (++offered == 1) {
            if (asTheWatchDoes)
                form->RequestClose();
            else
                closedAtBox = form->close();
        }
        visibleAfterClose = form->isVisible();
        return offered >= 3;
    });
    Find<QPushButton>(*form, "StartButton")->click();
    QVERIFY(boxes.WaitForBoxes(1));
    QCOMPARE(boxes.Boxes()[0].caption, QString("OVIX27 Error"));
    QCOMPARE(boxes.Boxes()[0].text, QString("connection lost"));
    QVERIFY(visibleAfterClose);
    QVERIFY(!closedAtBox);

    QVERIFY(WaitUntil([&] { return !form->isVisible(); }));
    QVERIFY(!form->IsRunning());
    QCOMPARE(boxes.Boxes().size(), std::size_t(1));
    QCOMPARE(d::Count("OVIX27_Close"), 1);
}

void tst_Run::closeDuringAHandlersBox_data()
{
    QTest::addColumn<QString>("handler");
    QTest::addColumn<bool>("asTheWatchDoes");
    QTest::newRow("crate search, close()") << "FindOvixButton" << false;
    QTest::newRow("crate search, blocked close request") << "FindOvixButton" << true;
    QTest::newRow("start, close()") << "StartButton" << false;
    QTest::newRow("start, blocked close request") << "StartButton" << true;
}

// A close that arrives while a handler waits in its library call or its
// box is carried out once the handler has ended: never lost, never early.
void tst_Run::closeDuringAHandlersBox()
{
    QFETCH(QString, handler);
    QFETCH(bool, asTheWatchDoes);
    auto form = ShownWindow();
    if (handler == "FindOvixButton")
        d::Script("OVIX_Open", {-1001});
    else
        d::Script("OVIX27_Open", {-2011});
    BoxWatcher boxes;
    bool visibleInBox = false;
    boxes.SetOnOpen([&](QMessageBox *) {
        if (asTheWatchDoes)
            form->RequestClose();
        else
            form->close();
        visibleInBox = form->isVisible();
        return true;
    });
    Find<QPushButton>(*form, handler.toLatin1().constData())->click();
    QCOMPARE(boxes.Boxes().size(), std::size_t(1));
    QVERIFY(visibleInBox);
    QVERIFY(WaitUntil([&] { return !form->isVisible(); }));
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
