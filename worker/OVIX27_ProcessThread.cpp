/*
 * Runs a measurement on its own thread and passes its blocks and its failure to the thread this
 * object lives in. Execute hands RunMeasurement a set of hooks, through which the run learns
 * whether to go on, reports its start and delivers blocks. Deliveries and the error box hold the
 * worker until the other thread has handled them, so that thread needs a running event loop.
 * State, failure details and block time are shared under StateLock.
 */
#include "OVIX27_ProcessThread.h"

#include "OVIX27_Display.h"

#include <QLineEdit>

#include <algorithm>

struct ovix27_ProcessThread::RunHooks : ovix::MeasurementHooks {
    explicit RunHooks(ovix27_ProcessThread *worker) : Worker(worker) {}
    bool Running() override { return Worker->GetState() == StateRunning; }
    void OnStarted() override { Worker->NoteStarted(); }
    void OnBlock(const ovix::BlockStats &stats, const ovix::BlockValues &values) override
    {
        // The check runs on the worker's thread before the delivery; a block that ends the run is
        // still shown.
        if (Worker->BlockCheck && !Worker->BlockCheck(stats, values))
            Worker->EndAfterThisBlock();
        Worker->DeliverBlock(stats, values);
    }
    ovix27_ProcessThread *Worker;
};

ovix27_ProcessThread::ovix27_ProcessThread(bool CreateSuspended, QObject *parent)
    : QThread(parent)
{
    // Set before start(), since EnterRunning goes on only from StateCreated.
    SetState(StateCreated);
    if (!CreateSuspended)
        start();
}

ovix27_ProcessThread::~ovix27_ProcessThread()
{
    // Released once finished() has been handled; the thread itself may still
    // be returning from run() for a moment.
    wait();
}

void ovix27_ProcessThread::SetState(int32_t value)
{
    std::lock_guard<std::mutex> lock(StateLock);
    WorkerState = value;
}

int32_t ovix27_ProcessThread::GetState()
{
    std::lock_guard<std::mutex> lock(StateLock);
    return WorkerState;
}

QString ovix27_ProcessThread::Outcome() const
{
    std::lock_guard<std::mutex> lock(StateLock);
    return Failure;
}

int32_t ovix27_ProcessThread::FailureStatus() const
{
    std::lock_guard<std::mutex> lock(StateLock);
    return FailureCode;
}

std::string ovix27_ProcessThread::FailureCall() const
{
    std::lock_guard<std::mutex> lock(StateLock);
    return FailureOp;
}

// Moves on only from StateCreated, so a stop requested before the thread got this far is kept and
// Running() answers false.
bool ovix27_ProcessThread::EnterRunning()
{
    std::lock_guard<std::mutex> lock(StateLock);
    if (WorkerState != StateCreated)
        return false;
    WorkerState = StateRunning;
    return true;
}

void ovix27_ProcessThread::EndAfterThisBlock()
{
    std::lock_guard<std::mutex> lock(StateLock);
    if (WorkerState == StateRunning)
        WorkerState = StateStopRequested;
}

void ovix27_ProcessThread::NoteStarted()
{
    // On the worker's thread, right after OVIX27_Start wrote the frame length.
    const int32_t divider = ModuleRef->FreqDivider > 0 ? ModuleRef->FreqDivider : 2;
    const int32_t frame = std::clamp(ModuleRef->FrameLength, int32_t(1), kMaxFrameLength);
    // Words divided by words per second: at divider 2 the rate is 4000, so 2000 words take 0.5 s.
    const double seconds = ovix::BlockWords(divider, frame) / (8000.0 / divider);
    std::lock_guard<std::mutex> lock(StateLock);
    StartedBlockSeconds = seconds;
}

double ovix27_ProcessThread::BlockSeconds() const
{
    std::lock_guard<std::mutex> lock(StateLock);
    return StartedBlockSeconds;
}

void ovix27_ProcessThread::run() { Execute(); }

void ovix27_ProcessThread::Execute()
{
    ovix::MeasurementBuffers buffers;
    RunHooks hooks(this);
    EnterRunning();
    const ovix::RunOutcome outcome = ovix::RunMeasurement(ModuleRef, CalibrationMode, Settings, hooks, buffers);

    if (outcome.failed) {
        const QString text = QString::fromStdString(outcome.failure);
        {
            // The lock ends with this scope, before the box opens: a getter called on the window
            // thread while the worker waits there would otherwise deadlock.
            std::lock_guard<std::mutex> lock(StateLock);
            Failure = text;
            FailureCode = outcome.status;
            FailureOp = outcome.call ? outcome.call : "";
        }
        ShowError(text);
        SetState(StateFailed);
    } else {
        SetState(StateFinished);
    }
}

void ovix27_ProcessThread::DeliverBlock(const ovix::BlockStats &stats, const ovix::BlockValues &values)
{
    // The captured references stay valid because this call returns only after the lambda has run.
    QMetaObject::invokeMethod(
        this,
        [this, &stats, &values] {
            Block = &values;
            ShowResults();
            Block = nullptr;
            // A block with a nonzero status still reaches the fields, but not the sink.
            if (BlockSink && stats.processStatus == 0)
                BlockSink(stats, values);
        },
        Qt::BlockingQueuedConnection);
}

void ovix27_ProcessThread::ShowResults()
{
    if (!Block || !Block->values)
        return;
    const int32_t channels = ModuleRef->LChCount;
    // Channels beyond the last result field are not shown here.
    for (int32_t i = 0; i < channels && i < kResultFieldCount; ++i) {
        if (ResultFields[i])
            ResultFields[i]->setText(FormatValue(Block->values[i]));
    }
    if ((ModuleRef->Features & OVIX27_FEATURE_THERM) && Block->therm && Block->thermCount != 0 && ThermField)
        ThermField->setText(FormatValue(Block->therm[0]));
}

void ovix27_ProcessThread::ShowError(const QString &text)
{
    // The box runs on the window thread; the worker waits until it is closed.
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            // With no thermometer field the box has no parent and still opens.
            QWidget *parent = ThermField ? ThermField->window() : nullptr;
            ShowMessage(parent, text, QStringLiteral("OVIX27 Error"));
        },
        Qt::BlockingQueuedConnection);
}
