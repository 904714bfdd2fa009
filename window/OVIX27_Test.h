// The test window: crate and module discovery, the measurement settings,
// Start and Stop, and the values of the latest block of data.
#pragma once

#include "OVIX27API.h"
#include "OVIX27_BlockStats.h"
#include "OVIX27_Session.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QWidget>

#include <array>
#include <chrono>
#include <mutex>

class QCheckBox;
class QCloseEvent;
class QComboBox;
class QGroupBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QTimer;
class ovix27_ProcessThread;
class OVIX27_DetailsPanel;
class OVIX27_PlanControl;

class TOVIX27TestForm : public QWidget
{
    Q_OBJECT

public:
    explicit TOVIX27TestForm(QWidget *parent = nullptr);
    ~TOVIX27TestForm() override;

    // The window's handlers; the controls call them, and so may an observer.
    void FormCreate(QObject *Sender);
    // Sends the stop request of a close; true when the window may close now.
    bool FormClose(QObject *Sender);
    void FindOvixButtonClick(QObject *Sender);
    void CratesBoxChange(QObject *Sender);
    void FreqDividerSpinChange(QObject *Sender);
    void StartButtonClick(QObject *Sender);
    void StopButtonClick(QObject *Sender);
    void OnWorkerTerminate(QObject *Sender);

    void SetRunButtons(bool Run);
    bool IsRunning();
    // Logical channel Index (0 to 15) as the next start sends it: 1 to 4
    // from the LCH rows, 5 to 16 from the settings the window holds for them
    // (set up in the details table; input 1, "U", the first range until then).
    LogicalChannel BuildLogicalChannel(int Index);
    ovix::ChannelSetting ChannelSettingAt(int Index) const;

    // Every setting of the window as one value, as the next start sends it:
    // Ch Cnt, all 16 logical channels, Sync Mode, Autocalibration Mode,
    // Interval, Divider, Thermometer, and the selected crate and slot (slot 0
    // when none is selected). `start` is left as it is.
    ovix::RunSettings CurrentSettings() const;
    // Sets the window's controls and its held channels 5 to 16 from
    // settings, so that a start sends them; the crate and slot selection
    // stays. A code that no list item gives selects the list's first item;
    // counts and numbers are held within their controls' ranges. During a
    // run the run keeps its settings, and the status line says the change
    // waits for the next start.
    void ApplySettings(const ovix::RunSettings &settings);
    // What the last action found or why it failed, for the status line:
    // idle, the line shows it (in red for a warning); during a run it stands
    // after the run's text until the run ends.
    void NoteAction(const QString &text, bool warning);

    // A close request that cannot be carried out now (a run goes on, or a
    // handler waits in a library call or in its box): remembered, and the
    // window closes itself once nothing is left to wait for.
    void RequestClose();
    // The platform window was destroyed from outside: ends as a close does
    // (the run stopped, the module closed, then the window closed and the
    // program ended), but no box opens any more, since it would have no
    // window to stand on.
    void WindowDestroyed();

    // The current readings as tab-separated text, as Ctrl+C copies them.
    QString ReadingsText() const;

    // A test plan in progress (from "Run plan" until its report is written).
    bool PlanActive() const;
    OVIX27_PlanControl *PlanControl() const { return Plan; }

    static constexpr int kRowCount = 4;

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    friend class OVIX27_PlanControl;
    // A plan step's start: the start as Start Test makes it (its boxes and
    // a close that arrives meanwhile included); true when the run goes, else
    // the call that failed and why.
    bool StartPlanStep(ovix::SessionResult *result, QString *why);
    // Ends a plan step's run once it has its blocks (no abort).
    void EndPlanRun();
    // The discovery and the start are held while a plan runs.
    void PlanBegan();
    void PlanEnded(const QString &note, bool warning);

    // One row of the results: the channel's settings, its value and what
    // stands beside the value.
    struct ResultRow {
        QLabel *Label = nullptr;
        QComboBox *ChannelBox = nullptr;
        QComboBox *ModeBox = nullptr;
        QComboBox *GainBox = nullptr;
        QLineEdit *Edit = nullptr;
        QLabel *Unit = nullptr;
        QLabel *Marker = nullptr;  // "OVER" when the value sits at the full scale
        bool Over = false;         // the field shows the value at the full scale
    };

