/*
 * Turns the Record button into an open recorder and feeds it the runs. Checking the button asks
 * for a file name, and the files are opened while the dialog is still confirming it, so a failure
 * can be reported there. BeginRun, Append and EndRun then pass their data to the recorder as long
 * as IsRecording holds, and one file can take several runs. Unchecking closes the file. Errors
 * from opening, writing or closing end in Fail, which unchecks the button at once and closes the
 * recorder later from the event loop.
 */
#include "OVIX27_RecordControl.h"

#include "OVIX27_SaveDialog.h"

#include "OVIX27_Display.h"
#include "OVIX27_Hdf5RawFile.h"
#include "OVIX27_Recorder.h"
#include "OVIX27_Text.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace {

const QString kErrorCaption = QStringLiteral("Recording Error");

}  // namespace

OVIX27_RecordControl::OVIX27_RecordControl(QWidget *parent) : QWidget(parent)
{
    recordButton = new QPushButton(tr("Record…"), this);
    recordButton->setObjectName(QStringLiteral("RecordButton"));
    recordButton->setCheckable(true);
    rawBox = new QCheckBox(tr("Raw values"), this);
    rawBox->setObjectName(QStringLiteral("RawValuesBox"));
    rawFormat = new QComboBox(this);
    rawFormat->setObjectName(QStringLiteral("RawFormatBox"));
    rawFormat->addItem(tr("CSV"));
    rawFormat->addItem(tr("HDF5"));
    rawFormat->setToolTip(tr("The raw values as CSV text, or as HDF5 (smaller, faster to read, readable while written)"));
    rawFormat->setEnabled(false);
    // The format can be chosen only while raw values are wanted and the box itself is not locked
    // by a recording.
    connect(rawBox, &QCheckBox::toggled, this, [this](bool on) { rawFormat->setEnabled(on && rawBox->isEnabled()); });
    statusLabel = new QLabel(tr("Not recording"), this);
    statusLabel->setObjectName(QStringLiteral("RecordStatus"));
    statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The text's width is ignored in the layout, so a long path cannot widen the window; the
    // tooltip holds the full text.
    statusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(recordButton);
    layout->addWidget(rawBox);
    layout->addWidget(rawFormat);
    layout->addWidget(statusLabel, 1);
    // The dialog checks the recording and its raw file, asks before either
    // is replaced and opens them when the operator confirms.
    AskFileName = [this](QWidget *dialogParent, const QString &proposed) {
        return OVIX27_SaveDialog::Ask(
            dialogParent, proposed,
            [this](const QString &chosen) {
                return rawBox->isChecked() ? QStringList{RawPathFor(chosen, rawFormat->currentIndex() == 1)}
                                           : QStringList{};
            },
            [this](const QString &chosen, const std::vector<ovix::PathCheck> &checks) {
                return OpenFiles(chosen, checks);
            });
    };
    connect(recordButton, &QPushButton::toggled, this, &OVIX27_RecordControl::RecordToggled);
}

OVIX27_RecordControl::~OVIX27_RecordControl()
{
    // After a failure this is skipped, and the recorder is simply destroyed with its owner.
    if (IsRecording())
        recorder->Close("the recording was abandoned");
}

QString OVIX27_RecordControl::ProposedName(const QString &crate, int slot, const QDateTime &start)
{
    QString name = crate.isEmpty() ? QStringLiteral("OVIX27") : crate;
    // Characters that a file name cannot hold on any common system.
    for (QChar &c : name) {
        // Crate "Lab A/1" in slot 3 gives "Lab-A-1_slot3_" followed by the start time.
        if (QStringLiteral("/\\:*?\"<>|").contains(c) || c.isSpace())
            c = QLatin1Char('-');
    }
    // The time is written with hyphens because a colon is among the characters replaced above.
    return QStringLiteral("%1_slot%2_%3.csv").arg(name).arg(slot).arg(start.toString(QStringLiteral("yyyy-MM-ddTHH-mm-ss")));
}

