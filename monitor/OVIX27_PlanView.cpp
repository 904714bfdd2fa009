/*
 * Shows a test plan as a tree of steps and checks, takes the operator's request to run it, and
 * follows the run with verdicts, progress and the report's path. SetPlan builds the rows with
 * their checks pending; BeginRun, ShowRun and EndRun then refill the rows by position, so the run
 * they get has to be one of the plan last set. The running flag, set in BeginRun and cleared in
 * EndRun, locks the controls that would change the plan, the report folder or the results server.
 * Parsing, the dialogs, the browser and the start itself go through hooks that are tested before
 * they are called. The list of recent runs is filled separately and shares only the note and the
 * report path field with the current run.
 */
#include "OVIX27_PlanView.h"

#include "OVIX27_Format.h"
#include "OVIX27_PathDialog.h"
#include "OVIX27_RegularFile.h"
#include "OVIX27_Text.h"
#include "OVIX27_UnitDialog.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace plan = ovix::plan;

namespace {

const QColor kProblemText(0xA0, 0x00, 0x00);

// The plan's tree above the recent runs. It asks for the room the tree
// asked for alone, so that the panel keeps its height and fits the screens
// it fitted; the two share it, the tree the larger part.
class PlanSplitter : public QSplitter
{
public:
    // The splitter keeps only a pointer to top. The constructor below also adds that widget to the
    // splitter, so it lives as long as it is needed.
    explicit PlanSplitter(QWidget *top) : QSplitter(Qt::Vertical), top(top) {}
    QSize sizeHint() const override { return {QSplitter::sizeHint().width(), top->sizeHint().height()}; }

private:
    QWidget *top;
};

QString Utf8(const std::string &text) { return QString::fromStdString(text); }

// The unit a check's value has: the channel's by its mode, °C for the
// thermometer, none for a count.
std::string CheckUnit(const plan::Check &check, int channel, const plan::Step &step)
{
    // The count comes first: it has no unit, whichever channel it is for.
    if (check.quantity == plan::Quantity::kOverRange)
        return {};
    // Channel 0 stands for the thermometer in the rows made by PendingChecks. This test also keeps
    // a number outside 1 to kMaxRunChannels from being used as an index below, where channel 3
    // reads element 2.
    if (check.thermometer || check.quantity == plan::Quantity::kThermMean || channel < 1 || channel > ovix::kMaxRunChannels)
        return "\u00B0C";
    return ovix::UnitText(step.settings.channels[std::size_t(channel - 1)].modeCode);
}

// Values as the details table shows them; a count as a whole number.
QString Number(double value, const std::string &unit)
{
    // A count of 12 is shown as "12", while 12.5 goes on to the instrument format. isfinite and
    // the limit of 1e15 guard the cast: a NaN or a value too large for qint64 would make it
    // undefined, and below the limit a double still holds whole numbers exactly.
    if (unit.empty() && std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        return QString::number(qint64(value));
    return Utf8(ovix::InstrumentText(value, unit.c_str()));
}

// A margin or a tolerance: a difference, in the prefix that fits it.
QString Difference(double value, const std::string &unit)
{
    // Whole numbers without a unit are treated as in Number; only the format for the rest differs.
    if (unit.empty() && std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15)
        return QString::number(qint64(value));
    return Utf8(ovix::DeviationText(value, unit.c_str()));
}

// Writes the limits in the form the plan gives them, for the Limits column. The bounds a value was
// really compared with come from the result and are written by BoundsText.
QString LimitsText(const plan::Limits &limits, const std::string &unit)
{
    switch (limits.form) {
    case plan::LimitForm::kMinMax:
        // Either end may be absent: both give a span, one gives "≥" or "≤", and neither gives
        // "none".
        if (limits.min && limits.max)
            return QStringLiteral("%1 \u2026 %2").arg(Number(*limits.min, unit), Number(*limits.max, unit));
        if (limits.min)
            return QStringLiteral("\u2265 %1").arg(Number(*limits.min, unit));
        if (limits.max)
            return QStringLiteral("\u2264 %1").arg(Number(*limits.max, unit));
        return QStringLiteral("none");
    case plan::LimitForm::kNominalTolerance:
        return QStringLiteral("%1 \u00B1 %2").arg(Number(limits.nominal, unit), Difference(limits.tolerance, unit));
    // Here the tolerance is a percentage, so it is written as a plain number of up to six digits
    // and not in the channel's unit. The last % has no digit after it, so arg() leaves it as text.
    case plan::LimitForm::kNominalPercent:
        return QStringLiteral("%1 \u00B1 %2 %").arg(Number(limits.nominal, unit), QString::number(limits.tolerance, 'g', 6));
    case plan::LimitForm::kNominalPercentOfScale:
        return QStringLiteral("%1 \u00B1 %2 % FS").arg(Number(limits.nominal, unit), QString::number(limits.tolerance, 'g', 6));
    }
    return {};
}

// An absent bound is written as an infinity, since nothing limits the value on that side.
QString BoundsText(const plan::CheckResult &result)
{
    const QString low = result.low ? Number(*result.low, result.unit) : QStringLiteral("\u2212\u221E");
    const QString high = result.high ? Number(*result.high, result.unit) : QStringLiteral("+\u221E");
    return QStringLiteral("judged against %1 \u2026 %2").arg(low, high);
}

// The checks of a step as its results will list them, all pending: one for
// each channel a check names, one for the thermometer.
std::vector<plan::CheckResult> PendingChecks(const plan::Step &step)
{
    std::vector<plan::CheckResult> results;
    for (const plan::Check &check : step.checks) {
        std::vector<int> channels = check.channels;
        // A thermometer check gets one row with channel 0, even if it also names channels. A check
        // on channels 1 and 3 followed by a thermometer check thus gives three rows, with channels
        // 1, 3 and 0.
        if (check.thermometer || channels.empty())
            channels = {0};
        for (int channel : channels) {
            plan::CheckResult result;
            result.check = check.name;
            result.channel = channel;
            // Inputs are counted from 0 in the settings and from 1 on the screen. The range test
            // keeps channel 0 from reading in front of the array.
            if (channel >= 1 && channel <= ovix::kMaxRunChannels)
                result.input = step.settings.channels[std::size_t(channel - 1)].input + 1;
            result.quantity = check.quantity;
            result.unit = CheckUnit(check, channel, step);
            result.limits = check.limits;
            results.push_back(std::move(result));
        }
    }
    return results;
}

QString SettingsText(const ovix::RunSettings &settings)
{
    QStringList channels;
    // Bounded by the array's size as well as by channelCount, so that a larger count cannot read
    // past the end.
    for (int i = 0; i < settings.channelCount && i < ovix::kMaxRunChannels; ++i) {
        const ovix::ChannelSetting &c = settings.channels[std::size_t(i)];
        channels << QStringLiteral("LCH%1: input %2, %3, %4")
                        .arg(i + 1)
                        .arg(c.input + 1)
                        .arg(QString::fromUtf8(ovix::ModeText(c.modeCode)), QString::fromUtf8(ovix::RangeText(c.rangeCode)));
    }
    // Each arg() call fills the lowest numbers still open, so the order of the calls has to follow
    // the numbers in the text.
    return QStringLiteral("%1 channels; sync %2, autocalibration %3, interval %4, divider %5, thermometer %6\n%7")
        .arg(settings.channelCount)
        .arg(Utf8(ovix::SyncModeText(settings.syncCode)), Utf8(ovix::AutocalibrationText(settings.calibrationMode)))
        .arg(settings.interval)
        .arg(settings.divider)
        .arg(settings.thermometer ? QStringLiteral("on") : QStringLiteral("off"), channels.join(QLatin1Char('\n')));
}

}  // namespace

// White goes with the four verdicts that VerdictBackground gives a colour, grey with the two it
// leaves without one. A new verdict has to be put into both functions alike, or its text may be
// unreadable on its background.
QColor OVIX27_PlanView::VerdictText(plan::Verdict verdict)
{
    switch (verdict) {
    case plan::Verdict::kPass:
    case plan::Verdict::kFail:
    case plan::Verdict::kError:
    case plan::Verdict::kAborted: return Qt::white;
    case plan::Verdict::kPending:
    case plan::Verdict::kIncomplete: break;
    }
    return QColor(0x80, 0x80, 0x80);
}

// An invalid colour means that the verdict has no background of its own; callers have to test
// isValid() before they use it.
QColor OVIX27_PlanView::VerdictBackground(plan::Verdict verdict)
{
    switch (verdict) {
    case plan::Verdict::kPass: return QColor(0x1B, 0x7F, 0x2A);
    case plan::Verdict::kFail: return QColor(0xC6, 0x28, 0x28);
    case plan::Verdict::kError: return QColor(0xB3, 0x4A, 0x00);
    case plan::Verdict::kAborted: return QColor(0x5D, 0x4E, 0x8C);
    case plan::Verdict::kPending:
    case plan::Verdict::kIncomplete: break;
    }
    return {};
}

OVIX27_PlanView::OVIX27_PlanView(QWidget *parent) : QWidget(parent)
{
    openButton = new QPushButton(tr("Open plan\u2026"));
    openButton->setObjectName(QStringLiteral("OpenPlanButton"));
    planLabel = new QLabel(tr("No plan open."));
    planLabel->setObjectName(QStringLiteral("PlanLabel"));
    // Plan names and paths come from outside. Plain text keeps QLabel from taking anything in them
    // for markup.
    planLabel->setTextFormat(Qt::PlainText);
    planLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The label's text does not count towards the width asked for, so a long path cannot widen the
    // window. ShowPlanText puts the whole text into the tooltip.
    planLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    tree = new QTreeWidget;
    tree->setObjectName(QStringLiteral("PlanTree"));
    tree->setColumnCount(ColumnCount);
    tree->setHeaderLabels({tr("Step / check"), tr("Channel"), tr("Quantity"), tr("Limits"), tr("Value"), tr("Margin"), tr("Verdict")});
    tree->setSelectionMode(QAbstractItemView::NoSelection);
    tree->setUniformRowHeights(true);
    tree->setRootIsDecorated(true);
    const QFontMetrics metrics = tree->fontMetrics();
    const int pad = 16;
    // The column widths are measured on sample texts in the tree's own font, so they follow the
    // font size of the desktop.
    tree->header()->resizeSection(NameColumn, metrics.horizontalAdvance(QStringLiteral("Voltage on the 2 V range")) + 2 * pad);
    tree->header()->resizeSection(ChannelColumn, metrics.horizontalAdvance(QStringLiteral("LCH16 (in 16)")) + pad);
    tree->header()->resizeSection(QuantityColumn, metrics.horizontalAdvance(QStringLiteral("over_range")) + pad);
    tree->header()->resizeSection(LimitsColumn, metrics.horizontalAdvance(QStringLiteral("-1.99000 V \u00B1 0.0100000 V")) + pad);
    tree->header()->resizeSection(ValueColumn, metrics.horizontalAdvance(QStringLiteral("-1.99000 mV")) + pad);
    tree->header()->resizeSection(MarginColumn, metrics.horizontalAdvance(QStringLiteral("-1.99000 mV")) + pad);
    tree->header()->setStretchLastSection(true);

    runButton = new QPushButton(tr("Run plan"));
    runButton->setObjectName(QStringLiteral("RunPlanButton"));
    folderLabel = new QLabel;
    folderLabel->setObjectName(QStringLiteral("ReportFolderLabel"));
    folderLabel->setTextFormat(Qt::PlainText);
    folderLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    folderButton = new QPushButton(tr("Report folder\u2026"));
    folderButton->setObjectName(QStringLiteral("ReportFolderButton"));

    verdictLabel = new QLabel;
    verdictLabel->setObjectName(QStringLiteral("PlanVerdict"));
    verdictLabel->setAlignment(Qt::AlignCenter);
    // Without this the label would not paint the Window colour that SetVerdict puts into its
    // palette.
    verdictLabel->setAutoFillBackground(true);
    QFont big = verdictLabel->font();
    big.setPixelSize(26);
    big.setBold(true);
    verdictLabel->setFont(big);
    // Measured in the tree's font and doubled for the larger bold one, so that the row does not
    // shift as the verdict's text changes.
    verdictLabel->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("INCOMPLETE")) * 2);
    reportPathEdit = new QLineEdit;
    reportPathEdit->setObjectName(QStringLiteral("ReportPathEdit"));
    reportPathEdit->setReadOnly(true);
    reportPathEdit->setPlaceholderText(tr("No report yet"));
    openReportButton = new QPushButton(tr("Open report"));
    openReportButton->setObjectName(QStringLiteral("OpenReportButton"));
    noteLabel = new QLabel;
    noteLabel->setObjectName(QStringLiteral("PlanNote"));
    noteLabel->setTextFormat(Qt::PlainText);
    noteLabel->setWordWrap(true);
    QPalette warning = noteLabel->palette();
    warning.setColor(QPalette::WindowText, kProblemText);
    noteLabel->setPalette(warning);
    // The note starts hidden. ReportNote goes by this state, so showing or hiding the label is
    // part of setting the text.
    noteLabel->hide();

    serverEdit = new QLineEdit;
    serverEdit->setObjectName(QStringLiteral("ResultsServerEdit"));
    serverEdit->setPlaceholderText(tr("none: this station's store only"));
    serverEdit->setToolTip(tr("A PostgreSQL server for the whole line, e.g. postgresql://results.example/ovix27 or "
                              "host=results dbname=ovix27. Used from the next run on, kept until the program ends. "
                              "A password comes from the password file (~/.pgpass) or PGPASSWORD, never from here."));
    serverEdit->setClearButtonEnabled(true);
    serverEdit->setMinimumWidth(metrics.horizontalAdvance(serverEdit->placeholderText()) + 24);
    storeLabel = new QLabel;
    storeLabel->setObjectName(QStringLiteral("StoreNote"));
    storeLabel->setTextFormat(Qt::PlainText);
    storeLabel->setWordWrap(true);
    storeLabel->hide();

    recentTitle = new QLabel(tr("Recent runs"));
    recentTitle->setObjectName(QStringLiteral("RecentRunsTitle"));
    recentTitle->setTextFormat(Qt::PlainText);
    recentTitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    recentList = new QTreeWidget;
    recentList->setObjectName(QStringLiteral("RecentRuns"));
    recentList->setColumnCount(RecentColumnCount);
    recentList->setHeaderLabels({tr("Verdict"), tr("Started"), tr("Plan"), tr("Report")});
    recentList->setRootIsDecorated(false);
    recentList->setSelectionMode(QAbstractItemView::SingleSelection);
    recentList->header()->resizeSection(RecentVerdictColumn, metrics.horizontalAdvance(QStringLiteral("INCOMPLETE")) + pad);
    recentList->header()->resizeSection(RecentStartedColumn, metrics.horizontalAdvance(QStringLiteral("2026-12-24 18:10:11")) + pad);
    recentList->header()->resizeSection(RecentPlanColumn, metrics.horizontalAdvance(QStringLiteral("Acceptance of the OVIX27, version 10")) + pad);
    // The plan's name takes the room left; the buttons keep their size.
    recentList->header()->setStretchLastSection(false);
    recentList->header()->setSectionResizeMode(RecentPlanColumn, QHeaderView::Stretch);
    // A button made just for this line gives the width, so that the column fits the translated
    // text in the current style.
    recentList->header()->resizeSection(RecentReportColumn, QPushButton(tr("Open report")).sizeHint().width() + pad);
    recentList->setMinimumHeight(2 * (metrics.height() + 12) + recentList->header()->sizeHint().height());
    auto *recent = new QWidget;
    auto *recentLayout = new QVBoxLayout(recent);
    recentLayout->setContentsMargins(0, 0, 0, 0);
    recentLayout->setSpacing(2);
    recentLayout->addWidget(recentTitle);
    recentLayout->addWidget(recentList, 1);
    // The tree serves twice: its size hint gives the splitter's height, and as the first widget
    // added it has index 0 and the larger stretch factor.
    splitter = new PlanSplitter(tree);
    splitter->setObjectName(QStringLiteral("PlanSplitter"));
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(tree);
    splitter->addWidget(recent);
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({200, 100});

    auto *top = new QHBoxLayout;
    top->addWidget(openButton);
    top->addWidget(planLabel, 1);
    auto *runRow = new QHBoxLayout;
    runRow->addWidget(runButton);
    runRow->addWidget(folderButton);
    runRow->addWidget(folderLabel, 1);
    auto *serverLabel = new QLabel(tr("Results server:"));
    serverLabel->setBuddy(serverEdit);
    runRow->addWidget(serverLabel);
    runRow->addWidget(serverEdit, 1);
    auto *reportRow = new QVBoxLayout;
    reportRow->addLayout(runRow);
    auto *pathRow = new QHBoxLayout;
    pathRow->addWidget(new QLabel(tr("Report:")));
    pathRow->addWidget(reportPathEdit, 1);
    pathRow->addWidget(openReportButton);
    reportRow->addLayout(pathRow);

    auto *bottom = new QHBoxLayout;
    bottom->addLayout(reportRow, 1);
    bottom->addWidget(verdictLabel);
    // The widgets above were made without a parent. Adding their layouts to this one makes them
    // children of the view, which then deletes them.
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addLayout(top);
    layout->addWidget(splitter, 1);
    layout->addWidget(noteLabel);
    layout->addWidget(storeLabel);
    layout->addLayout(bottom);

    // The keys go as before: from "Open plan…" through the plan to "Run
    // plan" and the report; the results server and the recent runs after.
    QWidget *order[] = {openButton, tree, runButton, folderButton, reportPathEdit, openReportButton, serverEdit, recentList};
    // setTabOrder works only on widgets of the same window, so this comes after the layouts have
    // taken them in.
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);

    // These are the default hooks; they can be replaced from outside. An empty path from either of
    // the two path dialogs means that the operator cancelled.
    AskPlanFile = [](QWidget *dialogParent, const QString &start) {
        return OVIX27_PathDialog::AskOpenFile(dialogParent, tr("Open plan"), start,
                                              {QStringLiteral("*.toml"), QStringLiteral("*.TOML")});
    };
    AskReportFolder = [](QWidget *dialogParent, const QString &start) {
        return OVIX27_PathDialog::AskFolder(dialogParent, tr("Reports into"), start);
    };
    AskUnit = [](QWidget *dialogParent, const plan::Plan &shown, const UnitValues &previous, UnitValues *values) {
        return OVIX27_UnitDialog::Ask(dialogParent, shown, previous, values);
    };
    OpenUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };

    connect(openButton, &QPushButton::clicked, this, &OVIX27_PlanView::OpenClicked);
    connect(runButton, &QPushButton::clicked, this, &OVIX27_PlanView::RunClicked);
    connect(folderButton, &QPushButton::clicked, this, &OVIX27_PlanView::FolderClicked);
    connect(openReportButton, &QPushButton::clicked, this, &OVIX27_PlanView::OpenReportClicked);
    // editingFinished comes with Enter or when the field loses the focus, not with every key, so a
    // half-typed address is not judged.
    connect(serverEdit, &QLineEdit::editingFinished, this, &OVIX27_PlanView::ServerEdited);

    // The first state goes through the same setters as later ones, so that labels, colours and
    // buttons agree from the start.
    SetReportFolder(QDir::homePath());
    SetVerdict(QString(), plan::Verdict::kPending);
    UpdateButtons();
}

