// Recording through the panel: the file a run leaves (read back), the name
// proposed, cancelling, and a file that cannot be created or written: the
// measurement goes on, the status and a signal say so, and the box opens
// only after the block's call has returned.
#include "BoxWatcher.h"
#include "MonitorTests.h"
#include "OVIX27_ChannelTableModel.h"
#include "OVIX27_DetailsPanel.h"
#include "OVIX27_RecordControl.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <sys/resource.h>

namespace {

// A recording split by kind of line. The comments keep their leading '#', columnRows holds the
// line right after a run of '#' lines, and rows holds the other data lines, each cut at its
// commas.
struct RecordedFile {
    QStringList comments;
    QList<QStringList> columnRows;
    QList<QStringList> rows;
    // Last non-empty line of whatever kind, so a test can tell that the closing comment really
    // ends the file. It stays empty for an empty or unreadable file.
    QString lastLine;
};

// Sorts the lines by position rather than by content. A file that cannot be opened gives an empty
// result, which the callers notice through their row counts.
RecordedFile ReadRecording(const QString &path)
{
    RecordedFile file;
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text))
        return file;
    const QStringList lines = QString::fromUtf8(in.readAll()).split('\n', Qt::SkipEmptyParts);
    // Set by every '#' line and cleared by the first line after it. The lines "#a", "#b", "x,y",
    // "1,2" give two comments, one column row and one data row. A comment between two data rows
    // would turn the second into a column row, so the counts of columnRows also catch stray
    // comments.
    bool columnsNext = false;
    for (const QString &line : lines) {
        if (line.startsWith('#')) {
            file.comments << line;
            columnsNext = true;
        } else if (columnsNext) {
            file.columnRows << line.split(',');
            columnsNext = false;
        } else {
            file.rows << line.split(',');
        }
    }
    file.lastLine = lines.isEmpty() ? QString() : lines.last();
    return file;
}

// A panel whose save dialog answers with `answer` and notes what it proposed.
struct RecordingPanel {
    OVIX27_DetailsPanel panel;
    QString proposed;
    int asked = 0;

    // The dialog callback keeps `this` to note the proposal and a copy of the answer, because the
    // reference passed in may be gone when the button is clicked. The object must therefore stay
    // where it was built.
    explicit RecordingPanel(const QString &answer)
    {
        // The name and slot come back in the proposed file name, which RecordedRun checks as
        // "OVX-0001_slot3".
        panel.CurrentModule = [] { return std::pair<QString, int>("OVX-0001", 3); };
        panel.AskFileName = [this, answer](QWidget *, const QString &name) {
            proposed = name;
            ++asked;
            return answer;
        };
    }
    QPushButton *Record() const { return panel.RecordControl()->RecordButton(); }
    QString Status() const { return panel.RecordControl()->StatusText(); }
};

}  // namespace

// Qt Test pairs the slots by name: X_data fills a table and X runs once for each of its rows. A
// new column needs an addColumn there and a QFETCH of the same name and type in the test.
class RecordTests : public QObject
{
    Q_OBJECT

private slots:
    void RecordedRun_data();
    void RecordedRun();
    void TwoRunsInOneFile();
    void RawValuesAsHdf5();
    void Cancelled();
    void RecordingFails_data();
    void RecordingFails();
};

// Every row shows three blocks. checkedAfterBlocks is compared with the block index before that
// block is shown, so 1 means one block passes unrecorded and two are left, while -1 matches no
// index.
void RecordTests::RecordedRun_data()
{
    QTest::addColumn<bool>("raw");
    QTest::addColumn<int>("checkedAfterBlocks");  // -1: before the run
    QTest::addColumn<int>("recordedBlocks");
    QTest::addColumn<bool>("uncheckedInRun");
    QTest::addColumn<QString>("closingLine");
    QTest::newRow("checked before the run") << false << -1 << 3 << false << "ended by Stop";
    QTest::newRow("checked before the run, raw values") << true << -1 << 3 << false << "ended by Stop";
    QTest::newRow("checked after the first block") << false << 1 << 2 << false << "ended by Stop";
    QTest::newRow("unchecked before the run ends") << false << -1 << 3 << true << "recording stopped by the operator";
}

