#include "OVIX27_PlanControl.h"

#include "OVIX27_Codes.h"
#include "OVIX27_Display.h"
#include "OVIX27_PlanView.h"
#include "OVIX27_PromptBox.h"
#include "OVIX27_Recorder.h"
#include "OVIX27_Report.h"
#include "OVIX27_Runner.h"
#include "OVIX27_RunStore.h"
#include "OVIX27_Test.h"
#include "OVIX27_Text.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTimer>

#include <algorithm>

namespace plan = ovix::plan;

namespace {

QString Utf8(const std::string &text) { return QString::fromStdString(text); }

// The step's per-block recording beside the report, named as the command
// line names it: "step-2-DC_levels.csv".
std::string RecordingName(std::size_t index, const std::string &step)
{
    return "step-" + std::to_string(index + 1) + "-" + ovix::report::SafeName(step) + ".csv";
}

}  // namespace

OVIX27_PlanControl::OVIX27_PlanControl(TOVIX27TestForm *form, OVIX27_PlanView *view)
    : QObject(form), form(form), view(view)
{
    store = new OVIX27_RunStore(this);
    connect(store, &OVIX27_RunStore::OpenAnswered, this, [this](const OVIX27_RunStore::Opened &answer) {
        StoreOpened(answer.request, answer.refused ? answer.problem : QString(), answer.refused ? QString() : answer.problem,
                    answer.notice);
    });
    connect(store, &OVIX27_RunStore::WriteFailed, this, [this](const QString &problem) {
        NoteStore(tr("The results store could not take the run (%1); its report folder keeps it.").arg(problem), true);
    });
    connect(store, &OVIX27_RunStore::RunEnded, this, [this](const OVIX27_RunStore::Ended &answer) {
        QString line;
        if (!answer.kept)
            line = tr("The run could not be kept in the results store (%1); it is kept in its report folder only.")
                       .arg(answer.problem);
        else if (!answer.notice.isEmpty())
            line = answer.notice;
        else if (answer.waits)
            // The server was away from the start: said then, and again here.
            line = tr("The results server cannot be reached; the run is kept in %1 and sent later "
                      "(by the next run or ovix27-cli results push).")
                       .arg(QDir::toNativeSeparators(answer.station));
        else if (!answer.shared.isEmpty())
            line = tr("Run kept in %1 and on %2.").arg(QDir::toNativeSeparators(answer.station), answer.shared);
        else
            line = tr("Run kept in %1.").arg(QDir::toNativeSeparators(answer.station));
        const bool problem = !answer.kept || answer.waits || !answer.notice.isEmpty();
        NoteStore(line, problem);
        // A problem joins the plan's line while that is still the last thing said.
        if (problem && !active && !this->form->IsRunning() && !finishedNote.isEmpty() &&
            this->form->LastNote == finishedNote)
            this->form->NoteAction(finishedNote + QLatin1Char(' ') + line, true);
        RefreshRecent();
    });
    connect(store, &OVIX27_RunStore::RecentFound, this, [this](const OVIX27_RunStore::Recent &answer) {
        if (!answer.notice.isEmpty())
            NoteStore(answer.notice, true);
        if (answer.request == recentRequest)
            this->view->SetRecentRuns(recentTitle, answer.runs, answer.problem);
    });
    view->CheckServerAddress = [](QString *address) {
        QString shown;
        const QString problem = OVIX27_RunStore::AddressProblem(*address, &shown);
        *address = shown;
        return problem;
    };
    view->UnitChanged = [this] { RefreshRecent(); };
    // Before a serial is given the list follows the chosen crate and slot.
    connect(form->ModulesBox, &QComboBox::currentTextChanged, this, [this] {
        if (!active)
            RefreshRecent();
    });
    RefreshRecent();
}