// Derives the enabled states from running, hasPlan, runAllowed and reportDir. Code that changes
// one of these has to call this afterwards, or the buttons show the old state.
void OVIX27_PlanView::UpdateButtons()
{
    openButton->setEnabled(!running);
    folderButton->setEnabled(!running);
    runButton->setEnabled(!running && hasPlan && runAllowed);
    openReportButton->setEnabled(!reportDir.isEmpty());
    serverEdit->setEnabled(!running);
}

// The owner's say on whether a run may start, kept apart from running and hasPlan: it may change
// at any time, and Run plan needs all three to agree.
void OVIX27_PlanView::SetRunAllowed(bool allowed)
{
    runAllowed = allowed;
    UpdateButtons();
}

// Only notes and shows the folder; whether it exists is not looked at here.
void OVIX27_PlanView::SetReportFolder(const QString &folder)
{
    reportFolder = folder;
    folderLabel->setText(tr("into %1").arg(QDir::toNativeSeparators(folder)));
    folderLabel->setToolTip(folderLabel->text());
}

QString OVIX27_PlanView::PlanText() const { return planLabel->text(); }

QString OVIX27_PlanView::ReportNote() const { return noteLabel->isHidden() ? QString() : noteLabel->text(); }

void OVIX27_PlanView::ShowPlanText(const QString &text, bool problem)
{
    planLabel->setText(text);
    planLabel->setToolTip(text);
    QPalette palette = planLabel->palette();
    // The normal colour is taken from ButtonText, because WindowText in this palette may still be
    // the red of an earlier problem and reading it back would keep it.
    palette.setColor(QPalette::WindowText, problem ? kProblemText : palette.color(QPalette::Active, QPalette::ButtonText));
    planLabel->setPalette(palette);
}

