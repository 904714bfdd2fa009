// The plan view fed values: a plan's steps and checks, pending; values and
// verdicts as the run finds them; the overall verdict and the report at the
// end; plan files refused before anything is shown; the unit asked before
// a run is handed on; the results server's field and the recent runs.
#include "MonitorTests.h"
#include "OVIX27_PlanView.h"
#include "PlanFixtures.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

namespace plan = ovix::plan;
// Makes Verdict known to Qt's metatype system, which QTest::addColumn and QFETCH need to carry it
// through the data tables below.
Q_DECLARE_METATYPE(plan::Verdict)

namespace {

// A cell without a background brush gives black here, not an invalid colour, because a default
// QBrush is black. Where a cell may be uncoloured, look at the brush style instead, as recentRuns
// does.
QColor Background(QTreeWidgetItem *item, int column) { return item->background(column).color(); }

// A parser that takes every file whose text begins with "ok" and refuses
// the others at line 2, column 7; it keeps what it was given.
struct FakeReader {
    // The text and path of the latest call, refused or not; each call overwrites them.
    std::string text;
    std::string path;
    int calls = 0;
    bool operator()(const std::string &t, const std::string &p, plan::Plan *out, plan::PlanError *error)
    {
        // Counted before the text is looked at, so refused texts count too. openRefuses relies on
        // this to tell a refusal by the reader from one made before it was asked.
        ++calls;
        text = t;
        path = p;
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // prefix test: "ok\nname" passes, "name = ok" does not.
        if (t.rfind("ok", 0) != 0) {
            *error = {p, 2, 7, "unknown key \"chanels\""};
            return false;
        }
        *out = TwoStepPlan();
        // Set after the plan is assigned, since the assignment would overwrite it.
        out->path = p;
        return true;
    }
};

}  // namespace

// Qt Test runs each private slot as a test, and a slot named with _data fills the table for the
// test of the same name, which then runs once per row. Every test builds its own view, so no plan,
// answer or run carries over from one row or test to the next.
class PlanViewTests : public QObject
{
    Q_OBJECT

private slots:
    void showsThePlanPending();
    void checksAsTheyAreJudged_data();
    void checksAsTheyAreJudged();
    void stepFailureAndRunningStep();
    void endShowsVerdictAndReport_data();
    void endShowsVerdictAndReport();
    void openReportWithoutBrowser();
    void openRefuses_data();
    void openRefuses();
    void runAsksTheUnitFirst();
    void recentRuns_data();
    void recentRuns();
    void serverAddressField();
};

void PlanViewTests::showsThePlanPending()
{
    OVIX27_PlanView view;
    QVERIFY(!view.RunButton()->isEnabled());
    view.SetPlan(TwoStepPlan());
    QVERIFY(view.PlanText().contains("Bench check"));
    QVERIFY(view.PlanText().contains("version 3"));
    QCOMPARE(view.Tree()->topLevelItemCount(), 2);
    // A check over two channels is a row for each; the thermometer one row.
    QCOMPARE(view.StepItem(0)->childCount(), 3);
    QCOMPARE(view.StepItem(1)->childCount(), 1);
    QCOMPARE(view.StepItem(0)->text(OVIX27_PlanView::NameColumn), QString("DC levels"));
    // The expected text of step 0's rows, in tree order: the "level" check gives rows 0 and 1, one
    // per channel, and "temperature" gives row 2. The unit follows the channel, so one check can
    // show volts in one row and ohms in the next. Each unit starts with a space, which the limits
    // text must contain as well.
    const struct {
        int row;
        const char *name, *channel, *unit;
    } rows[] = {
        {0, "level", "LCH1 (in 1)", " V"},
        {1, "level", "LCH2 (in 5)", " \u03A9"},  // R (I+): ohms
        {2, "temperature", "Thermometer", " \u00B0C"},
    };
    for (const auto &r : rows) {
        QTreeWidgetItem *item = view.CheckItem(0, r.row);
        QCOMPARE(item->text(OVIX27_PlanView::NameColumn), QString(r.name));
        QCOMPARE(item->text(OVIX27_PlanView::ChannelColumn), QString(r.channel));
        QVERIFY2(item->text(OVIX27_PlanView::LimitsColumn).contains(QString::fromUtf8(r.unit)),
                 qPrintable(item->text(OVIX27_PlanView::LimitsColumn)));
        QCOMPARE(item->text(OVIX27_PlanView::VerdictColumn), QString("PENDING"));
        QCOMPARE(item->foreground(OVIX27_PlanView::VerdictColumn).color(), OVIX27_PlanView::VerdictText(plan::Verdict::kPending));
        // Empty rather than zero: a check not yet judged must not look as if it had measured
        // something.
        QVERIFY(item->text(OVIX27_PlanView::ValueColumn).isEmpty());
    }
    // The limits take three forms: a tolerance with a plus-minus sign, a range with an ellipsis,
    // and a one-sided limit that starts with "less than or equal".
    QVERIFY(view.CheckItem(0, 0)->text(OVIX27_PlanView::LimitsColumn).contains("\u00B1"));
    QVERIFY(view.CheckItem(0, 2)->text(OVIX27_PlanView::LimitsColumn).contains("\u2026"));
    QVERIFY(view.CheckItem(1, 0)->text(OVIX27_PlanView::LimitsColumn).startsWith("\u2264"));
    // A plan alone does not enable the button. It takes both a plan and SetRunAllowed(true); the
    // check at the top of this test covers the view with neither.
    QVERIFY(!view.RunButton()->isEnabled());
    view.SetRunAllowed(true);
    QVERIFY(view.RunButton()->isEnabled());
    QVERIFY(!view.OpenReportButton()->isEnabled());
}