void OVIX27_PlanControl::RefreshRecent()
{
    OVIX27_RunStore::Key key;
    key.serial = view->LastSerial();
    key.station = QSysInfo::machineHostName();
    key.crate = form->CratesBox->currentText();
    key.slot = ovix::ReadSlotNumber(form->ModulesBox->currentText().toStdString()).value_or(0);
    ++recentRequest;
    if (key.serial.isEmpty() && (key.crate.isEmpty() || key.slot == 0)) {
        recentTitle = tr("Recent runs: no module is chosen");
        view->SetRecentRuns(recentTitle, {});
        return;
    }
    recentTitle = key.serial.isEmpty() ? tr("Recent runs on crate %1, slot %2").arg(key.crate).arg(key.slot)
                                       : tr("Recent runs of unit %1").arg(key.serial);
    store->FindRecent(key, recentRequest);
}

void OVIX27_PlanControl::NoteStore(const QString &line, bool problem)
{
    // One line: the store's notices may hold several.
    QString text = line;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    view->SetStoreNote(text, problem);
}

void OVIX27_PlanControl::StoreOpened(int request, const QString &refusal, const QString &problem, const QString &notice)
{
    if (!problem.isEmpty())
        NoteStore(tr("The results store cannot be opened (%1); the run is kept in its report folder only "
                     "(ovix27-cli results import brings it in later).")
                      .arg(problem),
                  true);
    else if (!notice.isEmpty())
        NoteStore(notice, true);
    if (request != openRequest)
        return;
    // The plan waited for the server's answer.
    openRequest = 0;
    if (problem.isEmpty() && notice.isEmpty() && refusal.isEmpty())
        view->SetStoreNote({}, false);
    if (!refusal.isEmpty()) {
        active = false;
        NoteStore(tr("Plan not run: %1.").arg(refusal), true);
        form->PlanEnded(tr("Plan \"%1\" not run: %2.").arg(Utf8(waiting.plan.name), refusal), true);
        return;
    }
    if (aborted || !BeginNow(waiting)) {
        active = false;
        form->PlanEnded(aborted ? tr("Plan \"%1\" not run: %2.").arg(Utf8(waiting.plan.name), abortText)
                                : tr("Plan \"%1\" not run.").arg(Utf8(waiting.plan.name)),
                        true);
    }
}

OVIX27_PlanControl::~OVIX27_PlanControl()
{
    // The window goes while a plan is on (its run was stopped first): the
    // record keeps every finished step and ends as the run ended.
    if (active && runner && openRequest == 0) {
        CloseRecording("stopped: the window was closed");
        // A step whose prompt was still waiting ends ABORTED.
        if (prompt && step < runner->GetPlan().steps.size() && !stepRunning) {
            runner->PrepareStep(step);
            runner->EndStep({plan::StepEnding::kAborted, "", 0, "the window was closed"});
        }
        runner->EndRun();
        WriteReport();
        // The store's thread finishes this before it ends (bounded).
        store->EndRun(runner->Run());
    }
}

OVIX27_PromptBox *OVIX27_PlanControl::Prompt() const { return prompt && prompt->isVisible() ? prompt.data() : nullptr; }

const plan::PlanRun *OVIX27_PlanControl::Record() const { return runner ? &runner->Run() : nullptr; }

bool OVIX27_PlanControl::Begin(const plan::Plan &shown, const UnitValues &unit, const QString &reportParent,
                               const QString &crate, int slot)
{
    if (active || shown.steps.empty())
        return false;
    // Each run opens the store afresh, as each test of the command line
    // does: the address as the plan view has it now.
    const QString address = view->ServerAddress();
    const int request = ++openCount;
    store->Open(address, request);
    Asked asked{shown, unit, reportParent, crate, slot};
    if (address.isEmpty())
        return BeginNow(asked);
    // A refused address or login ends the plan before the report's folder
    // is made or the module opened: the plan waits for the answer.
    waiting = std::move(asked);
    openRequest = request;
    active = true;
    aborted = false;
    abortText.clear();
    NoteStore(tr("Reaching the results server %1\u2026").arg(address), false);
    form->PlanBegan();
    return true;
}

