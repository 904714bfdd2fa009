// Test plans in the window against the double: each step's settings in the
// controls and in the calls (every byte of the 16 logical channels), the
// operator's settings back afterwards, verdicts as the blocks are judged,
// prompts answered or declined, Stop, Escape and a close during a step, a
// failed start or run, a step whose data stopped; the report folder each
// time; each run in the results store, its recent runs and the results
// server's address.
#include "BoxWatcher.h"
#include "OVIX27_Database.h"
#include "OVIX27_DetailsPanel.h"
#include "OVIX27_PlanControl.h"
#include "OVIX27_PlanView.h"
#include "OVIX27_PromptBox.h"
#include "OVIX27_RunStore.h"
#include "OVIX27_Schema.h"
#include "WindowTests.h"
#ifdef OVIX_TEST_PG_CLUSTER
#include "pg_cluster.h"
#endif

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QUrl>

#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace d = ovixdouble;
namespace plan = ovix::plan;

Q_DECLARE_METATYPE(ovix::RunSettings)

namespace {

const char *kModes[] = {"U", "R+", "R-"};
const char *kRanges[] = {"10V", "2V", "0.4V"};
constexpr int32_t kModeCodes[] = {0x00, 0x20, 0x28};

QString Status(TOVIX27TestForm &form) { return Find<QLabel>(form, "StatusLabel")->text(); }

// A plan file of the given steps (TOML text each), serial and operator asked.
QString PlanText(const QStringList &steps)
{
    QString text = "[plan]\nname = \"Window check\"\nversion = \"2\"\n";
    for (const QString &step : steps)
        text += "\n[[step]]\n" + step;
    return text;
}

// One step: its settings, settle and judged blocks, and checks.
QString Step(const QString &name, int channels, const QString &extra, const QString &checks, int settle = 0,
             int judge = 1)
{
    QString lch = "lch = [\n";
    for (int i = 0; i < channels; ++i)
        lch += QString("  { input = %1, mode = \"U\", range = \"10V\" },\n").arg(i + 1);
    lch += "]\n";
    return QString("name = \"%1\"\nsettle = %2\njudge = %3\n%4%5%6").arg(name).arg(settle).arg(judge).arg(extra, lch, checks);
}

QString MeanCheck(const QString &name, int channel, double nominal, double tolerance)
{
    return QString("\n  [[step.check]]\n  name = \"%1\"\n  channel = %2\n  quantity = \"mean\"\n  nominal = %3\n  tolerance = %4\n")
        .arg(name)
        .arg(channel)
        .arg(nominal)
        .arg(tolerance);
}

// One block of `channels` channels, two frames, every value of channel i
// (0-based) levels[i].
void ScriptBlock(int channels, const std::vector<double> &levels, bool gate = false)
{
    std::vector<double> values;
    for (int f = 0; f < 2; ++f)
        for (int i = 0; i < channels; ++i)
            values.push_back(levels[std::size_t(i)]);
    d::ScriptReceives({{10, 0, gate}});  // one frame: no more than any divider asks for
    d::ScriptProcessing({{0, values, {}}});
}

ModuleDescriptor SentAt(int call)
{
    const std::vector<uint8_t> bytes = d::Calls("OVIX27_SetADC").at(std::size_t(call)).record;
    ModuleDescriptor sent;
    std::memset(&sent, 0, sizeof sent);
    std::memcpy(&sent, bytes.data(), std::min(bytes.size(), sizeof sent));
    return sent;
}

QJsonObject ResultJson(const QString &dir)
{
    QFile file(QDir(dir).filePath("result.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// A shown window with its details open, a plan opened in its plan view,
// reports and the station's results store in a folder of the test's own
// and the unit answered.
struct PlanWindow {
    QTemporaryDir dir;
    std::unique_ptr<TOVIX27TestForm> form;
    OVIX27_DetailsPanel *panel = nullptr;
    OVIX27_PlanView *view = nullptr;

    bool Open(const QString &text)
    {
        qputenv("XDG_DATA_HOME", dir.filePath("data").toLocal8Bit());
        ScriptOneCrate({5});
        form = std::make_unique<TOVIX27TestForm>();
        form->show();
        Find<QPushButton>(*form, "DetailsButton")->click();
        panel = form->findChild<OVIX27_DetailsPanel *>();
        view = panel->PlanView();
        view->SetReportFolder(dir.path());
        view->AskUnit = [](QWidget *, const plan::Plan &, const OVIX27_PlanView::UnitValues &,
                           OVIX27_PlanView::UnitValues *values) {
            *values = {{"serial", "SN-0042"}, {"operator", "Kim"}};
            return true;
        };
        QFile file(dir.filePath("plan.toml"));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(text.toUtf8());
        file.close();
        if (view->OpenPlan(file.fileName()))
            return true;
        qWarning("%s", qPrintable(view->PlanText()));
        return false;
    }
    bool Run()
    {
        if (!view->RunButton()->isEnabled())
            return false;
        view->RunButton()->click();
        return form->PlanActive();
    }
    bool WaitEnd(int ms = 10000) { return WaitUntil([&] { return !form->PlanActive(); }, ms); }
    const plan::PlanRun &Record() { return *form->PlanControl()->Record(); }
    QString Report() { return form->PlanControl()->ReportDir(); }
    QString StorePath() { return dir.filePath("data/ovix27/results.sqlite"); }
    // The station's store as another program reads it.
    ovix::results::Rows Stored(const std::string &sql, const std::vector<ovix::results::Value> &params = {})
    {
        ovix::results::Rows rows;
        std::string error;
        auto db = ovix::results::OpenSqlite(StorePath().toStdString(), &error);
        if (!db || !db->Exec(sql, params, &rows, &error))
            qWarning("%s", error.c_str());
        return rows;
    }
    int RecentCount() { return view->RecentList()->topLevelItemCount(); }
    QString RecentVerdict(int row) { return view->RecentList()->topLevelItem(row)->text(OVIX27_PlanView::RecentVerdictColumn); }
};

}  // namespace

class tst_Plan : public QObject
{
    Q_OBJECT

private slots:
    void init() { d::Reset(); }
    void stepSettingsReachTheModule_data();
    void stepSettingsReachTheModule();
    void verdictsAsTheBlocksAreJudged();
    void prompts_data();
    void prompts();
    void abortDuringAStep_data();
    void abortDuringAStep();
    void failuresAreErrors_data();
    void failuresAreErrors();
    void stepWhoseDataStops();
    void notDuringARun();
    void stopAsTheStepCompletes();
    void reportFolderCannotBeMade();
    void closeWhileTheRunsBoxIsOpen();
    void runsAreKeptAndListed();
    void serverAddressRefused_data();
    void serverAddressRefused();
    void serverAwayLeavesTheRunToSend();
    void aStoreThatWaitsNeverHoldsThePlan_data();
    void aStoreThatWaitsNeverHoldsThePlan();
    void serverThatDoesNotAnswer();
    void lineServer_data();
    void lineServer();
};

void tst_Plan::stepSettingsReachTheModule_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<ovix::RunSettings>("expected");

    {
        // Every input in reverse, every mode and range.
        ovix::RunSettings s;
        s.channelCount = 16;
        QString lch = "lch = [\n";
        for (int i = 0; i < 16; ++i) {
            s.channels[std::size_t(i)] = {15 - i, kModeCodes[i % 3], (i / 3) % 3};
            lch += QString("  { input = %1, mode = \"%2\", range = \"%3\" },\n").arg(16 - i).arg(kModes[i % 3], kRanges[(i / 3) % 3]);
        }
        lch += "]\n";
        QTest::newRow("16 channels, every input, mode and range")
            << QString("name = \"all\"\nsettle = 0\njudge = 1\nsync = \"internal\"\nautocal = \"init\"\ndivider = 2\n" + lch) << s;
    }
    {
        ovix::RunSettings s;
        s.channelCount = 3;
        s.channels[0] = {6, 0x20, 2};
        s.channels[1] = {0, 0x28, 1};
        s.channels[2] = {11, 0, 0};
        s.syncCode = 2;
        s.calibrationMode = 2;
        s.interval = 250;
        s.divider = 40;
        s.thermometer = true;
        QTest::newRow("3 channels, Master, Auto, interval, divider, thermometer")
            << QString("name = \"master\"\nsettle = 0\njudge = 1\nsync = \"master\"\nautocal = \"auto\"\ninterval = 250\n"
                       "divider = 40\nthermometer = true\nlch = [\n  { input = 7, mode = \"R+\", range = \"0.4V\" },\n"
                       "  { input = 1, mode = \"R-\", range = \"2V\" },\n  { input = 12, mode = \"U\", range = \"10V\" },\n]\n")
            << s;
    }
    {
        ovix::RunSettings s;
        s.channelCount = 1;
        s.channels[0] = {15, 0, 1};
        s.syncCode = 4;
        s.divider = 8000;
        QTest::newRow("1 channel, Slave, divider 8000")
            << QString("name = \"slave\"\nsettle = 0\njudge = 1\nsync = \"slave\"\ndivider = 8000\n"
                       "lch = [ { input = 16, mode = \"U\", range = \"2V\" } ]\n")
            << s;
    }
    {
        // The second channel as the operator has it: its reading stays.
        ovix::RunSettings s;
        s.channelCount = 2;
        s.channels[0] = {15, 0, 1};
        s.channels[1] = {4, 0x20, 1};
        QTest::newRow("2 channels, the second as the operator's")
            << QString("name = \"kept\"\nsettle = 0\njudge = 1\nlch = [ { input = 16, mode = \"U\", range = \"2V\" },\n"
                       "  { input = 5, mode = \"R+\", range = \"2V\" } ]\n")
            << s;
    }
}

// The controls show the step's settings while it runs, the module gets
// them, and the operator's own come back afterwards (channels 5 to 16 too).
void tst_Plan::stepSettingsReachTheModule()
{
    QFETCH(QString, step);
    QFETCH(ovix::RunSettings, expected);
    PlanWindow w;
    QVERIFY(w.Open(PlanText({step + "\n  [[step.check]]\n  name = \"any\"\n  channel = 1\n  quantity = \"mean\"\n  min = -100\n"})));
    ovix::RunSettings mine = w.form->CurrentSettings();
    mine.channelCount = 6;
    mine.channels[0] = {3, 0x28, 2};
    mine.channels[1] = {4, 0x20, 1};
    mine.channels[5] = {9, 0x20, 1};
    mine.syncCode = 2;
    mine.interval = 17;
    mine.divider = 5;
    w.form->ApplySettings(mine);
    const ovix::RunSettings before = w.form->CurrentSettings();

    ScriptBlock(expected.channelCount, std::vector<double>(16, 0.0), /*gate=*/true);
    QVERIFY(w.Run());
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 1; }));
    // While the step runs the controls show its settings.
    const ovix::RunSettings shown = w.form->CurrentSettings();
    QCOMPARE(shown.channelCount, expected.channelCount);
    for (int i = 0; i < expected.channelCount; ++i) {
        QCOMPARE(shown.channels[std::size_t(i)].input, expected.channels[std::size_t(i)].input);
        QCOMPARE(shown.channels[std::size_t(i)].modeCode, expected.channels[std::size_t(i)].modeCode);
        QCOMPARE(shown.channels[std::size_t(i)].rangeCode, expected.channels[std::size_t(i)].rangeCode);
    }
    QCOMPARE(shown.syncCode, expected.syncCode);
    QCOMPARE(shown.calibrationMode, expected.calibrationMode);
    QCOMPARE(shown.interval, expected.interval);
    QCOMPARE(shown.divider, expected.divider);
    QCOMPARE(shown.thermometer, expected.thermometer);
    QVERIFY2(Status(*w.form).startsWith("Plan \"Window check\", step 1 of 1"), qPrintable(Status(*w.form)));
    // Neither a start nor discovery nor another plan meanwhile.
    for (const char *name : {"StartButton", "FindOvixButton", "CratesBox", "ModulesBox"})
        QVERIFY2(!Find<QWidget>(*w.form, name)->isEnabled(), name);
    QVERIFY(!w.view->RunButton()->isEnabled());
    QVERIFY(!w.view->OpenButton()->isEnabled());

    // The module got them: every logical channel's bytes, the rest untouched.
    QCOMPARE(d::Count("OVIX27_SetADC"), 1);
    const ModuleDescriptor sent = SentAt(0);
    QCOMPARE(sent.LChCount, expected.channelCount);
    for (int i = 0; i < OVIX27_MAX_LCHANNELS; ++i) {
        const ovix::ChannelSetting c = i < expected.channelCount ? expected.channels[std::size_t(i)] : ovix::ChannelSetting{};
        const uint8_t want[3] = {uint8_t(c.modeCode), uint8_t(c.input), uint8_t(c.rangeCode)};
        for (int b = 0; b < 3; ++b) {
            const uint8_t expectedByte = i < expected.channelCount ? want[b] : 0xA5;
            QVERIFY2(sent.LChannels[i].Data[b] == expectedByte, qPrintable(QString("entry %1 byte %2").arg(i).arg(b)));
        }
    }
    QCOMPARE(int(sent.Interval), expected.interval);
    QCOMPARE(int(sent.Features), expected.thermometer ? 2 : 0);
    QCOMPARE(int(sent.SyncMode), expected.syncCode);
    QCOMPARE(sent.FreqDivider, expected.divider);

    d::ReleaseGate();
    QVERIFY(w.WaitEnd());
    const char *processing = expected.thermometer ? "OVIX27_ProcessDataTherm" : "OVIX27_ProcessData";
    QCOMPARE(d::Calls(processing).at(0).args.at(1), int64_t(expected.calibrationMode));
    QCOMPARE(d::Count("OVIX27_Stop"), 1);
    QCOMPARE(d::Count("OVIX27_Close"), 1);

    // The operator's own settings are back, channels 5 to 16 included.
    const ovix::RunSettings after = w.form->CurrentSettings();
    QCOMPARE(after.channelCount, before.channelCount);
    for (int i = 0; i < ovix::kMaxRunChannels; ++i) {
        QCOMPARE(after.channels[std::size_t(i)].input, before.channels[std::size_t(i)].input);
        QCOMPARE(after.channels[std::size_t(i)].modeCode, before.channels[std::size_t(i)].modeCode);
        QCOMPARE(after.channels[std::size_t(i)].rangeCode, before.channels[std::size_t(i)].rangeCode);
    }
    QCOMPARE(after.syncCode, before.syncCode);
    QCOMPARE(after.interval, before.interval);
    QCOMPARE(after.divider, before.divider);
    // A value field keeps the step's reading only where its channel still
    // reads the same input, mode and range.
    for (int i = 0; i < 4; ++i) {
        const ovix::ChannelSetting &a = expected.channels[std::size_t(i)];
        const ovix::ChannelSetting &b = before.channels[std::size_t(i)];
        const bool kept = i < expected.channelCount && i < before.channelCount && a.input == b.input &&
                          a.modeCode == b.modeCode && a.rangeCode == b.rangeCode;
        const QByteArray name = QStringLiteral("LCh%1Edit").arg(i + 1).toLatin1();
        const QString text = Find<QLineEdit>(*w.form, name.constData())->text();
        QVERIFY2(kept ? !text.isEmpty() : text.isEmpty(), qPrintable(QStringLiteral("LCH%1: \"%2\"").arg(i + 1).arg(text)));
    }
    QVERIFY(Find<QPushButton>(*w.form, "StartButton")->isEnabled());
    QVERIFY(Find<QPushButton>(*w.form, "FindOvixButton")->isEnabled());
}