    // What the status line and the readings know of the latest run.
    struct RunView {
        bool active = false;
        QString crate;
        int slot = 0;
        ovix::RunSettings settings;
        QElapsedTimer sinceStart;
        QElapsedTimer sinceBlock;
        int64_t blocks = 0;
        double blockSeconds = 1.0;  // the expected time between blocks
        bool stale = false;
        bool stopping = false;
        // When the latest block arrived; made a local time only for a copy.
        std::chrono::system_clock::time_point lastBlockTime;
        ovix::BlockStats last;
        QString outcome;  // how the last run ended, once it has
    };

    void CreateControls();
    void SetTabOrder();
    // Start is offered only while no run goes on and a module item is selected.
    void EnableStartIfReady();
    // Shows the module library's text for a status, or the program's own
    // when the library gives none.
    void ShowStatus(int32_t status, const QString &caption);
    // Runs a handler that may wait in library calls and boxes, and carries
    // out a close that arrived meanwhile once it is done.
    template <typename Handler>
    void RunHandler(Handler &&handler);
    void CarryOutRequestedClose();

    void ShowBlock(const ovix::BlockStats &stats, const ovix::BlockValues &values);
    // The details panel, built on its first use and then kept, so that it
    // follows every run whether shown or not.
    OVIX27_DetailsPanel *Panel();
    void DetailsButtonToggled(bool checked);
    void SetStale(bool stale);
    void SetOverRange(ResultRow &row, bool over);
    void ClearReadings();
    // The settings change from shown to next while no run goes: a field
    // whose logical channel now reads another input, mode or range (or is
    // no longer in use) is emptied, since its value no longer belongs to it.
    void ClearReadingsOfChangedChannels(const ovix::RunSettings &shown, const ovix::RunSettings &next);
    void UpdateStatus();
    void SetStatus(const QString &text, bool warning = false);
    void SetDiscovery(const QString &text, bool failed = false);
    // A setting control changed: during a run, whether the window's settings
    // now differ from the run's; otherwise the details table follows them.
    void SettingsChanged();
    // Start and Stop keep the focus on arrow keys, which would otherwise
    // pass it on to a setting that the next arrow key changes unseen.
    bool eventFilter(QObject *watched, QEvent *event) override;
    QString RunName() const;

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
    QLabel *ThermUnit = nullptr;
    QGroupBox *ResultsGroup = nullptr;
    std::array<ResultRow, kRowCount> Rows{};
    QLabel *StatusLabel = nullptr;
    QPushButton *DetailsButton = nullptr;
    OVIX27_DetailsPanel *DetailsPanel = nullptr;
    QScrollArea *DetailsArea = nullptr;  // holds the panel under the controls
    bool MovedForDetails = false;  // opening the details moved the window
    QPoint PositionBeforeDetails;
    QPoint MovedTo;
    int DetailsWidth = 0;  // what the panel needs to show every column
    QString RecordingNote;  // why recording stopped, for the status line
    QTimer *StatusTimer = nullptr;
    QString StatusShown;  // the status line's text and colour as last set
    bool StatusWarning = false;

    OVIX27_PlanControl *Plan = nullptr;  // built with the details panel
    ovix::SessionResult LastStart;        // how the last start went
    QString LastStartText;                // and why it failed, in words
    ovix27_ProcessThread *Worker = nullptr;
    ::ModuleDescriptor ModuleDescriptor{};
    // Lives as long as the window, so a late IsRunning always finds it usable.
    std::mutex RunLock;
    bool Running = false;

    RunView Run;
    QString Discovery;  // what the last search found
    QString LastNote;   // the status line's text about the last action done
    bool LastNoteWarning = false;
    QString RunNote;    // an action done during the run, shown after its text
    bool SettingsDiffer = false;  // the window's settings are not the run's
    // Channels 5 to 16 (entries 4 to 15) as the next start sends them.
    std::array<ovix::ChannelSetting, ovix::kMaxRunChannels> HeldChannels{};
    int HandlerDepth = 0;  // handlers in progress on the window thread
    bool CloseRequested = false;
    bool CloseStopSent = false;
};
