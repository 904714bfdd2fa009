/*
 * Runs the worker thread against a scripted double of the module library and checks its calls, its
 * display and its final state. A test scripts receives, processing results and statuses, starts
 * the worker, and waits with WaitUntil, which keeps the window thread free for the fields and
 * boxes that the worker needs. Some receives are held at a gate, so that the test can change the
 * descriptor or the state at a known point and then release it. init() builds a new worker for
 * each row, and cleanup() stops one that a failed check left running.
 */
#include "BoxWatcher.h"
#include "OVIX27_ProcessThread.h"
#include "OvixDouble.h"

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <cstring>
#include <memory>
#include <thread>

namespace d = ovixdouble;

namespace {

using Worker = ovix27_ProcessThread;

// The library ops in call order, without the error-text look-ups, which may
// come at any point before the box.
QStringList ModuleOps()
{
    // Built from the double's record at the time of the call, so a complete list needs a finished
    // worker.
    QStringList ops;
    for (const auto &op : d::Ops())
        if (op != "OVIX27_GetErrorString")
            ops << QString::fromStdString(op);
    return ops;
}

// Makes a list of the same type as ModuleOps() returns, so that QCOMPARE can compare the two and
// print where they differ.
QStringList Ops(std::initializer_list<const char *> names)
{
    QStringList ops;
    for (const char *name : names)
        ops << QString::fromLatin1(name);
    return ops;
}

}  // namespace

class tst_Worker : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void runShowsFirstValuesAndStops();
    void callsComeFromWorkerThreadDisplayFromWindowThread();
    void blockSize_data();
    void blockSize();
    void blockSizeReadAfreshEachPass();
    void badFrameLengthEndsRun_data();
    void badFrameLengthEndsRun();
    void processingGetsWordsReceivedAndMode_data();
    void processingGetsWordsReceivedAndMode();
    void receiveBeyondRequestEndsRun_data();
    void receiveBeyondRequestEndsRun();
    void emptyReceivesRunUntilStopped();
    void calibrationOrStartRefused_data();
    void calibrationOrStartRefused();
    void loopEndingErrorIsReported_data();
    void loopEndingErrorIsReported();
    void stopRefusedAfterStopRequest();
    void stopRequestDuringReceiveFinishesPass();
    void stopRequestBeforeStartStands();
    void thermometerField_data();
    void thermometerField();
    void thermometerKeptWhenBlockHasNoneOrFlagCleared();
    void resultFieldsFollowChannelCount_data();
    void resultFieldsFollowChannelCount();
    void errorBoxBelongsToWorker();
    void failureWithoutLibraryText_data();
    void failureWithoutLibraryText();
    void blockSinkGetsEachConvertedBlock();

private:
    // Helpers, not slots: QTest runs private slots as tests, so these must stay outside the
    // section above.
    void StartWorker();
    bool WaitFinished(int ms = 5000);
    void StopAndWait();
    QString FieldTexts() const;

    // The worker holds pointers to this descriptor and to the fields below. Members are destroyed
    // in reverse order, so the worker, declared last, goes before anything it points to.
    ModuleDescriptor module{};
    QLineEdit fields[4];
    QLineEdit therm;
    std::unique_ptr<BoxWatcher> boxes;
    std::unique_ptr<Worker> worker;
};

// The defaults are four channels and divider 2. With a frame length of 10 they give a request of
// 8000 / 2 / 10 = 400 frames, or 4000 words, which many tests rely on when they script a receive
// of 4000.
void tst_Worker::init()
{
    d::Reset();
    std::memset(&module, 0, sizeof module);
    module.LChCount = 4;
    module.FreqDivider = 2;
    for (auto &field : fields)
        field.setText("keep");
    // "keep" marks a field that nobody has written. Tests look for it to prove that a value was
    // not shown.
    therm.setText("keep");
    boxes = std::make_unique<BoxWatcher>();
    worker = std::make_unique<Worker>(true);
    worker->ModuleRef = &module;
    worker->CalibrationMode = 1;
    // Binds entries 0 to 3. A test that wants a field at a higher entry has to bind it itself
    // before the start.
    for (int i = 0; i < 4; ++i)
        worker->ResultFields[i] = &fields[i];
    worker->ThermField = &therm;
}

void tst_Worker::cleanup()
{
    // A failed check can leave the worker running: stop it with the window
    // thread free, since its destructor waits for the thread.
    boxes->SetOnOpen(nullptr);
    if (worker->isRunning()) {
        // The state alone is not enough if the worker is held in a scripted receive. Releasing the
        // gate as well lets that call return, so the loop can see the request.
        worker->SetState(Worker::StateStopRequested);
        d::ReleaseGate();
        if (!WaitFinished(15000))
            worker.release();  // still blocked: leaking it beats hanging the run
    }
    // After release() above this does nothing. Otherwise the worker goes first, while the watcher
    // is still there for any box it may open.
    worker.reset();
    boxes.reset();
}