QString OVIX27_RecordControl::RawPathFor(const QString &filePath, bool hdf5)
{
    QString base = filePath;
    // "run.CSV" becomes "run.raw.csv" or "run.raw.h5"; a name with another ending keeps it, so
    // "run.dat" becomes "run.dat.raw.csv".
    if (base.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive))
        base.chop(4);
    return base + (hdf5 ? QStringLiteral(".raw.h5") : QStringLiteral(".raw.csv"));
}

QString OVIX27_RecordControl::RawFilePath() const
{
    return rawBox->isChecked() && !path.isEmpty() ? RawPathFor(path, rawFormat->currentIndex() == 1) : QString();
}

bool OVIX27_RecordControl::IsRecording() const
{
    // The failed flag counts because after Fail the recorder can stay open until the event loop
    // runs; blocks arriving in between must not reach it.
    return recorder && recorder->IsOpen() && !failed;
}

QString OVIX27_RecordControl::StatusText() const
{
    return statusLabel->text();
}

void OVIX27_RecordControl::SetStatus(const QString &text)
{
    statusLabel->setText(text);
    statusLabel->setToolTip(text);
}

void OVIX27_RecordControl::RecordToggled(bool checked)
{
    // Reached only by a real click: Uncheck blocks the signal.
    if (!checked) {
        CloseFile(QStringLiteral("recording stopped by the operator"));
        path.clear();
        rawBox->setEnabled(true);
        rawFormat->setEnabled(rawBox->isChecked());
        // Closing can itself fail, and Fail has then already put its message in the label.
        if (!failed)
            SetStatus(tr("Not recording"));
        return;
    }
    // Cleared before anything is opened, since a flag left from the last recording would keep
    // IsRecording false and silence Fail.
    failed = false;
    QString crate;
    int slot = 0;
    if (CurrentModule)
        std::tie(crate, slot) = CurrentModule();
    // A recording that joins a run already going is named after that run's start, not after the
    // click.
    const QDateTime start = runActive ? QDateTime::fromSecsSinceEpoch(std::chrono::system_clock::to_time_t(runSettings.start))
                                      : QDateTime::currentDateTime();
    const QString folder = lastDirectory.isEmpty() ? QDir::homePath() : lastDirectory;
    const QString proposed = QDir(folder).filePath(ProposedName(crate, slot, start));
    const QString chosen = AskFileName ? AskFileName(this, proposed) : QString();
    if (chosen.isEmpty()) {
        // Cancelled: a file the dialog opened before (it cannot have) is closed.
        CloseFile(QStringLiteral("recording cancelled"));
        Uncheck();
        SetStatus(tr("Not recording"));
        return;
    }
    // The dialog opened the files when the operator confirmed them; a
    // replaced AskFileName (tests) leaves that to here.
    if (!recorder || !recorder->IsOpen() || openedPath != chosen) {
        const QString problem = OpenFiles(chosen, {});
        if (!problem.isEmpty()) {
            Fail(problem);
            return;
        }
    }
    // Set only once the files are open; BeginRun takes an empty path to mean that no file has been
    // settled on.
    path = chosen;
    lastDirectory = QFileInfo(path).absolutePath();
    // Locked while recording, because RawFilePath works out the raw file's name from these two
    // boxes.
    rawBox->setEnabled(false);
    rawFormat->setEnabled(false);
    // In mid-run the recorder is told of the run now, and blocks follow from here on; otherwise
    // BeginRun does it later.
    if (runActive) {
        recorder->BeginRun(runSettings);
        ShowRecording();
    } else {
        SetStatus(tr("Recording to %1 from the next run").arg(QDir::toNativeSeparators(path)));
    }
}