// Plays one run of three blocks with a single recording in it, then reads the file back and
// compares it with blocks built again from the same arguments.
void RecordTests::RecordedRun()
{
    QFETCH(bool, raw);
    QFETCH(int, checkedAfterBlocks);
    QFETCH(int, recordedBlocks);
    QFETCH(bool, uncheckedInRun);
    QFETCH(QString, closingLine);
    QTemporaryDir dir;
    const QString path = dir.filePath("run.csv");
    RecordingPanel p(path);
    p.panel.RecordControl()->RawValuesBox()->setChecked(raw);
    const ovix::RunSettings settings = RunOf(4, true);
    const int frames = 100;

    // With no run going on, the click only arms the recording: the button stays down and the
    // status points to the next run.
    if (checkedAfterBlocks < 0) {
        p.Record()->click();
        QVERIFY(p.Record()->isChecked());
        QVERIFY(p.Status().contains("from the next run"));
    }
    p.panel.BeginRun(settings);
    for (int b = 0; b < 3; ++b) {
        if (b == checkedAfterBlocks)
            p.Record()->click();
        TestBlock block(settings, frames, b);
        p.panel.ShowBlock(block.stats, block.Values());
    }
    QVERIFY(p.panel.RecordControl()->IsRecording());
    QVERIFY(p.Status().contains(path));
    QVERIFY(!p.panel.RecordControl()->RawValuesBox()->isEnabled());
    // The order against EndRun decides the closing line. Unchecking first writes the operator's
    // line, and the run's outcome must then stay out of the file; otherwise EndRun writes its
    // outcome and the click afterwards just ends the recording.
    if (uncheckedInRun)
        p.Record()->click();
    p.panel.EndRun("ended by Stop");
    if (!uncheckedInRun)
        p.Record()->click();
    QVERIFY(!p.Record()->isChecked());
    QCOMPARE(p.Status(), QString("Not recording"));
    QVERIFY(!p.panel.RecordControl()->IsRecording());
    QCOMPARE(p.asked, 1);
    // The proposal is a full path with module, slot and local date and time. The time has dashes
    // where ISO 8601 has colons.
    QVERIFY2(QRegularExpression("/OVX-0001_slot3_\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\d\\.csv$").match(p.proposed).hasMatch(),
             qPrintable(p.proposed));

    const RecordedFile file = ReadRecording(path);
    QVERIFY(file.comments.join('\n').contains("OVX-0001"));
    QCOMPARE(file.columnRows.size(), 1);
    const QStringList columns = file.columnRows[0];
    const int mean = columns.indexOf("ch1_mean");
    const int block = columns.indexOf("block");
    QVERIFY(mean >= 0 && block >= 0);
    QCOMPARE(file.rows.size(), recordedBlocks);
    for (int r = 0; r < recordedBlocks; ++r) {
        // The recorded blocks are the last ones of the run, and the file keeps the run's own
        // numbering. With two recorded, rows 0 and 1 must hold blocks 1 and 2, not 0 and 1.
        const int index = 3 - recordedBlocks + r;
        QCOMPARE(file.rows[r].size(), columns.size());
        QCOMPARE(file.rows[r][block].toInt(), index);
        // QCOMPARE allows doubles a relative difference of about 1e-12, so the text in the file
        // must carry about that many digits of the mean.
        QCOMPARE(file.rows[r][mean].toDouble(), TestBlock(settings, frames, index).stats.channels[0].mean);
    }
    QVERIFY2(file.lastLine.startsWith('#') && file.lastLine.contains(closingLine), qPrintable(file.lastLine));
    QCOMPARE(file.comments.filter("ended by Stop").size(), uncheckedInRun ? 0 : 1);

    const QString rawPath = dir.filePath("run.raw.csv");
    QCOMPARE(QFile::exists(rawPath), raw);
    if (raw) {
        const RecordedFile rawFile = ReadRecording(rawPath);
        // The raw file has a row per frame instead of one per block: 3 blocks of 100 frames make
        // 300 rows.
        QCOMPARE(rawFile.rows.size(), recordedBlocks * frames);
        // The values lie frame after frame with four channels each, so the last frame's channel 2
        // is at 99 * 4 + 1 = 397.
        QCOMPARE(rawFile.rows.last()[rawFile.columnRows[0].indexOf("ch2")].toDouble(),
                 TestBlock(settings, frames, 2).values[std::size_t(frames - 1) * 4 + 1]);
    }
}

// One click covers both runs: EndRun closes a run's part of the file but leaves the recording on,
// and the next BeginRun adds its own column row to the same file without asking for a name again.
void RecordTests::TwoRunsInOneFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("two.csv");
    RecordingPanel p(path);
    p.Record()->click();
    for (int channels : {4, 16}) {
        const ovix::RunSettings settings = RunOf(channels);
        p.panel.BeginRun(settings);
        // Four channels give one block and sixteen give four, so the total of five rows shows that
        // neither run's rows are lost or written over.
        for (int b = 0; b < channels / 4; ++b) {
            TestBlock block(settings, 50, b);
            p.panel.ShowBlock(block.stats, block.Values());
        }
        p.panel.EndRun(channels == 4 ? "ended by Stop" : "failed: the connection was lost");
    }
    QVERIFY(p.panel.RecordControl()->IsRecording());
    p.Record()->click();
    QCOMPARE(p.asked, 1);

    const RecordedFile file = ReadRecording(path);
    QCOMPARE(file.columnRows.size(), 2);
    // On a string list, contains() compares whole entries, so a longer column name that merely
    // includes "ch4_mean" would not count. filter() below does match parts of a line.
    QVERIFY(file.columnRows[0].contains("ch4_mean") && !file.columnRows[0].contains("ch5_mean"));
    QVERIFY(file.columnRows[1].contains("ch16_mean"));
    QCOMPARE(file.rows.size(), 1 + 4);
    QCOMPARE(file.comments.filter("ended by Stop").size(), 1);
    QVERIFY2(file.lastLine.contains("failed: the connection was lost"), qPrintable(file.lastLine));
}