// Each check's value and verdict appear as its blocks are judged; a settle
// block judges nothing; the step's verdict and the plan's at the end, the
// report written step by step.
void tst_Plan::verdictsAsTheBlocksAreJudged()
{
    PlanWindow w;
    const QString levels = Step("levels", 2, "", MeanCheck("one volt", 1, 1.0, 0.1) + MeanCheck("zero", 2, 0.0, 0.1),
                                /*settle=*/1, /*judge=*/2);
    const QString second = Step("second", 1, "", MeanCheck("one volt", 1, 1.0, 0.1));
    QVERIFY(w.Open(PlanText({levels, second})));
    ScriptBlock(2, {5.0, 5.0}, true);   // settle: not judged
    ScriptBlock(2, {1.02, 0.5}, true);  // judged: PASS and FAIL so far
    ScriptBlock(2, {1.04, 0.0}, true);  // judged: mean 1.03 and 0.25
    ScriptBlock(1, {0.98});             // the second step
    QVERIFY(w.Run());
    auto verdict = [&](int step, int check) {
        QTreeWidgetItem *item = w.view->CheckItem(step, check);
        return item ? item->text(OVIX27_PlanView::VerdictColumn) : QString("(none)");
    };
    auto value = [&](int step, int check) { return w.view->CheckItem(step, check)->toolTip(OVIX27_PlanView::ValueColumn); };

    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 1; }));
    QCOMPARE(verdict(0, 0), QString("PENDING"));
    QCOMPARE(w.view->StepItem(0)->text(OVIX27_PlanView::VerdictColumn), QString("RUNNING"));
    d::ReleaseGate();
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 2; }));
    QVERIFY(WaitUntil([&] { return w.view->StepItem(0)->text(OVIX27_PlanView::ValueColumn) == "block 0 of 2"; }));
    QCOMPARE(verdict(0, 0), QString("PENDING"));  // the settle block judged nothing
    d::ReleaseGate();
    QVERIFY(WaitUntil([&] { return verdict(0, 0) == "PASS"; }));
    QCOMPARE(verdict(0, 1), QString("FAIL"));
    QCOMPARE(value(0, 1), QString("0.5"));
    QCOMPARE(w.view->StepItem(0)->text(OVIX27_PlanView::ValueColumn), QString("block 1 of 2"));
    d::ReleaseGate();
    QVERIFY(w.WaitEnd());

    const plan::PlanRun &run = w.Record();
    QCOMPARE(run.steps.size(), std::size_t(2));
    QCOMPARE(run.steps[0].verdict, plan::Verdict::kFail);
    QCOMPARE(run.steps[0].blocksSettled, int64_t(1));
    QCOMPARE(run.steps[0].blocksJudged, int64_t(2));
    QVERIFY(qAbs(*run.steps[0].checks[0].value - 1.03) < 1e-12);
    QCOMPARE(run.steps[0].checks[0].verdict, plan::Verdict::kPass);
    QVERIFY(qAbs(*run.steps[0].checks[1].value - 0.25) < 1e-12);
    QCOMPARE(run.steps[0].checks[1].verdict, plan::Verdict::kFail);
    QCOMPARE(run.steps[1].verdict, plan::Verdict::kPass);
    QCOMPARE(run.verdict, plan::Verdict::kFail);
    QCOMPARE(plan::UnitValue(run, "serial"), std::string("SN-0042"));
    QCOMPARE(run.crate, std::string("OVIX-0042"));
    QCOMPARE(run.slot, 5);
    // Each step was one run of its own.
    QCOMPARE(d::Count("OVIX27_Open"), 2);
    QCOMPARE(d::Count("OVIX27_Close"), 2);

    QCOMPARE(verdict(0, 1), QString("FAIL"));
    QCOMPARE(w.view->StepItem(0)->text(OVIX27_PlanView::ValueColumn), QString("1 of 2 failed"));
    QCOMPARE(w.view->StepItem(1)->text(OVIX27_PlanView::ValueColumn), QString("1 of 1 passed"));
    QVERIFY(w.view->StepItem(0)->isExpanded());  // what did not pass stays open
    QVERIFY(!w.view->StepItem(1)->isExpanded());
    QCOMPARE(w.view->VerdictLabel()->text(), QString("FAIL"));
    QVERIFY2(Status(*w.form).contains("Plan \"Window check\": FAIL"), qPrintable(Status(*w.form)));
    // The report, with each step's recording beside it.
    const QJsonObject json = ResultJson(w.Report());
    QCOMPARE(json.value("verdict").toString(), QString("FAIL"));
    QVERIFY(QFile::exists(QDir(w.Report()).filePath("junit.xml")));
    QVERIFY(QFile::exists(QDir(w.Report()).filePath("report.html")));
    QVERIFY(QFile::exists(QDir(w.Report()).filePath("step-1-levels.csv")));
    QCOMPARE(QFileInfo(w.Report()).absolutePath(), QFileInfo(w.dir.path()).absoluteFilePath());
    QCOMPARE(w.view->ReportPathEdit()->text(), QDir(w.Report()).filePath("report.html"));
}