void tst_Worker::StartWorker() { worker->start(); }

// Waits by serving events instead of calling QThread::wait(). Displays and error boxes run in the
// window thread, so a blocking wait could keep the worker from ever finishing.
bool tst_Worker::WaitFinished(int ms)
{
    return WaitUntil([this] { return worker->isFinished(); }, ms);
}

// A failed QVERIFY returns from this helper alone. The test is marked as failed, but its caller
// carries on with its next line.
void tst_Worker::StopAndWait()
{
    worker->SetState(Worker::StateStopRequested);
    QVERIFY(WaitFinished());
}

// Joins the four channel fields, so that one comparison covers them all and shows the others when
// one is wrong. The thermometer field is checked separately.
QString tst_Worker::FieldTexts() const
{
    QStringList texts;
    for (const auto &field : fields)
        texts << field.text();
    return texts.join('|');
}

// One block with data, then empty receives until the stop. Once the script is used up the double
// delivers no words, which is why processing must have been called exactly once.
void tst_Worker::runShowsFirstValuesAndStops()
{
    d::SetFrameLength(10);
    d::ScriptReceives({{4000, 0, false}});
    d::ScriptProcessing({{0, {1.5, -2.25, 3, 1e-6}, {}}});
    StartWorker();
    // The second receive can't begin before the first pass is over, so the fields are certain to
    // hold the first block's values here.
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 2; }));
    QCOMPARE(FieldTexts(), QString("1.5|-2.25|3|1E-6"));
    StopAndWait();

    QCOMPARE(worker->GetState(), int32_t(Worker::StateFinished));
    QVERIFY(boxes->Boxes().empty());
    const QStringList ops = ModuleOps();
    // The number of empty receives before the stop depends on timing. The order is therefore
    // checked at both ends of the list, and the middle is covered by the counts.
    QCOMPARE(ops.mid(0, 4), Ops({"OVIX27_Calibrate", "OVIX27_Start", "OVIX27_Recv", "OVIX27_ProcessData"}));
    QCOMPARE(ops.mid(ops.size() - 2), Ops({"OVIX27_Stop", "OVIX27_Close"}));
    QCOMPARE(ops.count("OVIX27_ProcessData"), 1);
    QCOMPARE(ops.count("OVIX27_Stop"), 1);
}

void tst_Worker::callsComeFromWorkerThreadDisplayFromWindowThread()
{
    QThread *displayThread = nullptr;
    QObject scope;  // ends the connection with the test
    // A direct connection runs the lambda in whichever thread changes the text. With a queued one
    // it would be the receiver's thread, and the check would prove nothing.
    connect(&fields[0], &QLineEdit::textChanged, &scope,
            [&displayThread] { displayThread = QThread::currentThread(); }, Qt::DirectConnection);
    d::ScriptReceives({{4000, 0, false}});
    d::ScriptProcessing({{0, {7}, {}}});
    StartWorker();
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_ProcessData") >= 1; }));
    StopAndWait();

    QCOMPARE(displayThread, qApp->thread());
    const auto calls = d::Calls();
    QVERIFY(!calls.empty());
    const std::thread::id workerThread = calls.front().thread;
    QVERIFY(workerThread != std::this_thread::get_id());
    // Includes the error-text look-ups, if there are any, because the list is taken unfiltered
    // from the double.
    for (const auto &call : calls)
        QVERIFY2(call.thread == workerThread, call.op.c_str());
}

// The request is a whole number of frames: 8000 / divider / frame length, rounded down but at
// least 1, times the frame length. For divider 2 and frame 12 that is 4000 / 12 = 333 frames, or
// 3996 words. A divider of 0 or below asks for one frame.
void tst_Worker::blockSize_data()
{
    QTest::addColumn<int>("divider");
    QTest::addColumn<int>("frameLength");
    QTest::addColumn<int>("count");

    QTest::newRow("divider 8000, frame 1: one frame") << 8000 << 1 << 1;
    QTest::newRow("divider 8000, frame 10: one frame") << 8000 << 10 << 10;
    QTest::newRow("divider 8000, frame 4000: one frame") << 8000 << 4000 << 4000;
    QTest::newRow("divider 2, frame 10: 400 frames") << 2 << 10 << 4000;
    QTest::newRow("divider 2, frame 12: 333 frames") << 2 << 12 << 3996;
    QTest::newRow("divider 3, frame 10: 266 frames, truncated") << 3 << 10 << 2660;
    QTest::newRow("frame above 4000: one frame") << 2 << 4001 << 4001;
    QTest::newRow("frame 8000 is accepted") << 2 << 8000 << 8000;
    // 287 x 7982 x 1875 wraps in 32 bits to 346454, which would ask for 43 frames.
    QTest::newRow("product beyond 32 bits") << 287 << 7982 << 7982;
    QTest::newRow("divider 0: one frame, no division by zero") << 0 << 10 << 10;
    QTest::newRow("negative divider: one frame") << -2 << 10 << 10;
}

