// The details panel's plan view: "Open plan…" reads a test plan, the tree
// shows its steps and their checks, "Run plan" asks about the unit and hands
// the run to the window, and as the run goes each check shows its value and
// verdict (PASS green, FAIL red with the margin, pending grey) and the step
// that runs is marked. At the end: the overall verdict, large and in colour,
// and the report's path with "Open report". A view driven by values: a Plan,
// then PlanRun updates; it runs nothing itself.
#pragma once

#include "OVIX27_Plan.h"
#include "OVIX27_Result.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;
class QUrl;

class OVIX27_PlanView : public QWidget
{
    Q_OBJECT

public:
    using UnitValues = std::vector<std::pair<std::string, std::string>>;

    enum Column { NameColumn, ChannelColumn, QuantityColumn, LimitsColumn, ValueColumn, MarginColumn, VerdictColumn, ColumnCount };

    // Plans are small; a larger file is not one.
    static constexpr std::size_t kMaxPlanBytes = 1 << 20;

    explicit OVIX27_PlanView(QWidget *parent = nullptr);

    // Reads the file (a regular file only, never opened in a way that can
    // block) and shows its plan; false with the refusal shown under the
    // buttons, the plan shown before kept.
    bool OpenPlan(const QString &path);
    // Shows a plan: its steps and checks, every verdict pending.
    void SetPlan(const ovix::plan::Plan &plan);
    bool HasPlan() const { return hasPlan; }
    const ovix::plan::Plan &CurrentPlan() const { return plan; }

    // "Run plan" is offered while this holds (no run, a slot selected) and a
    // plan is shown.
    void SetRunAllowed(bool allowed);
    // The run has begun: every verdict pending, the overall one "RUNNING".
    void BeginRun(const ovix::plan::PlanRun &run);
    // What the run has found so far; currentStep (0-based, -1: none) is
    // marked as running.
    void ShowRun(const ovix::plan::PlanRun &run, int currentStep);
    // The run has ended: its verdict shown large; the report's folder (empty:
    // none was written) and why it could not be written (empty: it was).
    void EndRun(const ovix::plan::PlanRun &run, const QString &reportDir, const QString &reportProblem);
    // What a step waits for ("waiting for the operator"), shown in its row
    // until the run is shown again.
    void SetStepNote(int step, const QString &text);
    bool IsRunning() const { return running; }

    // Where reports go: each run's report folder is made inside it.
    QString ReportFolder() const { return reportFolder; }
    void SetReportFolder(const QString &folder);
    QString ReportDir() const { return reportDir; }

    QTreeWidget *Tree() const { return tree; }
    QTreeWidgetItem *StepItem(int step) const;
    QTreeWidgetItem *CheckItem(int step, int check) const;
    QPushButton *OpenButton() const { return openButton; }
    QPushButton *RunButton() const { return runButton; }
    QPushButton *FolderButton() const { return folderButton; }
    QPushButton *OpenReportButton() const { return openReportButton; }
    QLabel *VerdictLabel() const { return verdictLabel; }
    QLineEdit *ReportPathEdit() const { return reportPathEdit; }
    QString PlanText() const;     // the plan's name, version and file, or the refusal
    QString ReportNote() const;   // why the report could not be opened or written

    // The colours of a verdict's cell: text and background.
    static QColor VerdictText(ovix::plan::Verdict verdict);
    static QColor VerdictBackground(ovix::plan::Verdict verdict);

    // Asks for the plan file (OVIX27_PathDialog::AskOpenFile unless
    // replaced); an empty answer cancels.
    std::function<QString(QWidget *parent, const QString &start)> AskPlanFile;
    // Turns a plan file's text into a plan; false with *error. The window
    // sets it to the plan reader's.
    std::function<bool(const std::string &text, const std::string &path, ovix::plan::Plan *plan,
                       ovix::plan::PlanError *error)>
        ParsePlan;
    // Asks for the report folder (OVIX27_PathDialog::AskFolder unless replaced).
    std::function<QString(QWidget *parent, const QString &start)> AskReportFolder;
    // Asks about the unit (OVIX27_UnitDialog::Ask unless replaced); false cancels.
    std::function<bool(QWidget *parent, const ovix::plan::Plan &plan, const UnitValues &previous, UnitValues *values)>
        AskUnit;
    // Shows the report (QDesktopServices::openUrl unless replaced); false
    // when nothing could be started.
    std::function<bool(const QUrl &url)> OpenUrl;
    // "Run plan" was pressed and the unit given: the window runs the plan.
    std::function<void(const UnitValues &unit)> RunRequested;

private:
    void OpenClicked();
    void RunClicked();
    void FolderClicked();
    void OpenReportClicked();
    void UpdateButtons();
    void ShowPlanText(const QString &text, bool problem);
    void SetNote(const QString &text);
    void SetVerdict(const QString &text, ovix::plan::Verdict verdict);
    void FillCheck(QTreeWidgetItem *item, const ovix::plan::CheckResult &result, const ovix::plan::Step *step);
    void FillStep(QTreeWidgetItem *item, const ovix::plan::StepResult &result, bool current, const ovix::plan::Step *step);
    static void SetVerdictCell(QTreeWidgetItem *item, ovix::plan::Verdict verdict);

    ovix::plan::Plan plan;
    bool hasPlan = false;
    bool running = false;
    bool runAllowed = false;
    int shownStep = -1;  // the step last brought into view
    QString reportFolder;
    QString reportDir;
    QString lastFolder;  // where the plan dialog opens
    UnitValues lastUnit;

    QPushButton *openButton = nullptr;
    QLabel *planLabel = nullptr;
    QTreeWidget *tree = nullptr;
    QPushButton *runButton = nullptr;
    QLabel *folderLabel = nullptr;
    QPushButton *folderButton = nullptr;
    QLabel *verdictLabel = nullptr;
    QLineEdit *reportPathEdit = nullptr;
    QPushButton *openReportButton = nullptr;
    QLabel *noteLabel = nullptr;
};