// Returns an empty string on success, else the error text. The checks come in the order main file,
// raw file, and may be empty, in which case no expectation is set.
QString OVIX27_RecordControl::OpenFiles(const QString &filePath, const std::vector<ovix::PathCheck> &checks)
{
    CloseFile(QStringLiteral("the recording was abandoned"));
    recorder = std::make_unique<ovix::Recorder>();
    ovix::Recorder::Files files;
    files.main.path = QFile::encodeName(filePath).toStdString();
    if (!checks.empty())
        files.main.expected = checks[0];
    if (rawBox->isChecked()) {
        const bool hdf5 = rawFormat->currentIndex() == 1;
        // Only one of the two raw targets gets a path; the HDF5 one also needs the function that
        // makes its writer.
        ovix::Recorder::Target &raw = hdf5 ? files.rawData : files.raw;
        raw.path = QFile::encodeName(RawPathFor(filePath, hdf5)).toStdString();
        if (checks.size() > 1)
            raw.expected = checks[1];
        if (hdf5)
            files.rawDataMaker = ovix::MakeHdf5RawFile;
    }
    std::string error;
    if (!recorder->OpenFiles(files, ovix::ProgramVersion(), &error)) {
        // Nothing half opened is kept, so RecordToggled cannot mistake it for the chosen file.
        recorder.reset();
        openedPath.clear();
        return QString::fromStdString(error);
    }
    openedPath = filePath;
    return {};
}

void OVIX27_RecordControl::ShowRecording()
{
    const QString rawPath = RawFilePath();
    SetStatus(rawPath.isEmpty() ? tr("Recording to %1").arg(QDir::toNativeSeparators(path))
                                : tr("Recording to %1 and %2")
                                      .arg(QDir::toNativeSeparators(path), QFileInfo(rawPath).fileName()));
}

void OVIX27_RecordControl::CloseFile(const QString &outcome)
{
    if (!recorder)
        return;
    // Between runs the closing line is written already; Close adds none then.
    if (recorder->IsOpen())
        recorder->Close(outcome.toStdString());
    // Read after Close, so that errors in closing count too, and before the recorder is destroyed.
    const std::string error = recorder->Error();
    recorder.reset();
    openedPath.clear();
    // The recorder is already gone here, so Fail has only the message left to show.
    if (!error.empty() && !failed)
        Fail(QString::fromStdString(error));
}

void OVIX27_RecordControl::BeginRun(const ovix::RunSettings &settings)
{
    // Kept even when nothing is recorded, for a Record click later in the run.
    runSettings = settings;
    runActive = true;
    if (!recordButton->isChecked() || path.isEmpty() || failed || !IsRecording())
        return;
    recorder->BeginRun(settings);
    ShowRecording();
}

void OVIX27_RecordControl::Append(const ovix::BlockStats &stats, const ovix::BlockValues &values)
{
    if (!IsRecording())
        return;
    recorder->Append(stats, values);
    const std::string error = recorder->Error();
    if (!error.empty())
        Fail(QString::fromStdString(error));
}

void OVIX27_RecordControl::EndRun(const QString &outcome)
{
    // Cleared before the early return, so that a later Record click waits for the next run.
    runActive = false;
    if (!IsRecording())
        return;
    // The run's closing line; the file stays open for the next run until
    // Record is unchecked.
    recorder->EndRun(outcome.toStdString());
    const std::string error = recorder->Error();
    if (!error.empty())
        Fail(QString::fromStdString(error));
}

void OVIX27_RecordControl::Uncheck()
{
    // Without the blocker, unchecking would run RecordToggled, which closes the file and replaces
    // the status text.
    const QSignalBlocker blocker(recordButton);
    recordButton->setChecked(false);
    rawBox->setEnabled(true);
    rawFormat->setEnabled(rawBox->isChecked());
}

void OVIX27_RecordControl::Fail(const QString &text)
{
    // One report per recording: later errors are dropped until Record is checked again.
    if (failed)
        return;
    failed = true;
    Uncheck();
    path.clear();
    SetStatus(tr("Recording stopped: %1").arg(text));
    emit RecordingFailed(text);
    QPointer<OVIX27_RecordControl> self(this);
    // Runs after the caller, such as Append, has returned, so neither closing the file nor the
    // message box happens in the middle of a block.
    QTimer::singleShot(0, this, [self, text] {
        if (!self)
            return;
        // Closing lets the writer finish; after an error it only drops rows.
        if (self->recorder) {
            self->recorder->Close("recording failed: " + text.toStdString());
            self->recorder.reset();
        }
        ShowMessage(self->window(), text, kErrorCaption);
    });
}