void PlanViewTests::checksAsTheyAreJudged_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<plan::Verdict>("verdict");
    QTest::addColumn<bool>("marginShown");
    // The limits used by the test are 4.99 to 5.01, so 5.004 lies inside with 0.006 left to the
    // upper one.
    QTest::newRow("inside: PASS") << 5.004 << plan::Verdict::kPass << true;
    // The same literal as the upper limit, so the two doubles are equal: the limits themselves
    // count as inside.
    QTest::newRow("on the limit: PASS") << 5.01 << plan::Verdict::kPass << true;
    // 5.03 is 0.02 above the upper limit, so the margin is negative and the test looks for its
    // minus sign.
    QTest::newRow("outside: FAIL with the margin") << 5.03 << plan::Verdict::kFail << true;
    // NaN compares false with everything, so it needs a row of its own: it must come out as FAIL,
    // and the margin cell must still hold some text.
    QTest::newRow("not a number: FAIL") << std::nan("") << plan::Verdict::kFail << true;
}

void PlanViewTests::checksAsTheyAreJudged()
{
    QFETCH(double, value);
    QFETCH(plan::Verdict, verdict);
    QFETCH(bool, marginShown);
    OVIX27_PlanView view;
    const plan::Plan p = TwoStepPlan();
    view.SetPlan(p);
    plan::PlanRun run = PendingRun(p);
    // From here until EndRun the view counts as running: neither a second run nor another plan
    // file can be started from its buttons.
    view.BeginRun(run);
    QVERIFY(view.IsRunning());
    QVERIFY(!view.RunButton()->isEnabled());
    QVERIFY(!view.OpenButton()->isEnabled());
    QCOMPARE(view.VerdictLabel()->text(), QString("RUNNING"));

    // The first check judged, the others still pending.
    plan::CheckResult judged = Judged("level", 1, value, 4.99, 5.01);
    // For NaN the verdict and margin are set by hand, so that the row does not depend on how the
    // helper compares a NaN with the limits.
    if (std::isnan(value)) {
        judged.verdict = plan::Verdict::kFail;
        judged.margin = std::nan("");
    }
    // The 0 is only a filler for the helper: the value is reset on the next line and the verdict
    // put back to pending, which makes this a result without a measurement.
    plan::CheckResult second = Judged("level", 2, 0, 4.99, 5.01);
    second.value.reset();
    second.verdict = plan::Verdict::kPending;
    plan::CheckResult therm = second;
    therm.check = "temperature";
    therm.channel = 0;
    // The results stand in the order of the tree's rows: channel 1, channel 2, then the
    // thermometer, whose check carries channel 0.
    run.steps[0].checks = {judged, second, therm};
    run.steps[0].blocksJudged = 1;
    // The second argument is the index of the step now running. Its row is marked RUNNING although
    // the run's own verdict for that step has not been set.
    view.ShowRun(run, 0);

    QTreeWidgetItem *item = view.CheckItem(0, 0);
    QCOMPARE(item->text(OVIX27_PlanView::VerdictColumn), QString(plan::VerdictName(verdict)));
    QCOMPARE(Background(item, OVIX27_PlanView::VerdictColumn), OVIX27_PlanView::VerdictBackground(verdict));
    QVERIFY(!item->text(OVIX27_PlanView::ValueColumn).isEmpty());
    // The cell may round the value, but the tooltip gives 17 significant digits, enough to tell
    // any two doubles apart. For the NaN row both sides read "nan".
    QCOMPARE(item->toolTip(OVIX27_PlanView::ValueColumn), QString::number(value, 'g', 17));
    QCOMPARE(!item->text(OVIX27_PlanView::MarginColumn).isEmpty(), marginShown);
    const bool red = verdict == plan::Verdict::kFail;
    // Compares two booleans, so it fails both when a failed margin is not in the FAIL colour and
    // when a passed one is.
    QCOMPARE(item->foreground(OVIX27_PlanView::MarginColumn).color() == OVIX27_PlanView::VerdictBackground(plan::Verdict::kFail), red);
    // NaN is left out because its margin has no sign to show.
    if (red && !std::isnan(value))
        QVERIFY(item->text(OVIX27_PlanView::MarginColumn).startsWith(QChar(0x2212)));  // the minus sign
    QVERIFY(item->toolTip(OVIX27_PlanView::LimitsColumn).contains("judged against"));
    // Still pending: grey, no value.
    QCOMPARE(view.CheckItem(0, 1)->text(OVIX27_PlanView::VerdictColumn), QString("PENDING"));
    QVERIFY(view.CheckItem(0, 1)->text(OVIX27_PlanView::ValueColumn).isEmpty());
    // The step that runs is marked, with its progress.
    QCOMPARE(view.StepItem(0)->text(OVIX27_PlanView::VerdictColumn), QString("RUNNING"));
    QVERIFY(view.StepItem(0)->font(OVIX27_PlanView::NameColumn).bold());
    // One block judged of the two this step needs, taken from blocksJudged set above.
    QCOMPARE(view.StepItem(0)->text(OVIX27_PlanView::ValueColumn), QString("block 1 of 2"));
    QCOMPARE(view.StepItem(1)->text(OVIX27_PlanView::VerdictColumn), QString("PENDING"));
    QVERIFY(!view.StepItem(1)->font(OVIX27_PlanView::NameColumn).bold());

    // The next step: a passed one folds away, one that did not stays open.
    run.steps[0].verdict = verdict == plan::Verdict::kPass ? plan::Verdict::kPass : plan::Verdict::kFail;
    view.ShowRun(run, 1);
    QCOMPARE(view.StepItem(0)->isExpanded(), run.steps[0].verdict != plan::Verdict::kPass);
    QVERIFY(view.StepItem(1)->isExpanded());
    QVERIFY(view.StepItem(1)->font(OVIX27_PlanView::NameColumn).bold());
}