bool OVIX27_PlanControl::BeginNow(const Asked &asked)
{
    const plan::Plan &shown = asked.plan;
    const QString &reportParent = asked.reportParent;
    auto next = std::make_unique<plan::PlanRunner>(shown);
    next->BeginRun(asked.unit, asked.crate.toLatin1().toStdString(), asked.slot, ovix::report::LoadedLibraries());

    // A folder of the run's own, never one an earlier run wrote.
    const QString name = Utf8(ovix::report::DefaultReportFolder(next->Run()));
    QDir parent(reportParent);
    QString made;
    for (int n = 1; n <= 100 && made.isEmpty(); ++n) {
        const QString candidate = n == 1 ? name : QStringLiteral("%1-%2").arg(name).arg(n);
        if (parent.exists(candidate))
            continue;
        if (!parent.mkdir(candidate))
            break;
        made = parent.absoluteFilePath(candidate);
    }
    if (made.isEmpty()) {
        ShowMessage(form, tr("The report folder could not be made in %1.").arg(QDir::toNativeSeparators(reportParent)),
                    QStringLiteral("Report Error"));
        return false;
    }

    runner = std::move(next);
    runner->Run().reportDir = QFile::encodeName(made).toStdString();
    reportDir = made;
    reportWriter = std::make_unique<ovix::report::ReportWriter>();
    std::string ignored;
    reportWriter->Open(runner->Run().reportDir, &ignored);  // a folder it cannot open: the first write says so
    reportProblem.clear();
    abortText.clear();
    operatorSettings = form->CurrentSettings();
    step = 0;
    active = true;
    aborted = false;
    stepRunning = false;
    view->BeginRun(runner->Run());
    form->PlanBegan();
    // The record exists from the start, INCOMPLETE, so a run killed part way
    // never reads as a pass; the store has it from the start too.
    WriteReport();
    store->BeginRun(runner->Run());
    RefreshRecent();
    QTimer::singleShot(0, this, [this] { NextStep(); });
    return true;
}

QString OVIX27_PlanControl::StatusNote() const
{
    if (active && openRequest != 0)
        return tr("Plan \"%1\": reaching the results server,").arg(Utf8(waiting.plan.name));
    if (!active || !runner)
        return {};
    const plan::Plan &p = runner->GetPlan();
    const std::size_t shown = std::min(step, p.steps.size() - 1);
    return tr("Plan \"%1\", step %2 of %3 \"%4\":")
        .arg(Utf8(p.name))
        .arg(shown + 1)
        .arg(p.steps.size())
        .arg(Utf8(p.steps[shown].name));
}

void OVIX27_PlanControl::NextStep()
{
    if (!active)
        return;
    const plan::Plan &p = runner->GetPlan();
    if (aborted && step < p.steps.size()) {
        // Aborted between two steps: the next one records why it did not run.
        runner->PrepareStep(step);
        EndStep(plan::StepEnding::kAborted, {}, 0, abortText.toStdString());
    }
    if (aborted || step >= p.steps.size()) {
        Finish();
        return;
    }
    view->ShowRun(runner->Run(), int(step));
    form->UpdateStatus();
    const plan::Step &next = p.steps[step];
    if (next.prompt.empty()) {
        RunStep();
        return;
    }
    // The module is closed while the operator answers.
    auto *box = new OVIX27_PromptBox(form, Utf8(next.name), Utf8(next.prompt));
    box->setAttribute(Qt::WA_DeleteOnClose);
    prompt = box;
    connect(box, &QDialog::finished, this, [this, box] {
        const bool go = box->Continued() && !aborted;
        if (!box->Continued() && !aborted) {
            aborted = true;
            abortText = tr("the operator declined the prompt");
        }
        // Answered from the box's own handler: the step goes on once the
        // box is gone.
        QTimer::singleShot(0, this, [this, go] {
            if (!active)
                return;
            if (go && !aborted) {
                RunStep();
                return;
            }
            runner->PrepareStep(step);
            EndStep(plan::StepEnding::kAborted, {}, 0, abortText.toStdString());
            Finish();
        });
    });
    box->open();
    view->SetStepNote(int(step), tr("waiting for the operator"));
    form->UpdateStatus();
}