// Each call replaces the last note. An empty text hides the label, so that it takes no room in the
// layout.
void OVIX27_PlanView::SetNote(const QString &text)
{
    noteLabel->setText(text);
    noteLabel->setVisible(!text.isEmpty());
}

void OVIX27_PlanView::SetVerdict(const QString &text, plan::Verdict verdict)
{
    verdictLabel->setText(text);
    QPalette palette = verdictLabel->palette();
    const QColor background = VerdictBackground(verdict);
    palette.setColor(QPalette::Window, background.isValid() ? background : palette.color(QPalette::Active, QPalette::Window));
    palette.setColor(QPalette::WindowText, VerdictText(verdict));
    verdictLabel->setPalette(palette);
}

void OVIX27_PlanView::OpenClicked()
{
    const QString start = lastFolder.isEmpty() ? QDir::homePath() : lastFolder;
    const QString path = AskPlanFile ? AskPlanFile(this, start) : QString();
    if (path.isEmpty())
        return;
    // Remembered before the plan is read, so the dialog opens in this folder again even when the
    // file is refused.
    lastFolder = QFileInfo(path).absolutePath();
    OpenPlan(path);
}

// Reads and parses first and calls SetPlan only when both succeeded. After a refusal the plan, the
// tree and the last verdict are as they were; just the label carries the reason. During a run
// nothing is touched at all.
bool OVIX27_PlanView::OpenPlan(const QString &path)
{
    if (running)
        return false;
    // The file name goes out in the file system's encoding and comes back through decodeName in
    // SetPlan; going through UTF-8 instead could miss the file on a system with another encoding.
    const std::string file = QFile::encodeName(path).toStdString();
    std::string text;
    std::string error;
    // The size limit is handed to the reader, so that the text which reaches the parser is
    // bounded.
    if (!ovix::ReadRegularFile(file, kMaxPlanBytes, &text, &error)) {
        ShowPlanText(tr("Not opened: %1").arg(QString::fromLocal8Bit(error.c_str())), true);
        return false;
    }
    plan::Plan read;
    plan::PlanError refusal;
    if (!ParsePlan || !ParsePlan(text, file, &read, &refusal)) {
        if (!ParsePlan)
            refusal = {file, 0, 0, "no plan reader is at hand"};
        QString where = QDir::toNativeSeparators(path);
        if (refusal.line > 0)
            where += QStringLiteral(":%1:%2").arg(refusal.line).arg(refusal.column);
        ShowPlanText(tr("Not opened: %1: %2").arg(where, Utf8(refusal.message)), true);
        return false;
    }
    // If the parser left the path empty, it is filled in here, so that the plan kept by SetPlan
    // knows its file and the label can name it.
    if (read.path.empty())
        read.path = file;
    SetPlan(read);
    return true;
}

