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
#include <QFile>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace {

struct RecordedFile {
    QStringList comments;
    QList<QStringList> columnRows;
    QList<QStringList> rows;
    QString lastLine;
};

RecordedFile ReadRecording(const QString &path)
{
    RecordedFile file;
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text))
        return file;
    const QStringList lines = QString::fromUtf8(in.readAll()).split('\n', Qt::SkipEmptyParts);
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

    explicit RecordingPanel(const QString &answer)
    {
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

class RecordTests : public QObject
{
    Q_OBJECT

private slots:
    void RecordedRun_data();
    void RecordedRun();
    void TwoRunsInOneFile();
    void Cancelled();
    void RecordingFails_data();
    void RecordingFails();
};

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
    if (uncheckedInRun)
        p.Record()->click();
    p.panel.EndRun("ended by Stop");
    if (!uncheckedInRun)
        p.Record()->click();
    QVERIFY(!p.Record()->isChecked());
    QCOMPARE(p.Status(), QString("Not recording"));
    QVERIFY(!p.panel.RecordControl()->IsRecording());
    QCOMPARE(p.asked, 1);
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
        const int index = 3 - recordedBlocks + r;
        QCOMPARE(file.rows[r].size(), columns.size());
        QCOMPARE(file.rows[r][block].toInt(), index);
        QCOMPARE(file.rows[r][mean].toDouble(), TestBlock(settings, frames, index).stats.channels[0].mean);
    }
    QVERIFY2(file.lastLine.startsWith('#') && file.lastLine.contains(closingLine), qPrintable(file.lastLine));
    QCOMPARE(file.comments.filter("ended by Stop").size(), uncheckedInRun ? 0 : 1);

    const QString rawPath = dir.filePath("run.raw.csv");
    QCOMPARE(QFile::exists(rawPath), raw);
    if (raw) {
        const RecordedFile rawFile = ReadRecording(rawPath);
        QCOMPARE(rawFile.rows.size(), recordedBlocks * frames);
        QCOMPARE(rawFile.rows.last()[rawFile.columnRows[0].indexOf("ch2")].toDouble(),
                 TestBlock(settings, frames, 2).values[std::size_t(frames - 1) * 4 + 1]);
    }
}

void RecordTests::TwoRunsInOneFile()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("two.csv");
    RecordingPanel p(path);
    p.Record()->click();
    for (int channels : {4, 16}) {
        const ovix::RunSettings settings = RunOf(channels);
        p.panel.BeginRun(settings);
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
    QVERIFY(file.columnRows[0].contains("ch4_mean") && !file.columnRows[0].contains("ch5_mean"));
    QVERIFY(file.columnRows[1].contains("ch16_mean"));
    QCOMPARE(file.rows.size(), 1 + 4);
    QCOMPARE(file.comments.filter("ended by Stop").size(), 1);
    QVERIFY2(file.lastLine.contains("failed: the connection was lost"), qPrintable(file.lastLine));
}

void RecordTests::Cancelled()
{
    QTemporaryDir dir;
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

void RecordTests::RecordingFails_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("failsAtBegin");
    QTest::newRow("folder missing") << "/nonexistent-ovix27-folder/run.csv" << true;
    QTest::newRow("disk full") << "/dev/full" << false;
}

void RecordTests::RecordingFails()
{
    QFETCH(QString, path);
    QFETCH(bool, failsAtBegin);
    BoxWatcher watcher;
    RecordingPanel p(path);
    QSignalSpy failed(&p.panel, &OVIX27_DetailsPanel::RecordingFailed);
    p.Record()->click();
    const ovix::RunSettings settings = RunOf(4);

    p.panel.BeginRun(settings);
    QVERIFY(watcher.Boxes().empty());
    QCOMPARE(failed.count(), failsAtBegin ? 1 : 0);
    int64_t index = 0;
    // The writer meets the full disk on its own thread; a later block sees it.
    for (; failed.count() == 0 && index < 500; ++index) {
        TestBlock block(settings, 100, index);
        p.panel.ShowBlock(block.stats, block.Values());
        if (failed.count() > 0)
            break;
        QTest::qWait(5);
    }
    QCOMPARE(failed.count(), 1);
    QVERIFY(watcher.Boxes().empty());
    const QString text = failed.first().at(0).toString();
    QVERIFY2(text.contains(path), qPrintable(text));
    QVERIFY(!p.Record()->isChecked());
    QVERIFY(!p.panel.RecordControl()->IsRecording());
    QVERIFY2(p.Status().contains("Recording stopped") && p.Status().contains(path), qPrintable(p.Status()));

    // The measurement goes on; the box comes from the event loop.
    TestBlock next(settings, 100, index + 1);
    next.stats.channels[0].first = 7.25;
    p.panel.ShowBlock(next.stats, next.Values());
    OVIX27_ChannelTableModel *model = p.panel.TableModel();
    QCOMPARE(model->data(model->index(0, OVIX27_ChannelTableModel::FirstColumn)).toString(), QString("7.25000 V"));
    QVERIFY(watcher.WaitForBoxes(1));
    QCOMPARE(watcher.Boxes()[0].caption, QString("Recording Error"));
    QCOMPARE(watcher.Boxes()[0].text, text);
    QCOMPARE(watcher.Boxes()[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    p.panel.EndRun("ended by Stop");
    QTest::qWait(20);
    QCOMPARE(failed.count(), 1);
    QCOMPARE(watcher.Boxes().size(), std::size_t(1));
}

MONITOR_TEST(RecordTests, "record")
#include "tst_record.moc"