void PlanViewTests::stepFailureAndRunningStep()
{
    OVIX27_PlanView view;
    const plan::Plan p = TwoStepPlan();
    view.SetPlan(p);
    plan::PlanRun run = PendingRun(p);
    view.BeginRun(run);
    // With no settling block done, the step shows its settling progress in place of the judged
    // count. The two have their own totals: 1 block to settle here, against 2 to judge in the test
    // before.
    run.steps[0].blocksSettled = 0;
    view.ShowRun(run, 0);
    QCOMPARE(view.StepItem(0)->text(OVIX27_PlanView::ValueColumn), QString("settling, block 0 of 1"));
    run.steps[0].verdict = plan::Verdict::kError;
    run.steps[0].failedCall = "OVIX27_Open";
    run.steps[0].status = -2011;
    run.steps[0].failure = "the module is in use by another client";
    // An index of -1 means that no step is running, so the bold mark must go from step 0.
    view.ShowRun(run, -1);
    QTreeWidgetItem *step = view.StepItem(0);
    QCOMPARE(step->text(OVIX27_PlanView::VerdictColumn), QString("ERROR"));
    QCOMPARE(Background(step, OVIX27_PlanView::VerdictColumn), OVIX27_PlanView::VerdictBackground(plan::Verdict::kError));
    // The failure text takes the place of the progress text in the value column.
    QCOMPARE(step->text(OVIX27_PlanView::ValueColumn), QString("the module is in use by another client"));
    QVERIFY(!step->font(OVIX27_PlanView::NameColumn).bold());
    // The step's rows stay those of the plan while it has no results.
    QCOMPARE(step->childCount(), 3);
}

