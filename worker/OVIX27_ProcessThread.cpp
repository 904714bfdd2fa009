#include "OVIX27_ProcessThread.h"

#include "OVIX27_Codes.h"
#include "OVIX27_Display.h"

#include <QLineEdit>

#include <vector>

ovix27_ProcessThread::ovix27_ProcessThread(bool CreateSuspended, QObject *parent)
    : QThread(parent)
{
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

bool ovix27_ProcessThread::EnterRunning()
{
    std::lock_guard<std::mutex> lock(StateLock);
    if (WorkerState != StateCreated)
        return false;
    WorkerState = StateRunning;
    return true;
}

void ovix27_ProcessThread::run() { Execute(); }

void ovix27_ProcessThread::Execute()
{
    std::vector<uint32_t> RawBuffer(kBufferWords);
    std::vector<uint32_t> AuxBuffer(kBufferWords);

    EnterRunning();
    int32_t status = OVIX27_Calibrate(ModuleRef);
    if (status == 0)
        status = OVIX27_Start(ModuleRef);

    QString failure;  // the text of the first failure of the run
    if (status == 0) {
        while (GetState() == StateRunning && status == 0) {
            const int32_t frameLength = ModuleRef->FrameLength;
            if (frameLength < 1 || frameLength > kMaxFrameLength) {
                failure = QStringLiteral("The module reports a frame length of %1 words; "
                                         "this program handles 1 to %2 words per frame.")
                              .arg(frameLength)
                              .arg(kMaxFrameLength);
                break;
            }
            const int64_t product = int64_t{ModuleRef->FreqDivider} * frameLength * 1875;
            int64_t frames = product > 0 ? static_cast<int64_t>(15000000.0 / static_cast<double>(product)) : 1;
            if (frames < 1)
                frames = 1;
            int32_t count = static_cast<int32_t>(frameLength * frames);

            const int32_t received = OVIX27_Recv(ModuleRef, RawBuffer.data(), AuxBuffer.data(),
                                                 static_cast<uint32_t>(count), ovix::kRecvTimeoutMs);
            status = received;
            if (received <= 0)
                continue;
            // More words than asked would have processing read past the buffers.
            if (received > count) {
                failure = QStringLiteral("The module library reports %1 words received "
                                         "for a request of %2 words.")
                              .arg(received)
                              .arg(count);
                break;
            }

            count = received;
            if (ModuleRef->Features & OVIX27_FEATURE_THERM)
                status = OVIX27_ProcessDataTherm(ModuleRef, RawBuffer.data(), Values.data(),
                                                 ThermValues.data(), &count, &ThermCount,
                                                 CalibrationMode, 1);
            else
                status = OVIX27_ProcessData(ModuleRef, RawBuffer.data(), Values.data(), &count,
                                            CalibrationMode, 1);
            QMetaObject::invokeMethod(this, [this] { ShowResults(); }, Qt::BlockingQueuedConnection);
        }
        if (status != 0 && failure.isEmpty())
            failure = QString::fromUtf8(OVIX27_GetErrorString(status));

        const int32_t stopStatus = OVIX27_Stop(ModuleRef);
        if (failure.isEmpty() && stopStatus != 0)
            failure = QString::fromUtf8(OVIX27_GetErrorString(stopStatus));
    } else {
        failure = QString::fromUtf8(OVIX27_GetErrorString(status));
    }

    OVIX27_Close(ModuleRef);

    if (!failure.isEmpty()) {
        ShowError(failure);
        SetState(StateFailed);
    } else {
        SetState(StateFinished);
    }
}

void ovix27_ProcessThread::ShowResults()
{
    const int32_t channels = ModuleRef->LChCount;
    for (int32_t i = 0; i < channels && i < kResultFieldCount; ++i) {
        if (ResultFields[i])
            ResultFields[i]->setText(FormatValue(Values[i]));
    }
    if ((ModuleRef->Features & OVIX27_FEATURE_THERM) && ThermCount != 0 && ThermField)
        ThermField->setText(FormatValue(ThermValues[0]));
}

void ovix27_ProcessThread::ShowError(const QString &text)
{
    // The box runs on the window thread; the worker waits until it is closed.
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            QWidget *parent = ThermField ? ThermField->window() : nullptr;
            ShowMessage(parent, text, QStringLiteral("OVIX27 Error"));
        },
        Qt::BlockingQueuedConnection);
}
