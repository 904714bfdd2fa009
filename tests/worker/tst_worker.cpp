#include "BoxWatcher.h"
#include "OVIX27_ProcessThread.h"
#include "OvixDouble.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace d = ovixdouble;

class tst_Worker : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void runShowsFirstValuesAndStops();

private:
    std::unique_ptr<ovix27_ProcessThread> MakeWorker();

    ModuleDescriptor module{};
    QLineEdit fields[4];
    QLineEdit therm;
};

void tst_Worker::init()
{
    d::Reset();
    std::memset(&module, 0, sizeof module);
    module.LChCount = 4;
    module.FreqDivider = 2;
    for (auto &field : fields)
        field.clear();
    therm.setText("0");
}

std::unique_ptr<ovix27_ProcessThread> tst_Worker::MakeWorker()
{
    auto worker = std::make_unique<ovix27_ProcessThread>(true);
    worker->ModuleRef = &module;
    worker->CalibrationMode = 1;
    for (int i = 0; i < 4; ++i)
        worker->ResultFields[i] = &fields[i];
    worker->ThermField = &therm;
    return worker;
}

void tst_Worker::runShowsFirstValuesAndStops()
{
    d::SetFrameLength(10);
    d::ScriptReceives({{4000, 0, false}});
    d::ScriptProcessing({{0, {1.5, -2.25, 3, 1e-6}, {}}});
    auto worker = MakeWorker();
    QSignalSpy finished(worker.get(), &QThread::finished);
    worker->start();
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 2; }));
    QCOMPARE(fields[1].text(), QString("-2.25"));
    QCOMPARE(fields[2].text(), QString("3"));
    QCOMPARE(fields[3].text(), QString("1E-6"));
    worker->SetState(ovix27_ProcessThread::StateStopRequested);
    QVERIFY(finished.wait(3000));
    QCOMPARE(worker->GetState(), int32_t(ovix27_ProcessThread::StateFinished));
    QCOMPARE(d::Calls("OVIX27_Recv")[0].args[0], 4000);
    QCOMPARE(d::Count("OVIX27_Stop"), 1);
    QCOMPARE(d::Count("OVIX27_Close"), 1);
}

QTEST_MAIN(tst_Worker)
#include "tst_worker.moc"