// Takes a copy of the plan and drops what belonged to the last run: the report's path, the note
// and the verdict. There is no test for running here; OpenPlan has made it before it calls.
void OVIX27_PlanView::SetPlan(const plan::Plan &shown)
{
    plan = shown;
    hasPlan = true;
    reportDir.clear();
    reportPathEdit->clear();
    SetNote({});
    SetVerdict(QString(), plan::Verdict::kPending);
    // The parts make up a line such as "Acceptance, version 3: 4 steps (/data/a.toml)"; the
    // version and the path are left out when empty.
    QString text = Utf8(plan.name);
    if (!plan.version.empty())
        text += tr(", version %1").arg(Utf8(plan.version));
    text += plan.steps.size() == 1 ? tr(": 1 step") : tr(": %1 steps").arg(plan.steps.size());
    if (!plan.path.empty())
        text += QStringLiteral(" (%1)").arg(QDir::toNativeSeparators(QFile::decodeName(plan.path.c_str())));
    ShowPlanText(text, false);

    // This deletes the old items, so pointers got from StepItem or CheckItem do not outlive a
    // change of plan.
    tree->clear();
    for (const plan::Step &step : plan.steps) {
        auto *stepItem = new QTreeWidgetItem(tree);
        // An empty result is filled in from the plan, so that the rows before a run are written by
        // the same functions as those during it.
        plan::StepResult pending;
        pending.name = step.name;
        pending.settings = step.settings;
        pending.checks = PendingChecks(step);
        FillStep(stepItem, pending, false, &step);
        for (const plan::CheckResult &check : pending.checks)
            FillCheck(new QTreeWidgetItem(stepItem), check, &step);
    }
    tree->expandAll();
    UpdateButtons();
}