// "HDF5" for the raw values: NAME.raw.h5 beside the recording, a group per
// run, read back with HDF5's own tools (hdf5-tools).
void RecordTests::RawValuesAsHdf5()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("run.csv");
    RecordingPanel p(path);
    OVIX27_RecordControl *control = p.panel.RecordControl();
    control->RawValuesBox()->setChecked(true);
    QVERIFY(control->RawFormatBox()->isEnabled());
    // Index 1 has to be the HDF5 entry; reordering the box would break the .raw.h5 name expected
    // below. The format is picked before the click because the box is locked while recording.
    control->RawFormatBox()->setCurrentIndex(1);
    p.Record()->click();
    QVERIFY(!control->RawFormatBox()->isEnabled());
    const QString rawPath = dir.filePath("run.raw.h5");
    QCOMPARE(control->RawFilePath(), rawPath);
    QVERIFY(QFile::exists(rawPath));  // made when chosen
    // Different channel counts give the groups different shapes, so a mix-up of run1 and run2
    // would show in the listing.
    for (int channels : {4, 2}) {
        const ovix::RunSettings settings = RunOf(channels, true);
        p.panel.BeginRun(settings);
        for (int b = 0; b < 3; ++b) {
            TestBlock block(settings, 100, b);
            p.panel.ShowBlock(block.stats, block.Values());
        }
        p.panel.EndRun(channels == 4 ? "ended by Stop" : "failed: the connection was lost");
    }
    p.Record()->click();
    QCOMPARE(control->StatusText(), QString("Not recording"));

    QProcess h5ls;
    h5ls.start("h5ls", {"-r", rawPath});
    QVERIFY(h5ls.waitForFinished(10000));
    const QString listing = QString::fromUtf8(h5ls.readAllStandardOutput());
    // 300 is 3 blocks of 100 frames, and Inf marks a dimension that can still grow. values has a
    // column per channel, therm one value per frame, and blocks one entry per block.
    QVERIFY2(listing.contains(QRegularExpression(R"(/run1/values\s+Dataset \{300/Inf, 4\})")), qPrintable(listing));
    QVERIFY2(listing.contains(QRegularExpression(R"(/run2/values\s+Dataset \{300/Inf, 2\})")), qPrintable(listing));
    QVERIFY2(listing.contains(QRegularExpression(R"(/run2/therm\s+Dataset \{300/Inf\})")), qPrintable(listing));
    QVERIFY2(listing.contains(QRegularExpression(R"(/run1/blocks\s+Dataset \{3/Inf\})")), qPrintable(listing));
    // The selection counts from zero: start at row 299 and column 1, default stride, one value
    // each way. Row 299 is frame 99 of block 2, as 2 * 100 + 99.
    QProcess h5dump;
    // The last value of run 2's channel 2 and the run's outcome.
    h5dump.start("h5dump", {"-d", "/run2/values[299,1;;1,1]", "-a", "/run2/outcome", rawPath});
    QVERIFY(h5dump.waitForFinished(10000));
    const QString dump = QString::fromUtf8(h5dump.readAllStandardOutput());
    QVERIFY2(dump.contains("failed: the connection was lost"), qPrintable(dump));
    // Frame 99 of block 2, channel 2: 1 + 0.001 * 99 + 0.5 * 2.
    QCOMPARE(TestBlock(RunOf(2, true), 100, 2).values[99 * 2 + 1], 2.099);
    // The newline after the number makes the match exact; a printout such as 2.0990001 would fail.
    QVERIFY2(dump.contains("(299,1): 2.099\n"), qPrintable(dump));
}

void RecordTests::Cancelled()
{
    QTemporaryDir dir;
    // The empty answer stands for a cancelled dialog. The braces matter: with QString() in their
    // place the line would declare a function.
    RecordingPanel p(QString{});
    p.Record()->click();
    QCOMPARE(p.asked, 1);
    QVERIFY(!p.Record()->isChecked());
    const ovix::RunSettings settings = RunOf(1);
    p.panel.BeginRun(settings);
    TestBlock block(settings, 10, 0);
    p.panel.ShowBlock(block.stats, block.Values());
    QVERIFY(!p.panel.RecordControl()->IsRecording());
    QCOMPARE(p.Status(), QString("Not recording"));
}

