// The acquisition worker: one thread per measurement run. It calibrates and
// starts the module that the window opened and configured, receives and
// converts blocks of about one second (the shared loop, ovix::RunMeasurement),
// shows the first values of each block in the window, hands each block to
// BlockSink, and on a stop request or an error stops and closes the module.
#pragma once

#include "OVIX27API.h"
#include "OVIX27_BlockStats.h"
#include "OVIX27_Measurement.h"

#include <QString>
#include <QThread>

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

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
    static constexpr int kMaxValues = ovix::kMaxBlockValues;
    static constexpr int kBufferWords = ovix::kReceiveBufferWords;
    static constexpr int kResultFieldCount = 128;
    static constexpr int32_t kMaxFrameLength = ovix::kMaxFrameLength;

    // The thread never runs before start() ("resume"); with CreateSuspended
    // false it is started at the end of the constructor.
    explicit ovix27_ProcessThread(bool CreateSuspended, QObject *parent = nullptr);
    ~ovix27_ProcessThread() override;

    void SetState(int32_t value);
    int32_t GetState();

    // Empty while the run has not failed; else the text its error box shows.
    // Set before the final state: safe from any thread.
    QString Outcome() const;
    // The status that failed the run (0 for the program's own checks and
    // while it has not failed). Set with Outcome.
    int32_t FailureStatus() const;
    // The operation whose status failed the run ("OVIX27_Recv", ...); empty
    // for the program's own checks.
    std::string FailureCall() const;
    // The time one block takes, from the module's frame length and divider
    // once the module has started (0 before). Safe from any thread.
    double BlockSeconds() const;

    // Filled by the start sequence before the thread is resumed.
    ModuleDescriptor *ModuleRef = nullptr;
    int32_t CalibrationMode = 0;
    std::array<QLineEdit *, kResultFieldCount> ResultFields{};
    QLineEdit *ThermField = nullptr;
    // The run's settings, for the block statistics.
    ovix::RunSettings Settings;
    // Called on the window thread, inside the blocking call that shows a
    // block's first values and after them, for every block that processing
    // converted. The values are borrowed: valid during the call only.
    std::function<void(const ovix::BlockStats &, const ovix::BlockValues &)> BlockSink;
    // Called on the worker's own thread for every block, before its display
    // (a plan step judges it here); false ends the run after this block, as a
    // stop request does. It must touch no widget.
    std::function<bool(const ovix::BlockStats &, const ovix::BlockValues &)> BlockCheck;

protected:
    void run() override;

private:
    struct RunHooks;
    void Execute();
    void DeliverBlock(const ovix::BlockStats &stats, const ovix::BlockValues &values);
    void ShowResults();
    void ShowError(const QString &text);
    // State 1 is entered only from state 0, so an early stop request stands.
    bool EnterRunning();
    // A stop asked by the run itself; an earlier stop request or end stands.
    void EndAfterThisBlock();
    void NoteStarted();

    int32_t WorkerState = StateCreated;
    mutable std::mutex StateLock;
    QString Failure;  // under StateLock
    int32_t FailureCode = 0;  // under StateLock
    std::string FailureOp;    // under StateLock
    double StartedBlockSeconds = 0;  // under StateLock
    const ovix::BlockValues *Block = nullptr;  // the block being shown
};