void tst_Plan::prompts_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("verdict");
    QTest::newRow("Continue") << "continue" << int(plan::Verdict::kPass);
    QTest::newRow("Abort") << "abort" << int(plan::Verdict::kAborted);
    QTest::newRow("Escape") << "escape" << int(plan::Verdict::kAborted);
    QTest::newRow("window closed") << "close" << int(plan::Verdict::kAborted);
}

// The module is closed while a prompt waits; any answer but Continue ends
// the plan ABORTED with no open of the module.
void tst_Plan::prompts()
{
    QFETCH(QString, answer);
    QFETCH(int, verdict);
    PlanWindow w;
    QVERIFY(w.Open(PlanText({"prompt = \"Connect the 1 V reference to input 1, then continue.\"\n" +
                             Step("reference", 1, "", MeanCheck("one volt", 1, 1.0, 0.1))})));
    ScriptBlock(1, {1.0});
    QPointer<TOVIX27TestForm> form = w.form.get();
    QVERIFY(w.Run());
    QVERIFY(WaitUntil([&] { return w.form->PlanControl()->Prompt() != nullptr; }));
    OVIX27_PromptBox *prompt = w.form->PlanControl()->Prompt();
    QCOMPARE(prompt->text(), QString("Connect the 1 V reference to input 1, then continue."));
    QCOMPARE(d::Count("OVIX27_Open"), 0);
    QVERIFY(Status(*w.form).contains("waiting for the operator"));
    QCOMPARE(w.view->StepItem(0)->text(OVIX27_PlanView::ValueColumn), QString("waiting for the operator"));
    // Where the report goes is shown from the start; it opens at the end.
    QCOMPARE(w.view->ReportPathEdit()->text(), QDir(w.Report()).filePath("report.html"));
    QVERIFY(!w.view->OpenReportButton()->isEnabled());
    if (answer == "continue")
        prompt->ContinueButton()->click();
    else if (answer == "abort")
        prompt->AbortButton()->click();
    else if (answer == "escape")
        QTest::keyClick(prompt, Qt::Key_Escape);
    else
        w.form->RequestClose();  // the window manager's close while the box blocks the window
    QVERIFY(w.WaitEnd());
    QCOMPARE(int(w.Record().verdict), verdict);
    QCOMPARE(d::Count("OVIX27_Open"), answer == "continue" ? 1 : 0);
    if (answer != "continue") {
        QCOMPARE(w.Record().steps[0].verdict, plan::Verdict::kAborted);
        QCOMPARE(ResultJson(w.Report()).value("verdict").toString(), QString("ABORTED"));
    }
    if (answer == "close")
        QVERIFY(WaitUntil([&] { return !form->isVisible(); }));
    else
        QVERIFY(w.form->isVisible());
}