void tst_Worker::blockSize()
{
    QFETCH(int, divider);
    QFETCH(int, frameLength);
    QFETCH(int, count);
    module.FreqDivider = divider;
    d::SetFrameLength(frameLength);
    StartWorker();
    // Two receives show that the size holds beyond the first pass.
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 2; }));
    StopAndWait();

    for (const auto &call : d::Calls("OVIX27_Recv"))
        QCOMPARE(call.args[0], int64_t(count));
    QCOMPARE(worker->GetState(), int32_t(Worker::StateFinished));
}

// Changes the divider and then the frame length in the middle of a run, and expects the next
// request to follow each change. A size computed once before the loop would stay at 4000.
void tst_Worker::blockSizeReadAfreshEachPass()
{
    d::SetFrameLength(10);
    // Both receives deliver nothing and are held at the gate. Nothing is processed, and the test
    // decides when each pass ends.
    d::ScriptReceives({{0, 0, true}, {0, 0, true}});
    StartWorker();
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 1; }));
    module.FreqDivider = 3;  // the worker is held in the receive; the gate orders these writes
    d::ReleaseGate();
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 2; }));
    module.FrameLength = 12;
    d::ReleaseGate();
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 3; }));
    StopAndWait();

    const auto recvs = d::Calls("OVIX27_Recv");
    QCOMPARE(recvs[0].args[0], int64_t(4000));
    QCOMPARE(recvs[1].args[0], int64_t(2660));
    QCOMPARE(recvs[2].args[0], int64_t(2664));  // 8000 / 3 / 12 = 222 frames
}

// The accepted range is 1 to 8000, so the rows lie just outside both ends and far beyond them. The
// last row starts with a good length and spoils it during the run, which shows that the check is
// made before each request.
void tst_Worker::badFrameLengthEndsRun_data()
{
    QTest::addColumn<int>("frameLength");
    QTest::addColumn<bool>("afterAPass");

    QTest::newRow("0") << 0 << false;
    QTest::newRow("-1") << -1 << false;
    QTest::newRow("8001") << 8001 << false;
    QTest::newRow("16000") << 16000 << false;
    QTest::newRow("lowest int") << int(INT32_MIN) << false;
    QTest::newRow("turns 0 after a good pass") << 0 << true;
}

void tst_Worker::badFrameLengthEndsRun()
{
    QFETCH(int, frameLength);
    QFETCH(bool, afterAPass);
    // In the last row the first receive is held, so that the bad length can be written while the
    // worker is inside a call and has not yet read it for its second pass.
    if (afterAPass) {
        d::SetFrameLength(10);
        d::ScriptReceives({{0, 0, true}});
    } else {
        d::SetFrameLength(frameLength);
    }
    StartWorker();
    if (afterAPass) {
        QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 1; }));
        module.FrameLength = frameLength;
        d::ReleaseGate();
    }
    QVERIFY(WaitFinished());

    // The bad length must not reach a receive: none at all, or just the one from the good pass.
    QCOMPARE(d::Count("OVIX27_Recv"), afterAPass ? 1 : 0);
    QCOMPARE(worker->GetState(), int32_t(Worker::StateFailed));
    QCOMPARE(boxes->Boxes().size(), std::size_t(1));
    const QString text = boxes->Boxes()[0].text;
    QVERIFY2(text.contains("frame length") && text.contains(QString::number(frameLength))
                 && text.contains("1 to 8000"),
             qPrintable(text));
    const QStringList ops = ModuleOps();
    // The length is examined after the module was started, so this failure has to stop and close
    // it like any other end of the loop.
    QCOMPARE(ops.mid(ops.size() - 2), Ops({"OVIX27_Stop", "OVIX27_Close"}));
    QCOMPARE(ops.count("OVIX27_Stop"), 1);
}

// Only the bit with value 2 decides which function is called. 3 has it set next to another bit,
// while 0xFD has every bit set but this one, so comparing the whole byte with 2 or with 0 would
// fail a row.
void tst_Worker::processingGetsWordsReceivedAndMode_data()
{
    QTest::addColumn<int>("calibrationMode");
    QTest::addColumn<int>("features");
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("otherOp");

    QTest::newRow("Init, no thermometer") << 1 << 0 << "OVIX27_ProcessData" << "OVIX27_ProcessDataTherm";
    QTest::newRow("Auto, thermometer") << 2 << 2 << "OVIX27_ProcessDataTherm" << "OVIX27_ProcessData";
    QTest::newRow("thermometer bit among others") << 1 << 3 << "OVIX27_ProcessDataTherm" << "OVIX27_ProcessData";
    QTest::newRow("other bits only") << 2 << 0xFD << "OVIX27_ProcessData" << "OVIX27_ProcessDataTherm";
}

