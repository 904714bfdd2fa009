// The acquisition worker: one thread per measurement run. It calibrates and
// starts the module that the window opened and configured, receives and
// converts blocks of about one second, shows the first values of each block in
// the window, and on a stop request or an error stops and closes the module.
#pragma once

#include "OVIX27API.h"

#include <QString>
#include <QThread>

#include <array>
#include <cstdint>
#include <mutex>

class QLineEdit;

class ovix27_ProcessThread : public QThread
{
    Q_OBJECT

public:
    enum : int32_t {
        StateCreated = 0,
        StateRunning = 1,
        StateStopRequested = 2,
        StateFinished = 3,
        StateFailed = 4,
    };
    static constexpr int kMaxValues = 8000;
    static constexpr int kBufferWords = 16000;
    static constexpr int kResultFieldCount = 128;
    static constexpr int32_t kMaxFrameLength = 8000;

    // The thread never runs before start() ("resume"); with CreateSuspended
    // false it is started at the end of the constructor.
    explicit ovix27_ProcessThread(bool CreateSuspended, QObject *parent = nullptr);
    ~ovix27_ProcessThread() override;

    void SetState(int32_t value);
    int32_t GetState();

    // Filled by the start sequence before the thread is resumed.
    ModuleDescriptor *ModuleRef = nullptr;
    int32_t CalibrationMode = 0;
    std::array<QLineEdit *, kResultFieldCount> ResultFields{};
    QLineEdit *ThermField = nullptr;

protected:
    void run() override;

private:
    void Execute();
    void ShowResults();
    void ShowError(const QString &text);
    // State 1 is entered only from state 0, so an early stop request stands.
    bool EnterRunning();

    int32_t WorkerState = StateCreated;
    std::mutex StateLock;
    std::array<double, kMaxValues> Values{};
    std::array<double, kMaxValues> ThermValues{};
    int32_t ThermCount = 0;
};