void tst_Plan::abortDuringAStep_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Stop") << "stop";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("window closed") << "close";
}

// Stop, Escape and a close end the plan ABORTED after the block in
// progress: the finished step is kept, the module is stopped and closed,
// and a closed window stays until then.
void tst_Plan::abortDuringAStep()
{
    QFETCH(QString, how);
    PlanWindow w;
    const QString first = Step("first", 1, "", MeanCheck("one volt", 1, 1.0, 0.1));
    const QString second = Step("second", 1, "", MeanCheck("one volt", 1, 1.0, 0.1), 0, 3);
    const QString third = Step("third", 1, "", MeanCheck("one volt", 1, 1.0, 0.1));
    QVERIFY(w.Open(PlanText({first, second, third})));
    ScriptBlock(1, {1.0});
    ScriptBlock(1, {1.0}, true);
    QPointer<TOVIX27TestForm> form = w.form.get();
    QVERIFY(w.Run());
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 2; }));
    QCOMPARE(w.Record().steps[0].verdict, plan::Verdict::kPass);
    if (how == "stop") {
        Find<QPushButton>(*w.form, "StopButton")->click();
    } else if (how == "escape") {
        QTest::keyClick(w.form.get(), Qt::Key_Escape);
    } else {
        QCloseEvent close;
        QApplication::sendEvent(w.form.get(), &close);
        QVERIFY(!close.isAccepted());
    }
    // The stop waits for the block in progress; the window is still there.
    QVERIFY(w.form->isVisible());
    QVERIFY(w.form->PlanActive());
    d::ReleaseGate();
    QVERIFY(w.WaitEnd());
    const plan::PlanRun &run = w.Record();
    QCOMPARE(run.verdict, plan::Verdict::kAborted);
    QCOMPARE(run.steps[0].verdict, plan::Verdict::kPass);
    QCOMPARE(run.steps[1].verdict, plan::Verdict::kAborted);
    QCOMPARE(run.steps[2].verdict, plan::Verdict::kPending);
    QCOMPARE(d::Count("OVIX27_Open"), 2);
    QCOMPARE(d::Count("OVIX27_Stop"), 2);
    QCOMPARE(d::Count("OVIX27_Close"), 2);
    const QJsonObject json = ResultJson(w.Report());
    QCOMPARE(json.value("verdict").toString(), QString("ABORTED"));
    QCOMPARE(json.value("steps").toArray().at(0).toObject().value("verdict").toString(), QString("PASS"));
    QCOMPARE(w.view->VerdictLabel()->text(), QString("ABORTED"));
    if (how == "close")
        QVERIFY(WaitUntil([&] { return !form->isVisible(); }));
    else
        QVERIFY(w.form->isVisible());
}

