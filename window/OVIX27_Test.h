// The test window: crate and module discovery, the measurement settings,
// Start and Stop, and the values of the latest block of data.
#pragma once

#include "OVIX27API.h"

#include <QWidget>

#include <mutex>

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class ovix27_ProcessThread;

class TOVIX27TestForm : public QWidget
{
    Q_OBJECT

public:
    explicit TOVIX27TestForm(QWidget *parent = nullptr);
    ~TOVIX27TestForm() override;

    // The window's handlers; the controls call them, and so may an observer.
    void FormCreate(QObject *Sender);
    void FormClose(QObject *Sender);
    void FindOvixButtonClick(QObject *Sender);
    void CratesBoxChange(QObject *Sender);
    void FreqDividerSpinChange(QObject *Sender);
    void StartButtonClick(QObject *Sender);
    void StopButtonClick(QObject *Sender);
    void OnWorkerTerminate(QObject *Sender);

    void SetRunButtons(bool Run);
    bool IsRunning();
    LogicalChannel BuildLogicalChannel(int Index);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void CreateControls();
    void SetTabOrder();
    void UseClassicStyle();
    // Start is offered only while no run goes on and a module item is selected.
    void EnableStartIfReady();
    // Shows the text that the module library gives for a status.
    void ShowStatus(int32_t status, const QString &caption);

    QPushButton *FindOvixButton = nullptr;
    QComboBox *CratesBox = nullptr;
    QComboBox *ModulesBox = nullptr;
    QGroupBox *GroupBox1 = nullptr;
    QLabel *Label4 = nullptr;
    QComboBox *SyncModeBox = nullptr;
    QLabel *Label2 = nullptr;
    QComboBox *AutocbrModeBox = nullptr;
    QLabel *Label6 = nullptr;
    QSpinBox *IntervalSpin = nullptr;
    QLabel *Label5 = nullptr;
    QSpinBox *FreqDividerSpin = nullptr;
    QLabel *Label3 = nullptr;
    QLineEdit *FreqEdit = nullptr;
    QPushButton *StartButton = nullptr;
    QPushButton *StopButton = nullptr;
    QLabel *Label7 = nullptr;
    QSpinBox *LChCntEdit = nullptr;
    QCheckBox *ThermCheckBox = nullptr;
    QLineEdit *ThermEdit = nullptr;
    QGroupBox *ResultsGroup = nullptr;
    QLabel *Label8 = nullptr;
    QLabel *Label9 = nullptr;
    QLabel *Label10 = nullptr;
    QLabel *Label11 = nullptr;
    QComboBox *LCH1_ChannelBox = nullptr;
    QComboBox *LCH2_ChannelBox = nullptr;
    QComboBox *LCH3_ChannelBox = nullptr;
    QComboBox *LCH4_ChannelBox = nullptr;
    QComboBox *LCH1_ModeBox = nullptr;
    QComboBox *LCH2_ModeBox = nullptr;
    QComboBox *LCH3_ModeBox = nullptr;
    QComboBox *LCH4_ModeBox = nullptr;
    QComboBox *LCH1_GainBox = nullptr;
    QComboBox *LCH2_GainBox = nullptr;
    QComboBox *LCH3_GainBox = nullptr;
    QComboBox *LCH4_GainBox = nullptr;
    QLineEdit *LCh1Edit = nullptr;
    QLineEdit *LCh2Edit = nullptr;
    QLineEdit *LCh3Edit = nullptr;
    QLineEdit *LCh4Edit = nullptr;

    ovix27_ProcessThread *Worker = nullptr;
    ::ModuleDescriptor ModuleDescriptor{};
    // Lives as long as the window, so a nested close or a late IsRunning
    // always finds it usable.
    std::mutex RunLock;
    bool Running = false;

    // Depth of FormClose calls in progress; a close inside the wait is ignored.
    int Closing = 0;
    // A close that arrived inside a modal box during a run, done once the run ends.
    bool CloseDeferred = false;
};