void OVIX27_PlanControl::RunStep()
{
    const ovix::RunSettings &settings = runner->PrepareStep(step);
    form->ApplySettings(settings);
    noDataText.clear();
    std::string recordingError;
    if (!OpenRecording(&recordingError)) {
        EndStep(plan::StepEnding::kError, {}, 0, "the step's recording could not be written: " + recordingError);
        Finish();
        return;
    }
    stepRunning = true;
    ovix::SessionResult result;
    QString why;
    if (form->StartPlanStep(&result, &why))
        return;
    // The start failed (its box has been answered): the step is an ERROR and
    // the plan ends with it.
    stepRunning = false;
    CloseRecording("failed: " + why.toStdString());
    recorder.reset();
    EndStep(plan::StepEnding::kError, result.call ? result.call : "", result.status, why.toStdString());
    Finish();
}

std::function<bool(const ovix::BlockStats &, const ovix::BlockValues &)> OVIX27_PlanControl::BlockCheck()
{
    plan::PlanRunner *judge = runner.get();
    if (!judge)
        return {};
    return [judge](const ovix::BlockStats &stats, const ovix::BlockValues &values) {
        if (stats.processStatus == 0)
            judge->JudgeBlock(stats, values);
        return !judge->StepComplete();
    };
}

void OVIX27_PlanControl::ShowBlock(const ovix::BlockStats &stats, const ovix::BlockValues &values)
{
    if (!active || !stepRunning)
        return;
    // Inside the worker's display call: the worker waits, so the record is
    // the window thread's to read.
    if (recorder && recorder->IsOpen())
        recorder->Append(stats, values);
    // Each check as its judged blocks have it so far.
    plan::PlanRun shown = runner->Run();
    shown.steps[step].checks = runner->ChecksSoFar();
    view->ShowRun(shown, int(step));
}

void OVIX27_PlanControl::Tick(qint64 quietMs, double blockSeconds)
{
    if (!active || !stepRunning || !noDataText.isEmpty())
        return;
    const double limit = std::max(kNoDataSeconds, 3 * blockSeconds);
    if (double(quietMs) < 1000 * limit)
        return;
    noDataText = tr("no data: no block came for %1 s").arg(quietMs / 1000);
    if (runner->Run().steps[step].settings.syncCode == 4)
        noDataText += tr(" (a slave runs only while a master in its crate runs)");
    form->EndPlanRun();
}

void OVIX27_PlanControl::RunEnded(bool failed, const std::string &call, int32_t status, const QString &text)
{
    if (!active || !stepRunning)
        return;
    stepRunning = false;
    // A run that failed failed, even when an abort came while its box was
    // open; a stop before that ends the run without a failure.
    plan::StepEnding ending;
    const std::string recordingError = recorder ? recorder->Error() : std::string();
    if (failed)
        ending = {plan::StepEnding::kError, call, status, text.toStdString()};
    else if (aborted && !runner->StepComplete())
        ending = {plan::StepEnding::kAborted, "", 0, abortText.toStdString()};
    else if (!recordingError.empty())
        ending = {plan::StepEnding::kError, "", 0, "the step's recording could not be written: " + recordingError};
    else if (!noDataText.isEmpty())
        ending = {plan::StepEnding::kError, "", 0, noDataText.toStdString()};
    else if (!runner->StepComplete())
        ending = {plan::StepEnding::kError, "", 0, "the run ended before the step's blocks had come"};
    CloseRecording(ending.kind == plan::StepEnding::kComplete  ? std::string("ended after the step's blocks")
                   : ending.kind == plan::StepEnding::kAborted ? "stopped: " + ending.text
                                                               : "failed: " + ending.text);
    if (ending.kind == plan::StepEnding::kComplete && recorder && !recorder->Error().empty())
        ending = {plan::StepEnding::kError, "", 0, "the step's recording could not be written: " + recorder->Error()};
    recorder.reset();
    EndStep(ending.kind, ending.call, ending.status, ending.text);
    // An ERROR or an abort ends the plan; its later steps stay PENDING. A
    // stop that came as the step completed leaves the next step to record
    // the abort.
    ++step;
    if (ending.kind != plan::StepEnding::kComplete)
        step = runner->GetPlan().steps.size();
    // After the worker's release and the window's own end of the run.
    QTimer::singleShot(0, this, [this] { NextStep(); });
}