void tst_Plan::failuresAreErrors_data()
{
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("call");
    QTest::newRow("the module is in use") << "OVIX27_Open" << "OVIX27_Error" << "OVIX27_Open";
    QTest::newRow("the settings refused") << "OVIX27_SetADC" << "OVIX27_Error" << "OVIX27_SetADC";
    QTest::newRow("the connection lost") << "OVIX27_Recv" << "OVIX27 Error" << "OVIX27_Recv";
}

// A failed call ends its step as ERROR with the call and its code after the
// box the window shows for it; the plan stops there.
void tst_Plan::failuresAreErrors()
{
    QFETCH(QString, op);
    QFETCH(QString, caption);
    QFETCH(QString, call);
    PlanWindow w;
    QVERIFY(w.Open(PlanText({Step("first", 1, "", MeanCheck("one volt", 1, 1.0, 0.1)),
                             Step("second", 1, "", MeanCheck("one volt", 1, 1.0, 0.1))})));
    const ovix::RunSettings before = w.form->CurrentSettings();
    if (op == "OVIX27_Recv")
        d::ScriptReceives({{-2005, 0, false}});
    else
        d::Script(op.toStdString(), {-2011});
    d::SetErrorText(-2011, "the module is in use by another client");
    d::SetErrorText(-2005, "the connection to the crate server was lost");
    BoxWatcher boxes;
    QVERIFY(w.Run());
    QVERIFY(w.WaitEnd());
    QCOMPARE(boxes.Boxes().size(), std::size_t(1));
    QCOMPARE(boxes.Boxes()[0].caption, caption);
    const plan::PlanRun &run = w.Record();
    QCOMPARE(run.verdict, plan::Verdict::kError);
    QCOMPARE(run.steps[0].verdict, plan::Verdict::kError);
    QCOMPARE(QString::fromStdString(run.steps[0].failedCall), call);
    QCOMPARE(run.steps[0].status, op == "OVIX27_Recv" ? -2005 : -2011);
    QCOMPARE(run.steps[1].verdict, plan::Verdict::kPending);
    QCOMPARE(d::Count("OVIX27_Open"), 1);
    // Whatever was opened is closed again.
    QCOMPARE(d::Count("OVIX27_Close"), op == "OVIX27_Open" ? 0 : 1);
    QCOMPARE(w.form->CurrentSettings().channelCount, before.channelCount);
    QCOMPARE(ResultJson(w.Report()).value("verdict").toString(), QString("ERROR"));
    QVERIFY(Find<QPushButton>(*w.form, "StartButton")->isEnabled());
}

// No block for the no-data time: the step is an ERROR of the program's own.
void tst_Plan::stepWhoseDataStops()
{
    PlanWindow w;
    QVERIFY(w.Open(PlanText({Step("quiet", 1, "", MeanCheck("one volt", 1, 1.0, 0.1))})));
    QVERIFY(w.Run());  // the double's receives bring 0 words from the start
    QVERIFY(w.WaitEnd(int(OVIX27_PlanControl::kNoDataSeconds * 1000) + 8000));
    const plan::PlanRun &run = w.Record();
    QCOMPARE(run.steps[0].verdict, plan::Verdict::kError);
    QVERIFY2(run.steps[0].failure.rfind("no data: no block came for", 0) == 0, run.steps[0].failure.c_str());
    QVERIFY(run.steps[0].failedCall.empty());
    QCOMPARE(d::Count("OVIX27_Close"), 1);
}

// "Run plan" waits while the operator's own run goes, and is offered again
// after it.
void tst_Plan::notDuringARun()
{
    PlanWindow w;
    QVERIFY(w.Open(PlanText({Step("one", 1, "", MeanCheck("one volt", 1, 1.0, 0.1))})));
    QVERIFY(w.view->RunButton()->isEnabled());
    Find<QPushButton>(*w.form, "StartButton")->click();
    QVERIFY(w.form->IsRunning());
    QVERIFY(!w.view->RunButton()->isEnabled());
    Find<QPushButton>(*w.form, "StopButton")->click();
    QVERIFY(WaitUntil([&] { return !w.form->IsRunning(); }));
    QVERIFY(w.view->RunButton()->isEnabled());
    QVERIFY(!w.form->PlanActive());
}

// A Stop during a step's last block: the step keeps its verdict, the next
// one records the abort, and the plan is ABORTED (never a pass, never an
// error).
void tst_Plan::stopAsTheStepCompletes()
{
    PlanWindow w;
    QVERIFY(w.Open(PlanText({Step("first", 1, "", MeanCheck("one volt", 1, 1.0, 0.1)),
                             Step("second", 1, "", MeanCheck("one volt", 1, 1.0, 0.1))})));
    ScriptBlock(1, {1.0}, true);
    QVERIFY(w.Run());
    QVERIFY(WaitUntil([] { return d::Count("OVIX27_Recv") >= 1; }));
    Find<QPushButton>(*w.form, "StopButton")->click();
    d::ReleaseGate();
    QVERIFY(w.WaitEnd());
    const plan::PlanRun &run = w.Record();
    QCOMPARE(run.steps[0].verdict, plan::Verdict::kPass);
    QCOMPARE(run.steps[1].verdict, plan::Verdict::kAborted);
    QCOMPARE(QString::fromStdString(run.steps[1].failure), QString("stopped by the operator"));
    QCOMPARE(run.verdict, plan::Verdict::kAborted);
    QCOMPARE(d::Count("OVIX27_Open"), 1);
}