void tst_Worker::processingGetsWordsReceivedAndMode()
{
    QFETCH(int, calibrationMode);
    QFETCH(int, features);
    QFETCH(QString, op);
    QFETCH(QString, otherOp);
    worker->CalibrationMode = calibrationMode;
    module.Features = static_cast<uint8_t>(features);
    // The first block is shorter than the 4000 words requested. Processing must be given 1234, or
    // it would convert words that did not arrive.
    d::ScriptReceives({{1234, 0, false}, {4000, 0, false}});
    StartWorker();
    QVERIFY(WaitUntil([&] { return d::Count(op.toStdString()) >= 2; }));
    StopAndWait();

    const auto recvs = d::Calls("OVIX27_Recv");
    QCOMPARE(recvs[0].args, (std::vector<int64_t>{4000, 2000}));
    const auto processing = d::Calls(op.toStdString());
    QCOMPARE(processing[0].args, (std::vector<int64_t>{1234, calibrationMode, 1}));
    QCOMPARE(processing[1].args, (std::vector<int64_t>{4000, calibrationMode, 1}));
    QCOMPARE(d::Count(otherOp.toStdString()), 0);
}

// Both counts exceed the 4000 words requested. 4001 is the smallest such count and shows that the
// limit is the request itself.
void tst_Worker::receiveBeyondRequestEndsRun_data()
{
    QTest::addColumn<int>("received");

    QTest::newRow("one word over") << 4001;
    QTest::newRow("beyond the buffers") << 20000;
}

void tst_Worker::receiveBeyondRequestEndsRun()
{
    QFETCH(int, received);
    d::ScriptReceives({{received, 0, false}});
    StartWorker();
    QVERIFY(WaitFinished());

    // No processing call may appear between the receive and the stop, since the count can't be
    // trusted as a length. The fields then keep their old text as well.
    QCOMPARE(ModuleOps(), Ops({"OVIX27_Calibrate", "OVIX27_Start", "OVIX27_Recv", "OVIX27_Stop", "OVIX27_Close"}));
    QCOMPARE(FieldTexts(), QString("keep|keep|keep|keep"));
    QCOMPARE(worker->GetState(), int32_t(Worker::StateFailed));
    QCOMPARE(boxes->Boxes().size(), std::size_t(1));
    const QString text = boxes->Boxes()[0].text;
    QVERIFY2(text.contains(QString::number(received)) && text.contains("4000"), qPrintable(text));
}

// A receive of 0 words is neither an error nor a block: the loop goes on without processing or
// display until it is told to stop.
void tst_Worker::emptyReceivesRunUntilStopped()
{
    int writes = 0;
    QObject scope;
    for (auto *field : {&fields[0], &fields[1], &fields[2], &fields[3], &therm})
        connect(field, &QLineEdit::textChanged, &scope, [&writes] { ++writes; });
    // Turns the thermometer on, so that its field too would be written if an empty pass were
    // displayed.
    module.Features = 2;
    StartWorker();
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 10; }));
    QCOMPARE(worker->GetState(), int32_t(Worker::StateRunning));
    StopAndWait();

    QCOMPARE(d::Count("OVIX27_ProcessData") + d::Count("OVIX27_ProcessDataTherm"), 0);
    QCOMPARE(writes, 0);
    QCOMPARE(worker->GetState(), int32_t(Worker::StateFinished));
    QVERIFY(boxes->Boxes().empty());
    QCOMPARE(ModuleOps().mid(ModuleOps().size() - 2), Ops({"OVIX27_Stop", "OVIX27_Close"}));
}

// Any status other than 0 is a failure here, positive ones included. Stop is missing from all
// three lists because the module was never started, but Close must still follow.
void tst_Worker::calibrationOrStartRefused_data()
{
    QTest::addColumn<int>("calibrate");
    QTest::addColumn<int>("start");
    QTest::addColumn<QStringList>("ops");

    QTest::newRow("calibration refused") << -7 << 0 << Ops({"OVIX27_Calibrate", "OVIX27_Close"});
    QTest::newRow("calibration refused, positive code") << 9 << 0 << Ops({"OVIX27_Calibrate", "OVIX27_Close"});
    QTest::newRow("start refused")
        << 0 << -8 << Ops({"OVIX27_Calibrate", "OVIX27_Start", "OVIX27_Close"});
}