void OVIX27_PlanControl::Abort(const QString &why)
{
    if (!active)
        return;
    if (!aborted) {
        aborted = true;
        abortText = why;
    }
    if (openRequest != 0) {
        // Still waiting for the server: the plan ends now, never begun; the
        // store's answer, when it comes, is only shown. Carried out after
        // the caller, which may be the window's close.
        openRequest = 0;
        QTimer::singleShot(0, this, [this] {
            active = false;
            NoteStore(tr("Plan not run: %1.").arg(abortText), true);
            form->PlanEnded(tr("Plan \"%1\" not run: %2.").arg(Utf8(waiting.plan.name), abortText), true);
        });
        return;
    }
    if (prompt && prompt->isVisible())
        prompt->Abort();
    else if (stepRunning)
        form->EndPlanRun();
    // Between steps the next one sees the abort and ends the plan.
}

void OVIX27_PlanControl::EndStep(int kind, const std::string &call, int32_t status, const std::string &text)
{
    plan::StepEnding ending;
    ending.kind = plan::StepEnding::Kind(kind);
    ending.call = call;
    ending.status = status;
    ending.text = text;
    runner->EndStep(ending);
    WriteReport();
    // After the step's report files, as the command line does.
    store->SaveStep(runner->Run(), step);
    view->ShowRun(runner->Run(), -1);
}

void OVIX27_PlanControl::Finish()
{
    if (!active)
        return;
    runner->EndRun();
    WriteReport();
    store->EndRun(runner->Run());
    active = false;
    const plan::PlanRun &run = runner->Run();
    view->EndRun(run, reportProblem.isEmpty() ? reportDir : QString(), reportProblem);
    // The operator's own settings come back, channels 5 to 16 included; a
    // value field keeps its last step's reading only while its channel's
    // setting stays the same.
    const ovix::RunSettings lastStep = form->CurrentSettings();
    form->ApplySettings(operatorSettings);
    form->ClearReadingsOfChangedChannels(lastStep, form->CurrentSettings());
    const QString verdict = QString::fromLatin1(plan::VerdictName(run.verdict));
    QString note = tr("Plan \"%1\": %2.").arg(Utf8(run.planName), verdict);
    note += reportProblem.isEmpty() ? tr(" Report in %1").arg(QDir::toNativeSeparators(reportDir))
                                    : tr(" The report could not be written: %1").arg(reportProblem);
    finishedNote = note;
    form->PlanEnded(note, run.verdict != plan::Verdict::kPass || !reportProblem.isEmpty());
}

void OVIX27_PlanControl::WriteReport()
{
    if (!runner || !reportWriter)
        return;
    std::string error;
    if (!reportWriter->Write(runner->Run(), &error))
        reportProblem = QString::fromStdString(error);
}

bool OVIX27_PlanControl::OpenRecording(std::string *error)
{
    plan::StepResult &result = runner->Run().steps[step];
    const std::string name = RecordingName(step, result.name);
    const std::string path = QFile::encodeName(QDir(reportDir).filePath(QString::fromStdString(name))).toStdString();
    recorder = std::make_unique<ovix::Recorder>();
    if (!recorder->Open(path, result.settings, ovix::ProgramVersion(), error)) {
        recorder.reset();
        return false;
    }
    result.recording = name;
    return true;
}

// Writes the closing line and waits for the writer; the recorder is kept
// for its error until the step's ending is decided.
void OVIX27_PlanControl::CloseRecording(const std::string &outcome)
{
    if (recorder && recorder->IsOpen())
        recorder->Close(outcome);
}