// A report folder that cannot be made: a box says so and nothing is opened.
void tst_Plan::reportFolderCannotBeMade()
{
    PlanWindow w;
    QVERIFY(w.Open(PlanText({Step("one", 1, "", MeanCheck("one volt", 1, 1.0, 0.1))})));
    // Inside a regular file no folder can be made, not even by root.
    w.view->SetReportFolder(w.dir.filePath("plan.toml"));
    BoxWatcher boxes;
    w.view->RunButton()->click();
    QVERIFY(boxes.WaitForBoxes(1));
    QCOMPARE(boxes.Boxes()[0].caption, QString("Report Error"));
    QVERIFY(!w.form->PlanActive());
    QCOMPARE(d::Count("OVIX27_Open"), 0);
    QVERIFY(w.view->RunButton()->isEnabled());
    QVERIFY(Find<QPushButton>(*w.form, "StartButton")->isEnabled());
}

// A close while a step's failure box is open: the box is answered first,
// the step is an ERROR in the report, then the window goes.
void tst_Plan::closeWhileTheRunsBoxIsOpen()
{
    PlanWindow w;
    QVERIFY(w.Open(PlanText({Step("first", 1, "", MeanCheck("one volt", 1, 1.0, 0.1)),
                             Step("second", 1, "", MeanCheck("one volt", 1, 1.0, 0.1))})));
    d::ScriptReceives({{-2005, 0, false}});
    QPointer<TOVIX27TestForm> form = w.form.get();
    BoxWatcher boxes;
    bool closedDuringTheBox = false;
    boxes.SetOnOpen([&](QMessageBox *) {
        if (!closedDuringTheBox) {
            closedDuringTheBox = true;
            form->RequestClose();  // what the close watch does while a box blocks the window
            return false;          // the box stays open a moment longer
        }
        return true;
    });
    QVERIFY(w.Run());
    QVERIFY(w.WaitEnd());
    QVERIFY(closedDuringTheBox);
    QCOMPARE(boxes.Boxes().size(), std::size_t(1));
    QCOMPARE(boxes.Boxes()[0].caption, QString("OVIX27 Error"));
    QCOMPARE(w.Record().steps[0].verdict, plan::Verdict::kError);
    QCOMPARE(w.Record().steps[1].verdict, plan::Verdict::kPending);
    QCOMPARE(d::Count("OVIX27_Close"), 1);
    QVERIFY(WaitUntil([&] { return !form->isVisible(); }));
    QCOMPARE(ResultJson(w.Report()).value("verdict").toString(), QString("ERROR"));
}

WINDOW_TEST(tst_Plan, "plan")
#include "tst_plan.moc"

// Each plan run goes into the station's store as it goes; the recent runs of
// the unit show it, newest first with its verdict in colour, and open its
// report, or say that its folder is gone.
void tst_Plan::runsAreKeptAndListed()
{
    PlanWindow w;
    QVERIFY(w.Open(PlanText({Step("level", 1, "", MeanCheck("one volt", 1, 1.0, 0.1))})));
    // Before a serial is given: the chosen crate and slot, none run yet.
    QVERIFY(WaitUntil([&] { return w.view->RecentTitle()->text() == "Recent runs on crate OVIX-0042, slot 5"; }));
    QCOMPARE(w.RecentCount(), 0);

    ScriptBlock(1, {1.0});
    QVERIFY(w.Run());
    QVERIFY(w.WaitEnd());
    const QString passed = w.Report();
    const std::string passUuid = w.Record().uuid;
    // Listed from its start (INCOMPLETE), then as it ended.
    QVERIFY(WaitUntil([&] { return w.RecentCount() == 1 && w.RecentVerdict(0) == "PASS"; }));
    ScriptBlock(1, {3.0});
    QVERIFY(w.Run());
    QVERIFY(w.WaitEnd());
    const std::string failUuid = w.Record().uuid;
    QVERIFY(WaitUntil([&] { return w.RecentCount() == 2 && w.RecentVerdict(0) == "FAIL"; }));

    QCOMPARE(w.view->RecentTitle()->text(), QString("Recent runs of unit SN-0042"));
    QCOMPARE(w.RecentVerdict(0), QString("FAIL"));
    QCOMPARE(w.RecentVerdict(1), QString("PASS"));
    QTreeWidgetItem *pass = w.view->RecentList()->topLevelItem(1);
    QCOMPARE(pass->background(OVIX27_PlanView::RecentVerdictColumn).color(), OVIX27_PlanView::VerdictBackground(plan::Verdict::kPass));
    QCOMPARE(w.view->RecentList()->topLevelItem(0)->background(OVIX27_PlanView::RecentVerdictColumn).color(),
             OVIX27_PlanView::VerdictBackground(plan::Verdict::kFail));
    QCOMPARE(pass->text(OVIX27_PlanView::RecentPlanColumn), QString("Window check, version 2"));
    const QDateTime started = QDateTime::fromString(pass->text(OVIX27_PlanView::RecentStartedColumn), "yyyy-MM-dd HH:mm:ss");
    QVERIFY2(started.isValid() && std::abs(started.secsTo(QDateTime::currentDateTime())) < 600,
             qPrintable(pass->text(OVIX27_PlanView::RecentStartedColumn)));
    QVERIFY(w.view->StoreNote().startsWith("Run kept in " + QDir::toNativeSeparators(w.StorePath())));

    // The store has both, whole, as another program reads them.
    const ovix::results::Rows runs = w.Stored("SELECT uuid, verdict, serial, operator, crate, slot, to_send FROM run "
                                              "ORDER BY started_at");
    QCOMPARE(runs.rows.size(), std::size_t(2));
    QCOMPARE(runs.rows[0][0].AsText(), passUuid);
    QCOMPARE(runs.rows[0][1].AsText(), std::string("PASS"));
    QCOMPARE(runs.rows[1][0].AsText(), failUuid);
    QCOMPARE(runs.rows[1][1].AsText(), std::string("FAIL"));
    QCOMPARE(runs.rows[0][2].AsText(), std::string("SN-0042"));
    QCOMPARE(runs.rows[0][3].AsText(), std::string("Kim"));
    QCOMPARE(runs.rows[0][4].AsText(), std::string("OVIX-0042"));
    QCOMPARE(runs.rows[0][5].AsInt(), int64_t(5));
    QCOMPARE(runs.rows[0][6].AsInt(), int64_t(0));  // no server named: nothing to send
    const ovix::results::Rows checks =
        w.Stored("SELECT verdict, value FROM measurement WHERE run_uuid = ?", {ovix::results::Value::Text(failUuid)});
    QCOMPARE(checks.rows.size(), std::size_t(1));
    QCOMPARE(checks.rows[0][0].AsText(), std::string("FAIL"));
    QCOMPARE(checks.rows[0][1].AsReal(), 3.0);

    // "Open report" opens the run's own page; without a browser the path
    // stands to copy; a folder that is gone is said.
    QList<QUrl> opened;
    bool browser = true;
    w.view->OpenUrl = [&](const QUrl &url) {
        opened << url;
        return browser;
    };
    w.view->RecentReportButton(1)->click();
    QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(QDir(passed).filePath("report.html"))});
    browser = false;
    w.view->RecentReportButton(1)->click();
    QCOMPARE(w.view->ReportPathEdit()->text(), QDir::toNativeSeparators(QDir(passed).filePath("report.html")));
    QCOMPARE(w.view->ReportPathEdit()->selectedText(), w.view->ReportPathEdit()->text());
    QVERIFY(QDir(passed).removeRecursively());
    w.view->RecentReportButton(1)->click();
    QCOMPARE(opened.size(), 2);
    QVERIFY2(w.view->ReportNote().contains("is no longer there"), qPrintable(w.view->ReportNote()));
}