// An empty path stands for a file in the test's temporary folder, which is not known yet here.
// failsAtOpen tells whether the failure comes with the click or later from the writer.
void RecordTests::RecordingFails_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("failsAtOpen");
    QTest::addColumn<QString>("says");
    QTest::newRow("folder missing") << "/nonexistent-ovix27-folder/run.csv" << true << "No such file or directory";
    QTest::newRow("a device") << "/dev/full" << true << "is a device";
    QTest::newRow("file-size limit mid-run") << "" << false << "File too large";
}

void RecordTests::RecordingFails()
{
    QFETCH(QString, path);
    QFETCH(bool, failsAtOpen);
    QFETCH(QString, says);
    QTemporaryDir dir;
    if (path.isEmpty())
        path = dir.filePath("limited.csv");
    BoxWatcher watcher;
    RecordingPanel p(path);
    QSignalSpy failed(&p.panel, &OVIX27_DetailsPanel::RecordingFailed);
    // A file-size limit gives the writer EFBIG part way into a block.
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    if (!failsAtOpen) {
        // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
        // set again without privileges.
        const rlimit limit{20000, previous.rlim_max};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit holds for the whole process. The guard puts it back when a failed check leaves the
    // function early; otherwise later tests would run under it.
    auto restore = qScopeGuard([&] { setrlimit(RLIMIT_FSIZE, &previous); });
    // The file is opened when it is chosen, not at the next start.
    p.Record()->click();
    QCOMPARE(failed.count(), failsAtOpen ? 1 : 0);
    // The device exists whether or not it is accepted, the missing folder must not be created, and
    // the limited file is there as soon as it is chosen.
    QCOMPARE(QFile::exists(path), !failsAtOpen || path.startsWith("/dev/"));
    const ovix::RunSettings settings = RunOf(4);

    p.panel.BeginRun(settings);
    QVERIFY(watcher.Boxes().empty());
    // When the click has already failed, the loop is skipped and the index stays 0. The bound of
    // 500 blocks makes the test fail instead of running on if no error is ever reported.
    int64_t index = 0;
    // The writer meets the full disk on its own thread; a later block sees it.
    for (; failed.count() == 0 && index < 500; ++index) {
        TestBlock block(settings, 100, index);
        p.panel.ShowBlock(block.stats, block.Values());
        // Leaves before qWait runs the event loop. The check below, that no box is open yet, holds
        // only while no events have been handled since the signal.
        if (failed.count() > 0)
            break;
        QTest::qWait(5);
    }
    QCOMPARE(failed.count(), 1);
    QVERIFY(watcher.Boxes().empty());
    const QString text = failed.first().at(0).toString();
    QVERIFY2(text.contains(path) && text.contains(says), qPrintable(text));
    restore.dismiss();
    setrlimit(RLIMIT_FSIZE, &previous);
    if (!failsAtOpen) {
        // Cut back to the last whole line: every row has every column.
        const RecordedFile file = ReadRecording(path);
        QVERIFY(!file.rows.isEmpty());
        for (const QStringList &row : file.rows)
            QCOMPARE(row.size(), file.columnRows[0].size());
    }
    QVERIFY(!p.Record()->isChecked());
    QVERIFY(!p.panel.RecordControl()->IsRecording());
    QVERIFY2(p.Status().contains("Recording stopped") && p.Status().contains(path), qPrintable(p.Status()));

    // The measurement goes on; the box comes from the event loop.
    TestBlock next(settings, 100, index + 1);
    // A value set apart from the generated ones, so the table can show 7.25000 V only if this
    // block got through after the recording had failed.
    next.stats.channels[0].first = 7.25;
    p.panel.ShowBlock(next.stats, next.Values());
    OVIX27_ChannelTableModel *model = p.panel.TableModel();
    QCOMPARE(model->data(model->index(0, OVIX27_ChannelTableModel::FirstColumn)).toString(), QString("7.25000 V"));
    QVERIFY(watcher.WaitForBoxes(1));
    QCOMPARE(watcher.Boxes()[0].caption, QString("Recording Error"));
    QCOMPARE(watcher.Boxes()[0].text, text);
    QCOMPARE(watcher.Boxes()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    p.panel.EndRun("ended by Stop");
    // Gives a second box time to appear, so the counts below prove that one failure is reported
    // once, even after EndRun.
    QTest::qWait(20);
    QCOMPARE(failed.count(), 1);
    QCOMPARE(watcher.Boxes().size(), std::size_t(1));
}

MONITOR_TEST(RecordTests, "record")
#include "tst_record.moc"
