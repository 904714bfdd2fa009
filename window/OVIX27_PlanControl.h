// Runs a test plan in the window, one step after the other, through the
// plan runner's pieces: for each step the prompt (the module is closed while
// it waits), the window's controls set to the step's settings, the step run
// as a start of the window runs (the same calls, boxes and stop), its blocks
// judged on the worker's thread, and the report rewritten when the step
// ends. At the end the operator's own settings come back. Stop, Escape and a
// close abort the plan: finished steps are kept, and the window stays until
// the module is closed and every box has been answered. Every run goes into
// the results store (the station's, and the line's server when the plan
// view names one) on the store's own thread, and the plan view lists the
// recent runs of the unit or slot in use.
#pragma once

#include "OVIX27_BlockStats.h"
#include "OVIX27_Plan.h"
#include "OVIX27_Result.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class OVIX27_PlanView;
class OVIX27_PromptBox;
class OVIX27_RunStore;
class QTimer;
class TOVIX27TestForm;

namespace ovix {
class Recorder;
namespace plan {
class PlanRunner;
}
namespace report {
class ReportWriter;
}
}  // namespace ovix

class OVIX27_PlanControl : public QObject
{
    Q_OBJECT

public:
    using UnitValues = std::vector<std::pair<std::string, std::string>>;

    OVIX27_PlanControl(TOVIX27TestForm *form, OVIX27_PlanView *view);
    ~OVIX27_PlanControl() override;

    // From "Run plan" until the run's report is written.
    bool Active() const { return active; }
    // Begins the plan on the window's selected crate and slot; the report
    // goes into a folder of its own inside reportParent. false (with a box)
    // when the report's folder cannot be made. With a results server named
    // in the plan view, the plan waits (the window does not) until the
    // server has answered or been found away; one that refuses the address
    // or the login ends it before anything is made or opened.
    bool Begin(const ovix::plan::Plan &plan, const UnitValues &unit, const QString &reportParent,
               const QString &crate, int slot);
    // Stop, Escape, a close: the prompt is answered with Abort, a run is
    // stopped, and the plan ends ABORTED with its finished steps.
    void Abort(const QString &why);

    // The worker's check of each block, on the worker's thread: judges the
    // block; false once the step has every block it asks for.
    std::function<bool(const ovix::BlockStats &, const ovix::BlockValues &)> BlockCheck();
    // Window thread, inside the worker's display call: the view follows.
    void ShowBlock(const ovix::BlockStats &stats, const ovix::BlockValues &values);
    // Window thread, once the step's run has ended and the module is closed.
    void RunEnded(bool failed, const std::string &call, int32_t status, const QString &text);
    // The window's one-second tick during a step: quietMs since the last
    // block, blockSeconds the block's time. Ends a step whose data stopped.
    void Tick(qint64 quietMs, double blockSeconds);

    // "Plan "Acceptance", step 2 of 7 "DC 2 V":", for the status line.
    QString StatusNote() const;
    QString ReportDir() const { return reportDir; }
    // The run's record (the window thread may read it while no step runs).
    const ovix::plan::PlanRun *Record() const;
    // The step's prompt while it waits for the operator; else null.
    OVIX27_PromptBox *Prompt() const;
    OVIX27_RunStore *Store() const { return store; }
    // Asks the store for the recent runs of the unit or slot in use.
    void RefreshRecent();

    // No block for this long, or for three block times if longer, ends a
    // step as ERROR.
    static constexpr double kNoDataSeconds = 5.0;

private:
    struct Asked {
        ovix::plan::Plan plan;
        UnitValues unit;
        QString reportParent;
        QString crate;
        int slot = 0;
    };
    bool BeginNow(const Asked &asked);
    void StoreOpened(int request, const QString &refusal, const QString &problem, const QString &notice);
    void NoteStore(const QString &line, bool problem);
    void NextStep();
    void RunStep();
    void EndStep(int kind, const std::string &call, int32_t status, const std::string &text);
    void Finish();
    void WriteReport();
    bool OpenRecording(std::string *error);
    void CloseRecording(const std::string &outcome);

    TOVIX27TestForm *form;
    OVIX27_PlanView *view;
    std::unique_ptr<ovix::plan::PlanRunner> runner;
    std::unique_ptr<ovix::Recorder> recorder;
    std::unique_ptr<ovix::report::ReportWriter> reportWriter;  // the run's report folder, held open
    QPointer<OVIX27_PromptBox> prompt;
    ovix::RunSettings operatorSettings;  // restored when the plan ends
    QString reportDir;
    QString reportProblem;
    QString abortText;
    QString noDataText;
    std::size_t step = 0;
    bool active = false;
    bool aborted = false;
    bool stepRunning = false;

    OVIX27_RunStore *store = nullptr;
    int openRequest = 0;       // the store's open this plan waits for; 0: none
    int openCount = 0;
    Asked waiting;             // the plan asked for, while the store opens
    QString finishedNote;      // the status line's text at the plan's end
    int recentRequest = 0;
    QString recentTitle;
};