void PlanViewTests::endShowsVerdictAndReport_data()
{
    QTest::addColumn<plan::Verdict>("verdict");
    QTest::addColumn<QString>("problem");
    QTest::newRow("PASS") << plan::Verdict::kPass << "";
    QTest::newRow("FAIL") << plan::Verdict::kFail << "";
    QTest::newRow("ERROR") << plan::Verdict::kError << "";
    QTest::newRow("ABORTED") << plan::Verdict::kAborted << "";
    // The verdict stays PASS when the report cannot be written: the problem concerns the report,
    // not the unit, and is shown apart from the verdict.
    QTest::newRow("report not written") << plan::Verdict::kPass << "result.json: No space left on device";
}

void PlanViewTests::endShowsVerdictAndReport()
{
    QFETCH(plan::Verdict, verdict);
    QFETCH(QString, problem);
    OVIX27_PlanView view;
    const plan::Plan p = TwoStepPlan();
    view.SetPlan(p);
    view.SetRunAllowed(true);
    plan::PlanRun run = PendingRun(p);
    view.BeginRun(run);
    run.verdict = verdict;
    // A report that was not written has no folder, so exactly one of dir and problem is filled in
    // each row.
    const QString dir = problem.isEmpty() ? QStringLiteral("/reports/report-OVX-0001-3-x") : QString();
    view.EndRun(run, dir, problem);
    QVERIFY(!view.IsRunning());
    // Run comes back by itself: the permission given before BeginRun still holds once the run has
    // ended.
    QVERIFY(view.RunButton()->isEnabled());
    QCOMPARE(view.VerdictLabel()->text(), QString(plan::VerdictName(verdict)));
    QCOMPARE(view.VerdictLabel()->palette().color(QPalette::Window), OVIX27_PlanView::VerdictBackground(verdict));
    QVERIFY(view.VerdictLabel()->font().pixelSize() >= 2 * view.font().pixelSize() ||
            view.VerdictLabel()->font().pixelSize() >= 20);
    QCOMPARE(view.OpenReportButton()->isEnabled(), problem.isEmpty());
    if (problem.isEmpty()) {
        // EndRun gets the folder; the field shows the report.html inside it.
        QCOMPARE(view.ReportPathEdit()->text(), QString("/reports/report-OVX-0001-3-x/report.html"));
        QList<QUrl> opened;
        // Stands in for the desktop's browser and keeps the address; returning true says that it
        // was opened, so no note may appear.
        view.OpenUrl = [&](const QUrl &url) {
            opened << url;
            return true;
        };
        view.OpenReportButton()->click();
        QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile("/reports/report-OVX-0001-3-x/report.html")});
        QVERIFY(view.ReportNote().isEmpty());
    } else {
        QVERIFY(view.ReportPathEdit()->text().isEmpty());
        QVERIFY(view.ReportNote().contains(problem));
    }
}

// Where no browser starts, the path stands selected in its field to copy.
void PlanViewTests::openReportWithoutBrowser()
{
    OVIX27_PlanView view;
    view.show();
    view.SetPlan(TwoStepPlan());
    plan::PlanRun run = PendingRun(TwoStepPlan());
    run.verdict = plan::Verdict::kPass;
    view.BeginRun(run);
    view.EndRun(run, "/reports/r1", {});
    // Returning false tells the view that nothing could open the address, which leads to the note
    // and the selected path.
    view.OpenUrl = [](const QUrl &) { return false; };
    view.OpenReportButton()->click();
    QVERIFY(view.ReportNote().contains("No browser"));
    QCOMPARE(view.ReportPathEdit()->selectedText(), QString("/reports/r1/report.html"));
    // Read-only still lets the text be selected and copied, but not changed by accident.
    QVERIFY(view.ReportPathEdit()->isReadOnly());
}