void tst_Worker::calibrationOrStartRefused()
{
    QFETCH(int, calibrate);
    QFETCH(int, start);
    QFETCH(QStringList, ops);
    const int code = calibrate != 0 ? calibrate : start;
    d::Script("OVIX27_Calibrate", {calibrate});
    d::Script("OVIX27_Start", {start});
    d::SetErrorText(code, "Modul antwortet nicht");
    // The statuses and the text are in place before the start, because calibration is the first
    // call the worker makes.
    StartWorker();
    QVERIFY(WaitFinished());

    QCOMPARE(ModuleOps(), ops);
    QCOMPARE(worker->GetState(), int32_t(Worker::StateFailed));
    QCOMPARE(boxes->Boxes().size(), std::size_t(1));
    QCOMPARE(boxes->Boxes()[0].caption, QString("OVIX27 Error"));
    QCOMPARE(boxes->Boxes()[0].text, QString("Modul antwortet nicht"));
}

// The error that ended the loop is the one shown: with -20 from processing and -30 from the stop,
// the box must name -20. A block whose processing failed is still displayed and counts in
// passesShown, whereas a failed receive shows nothing.
void tst_Worker::loopEndingErrorIsReported_data()
{
    QTest::addColumn<QList<int>>("receives");
    QTest::addColumn<QList<int>>("processing");
    QTest::addColumn<int>("stop");
    QTest::addColumn<int>("shownCode");
    QTest::addColumn<int>("passesShown");

    QTest::newRow("processing error, stop succeeds") << QList<int>{4000} << QList<int>{-20} << 0 << -20 << 1;
    QTest::newRow("processing error, stop fails") << QList<int>{4000} << QList<int>{-20} << -30 << -20 << 1;
    // A positive status from processing is an error. A positive result from a receive is a number
    // of words, so there only negative values are errors.
    QTest::newRow("processing error after a good pass")
        << QList<int>{4000, 4000} << QList<int>{0, 5} << 0 << 5 << 2;
    QTest::newRow("receive error, stop succeeds") << QList<int>{-10} << QList<int>{} << 0 << -10 << 0;
    QTest::newRow("receive error, stop fails") << QList<int>{-10} << QList<int>{} << -30 << -10 << 0;
    QTest::newRow("receive error after a good and an empty pass")
        << QList<int>{4000, 0, -10} << QList<int>{0} << 0 << -10 << 1;
}

void tst_Worker::loopEndingErrorIsReported()
{
    QFETCH(QList<int>, receives);
    QFETCH(QList<int>, processing);
    QFETCH(int, stop);
    QFETCH(int, shownCode);
    QFETCH(int, passesShown);
    std::vector<d::Receive> scripted;
    for (int words : receives)
        scripted.push_back({words, 0, false});
    d::ScriptReceives(scripted);
    std::vector<d::Processing> outputs;
    // The first value is the number of the block, 1, 2 and so on. It has to differ from block to
    // block, because textChanged is not emitted when the same text is set again and the display
    // count would be too low.
    for (int i = 0; i < processing.size(); ++i)
        outputs.push_back({processing[i], {double(i + 1), 0.5, 0.25, 0.125}, {}});
    d::ScriptProcessing(outputs);
    d::Script("OVIX27_Stop", {stop});
    int displays = 0;
    QObject scope;
    connect(&fields[0], &QLineEdit::textChanged, &scope, [&displays] { ++displays; });
    StartWorker();
    QVERIFY(WaitFinished());

    // Equal counts mean that the loop ended right at the failing call and did not try another
    // pass.
    QCOMPARE(d::Count("OVIX27_Recv"), int(receives.size()));
    QCOMPARE(d::Count("OVIX27_ProcessData"), int(processing.size()));
    QCOMPARE(displays, passesShown);
    // The first field shows the number of the last block displayed, so for two passes the text is
    // "2|0.5|0.25|0.125".
    if (passesShown > 0)
        QCOMPARE(FieldTexts(), QString::number(passesShown) + "|0.5|0.25|0.125");
    else
        QCOMPARE(FieldTexts(), QString("keep|keep|keep|keep"));
    const QStringList ops = ModuleOps();
    QCOMPARE(ops.mid(ops.size() - 2), Ops({"OVIX27_Stop", "OVIX27_Close"}));
    QCOMPARE(ops.count("OVIX27_Stop"), 1);
    QCOMPARE(worker->GetState(), int32_t(Worker::StateFailed));
    QCOMPARE(boxes->Boxes().size(), std::size_t(1));
    // No text was set for these codes, so the double's default text for the code is expected,
    // which names the number.
    QCOMPARE(boxes->Boxes()[0].text, QString::fromStdString(d::ErrorText(shownCode)));
}

// A requested stop normally ends in StateFinished. When the module refuses it, the run counts as
// failed and the refusal is shown, yet Close is still called once.
void tst_Worker::stopRefusedAfterStopRequest()
{
    d::Script("OVIX27_Stop", {-30});
    d::SetErrorText(-30, "Stop refused by module");
    StartWorker();
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 1; }));
    worker->SetState(Worker::StateStopRequested);
    QVERIFY(WaitFinished());

    QCOMPARE(d::Count("OVIX27_Close"), 1);
    QCOMPARE(worker->GetState(), int32_t(Worker::StateFailed));
    QCOMPARE(boxes->Boxes().size(), std::size_t(1));
    QCOMPARE(boxes->Boxes()[0].text, QString("Stop refused by module"));
}