void tst_Plan::serverAddressRefused_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("says");
    QTest::newRow("a password in the URI") << "postgresql://line:s3cret@results.example/ovix27" << "holds a password";
    QTest::newRow("a password setting") << "host=results.example dbname=ovix27 password=s3cret" << "holds a password";
    QTest::newRow("an unknown setting in the URI") << "postgresql://results.example/ovix27?colour=blue" << "cannot read";
    QTest::newRow("an unknown setting") << "host=results.example colour=blue" << "cannot read";
    QTest::newRow("a quote left open") << "host='results.example dbname=ovix27" << "cannot read";
    QTest::newRow("not a server's address") << "/var/lib/results.sqlite" << "PostgreSQL address";
}

// An address that cannot be used is refused when entered, in a clear text
// that never repeats a password, and "Run plan" then opens nothing.
void tst_Plan::serverAddressRefused()
{
    QFETCH(QString, address);
    QFETCH(QString, says);
    PlanWindow w;
    QVERIFY(w.Open(PlanText({Step("level", 1, "", MeanCheck("one volt", 1, 1.0, 0.1))})));
    QLineEdit *edit = w.view->ServerEdit();
    edit->setText(address);
    emit edit->editingFinished();
    QVERIFY2(w.view->StoreNote().contains(says), qPrintable(w.view->StoreNote()));
    QVERIFY(!w.view->StoreNote().contains("s3cret"));
    QVERIFY(!edit->text().contains("s3cret"));
    QCOMPARE(w.view->ServerAddress(), QString());
    // Typed again and run at once: refused before any module is opened.
    edit->setText(address);
    bool asked = false;
    w.view->AskUnit = [&](QWidget *, const plan::Plan &, const OVIX27_PlanView::UnitValues &, OVIX27_PlanView::UnitValues *) {
        asked = true;
        return true;
    };
    w.view->RunButton()->click();
    QVERIFY(!asked);
    QVERIFY(!w.form->PlanActive());
    QCOMPARE(d::Count("OVIX27_Open"), 0);
    QVERIFY(w.view->StoreNote().contains(says));
}

// A server that cannot be reached (a socket folder where none listens)
// holds nothing up: the run ends, waits in the station's store marked to
// send, and one line says so in the plan view and the status line.
void tst_Plan::serverAwayLeavesTheRunToSend()
{
    PlanWindow w;
    QVERIFY(w.Open(PlanText({Step("level", 1, "", MeanCheck("one volt", 1, 1.0, 0.1))})));
    QTemporaryDir sockets;
    w.view->ServerEdit()->setText("host=" + sockets.path() + " dbname=results");
    emit w.view->ServerEdit()->editingFinished();
    QCOMPARE(w.view->ServerAddress(), "host=" + sockets.path() + " dbname=results");
    ScriptBlock(1, {1.0});
    QVERIFY(w.Run());
    QVERIFY(w.WaitEnd());
    QCOMPARE(w.Record().verdict, plan::Verdict::kPass);
    QCOMPARE(d::Count("OVIX27_Open"), 1);
    QVERIFY(WaitUntil([&] { return w.RecentCount() == 1 && w.RecentVerdict(0) == "PASS"; }));
    const QString note = w.view->StoreNote();
    QVERIFY2(note.contains("cannot be reached") && note.contains("sent later"), qPrintable(note));
    QVERIFY(!note.contains('\n'));
    QVERIFY2(Status(*w.form).startsWith("Plan \"Window check\": PASS.") && Status(*w.form).contains("sent later"),
             qPrintable(Status(*w.form)));
    const ovix::results::Rows runs = w.Stored("SELECT verdict, to_send FROM run");
    QCOMPARE(runs.rows.size(), std::size_t(1));
    QCOMPARE(runs.rows[0][0].AsText(), std::string("PASS"));
    QCOMPARE(runs.rows[0][1].AsInt(), int64_t(1));
}

void tst_Plan::aStoreThatWaitsNeverHoldsThePlan_data()
{
    QTest::addColumn<bool>("close");
    QTest::newRow("the lock goes") << false;
    QTest::newRow("the window goes while the store waits") << true;
}