void PlanViewTests::openRefuses_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("says");
    QTest::newRow("FIFO") << "fifo" << "is a FIFO";
    QTest::newRow("folder") << "dir" << "is a folder";
    QTest::newRow("link") << "link" << "is a symbolic link";
    QTest::newRow("missing") << "missing" << "No such file";
    QTest::newRow("too large") << "large" << "is larger than";
    QTest::newRow("refused by the reader") << "bad" << "bad.toml:2:7: unknown key \"chanels\"";
}

// A refused file leaves the plan shown before as it was; the reader never
// sees what is not a regular file.
void PlanViewTests::openRefuses()
{
    QFETCH(QString, kind);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString good = dir.filePath("good.toml");
    {
        QFile file(good);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("ok\nname = \"x\"\n");
    }
    FakeReader reader;
    OVIX27_PlanView view;
    // The lambda refers to the local reader, so the calls, text and path it collects can be read
    // back here.
    view.ParsePlan = [&reader](const std::string &t, const std::string &p, plan::Plan *out, plan::PlanError *e) {
        return reader(t, p, out, e);
    };
    // A good plan is opened first, so that there is something on show which a refusal could
    // wrongly clear.
    QVERIFY(view.OpenPlan(good));
    QCOMPARE(reader.text, std::string("ok\nname = \"x\"\n"));
    // The path reaches the parser as the file system's bytes, encoded by QFile::encodeName.
    QCOMPARE(reader.path, QFile::encodeName(good).toStdString());
    QCOMPARE(view.Tree()->topLevelItemCount(), 2);
    const int callsBefore = reader.calls;

    QString path = dir.filePath(kind + ".toml");
    // Each kind puts something different at the path; "missing" matches no branch, so nothing is
    // created. A FIFO must be recognised before it is opened, as a blocking open for reading waits
    // for a writer and would hang the test. The link points to the good file, so only its being a
    // link can get it refused.
    if (kind == "fifo")
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == "dir")
        QVERIFY(QDir().mkdir(path));
    else if (kind == "link")
        QVERIFY(QFile::link(good, path));
    else if (kind == "large" || kind == "bad") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // One byte over kMaxPlanBytes is the smallest size that must be refused.
        file.write(kind == "large" ? QByteArray(int(OVIX27_PlanView::kMaxPlanBytes) + 1, 'x') : QByteArray("name =\nchanels = 3\n"));
    }
    QVERIFY(!view.OpenPlan(path));
    QVERIFY2(view.PlanText().contains(says), qPrintable(view.PlanText()));
    QVERIFY(view.PlanText().startsWith("Not opened:"));
    // Only "bad" is a regular file of acceptable size, so it alone gets as far as the reader.
    QCOMPARE(reader.calls, callsBefore + (kind == "bad" ? 1 : 0));
    QVERIFY(view.HasPlan());
    QCOMPARE(view.Tree()->topLevelItemCount(), 2);
}