// The request arrives while a full block is on its way. The worker must still process and display
// that block before it stops, so no received data is dropped.
void tst_Worker::stopRequestDuringReceiveFinishesPass()
{
    d::ScriptReceives({{4000, 0, true}});
    d::ScriptProcessing({{0, {9.5, 8.5, 7.5, 6.5}, {}}});
    StartWorker();
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 1; }));
    worker->SetState(Worker::StateStopRequested);
    d::ReleaseGate();
    QVERIFY(WaitFinished());

    QCOMPARE(ModuleOps(), Ops({"OVIX27_Calibrate", "OVIX27_Start", "OVIX27_Recv", "OVIX27_ProcessData",
                               "OVIX27_Stop", "OVIX27_Close"}));
    QCOMPARE(FieldTexts(), QString("9.5|8.5|7.5|6.5"));
    QCOMPARE(worker->GetState(), int32_t(Worker::StateFinished));
    QVERIFY(boxes->Boxes().empty());
}

// Starting must not overwrite the request with StateRunning. The module is still calibrated,
// started, stopped and closed in order, but no receive is made.
void tst_Worker::stopRequestBeforeStartStands()
{
    worker->SetState(Worker::StateStopRequested);
    StartWorker();
    QVERIFY(WaitFinished());

    QCOMPARE(ModuleOps(), Ops({"OVIX27_Calibrate", "OVIX27_Start", "OVIX27_Stop", "OVIX27_Close"}));
    QCOMPARE(worker->GetState(), int32_t(Worker::StateFinished));
    QVERIFY(boxes->Boxes().empty());
}

// The first thermometer value of the block is shown: 21.5 and not 99. A block without values, or a
// cleared flag, leaves the field as it was.
void tst_Worker::thermometerField_data()
{
    QTest::addColumn<int>("features");
    QTest::addColumn<QList<double>>("thermValues");
    QTest::addColumn<QString>("shown");

    QTest::newRow("on, with values") << 2 << QList<double>{21.5, 99} << "21.5";
    QTest::newRow("on, block without values") << 2 << QList<double>{} << "keep";
    QTest::newRow("off") << 0 << QList<double>{21.5} << "keep";
}

// The channel fields are checked in each row as well, since the thermometer setting must not
// affect them.
void tst_Worker::thermometerField()
{
    QFETCH(int, features);
    QFETCH(QList<double>, thermValues);
    QFETCH(QString, shown);
    module.Features = static_cast<uint8_t>(features);
    d::ScriptReceives({{4000, 0, false}});
    d::ScriptProcessing({{0, {1, 2, 3, 4}, std::vector<double>(thermValues.begin(), thermValues.end())}});
    StartWorker();
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 2; }));
    StopAndWait();

    QCOMPARE(FieldTexts(), QString("1|2|3|4"));
    QCOMPARE(therm.text(), shown);
}

// Checks that an old thermometer value is not written again. Three blocks are processed with the
// flag on, off and on, and only the first carries thermometer values.
void tst_Worker::thermometerKeptWhenBlockHasNoneOrFlagCleared()
{
    module.Features = 2;
    // The second and third receives are held, which gives the test two points at which to change
    // the flag and the field while the worker waits.
    d::ScriptReceives({{4000, 0, false}, {4000, 0, true}, {4000, 0, true}});
    d::ScriptProcessing({{0, {1}, {21.5}}, {0, {2}, {}}, {0, {3}, {}}});
    StartWorker();
    // The second receive has begun, so the first block is fully displayed, and the worker is held
    // until the gate is released.
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 2; }));
    QCOMPARE(therm.text(), QString("21.5"));

    // Thermometer off while the count of the last block is still 1.
    therm.setText("keep");
    module.Features = 0;
    d::ReleaseGate();
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 3; }));
    // The second block went through the plain function, which reports no thermometer count; the
    // field must therefore depend on the flag as well.
    QCOMPARE(d::Count("OVIX27_ProcessData"), 1);
    QCOMPARE(fields[0].text(), QString("2"));
    QCOMPARE(therm.text(), QString("keep"));

    // On again, and a block without thermometer values.
    module.Features = 2;
    d::ReleaseGate();
    // The count includes the first block, so 2 means that the third has been processed.
    // StopAndWait then lets its pass finish before the fields are read.
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_ProcessDataTherm") >= 2; }));
    StopAndWait();
    QCOMPARE(fields[0].text(), QString("3"));
    QCOMPARE(therm.text(), QString("keep"));
}

