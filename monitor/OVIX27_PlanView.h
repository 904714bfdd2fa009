// The details panel's plan view: "Open plan…" reads a test plan, the tree
// shows its steps and their checks, "Run plan" asks about the unit and hands
// the run to the window, and as the run goes each check shows its value and
// verdict (PASS green, FAIL red with the margin, pending grey) and the step
// that runs is marked. At the end: the overall verdict, large and in colour,
// and the report's path with "Open report". Beside them the line's results
// server (an address kept while the program runs) and the recent runs of
// the unit or slot in use, each with "Open report". A view driven by values:
// a Plan, then PlanRun updates, and the recent runs it is given; it runs and
// stores nothing itself.
#pragma once

#include "OVIX27_Plan.h"
#include "OVIX27_Result.h"

#include <QDateTime>
#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QTreeWidget;
class QTreeWidgetItem;
class QUrl;

class OVIX27_PlanView : public QWidget
{
    Q_OBJECT

public:
    using UnitValues = std::vector<std::pair<std::string, std::string>>;

    // One of the recent runs, as the store keeps it.
    struct RecentRun {
        QString uuid;
        ovix::plan::Verdict verdict = ovix::plan::Verdict::kIncomplete;
        QDateTime started;  // UTC; shown in local time
        QString plan;
        QString version;
        QString reportDir;
    };
    enum RecentColumn { RecentVerdictColumn, RecentStartedColumn, RecentPlanColumn, RecentReportColumn, RecentColumnCount };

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

    // The line's results server: the address accepted (empty: this station
    // only), used from the next run on and kept only while the program runs.
    QString ServerAddress() const { return serverAddress; }
    QLineEdit *ServerEdit() const { return serverEdit; }
    // What the store did with the run, or why it could not: one line, a
    // problem in red; empty hides it.
    void SetStoreNote(const QString &text, bool problem);
    QString StoreNote() const;
    // The serial the unit was last given for a run ("" before one).
    QString LastSerial() const;

    // The recent runs under their title ("Recent runs of unit SN-0042");
    // problem (not empty) shown instead when they could not be read.
    void SetRecentRuns(const QString &title, const std::vector<RecentRun> &runs, const QString &problem = {});
    QTreeWidget *RecentList() const { return recentList; }
    QLabel *RecentTitle() const { return recentTitle; }
    QPushButton *RecentReportButton(int row) const;
    // Opens report.html in dir through OpenUrl; without a browser the path
    // stands selected to copy. mayBeGone (an earlier run's): a folder or
    // page that is no longer there is said instead.
    void OpenReportIn(const QString &dir, bool mayBeGone);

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
    // Why a results server's address cannot be used ("" when it can); the
    // window sets it to the store's check. Unset, every address is taken.
    // It may rewrite *address into the form to show (a password taken out).
    std::function<QString(QString *address)> CheckServerAddress;
    // The unit whose runs are listed changed (a new serial was given).
    std::function<void()> UnitChanged;

private:
    void OpenClicked();
    void RunClicked();
    void FolderClicked();
    void OpenReportClicked();
    // Takes the field's address, or refuses it; false when refused.
    bool ServerEdited();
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
    QLineEdit *serverEdit = nullptr;
    QString serverAddress;
    bool serverRefused = false;  // the field's address was refused
    QLabel *storeLabel = nullptr;
    QSplitter *splitter = nullptr;
    QLabel *recentTitle = nullptr;
    QTreeWidget *recentList = nullptr;
};