// Gives null for a step outside the tree, so callers can pass an index unchecked but have to test
// the answer. CheckItem does the same for the rows below a step.
QTreeWidgetItem *OVIX27_PlanView::StepItem(int step) const
{
    return step >= 0 && step < tree->topLevelItemCount() ? tree->topLevelItem(step) : nullptr;
}

QTreeWidgetItem *OVIX27_PlanView::CheckItem(int step, int check) const
{
    QTreeWidgetItem *item = StepItem(step);
    return item && check >= 0 && check < item->childCount() ? item->child(check) : nullptr;
}

void OVIX27_PlanView::SetVerdictCell(QTreeWidgetItem *item, plan::Verdict verdict)
{
    item->setText(VerdictColumn, QString::fromLatin1(plan::VerdictName(verdict)));
    item->setForeground(VerdictColumn, VerdictText(verdict));
    const QColor background = VerdictBackground(verdict);
    // An empty brush takes away the colour of an earlier verdict; the same items are used from run
    // to run.
    item->setBackground(VerdictColumn, background.isValid() ? QBrush(background) : QBrush());
    QFont font = item->font(VerdictColumn);
    font.setBold(verdict != plan::Verdict::kPending);
    item->setFont(VerdictColumn, font);
}

// Writes all the columns each time, empty ones too, because the row may still hold an earlier
// result.
void OVIX27_PlanView::FillCheck(QTreeWidgetItem *item, const plan::CheckResult &result, const plan::Step *)
{
    item->setText(NameColumn, Utf8(result.check));
    item->setText(ChannelColumn, result.channel > 0 ? tr("LCH%1 (in %2)").arg(result.channel).arg(result.input)
                                                    : tr("Thermometer"));
    item->setText(QuantityColumn, QString::fromLatin1(plan::QuantityName(result.quantity)));
    item->setText(LimitsColumn, LimitsText(result.limits, result.unit));
    // The bounds get a tooltip only once the result carries at least one of them.
    item->setToolTip(LimitsColumn, result.low || result.high ? BoundsText(result) : QString());
    // A value can be there while the check is still pending. It is shown then, but its margin is
    // held back until there is a verdict.
    const bool judged = result.value.has_value() && result.verdict != plan::Verdict::kPending;
    item->setText(ValueColumn, result.value ? Number(*result.value, result.unit) : QString());
    // Seventeen significant digits are enough to tell any double from its neighbours, so the
    // tooltip holds the value that the cell rounds.
    item->setToolTip(ValueColumn, result.value ? QString::number(*result.value, 'g', 17) : QString());
    item->setText(MarginColumn, judged ? Difference(result.margin, result.unit) : QString());
    item->setForeground(MarginColumn, result.verdict == plan::Verdict::kFail ? QBrush(VerdictBackground(plan::Verdict::kFail)) : QBrush());
    item->setForeground(ValueColumn, result.verdict == plan::Verdict::kFail ? QBrush(VerdictBackground(plan::Verdict::kFail)) : QBrush());
    SetVerdictCell(item, result.verdict);
}