// A field is written if its entry is below the channel count and has a field bound to it. 6
// channels skip the unbound entries 4 and 5. A count of 200 must stop at the end of the field
// table, and -1 writes nothing.
void tst_Worker::resultFieldsFollowChannelCount_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("extraShown");  // a field bound to entry 6

    QTest::newRow("6: entries 4 and 5 unbound") << 6 << "1.5|2.5|3.5|4.5" << "keep";
    QTest::newRow("2") << 2 << "1.5|2.5|keep|keep" << "keep";
    QTest::newRow("7: a bound entry 6 is shown") << 7 << "1.5|2.5|3.5|4.5" << "7.5";
    QTest::newRow("beyond the field table") << 200 << "1.5|2.5|3.5|4.5" << "7.5";
    QTest::newRow("negative") << -1 << "keep|keep|keep|keep" << "keep";
}

void tst_Worker::resultFieldsFollowChannelCount()
{
    QFETCH(int, channels);
    QFETCH(QString, shown);
    QFETCH(QString, extraShown);
    QLineEdit extra("keep");
    worker->ResultFields[6] = &extra;
    module.LChCount = channels;
    module.Features = 2;  // the thermometer field is not a channel field
    d::ScriptReceives({{4000, 0, false}});
    // Eight values, so that every entry up to the bound one has its own: entry 6 must show 7.5 and
    // not the fifth value that a packed list of fields would take.
    d::ScriptProcessing({{0, {1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5}, {}}});
    StartWorker();
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 2; }));
    StopAndWait();

    QCOMPARE(FieldTexts(), shown);
    QCOMPARE(extra.text(), extraShown);
    QCOMPARE(therm.text(), QString("keep"));
}

// The worker is not finished until its error box is closed. Meanwhile it still reports
// StateRunning and accepts a stop request, but the request does not hide the failure: the final
// state is StateFailed.
void tst_Worker::errorBoxBelongsToWorker()
{
    QSignalSpy finished(worker.get(), &QThread::finished);
    d::Script("OVIX27_Calibrate", {-7});
    int offers = 0;
    bool onWindowThread = false, modal = false, finishedWhileOpen = true;
    int32_t stateWhileOpen = -1, stateAfterRequest = -1;
    // The watcher offers the open box again until the hook returns true. Everything but the finish
    // check is read at the first offer, and the box stays open until the fifth.
    boxes->SetOnOpen([&](QMessageBox *box) {
        if (++offers == 1) {
            onWindowThread = box->thread() == qApp->thread();
            modal = box->isModal();
            // Written and read back inside the hook, while the worker waits for the box, so
            // nothing can change the state between the two calls.
            stateWhileOpen = worker->GetState();
            worker->SetState(Worker::StateStopRequested);
            stateAfterRequest = worker->GetState();
        }
        finishedWhileOpen = finishedWhileOpen && (worker->isFinished() || !finished.isEmpty());
        return offers >= 5;  // left open for a few ticks
    });
    StartWorker();
    QVERIFY(WaitFinished());

    QCOMPARE(offers, 5);
    QVERIFY(onWindowThread);
    QVERIFY(modal);
    QVERIFY(!finishedWhileOpen);
    QCOMPARE(stateWhileOpen, int32_t(Worker::StateRunning));
    QCOMPARE(stateAfterRequest, int32_t(Worker::StateStopRequested));
    QCOMPARE(worker->GetState(), int32_t(Worker::StateFailed));
    QCOMPARE(boxes->Boxes().size(), std::size_t(1));
    const SeenBox &box = boxes->Boxes()[0];
    QCOMPARE(box.caption, QString("OVIX27 Error"));
    QCOMPARE(box.text, QString("error -7"));
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
}

// Covers five calls that can fail during a run, each with an empty and with a null error text. The
// program's own sentence must replace both, and a null text must not be read as a string.
void tst_Worker::failureWithoutLibraryText_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("nullText");

    for (bool nullText : {false, true}) {
        const char *kind = nullText ? "null text" : "empty text";
        QTest::addRow("calibrate, %s", kind) << "OVIX27_Calibrate" << -2004 << nullText;
        QTest::addRow("start, %s", kind) << "OVIX27_Start" << -2029 << nullText;
        QTest::addRow("receive, %s", kind) << "OVIX27_Recv" << -2005 << nullText;
        QTest::addRow("processing, %s", kind) << "OVIX27_ProcessData" << -2024 << nullText;
        QTest::addRow("stop, %s", kind) << "OVIX27_Stop" << -2019 << nullText;
    }
}