void PlanViewTests::runAsksTheUnitFirst()
{
    OVIX27_PlanView view;
    view.SetPlan(TwoStepPlan());
    view.SetRunAllowed(true);
    std::vector<OVIX27_PlanView::UnitValues> requested;
    view.RunRequested = [&](const OVIX27_PlanView::UnitValues &unit) { requested.push_back(unit); };
    OVIX27_PlanView::UnitValues previousSeen;
    // What the replaced dialog returns: false stands for Cancel, true for OK. AskUnit holds it by
    // reference, so changing it here changes the next click.
    bool answer = false;
    view.AskUnit = [&](QWidget *, const plan::Plan &p, const OVIX27_PlanView::UnitValues &previous,
                       OVIX27_PlanView::UnitValues *values) {
        // QCOMPARE returns without a value when it fails, which does not compile in a lambda that
        // returns bool. The inner lambda returns void; a failure in it is still recorded against
        // the test, and the outer one goes on.
        [&] { QCOMPARE(p.name, std::string("Bench check")); }();
        previousSeen = previous;
        *values = {{"serial", "SN-17"}, {"operator", "Kim"}};
        return answer;
    };
    view.RunButton()->click();
    QVERIFY(requested.empty());  // cancelled: no run
    answer = true;
    view.RunButton()->click();
    QCOMPARE(requested.size(), std::size_t(1));
    // The answers reach RunRequested in the order in which AskUnit gave them: serial first, then
    // operator.
    QCOMPARE(requested[0][0].second, std::string("SN-17"));
    QCOMPARE(requested[0][1].second, std::string("Kim"));
    // The next run is offered the last answers.
    view.RunButton()->click();
    // previousSeen is overwritten at each question, so it now holds what the third click offered:
    // the two answers accepted at the second.
    QCOMPARE(previousSeen.size(), std::size_t(2));
    QCOMPARE(previousSeen[1].second, std::string("Kim"));
    // Not while a run goes, nor when the window does not allow it.
    view.BeginRun(PendingRun(TwoStepPlan()));
    view.RunButton()->click();
    view.SetRunAllowed(false);
    // The two requests come from the second and third clicks; the click during the run added none.
    QCOMPARE(requested.size(), std::size_t(2));
}

void PlanViewTests::recentRuns_data()
{
    QTest::addColumn<plan::Verdict>("verdict");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("reportDir");
    QTest::addColumn<QString>("planText");
    QTest::newRow("PASS") << plan::Verdict::kPass << "3" << "/r/a" << "Acceptance, version 3";
    QTest::newRow("FAIL") << plan::Verdict::kFail << "3" << "/r/b" << "Acceptance, version 3";
    // Without a version the plan's name stands alone, with no ", version" after it.
    QTest::newRow("ERROR") << plan::Verdict::kError << "" << "/r/c" << "Acceptance";
    QTest::newRow("ABORTED, no report folder") << plan::Verdict::kAborted << "3" << "" << "Acceptance, version 3";
    QTest::newRow("INCOMPLETE: still running") << plan::Verdict::kIncomplete << "3" << "/r/d" << "Acceptance, version 3";
}

// Each row: the verdict coloured as the tree colours it, the start in local
// time, the plan with its version, "Open report" for its folder.
void PlanViewTests::recentRuns()
{
    QFETCH(plan::Verdict, verdict);
    QFETCH(QString, version);
    QFETCH(QString, reportDir);
    QFETCH(QString, planText);
    // The start is shown in local time, so the zone is fixed for the test. The old value is kept
    // to be put back; a null array means that TZ was not set at all, which differs from set but
    // empty.
    const QByteArray zone = qgetenv("TZ");
    qputenv("TZ", "Asia/Kolkata");  // +05:30 all year
    OVIX27_PlanView view;
    OVIX27_PlanView::RecentRun run;
    run.uuid = "6f1c";
    run.verdict = verdict;
    // 18:10:11.123 UTC plus 5:30 is 23:40:11 on the same day; the milliseconds are not shown.
    run.started = QDateTime(QDate(2026, 12, 24), QTime(18, 10, 11, 123), Qt::UTC);
    run.plan = "Acceptance";
    run.version = version;
    run.reportDir = reportDir;
    OVIX27_PlanView::RecentRun older = run;
    older.uuid = "0a2b";
    older.verdict = plan::Verdict::kPass;
    // The rows keep the order of the list given, so row 0 is the run under test and the older one
    // follows it.
    view.SetRecentRuns("Recent runs of unit SN-17", {run, older});
    QTreeWidgetItem *item = view.RecentList()->topLevelItem(0);
    const QString started = item->text(OVIX27_PlanView::RecentStartedColumn);
    // Put back before the first comparison, because a failing QCOMPARE leaves the function at once
    // and would leave the changed zone to the tests after it. That is also why the start text is
    // read beforehand.
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    QCOMPARE(view.RecentList()->topLevelItemCount(), 2);
    QCOMPARE(view.RecentTitle()->text(), QString("Recent runs of unit SN-17"));
    QCOMPARE(item->text(OVIX27_PlanView::RecentVerdictColumn), QString::fromLatin1(plan::VerdictName(verdict)));
    // Not every verdict need have a background. For one without, the brush style is checked, since
    // the colour of an unset brush is black and would not equal an invalid colour.
    if (OVIX27_PlanView::VerdictBackground(verdict).isValid())
        QCOMPARE(Background(item, OVIX27_PlanView::RecentVerdictColumn), OVIX27_PlanView::VerdictBackground(verdict));
    else
        QCOMPARE(item->background(OVIX27_PlanView::RecentVerdictColumn).style(), Qt::NoBrush);
    QCOMPARE(item->foreground(OVIX27_PlanView::RecentVerdictColumn).color(), OVIX27_PlanView::VerdictText(verdict));
    QCOMPARE(started, QString("2026-12-24 23:40:11"));
    QCOMPARE(item->text(OVIX27_PlanView::RecentPlanColumn), planText);
    QPushButton *open = view.RecentReportButton(0);
    QVERIFY(open);
    QCOMPARE(open->text(), QString("Open report"));
    // A run without a report folder still has its button, but disabled.
    QCOMPARE(open->isEnabled(), !reportDir.isEmpty());
    // A list that could not be read says why; a new list replaces the old.
    view.SetRecentRuns("Recent runs of unit SN-17", {}, "database is locked");
    QCOMPARE(view.RecentList()->topLevelItemCount(), 0);
    QCOMPARE(view.RecentTitle()->text(), QString("Recent runs of unit SN-17: database is locked"));
}