// Fills a step's own row. The Value column has three possible texts, and the later ones below win:
// the progress of the current step, the reason of an error or abort, and the count of checks once
// the step has passed or failed.
void OVIX27_PlanView::FillStep(QTreeWidgetItem *item, const plan::StepResult &result, bool current, const plan::Step *step)
{
    item->setText(NameColumn, Utf8(result.name));
    item->setToolTip(NameColumn, SettingsText(result.settings));
    QFont font = item->font(NameColumn);
    font.setBold(current);
    item->setFont(NameColumn, font);
    QString progress;
    // With two blocks to settle, one settled and none judged, this reads "settling, block 1 of 2".
    // As soon as both have settled or one is judged, it counts the judged blocks instead, starting
    // from "block 0 of 10" for ten to judge.
    if (current)
        progress = step && result.blocksJudged == 0 && result.blocksSettled < step->settleBlocks
                       ? tr("settling, block %1 of %2").arg(result.blocksSettled).arg(step->settleBlocks)
                       : tr("block %1 of %2").arg(result.blocksJudged).arg(step ? step->judgeBlocks : 0);
    if (result.verdict == plan::Verdict::kError || result.verdict == plan::Verdict::kAborted)
        progress = Utf8(result.failure);
    if (!current && (result.verdict == plan::Verdict::kPass || result.verdict == plan::Verdict::kFail)) {
        int failed = 0;
        // The comparison adds 1 for each check that did not pass, so an incomplete check counts as
        // failed here too.
        for (const plan::CheckResult &check : result.checks)
            failed += check.verdict != plan::Verdict::kPass;
        // The first text uses %1 twice, and one arg() fills both places: "5 of 5 passed".
        progress = failed == 0 ? tr("%1 of %1 passed").arg(result.checks.size())
                               : tr("%1 of %2 failed").arg(failed).arg(result.checks.size());
    }
    item->setText(ValueColumn, progress);
    item->setToolTip(ValueColumn, progress);
    item->setFirstColumnSpanned(false);
    // RUNNING stands only while the current step has no verdict. The empty brushes remove the
    // colours a verdict may have left in the cell.
    if (current && result.verdict == plan::Verdict::kPending) {
        item->setText(VerdictColumn, tr("RUNNING"));
        item->setForeground(VerdictColumn, QBrush());
        item->setBackground(VerdictColumn, QBrush());
    } else {
        SetVerdictCell(item, result.verdict);
    }
}

// Expects that SetPlan has built the rows for this plan. It undoes what the last run left behind:
// folded steps, verdict colours, the note and the report button.
void OVIX27_PlanView::BeginRun(const plan::PlanRun &run)
{
    running = true;
    // No step has this number, so ShowRun takes the first current step for a new one and scrolls
    // to it.
    shownStep = -1;
    tree->expandAll();
    // Stays empty until EndRun, which keeps Open report disabled, although the field below already
    // names the page that is being written.
    reportDir.clear();
    // Where the report is being written, from the first step on.
    reportPathEdit->setText(run.reportDir.empty()
                                ? QString()
                                : QDir::toNativeSeparators(QDir(QFile::decodeName(run.reportDir.c_str()))
                                                               .filePath(QStringLiteral("report.html"))));
    // Shows a long path from its beginning; after setText the cursor stands at the end.
    reportPathEdit->setCursorPosition(0);
    SetNote({});
    SetVerdict(tr("RUNNING"), plan::Verdict::kPending);
    // With -1 no step is current: the rows take over the state of the new run and nothing is
    // scrolled.
    ShowRun(run, -1);
    UpdateButtons();
}