// The station's store locked by another program makes its writes wait (its
// busy timeout): the plan runs to its end meanwhile and the window answers;
// the run is in the store once the lock is gone, also when the window was
// closed meanwhile (its end waits for the store's work).
void tst_Plan::aStoreThatWaitsNeverHoldsThePlan()
{
    QFETCH(bool, close);
    PlanWindow w;
    QVERIFY(w.Open(PlanText({Step("first", 1, "", MeanCheck("one volt", 1, 1.0, 0.1)),
                             Step("second", 1, "", MeanCheck("one volt", 1, 1.0, 0.1))})));
    QVERIFY(WaitUntil([&] { return QFileInfo::exists(w.StorePath()); }));
    std::string error;
    auto lock = ovix::results::OpenSqlite(w.StorePath().toStdString(), &error);
    QVERIFY2(lock && lock->Begin(&error), error.c_str());
    ScriptBlock(1, {1.0});
    ScriptBlock(1, {1.0});
    QVERIFY(w.Run());
    QVERIFY(w.WaitEnd());
    QCOMPARE(w.Record().verdict, plan::Verdict::kPass);
    const std::string uuid = w.Record().uuid;
    // The window is at the operator's hand while the store still waits.
    QVERIFY(Find<QPushButton>(*w.form, "StartButton")->isEnabled());
    QVERIFY(w.view->RunButton()->isEnabled());
    QCOMPARE(w.Stored("SELECT uuid FROM run").rows.size(), std::size_t(0));
    if (close) {
        w.form->close();
        QVERIFY(!w.form->isVisible());
        // The lock goes while the window's end waits for the store.
        std::thread unlock([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::string why;
            lock->Commit(&why);
        });
        w.form.reset();
        unlock.join();
    } else {
        QVERIFY(lock->Commit(&error));
        QVERIFY(WaitUntil([&] { return w.RecentCount() == 1 && w.RecentVerdict(0) == "PASS"; }, 15000));
    }
    const ovix::results::Rows runs = w.Stored("SELECT verdict FROM run WHERE uuid = ?", {ovix::results::Value::Text(uuid)});
    QCOMPARE(runs.rows.size(), std::size_t(1));
    QCOMPARE(runs.rows[0][0].AsText(), std::string("PASS"));
    QCOMPARE(w.Stored("SELECT count(*) FROM step WHERE run_uuid = ? AND verdict = 'PASS'", {ovix::results::Value::Text(uuid)})
                 .rows[0][0]
                 .AsInt(),
             int64_t(2));
}

// A server that takes the connection and never answers: the plan waits for
// it (no module opened) while the window answers, and Stop ends the plan
// at once, never begun.
void tst_Plan::serverThatDoesNotAnswer()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(listener >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    QVERIFY(::listen(listener, 4) == 0);
    QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0);
    {
        PlanWindow w;
        QVERIFY(w.Open(PlanText({Step("level", 1, "", MeanCheck("one volt", 1, 1.0, 0.1))})));
        w.view->ServerEdit()->setText(
            QString("host=127.0.0.1 port=%1 dbname=results connect_timeout=2").arg(ntohs(address.sin_port)));
        ScriptBlock(1, {1.0});
        QVERIFY(w.Run());
        QVERIFY2(Status(*w.form).contains("reaching the results server"), qPrintable(Status(*w.form)));
        QVERIFY(w.view->StoreNote().startsWith("Reaching the results server"));
        QVERIFY(!Find<QPushButton>(*w.form, "StartButton")->isEnabled());
        QTest::qWait(100);  // the window keeps answering meanwhile
        QVERIFY(w.form->PlanActive());
        Find<QPushButton>(*w.form, "StopButton")->click();
        QVERIFY(WaitUntil([&] { return !w.form->PlanActive(); }, 1000));
        QCOMPARE(d::Count("OVIX27_Open"), 0);
        QVERIFY2(Status(*w.form).contains("not run: stopped by the operator"), qPrintable(Status(*w.form)));
        QCOMPARE(w.view->StoreNote(), QString("Plan not run: stopped by the operator."));
        QVERIFY(Find<QPushButton>(*w.form, "StartButton")->isEnabled());
    }
    ::close(listener);
}

void tst_Plan::lineServer_data()
{
    QTest::addColumn<bool>("migrated");
    QTest::newRow("the server takes the run") << true;
    QTest::newRow("the server refuses: no such database") << false;
}

// A real PostgreSQL server for the line (a cluster of the test's own): it
// gets the run whole, or, refusing the login, ends the plan before its
// report folder is made or the module opened.
void tst_Plan::lineServer()
{
#ifndef OVIX_TEST_PG_CLUSTER
    QSKIP("built without the results tests' PostgreSQL cluster");
#else
    QFETCH(bool, migrated);
    static ovixtest::PgCluster cluster;
    static bool started = false;
    static std::string why;
    if (!started) {
        bool missing = false;
        started = cluster.Start(&why, &missing);
        if (!started && missing)
            QSKIP(qPrintable("PostgreSQL is not installed: " + QString::fromStdString(why)));
    }
    QVERIFY2(started, why.c_str());
    static int databases = 0;
    const std::string database = "window" + std::to_string(++databases);
    if (migrated) {
        QVERIFY2(cluster.CreateDatabase(database, &why), why.c_str());
        ovix::results::ConnectOutcome outcome{};
        auto db = ovix::results::OpenPostgres(cluster.Address(database), &outcome, &why);
        QVERIFY2(db && ovix::results::Migrate(*db, &why), why.c_str());
    }
    PlanWindow w;
    QVERIFY(w.Open(PlanText({Step("level", 1, "", MeanCheck("one volt", 1, 1.0, 0.1))})));
    w.view->ServerEdit()->setText(QString::fromStdString(cluster.Address(database)));
    ScriptBlock(1, {1.0});
    QVERIFY(w.Run());
    QVERIFY(w.WaitEnd());
    if (!migrated) {
        QCOMPARE(d::Count("OVIX27_Open"), 0);
        QVERIFY(w.form->PlanControl()->Record() == nullptr);
        QVERIFY(QDir(w.dir.path()).entryList({"report-*"}, QDir::Dirs).isEmpty());
        QVERIFY2(Status(*w.form).contains("not run") && Status(*w.form).contains("refused"), qPrintable(Status(*w.form)));
        QVERIFY2(w.view->StoreNote().startsWith("Plan not run: "), qPrintable(w.view->StoreNote()));
        return;
    }
    QCOMPARE(w.Record().verdict, plan::Verdict::kPass);
    QVERIFY(WaitUntil([&] { return w.view->StoreNote().contains(" and on "); }));
    ovix::results::ConnectOutcome outcome{};
    auto server = ovix::results::OpenPostgres(cluster.Address(database), &outcome, &why);
    QVERIFY2(server, why.c_str());
    ovix::results::Rows rows;
    QVERIFY2(server->Exec("SELECT uuid, verdict, serial FROM run", {}, &rows, &why), why.c_str());
    QCOMPARE(rows.rows.size(), std::size_t(1));
    QCOMPARE(rows.rows[0][0].AsText(), w.Record().uuid);
    QCOMPARE(rows.rows[0][1].AsText(), std::string("PASS"));
    QCOMPARE(w.Stored("SELECT to_send FROM run").rows.at(0).at(0).AsInt(), int64_t(0));
#endif
}