// The results server's field: an address is taken when the check lets it
// (and used from then on), refused with the check's text, shown as the
// check rewrote it; an empty field is this station only. A new serial for
// the unit is told, so that its runs are listed.
void PlanViewTests::serverAddressField()
{
    OVIX27_PlanView view;
    QStringList checked;
    // The check's contract: an empty return takes the address, any other text is the reason for
    // refusing it. It may rewrite the address through the pointer, and the field then shows the
    // rewritten text.
    view.CheckServerAddress = [&](QString *address) {
        // Noted before any rewriting, so the list holds exactly what the view passed in.
        checked << *address;
        if (address->contains("secret")) {
            *address = "host=line";
            return QString("it holds a password");
        }
        return QString();
    };
    QLineEdit *edit = view.ServerEdit();
    edit->setText("  host=line dbname=results ");
    // setText does not emit editingFinished, which normally comes with Return or loss of focus, so
    // the test emits it.
    emit edit->editingFinished();
    QCOMPARE(view.ServerAddress(), QString("host=line dbname=results"));
    // The spaces around the typed address are gone before the check sees it.
    QCOMPARE(checked, QStringList{"host=line dbname=results"});
    QVERIFY(!view.StoreNote().isEmpty());
    edit->setText("host=line password=secret");
    emit edit->editingFinished();
    // A refusal also drops the address taken before: the view does not quietly go on using the
    // earlier server while the field shows another.
    QCOMPARE(view.ServerAddress(), QString());
    QCOMPARE(edit->text(), QString("host=line"));
    QCOMPARE(view.StoreNote(), QString("Results server not taken: it holds a password."));
    edit->clear();
    emit edit->editingFinished();
    QCOMPARE(view.ServerAddress(), QString());
    QCOMPARE(view.StoreNote(), QString());
    QCOMPARE(checked.size(), 2);  // an empty field asks nothing

    view.SetPlan(TwoStepPlan());
    view.SetRunAllowed(true);
    int changes = 0;
    view.UnitChanged = [&] { ++changes; };
    std::string serial = "SN-17";
    // Takes the serial by reference, so the test can change the unit between clicks without
    // setting a new handler.
    view.AskUnit = [&](QWidget *, const plan::Plan &, const OVIX27_PlanView::UnitValues &,
                       OVIX27_PlanView::UnitValues *values) {
        *values = {{"serial", serial}, {"operator", "Kim"}};
        return true;
    };
    view.RunButton()->click();
    view.RunButton()->click();
    // Two runs of the same unit make one change: the first click brings a serial where there was
    // none, the second brings the same again. SN-18 below makes the second change.
    QCOMPARE(changes, 1);
    QCOMPARE(view.LastSerial(), QString("SN-17"));
    serial = "SN-18";
    view.RunButton()->click();
    QCOMPARE(changes, 2);
}

MONITOR_TEST(PlanViewTests, "planview")
#include "tst_planview.moc"