// Refills the tree from the whole run at each call, so a call does not depend on what the one
// before it showed. Steps are matched by their position in the run, the plan and the tree, and the
// loop ends with the shorter of run and tree.
void OVIX27_PlanView::ShowRun(const plan::PlanRun &run, int currentStep)
{
    for (int s = 0; s < int(run.steps.size()) && s < tree->topLevelItemCount(); ++s) {
        const plan::StepResult &result = run.steps[std::size_t(s)];
        const plan::Step *step = s < int(plan.steps.size()) ? &plan.steps[std::size_t(s)] : nullptr;
        QTreeWidgetItem *stepItem = tree->topLevelItem(s);
        // The results list a check once for each channel it names; a step
        // whose results have not been made yet keeps the plan's rows.
        std::vector<plan::CheckResult> checks = result.checks;
        if (checks.empty() && step)
            checks = PendingChecks(*step);
        // The number of rows is fitted to the results before they are filled. takeChild only
        // detaches a row, so it has to be deleted here.
        while (stepItem->childCount() > int(checks.size()))
            delete stepItem->takeChild(stepItem->childCount() - 1);
        while (stepItem->childCount() < int(checks.size()))
            new QTreeWidgetItem(stepItem);
        for (int c = 0; c < int(checks.size()); ++c)
            FillCheck(stepItem->child(c), checks[std::size_t(c)], step);
        FillStep(stepItem, result, s == currentStep, step);
    }
    // EndRun clears running before it calls this, so the last refill cannot put RUNNING back.
    if (running && currentStep >= 0 && currentStep < int(run.steps.size())) {
        SetVerdict(tr("RUNNING"), plan::Verdict::kPending);
        // A new step: the passed ones fold away and the new one comes into view.
        if (currentStep != shownStep) {
            // Folding and scrolling happen once for each step. If they ran with every block, they
            // would keep undoing what the operator has opened or scrolled to.
            shownStep = currentStep;
            // Only passed steps are folded; an earlier step with another verdict stays open to be
            // seen.
            for (int s = 0; s < currentStep && s < tree->topLevelItemCount(); ++s)
                if (run.steps[std::size_t(s)].verdict == plan::Verdict::kPass)
                    tree->topLevelItem(s)->setExpanded(false);
            if (QTreeWidgetItem *item = StepItem(currentStep)) {
                item->setExpanded(true);
                tree->scrollToItem(item, QAbstractItemView::PositionAtTop);
            }
        }
    }
}

// Closes the run on the screen. An empty dir leaves the path field empty and Open report disabled;
// reportProblem, when there is one, goes into the note and leaves the run's own verdict as it is.
void OVIX27_PlanView::EndRun(const plan::PlanRun &run, const QString &dir, const QString &reportProblem)
{
    // Cleared first, because both ShowRun and UpdateButtons look at it.
    running = false;
    ShowRun(run, -1);
    // Passed steps fold away; what did not pass stays open to read.
    for (int s = 0; s < tree->topLevelItemCount() && s < int(run.steps.size()); ++s)
        tree->topLevelItem(s)->setExpanded(run.steps[std::size_t(s)].verdict != plan::Verdict::kPass);
    SetVerdict(QString::fromLatin1(plan::VerdictName(run.verdict)), run.verdict);
    reportDir = dir;
    reportPathEdit->setText(dir.isEmpty() ? QString() : QDir::toNativeSeparators(QDir(dir).filePath(QStringLiteral("report.html"))));
    reportPathEdit->setCursorPosition(0);
    SetNote(reportProblem.isEmpty() ? QString() : tr("The report could not be written: %1").arg(reportProblem));
    UpdateButtons();
}

// Puts a text in the step's progress cell. It lasts until the next ShowRun, which writes that cell
// anew.
void OVIX27_PlanView::SetStepNote(int step, const QString &text)
{
    if (QTreeWidgetItem *item = StepItem(step)) {
        item->setText(ValueColumn, text);
        item->setToolTip(ValueColumn, text);
    }
}

// Asks for the unit and hands the run over through RunRequested. The view does not count as
// running until BeginRun is called. The conditions of the button are tested again here, so a call
// that comes by another way is held to them too.
void OVIX27_PlanView::RunClicked()
{
    if (running || !hasPlan || !runAllowed)
        return;
    // An address that cannot be used stops the run before anything is asked or opened.
    if (!ServerEdited())
        return;
    // The answers go into a local first, so a cancelled dialog leaves those of the last unit as
    // they were.
    UnitValues unit;
    if (!AskUnit || !AskUnit(this, plan, lastUnit, &unit))
        return;
    // Read before lastUnit is replaced, as LastSerial looks into it. UnitChanged is called only
    // for another serial number and ahead of RunRequested; the same unit run again does not
    // trigger it.
    const QString before = LastSerial();
    lastUnit = unit;
    if (LastSerial() != before && UnitChanged)
        UnitChanged();
    if (RunRequested)
        RunRequested(unit);
}

void OVIX27_PlanView::FolderClicked()
{
    // The dialog starts from the folder in use, and a cancel keeps it.
    const QString folder = AskReportFolder ? AskReportFolder(this, reportFolder) : QString();
    if (!folder.isEmpty())
        SetReportFolder(folder);
}

void OVIX27_PlanView::OpenReportClicked()
{
    // The run's own report, just written.
    if (!reportDir.isEmpty())
        OpenReportIn(reportDir, false);
}

// Shared by the current run's button and those of the recent runs. With mayBeGone the folder and
// then the page are looked for first, so that the note can say which of them is missing instead of
// sending the browser to nothing.
void OVIX27_PlanView::OpenReportIn(const QString &dir, bool mayBeGone)
{
    const QString page = QDir(dir).filePath(QStringLiteral("report.html"));
    const QString shown = QDir::toNativeSeparators(page);
    if (mayBeGone && !QFileInfo(dir).isDir()) {
        SetNote(tr("The report folder %1 is no longer there.").arg(QDir::toNativeSeparators(dir)));
        return;
    }
    if (mayBeGone && !QFileInfo(page).isFile()) {
        SetNote(tr("The report %1 is no longer there.").arg(shown));
        return;
    }
    // A success also clears the note, which may still tell of an earlier failure.
    if (OpenUrl && OpenUrl(QUrl::fromLocalFile(page))) {
        SetNote({});
        return;
    }
    // No browser: the path stands selected in its field, to copy.
    if (reportPathEdit->text() != shown) {
        // For a recent run the field holds another path or none, so the one that failed to open is
        // put in before it is selected.
        reportPathEdit->setText(shown);
        reportPathEdit->setCursorPosition(0);
    }
    SetNote(tr("No browser could be started for the report; its path is in the field above, to copy."));
    reportPathEdit->setFocus();
    reportPathEdit->selectAll();
}