// A failure is decided by its status: the box shows the program's own text
// naming the code when the library has none.
void tst_Worker::failureWithoutLibraryText()
{
    QFETCH(QString, op);
    QFETCH(int, code);
    QFETCH(bool, nullText);
    if (nullText)
        d::SetNullErrorText(code);
    else
        d::SetErrorText(code, "");
    // These two calls take their status from their own scripts. A negative word count is the
    // receive's error code, and processing needs a block of data first, or it would not be called.
    if (op == "OVIX27_Recv")
        d::ScriptReceives({{code, 0, false}});
    else if (op == "OVIX27_ProcessData")
        d::ScriptReceives({{4000, 0, false}}), d::ScriptProcessing({{code, {1, 2, 3, 4}, {}}});
    else
        d::Script(op.toStdString(), {code});
    StartWorker();
    // Stop is called when the loop ends, so this failure needs a run that is going well and is
    // then asked to stop. The other failures end the run by themselves.
    if (op == "OVIX27_Stop") {
        QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 1; }));
        worker->SetState(Worker::StateStopRequested);
    }
    QVERIFY(WaitFinished());

    const QString expected =
        QString("The module library reported error code %1 and gave no text for it.").arg(code);
    QCOMPARE(worker->GetState(), int32_t(Worker::StateFailed));
    QCOMPARE(boxes->Boxes().size(), std::size_t(1));
    QCOMPARE(boxes->Boxes()[0].caption, QString("OVIX27 Error"));
    QCOMPARE(boxes->Boxes()[0].text, expected);
    // Outcome() must hold the same sentence as the box, so that a caller can report the failure
    // without having watched the box.
    QCOMPARE(worker->Outcome(), expected);
    QCOMPARE(ModuleOps().last(), QString("OVIX27_Close"));
}

// Four receives give two calls of the sink. The empty one is no block, and the last fails in
// processing: its values are shown in the field but not handed on.
void tst_Worker::blockSinkGetsEachConvertedBlock()
{
    struct Seen {
        ovix::BlockStats stats;
        std::vector<double> values, therm;
        QString fieldAtCall;
        QThread *thread;
    };
    std::vector<Seen> seen;
    // The statistics take their layout from Settings, while the display and the choice of the
    // processing function follow the descriptor. The test sets both to two channels with
    // thermometer, so that they agree.
    worker->Settings.channelCount = 2;
    worker->Settings.thermometer = true;
    worker->BlockSink = [&](const ovix::BlockStats &stats, const ovix::BlockValues &values) {
        // The vectors copy the values during the call, so the checks after the run do not depend
        // on the worker's buffers.
        seen.push_back({stats, std::vector<double>(values.values, values.values + values.count),
                        std::vector<double>(values.therm, values.therm + values.thermCount), fields[0].text(),
                        QThread::currentThread()});
    };
    module.LChCount = 2;
    module.Features = 2;
    d::ScriptReceives({{4000, 0, false}, {0, 0, false}, {3000, 0, false}, {2000, 0, false}});
    d::ScriptProcessing({{0, {1.5, -2, 2.5, -4}, {21.5, 22.5}}, {0, {7, 8}, {}}, {-2024, {9, 9}, {}}});
    StartWorker();
    QVERIFY(WaitFinished());

    QCOMPARE(worker->GetState(), int32_t(Worker::StateFailed));  // the third block failed processing
    QCOMPARE(seen.size(), std::size_t(2));
    QCOMPARE(seen[0].thread, qApp->thread());
    QCOMPARE(seen[0].fieldAtCall, QString("1.5"));  // shown first, then handed on
    QCOMPARE(seen[0].stats.index, int64_t(0));
    QCOMPARE(seen[0].stats.wordsReceived, 4000);
    QCOMPARE(seen[0].stats.channelCount, 2);
    // The values alternate between the channels. 1.5, -2, 2.5, -4 gives channel 0 the values 1.5
    // and 2.5 with mean 2, and channel 1 the values -2 and -4 with minimum -4.
    QCOMPARE(seen[0].stats.channels[0].mean, 2.0);
    QCOMPARE(seen[0].stats.channels[1].min, -4.0);
    QCOMPARE(seen[0].stats.thermCount, 2);
    // The mean of 21.5 and 22.5, whereas the field shows just the first of them.
    QCOMPARE(seen[0].stats.thermMean, 22.0);
    QVERIFY(seen[0].stats.arrival.time_since_epoch().count() != 0);
    QCOMPARE(seen[0].therm, (std::vector<double>{21.5, 22.5}));
    QCOMPARE(seen[1].stats.index, int64_t(1));  // the empty receive is no block
    QCOMPARE(seen[1].stats.wordsReceived, 3000);
    QCOMPARE(seen[1].stats.thermCount, 0);
    QCOMPARE(seen[1].values, (std::vector<double>{7, 8}));
    // Equal times are accepted, as two scripted blocks can follow each other faster than the clock
    // advances.
    QVERIFY(seen[1].stats.secondsSinceStart >= seen[0].stats.secondsSinceStart);
    QCOMPARE(fields[0].text(), QString("9"));  // the failed block is still shown
}

// Called by the binary's main() before the display tests. A result other than 0 makes the whole
// program fail, but does not keep the display tests from running.
int RunWorkerTests(int argc, char **argv)
{
    tst_Worker tests;
    return QTest::qExec(&tests, argc, argv);
}

#include "tst_worker.moc"
