// The details panel's recording controls: "Record…" (checked: every run goes
// into the file the operator picked, until unchecked), "Raw values" (the
// converted values into a second file beside it, as CSV or HDF5), and a
// status line. The files are opened (created) when the operator confirms
// them in the save dialog and stay open for every run that follows. They
// are written by the recorder's own thread; a write error stops the
// recording, never the measurement.
#pragma once

#include "OVIX27_BlockStats.h"
#include "OVIX27_OutputFile.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace ovix {
class Recorder;
}

class OVIX27_RecordControl : public QWidget
{
    Q_OBJECT

public:
    explicit OVIX27_RecordControl(QWidget *parent = nullptr);
    ~OVIX27_RecordControl() override;

    // Window thread. BeginRun starts the run's section in the open file.
    void BeginRun(const ovix::RunSettings &settings);
    // Queues the block's row; never waits for the disk, never opens a box.
    void Append(const ovix::BlockStats &stats, const ovix::BlockValues &values);
    void EndRun(const QString &outcome);

    bool IsRecording() const;  // a file is open
    QString FilePath() const { return path; }
    QString RawFilePath() const;
    QString StatusText() const;
    QPushButton *RecordButton() const { return recordButton; }
    QCheckBox *RawValuesBox() const { return rawBox; }
    QComboBox *RawFormatBox() const { return rawFormat; }  // "CSV" or "HDF5"

    // The name proposed in the save dialog: crate, slot and start time,
    // e.g. "OVX-0001_slot3_2026-12-23T14-05-00.csv".
    static QString ProposedName(const QString &crate, int slot, const QDateTime &start);
    // "<name>.raw.csv" (or "<name>.raw.h5") beside "<name>.csv".
    static QString RawPathFor(const QString &path, bool hdf5 = false);

    // The crate serial and slot of the module the window has selected.
    std::function<std::pair<QString, int>()> CurrentModule;
    // Asks for the file; an empty answer cancels. OVIX27_SaveDialog::Ask
    // unless replaced.
    std::function<QString(QWidget *parent, const QString &proposed)> AskFileName;

signals:
    void RecordingFailed(const QString &text);

private:
    void RecordToggled(bool checked);
    // Opens the recording (and raw) file; the checks are what the save
    // dialog saw (none: the open decides). An empty answer: opened.
    QString OpenFiles(const QString &filePath, const std::vector<ovix::PathCheck> &checks);
    void CloseFile(const QString &outcome);
    void ShowRecording();
    // Stops recording at once; closing the file and the box wait for the
    // event loop, so that the caller (maybe inside the worker's blocking
    // display call) returns first.
    void Fail(const QString &text);
    void SetStatus(const QString &text);
    void Uncheck();

    QPushButton *recordButton = nullptr;
    QCheckBox *rawBox = nullptr;
    QComboBox *rawFormat = nullptr;
    QLabel *statusLabel = nullptr;
    std::unique_ptr<ovix::Recorder> recorder;
    QString path;
    QString openedPath;  // the file the recorder has open
    QString lastDirectory;
    ovix::RunSettings runSettings;
    bool runActive = false;
    bool failed = false;
};