// Returns whether a run may start with the address in the field. An empty address counts as a yes,
// for it means that no results server is wanted.
bool OVIX27_PlanView::ServerEdited()
{
    QString address = serverEdit->text().trimmed();
    // The hook gets the address by pointer and may rewrite it; the field then shows the form that
    // was taken. Without a hook the address is taken unchecked.
    const QString problem = CheckServerAddress && !address.isEmpty() ? CheckServerAddress(&address) : QString();
    if (address != serverEdit->text())
        serverEdit->setText(address);
    if (!problem.isEmpty()) {
        // The earlier address is dropped as well, so that a refused entry cannot leave the old
        // server in use behind the operator's back.
        serverAddress.clear();
        serverRefused = true;
        SetStoreNote(tr("Results server not taken: %1.").arg(problem), true);
        return false;
    }
    // serverRefused is needed for an address equal to the stored one. After a refusal the stored
    // one is empty, so emptying the field would look like no change and the red message would
    // stay.
    if (address != serverAddress || serverRefused) {
        serverAddress = address;
        serverRefused = false;
        SetStoreNote(address.isEmpty() ? QString() : tr("Runs from the next one on also go to the results server."), false);
    }
    return true;
}

void OVIX27_PlanView::SetStoreNote(const QString &text, bool problem)
{
    storeLabel->setText(text);
    storeLabel->setToolTip(text);
    QPalette palette = storeLabel->palette();
    palette.setColor(QPalette::WindowText, problem ? kProblemText : palette.color(QPalette::Active, QPalette::ButtonText));
    storeLabel->setPalette(palette);
    // Hidden when empty, which is also what StoreNote goes by.
    storeLabel->setVisible(!text.isEmpty());
}

QString OVIX27_PlanView::StoreNote() const { return storeLabel->isHidden() ? QString() : storeLabel->text(); }

// Gives the value of the first "serial" entry in the last unit's answers. Without one the result
// is empty, so RunClicked sees no change between two units that both lack it.
QString OVIX27_PlanView::LastSerial() const
{
    for (const auto &[key, value] : lastUnit)
        if (key == "serial")
            return Utf8(value);
    return {};
}

// Replaces the whole list. A problem is added to the title and does not suppress the rows:
// whatever runs came with it are still shown.
void OVIX27_PlanView::SetRecentRuns(const QString &title, const std::vector<RecentRun> &runs, const QString &problem)
{
    recentTitle->setText(problem.isEmpty() ? title : tr("%1: %2").arg(title, problem));
    recentTitle->setToolTip(recentTitle->text());
    // The buttons set into the rows go with them.
    recentList->clear();
    for (const RecentRun &run : runs) {
        auto *item = new QTreeWidgetItem(recentList);
        // The run's identifier travels with the row as hidden data, so the row can be traced back
        // to its run without a column for it.
        item->setData(RecentVerdictColumn, Qt::UserRole, run.uuid);
        item->setText(RecentVerdictColumn, QString::fromLatin1(plan::VerdictName(run.verdict)));
        item->setForeground(RecentVerdictColumn, VerdictText(run.verdict));
        const QColor background = VerdictBackground(run.verdict);
        if (background.isValid())
            item->setBackground(RecentVerdictColumn, background);
        QFont bold = item->font(RecentVerdictColumn);
        bold.setBold(true);
        item->setFont(RecentVerdictColumn, bold);
        // A start time that is not valid leaves the cell blank; others are turned into local time.
        item->setText(RecentStartedColumn, run.started.isValid()
                                               ? run.started.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                               : QString());
        item->setToolTip(RecentStartedColumn, tr("run %1").arg(run.uuid));
        item->setText(RecentPlanColumn, run.version.isEmpty() ? run.plan : tr("%1, version %2").arg(run.plan, run.version));
        item->setToolTip(RecentPlanColumn, item->text(RecentPlanColumn));
        auto *button = new QPushButton(tr("Open report"));
        button->setObjectName(QStringLiteral("RecentReportButton"));
        button->setToolTip(QDir::toNativeSeparators(run.reportDir));
        // A run without a report folder keeps its button, but disabled.
        button->setEnabled(!run.reportDir.isEmpty());
        // The lambda needs a copy of its own: run belongs to the caller's list, which may be gone
        // when the button is clicked.
        const QString dir = run.reportDir;
        // True, because the report of an older run may have been moved or deleted since.
        connect(button, &QPushButton::clicked, this, [this, dir] { OpenReportIn(dir, true); });
        // The item has to be in the tree before it can carry a widget, and the tree owns the
        // button from here on.
        recentList->setItemWidget(item, RecentReportColumn, button);
    }
}

// Null for a row outside the list, so callers have to test the answer.
QPushButton *OVIX27_PlanView::RecentReportButton(int row) const
{
    QTreeWidgetItem *item = row >= 0 && row < recentList->topLevelItemCount() ? recentList->topLevelItem(row) : nullptr;
    return item ? qobject_cast<QPushButton *>(recentList->itemWidget(item, RecentReportColumn)) : nullptr;
}
