// The dialog that asks for the recording file: the path proposed, typed or
// cancelled, the question before a file is replaced, a folder refused, and
// nothing kept in the user's settings.
#include "MonitorTests.h"
#include "OVIX27_RecordControl.h"
#include "OVIX27_SaveDialog.h"

#include <QApplication>

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QDir>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Runs act on the dialog once its event loop runs, then Ask's answer.
QString AskAnd(const QString &proposed, std::function<void(OVIX27_SaveDialog *)> act)
{
    // The timer has to be set before Ask, which does not return until the dialog is closed. `act`
    // must therefore close the dialog itself, or the test hangs.
    QTimer::singleShot(0, [act] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<OVIX27_SaveDialog *>(widget); dialog && dialog->isVisible())
                act(dialog);
    });
    return OVIX27_SaveDialog::Ask(nullptr, proposed);
}

// Answers the next question box with the given button, after noting its
// text and running `meanwhile` (what changes while the operator reads it).
void AnswerNextBox(QMessageBox::StandardButton answer, QString *text = nullptr, std::function<void()> meanwhile = {})
{
    // Call this right before the accept() that raises the question, because accept() waits for the
    // answer. `text` is written when the box is up, so what it points to must still exist then.
    QTimer::singleShot(0, [answer, text, meanwhile] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible()) {
                if (text)
                    *text = box->text();
                // Runs after the question has been put and before the button is clicked, the
                // moment at which a change on disk makes the question out of date.
                if (meanwhile)
                    meanwhile();
                box->button(answer)->click();
            }
    });
}

// "(none)" tells a missing or unreadable file from an empty one, which gives an empty array. The
// tests need the difference, since a confirmed file is cut to zero bytes.
QByteArray Content(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
}

// Creates the file or replaces what it held. The content is on disk when the function returns,
// because the QFile closes at the end of the scope.
void Make(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

}  // namespace

// The dialogs block their caller, so every test first queues a zero timer that will act on the
// dialog and then makes the blocking call. Results are carried out of the handler in local
// variables and checked after the call.
class SaveDialogTests : public QObject
{
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void replaceAsksFirst_data();
    void replaceAsksFirst();
    void folderIsRefused();
    void notARegularFile_data();
    void notARegularFile();
    void replaceNamesEveryFile_data();
    void replaceNamesEveryFile();
    void changedDuringTheQuestion_data();
    void changedDuringTheQuestion();
    void keepsNoSettings();
};

void SaveDialogTests::answers_data()
{
    QTest::addColumn<QString>("typed");  // empty: saved as proposed
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("answer");  // relative to the folder; empty: none
    QTest::newRow("as proposed") << "" << false << "OVX-0001_slot3.csv";
    QTest::newRow("another name") << "other.csv" << false << "other.csv";
    QTest::newRow("cancelled") << "" << true << "";
}

// The caller gets the full path of the accepted name, or an empty string after a cancel.
void SaveDialogTests::answers()
{
    QFETCH(QString, typed);
    QFETCH(bool, cancel);
    QFETCH(QString, answer);
    QTemporaryDir dir;
    const QString proposed = dir.filePath("OVX-0001_slot3.csv");
    const QString got = AskAnd(proposed, [&](OVIX27_SaveDialog *dialog) {
        QCOMPARE(dialog->windowTitle(), QString("Record to"));
        // Just the file name is selected, without its folder, so typing replaces the name and
        // keeps the folder.
        QCOMPARE(dialog->PathEdit()->selectedText(), QString("OVX-0001_slot3.csv"));
        if (!typed.isEmpty())
            dialog->PathEdit()->setText(dir.filePath(typed));
        if (cancel)
            dialog->reject();
        else
            dialog->accept();
    });
    QCOMPARE(got, answer.isEmpty() ? QString() : dir.filePath(answer));
}

void SaveDialogTests::replaceAsksFirst_data()
{
    QTest::addColumn<bool>("replace");
    QTest::newRow("replaced") << true;
    QTest::newRow("kept") << false;
}

// The existing file is empty on purpose: being there is enough for the question, whatever the
// size.
void SaveDialogTests::replaceAsksFirst()
{
    QFETCH(bool, replace);
    QTemporaryDir dir;
    const QString path = dir.filePath("run.csv");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    bool stillOpen = false;
    const QString got = AskAnd(path, [&](OVIX27_SaveDialog *dialog) {
        AnswerNextBox(replace ? QMessageBox::Yes : QMessageBox::No);
        dialog->accept();
        // Yes closes the dialog, while No goes back to it so that another name can be given. In
        // that case the test has to reject it, or Ask would not return.
        stillOpen = dialog->isVisible();
        if (stillOpen)
            dialog->reject();
    });
    QCOMPARE(got, replace ? path : QString());
    QCOMPARE(stillOpen, !replace);
}

void SaveDialogTests::folderIsRefused()
{
    QTemporaryDir dir;
    bool refused = false;
    // The proposed path is the folder itself, so accepting it unchanged is the case under test.
    const QString got = AskAnd(dir.path(), [&](OVIX27_SaveDialog *dialog) {
        dialog->accept();
        // The label is looked up by its object name, which has to stay the same in the dialog.
        // Both conditions count: the dialog is still open and the reason is shown in it.
        refused = dialog->isVisible() && dialog->findChild<QLabel *>("RecordPathProblem")->isVisibleTo(dialog);
        dialog->reject();
    });
    QVERIFY(refused);
    QVERIFY(got.isEmpty());
}

// A FIFO, a device, a socket or a link, as the recording or as its raw
// file: refused in the dialog, which stays open; nothing is opened (a FIFO
// would block the window) and nothing changes.
void SaveDialogTests::notARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("asRaw");
    QTest::addColumn<QString>("says");
    // Two roles by four kinds make eight rows, with names such as "raw file link". The expected
    // words depend on the kind alone, so the refusal reads the same for both files.
    for (bool asRaw : {false, true}) {
        const char *role = asRaw ? "raw file " : "recording ";
        QTest::newRow(QByteArray(role).append("FIFO").constData()) << "fifo" << asRaw << "is a FIFO";
        QTest::newRow(QByteArray(role).append("link").constData()) << "link" << asRaw << "is a symbolic link";
        QTest::newRow(QByteArray(role).append("device").constData()) << "device" << asRaw << "is a device";
        QTest::newRow(QByteArray(role).append("socket").constData()) << "socket" << asRaw << "is a socket";
    }
}

void SaveDialogTests::notARegularFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, asRaw);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString target = dir.filePath("target.csv");
    // Known content behind the link: had the dialog followed the link and opened the file for
    // writing, the text would be gone.
    Make(target, "kept\n");
    // Not const, because the device case uses an existing device instead of a file made in the
    // temporary folder.
    QString special = dir.filePath("special");
    if (kind == "fifo")
        QCOMPARE(mkfifo(QFile::encodeName(special).constData(), 0600), 0);
    else if (kind == "link")
        QVERIFY(QFile::link(target, special));
    else if (kind == "device")
        special = "/dev/full";
    else {
        // Binding a Unix socket is what creates its file.
        const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path is a small fixed array; qstrncpy stops at its size and ends the text with a
        // zero.
        qstrncpy(address.sun_path, QFile::encodeName(special).constData(), sizeof address.sun_path);
        QCOMPARE(bind(sock, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        close(sock);  // the socket file stays
    }
    // For a raw-file row the main path is an ordinary name that does not exist yet, so the refusal
    // can come only from the second file.
    const QString path = asRaw ? dir.filePath("run.csv") : special;
    bool stillOpen = false, confirmed = false;
    QString problem;
    QTimer::singleShot(0, [&] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<OVIX27_SaveDialog *>(widget); dialog && dialog->isVisible()) {
                dialog->accept();
                stillOpen = dialog->isVisible();
                problem = dialog->Problem();
                dialog->reject();
            }
    });
    // The first callback names the further files that go with the chosen path, here the special
    // one for the raw rows. The second is the confirming step, and the flag shows whether the
    // dialog got that far; a refused path must stop before it.
    const QString again = OVIX27_SaveDialog::Ask(
        nullptr, path, [&](const QString &) { return asRaw ? QStringList{special} : QStringList{}; },
        [&](const QString &, const std::vector<ovix::PathCheck> &) {
            confirmed = true;
            return QString();
        });
    QVERIFY(again.isEmpty());
    QVERIFY(stillOpen);
    QVERIFY(!confirmed);
    // The message has to name the special file itself. With two files in play, the reason alone
    // would not tell the operator which one is meant.
    QVERIFY2(problem.contains(says) && problem.contains(special), qPrintable(problem));
    QCOMPARE(Content(target), QByteArray("kept\n"));
    // Refusing the raw file must not leave a new main file behind.
    QVERIFY(!QFile::exists(dir.filePath("run.csv")));
}

// One question names every file that exists; No changes nothing.
void SaveDialogTests::replaceNamesEveryFile_data()
{
    // rawExists is true in every row, and the test relies on it: it expects a question that names
    // the raw file. A row with neither file would raise no question and fail there.
    QTest::addColumn<bool>("mainExists");
    QTest::addColumn<bool>("rawExists");
    QTest::addColumn<bool>("replace");
    QTest::newRow("both, replaced") << true << true << true;
    QTest::newRow("both, kept") << true << true << false;
    QTest::newRow("only the raw file, kept") << false << true << false;
    QTest::newRow("only the raw file, replaced") << false << true << true;
}

// Goes through the record control instead of calling Ask, so the raw name is the one the control
// derives: run.csv gives run.raw.csv.
void SaveDialogTests::replaceNamesEveryFile()
{
    QFETCH(bool, mainExists);
    QFETCH(bool, rawExists);
    QFETCH(bool, replace);
    QTemporaryDir dir;
    const QString path = dir.filePath("run.csv");
    const QString rawPath = dir.filePath("run.raw.csv");
    if (mainExists)
        Make(path, "old recording\n");
    if (rawExists)
        Make(rawPath, "old raw values\n");
    // The control's own dialog, files and all.
    OVIX27_RecordControl control;
    control.RawValuesBox()->setChecked(true);
    QString question;
    QTimer::singleShot(0, [&] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<OVIX27_SaveDialog *>(widget); dialog && dialog->isVisible()) {
                // The control proposes a name of its own, which is replaced here by a path in the
                // temporary folder.
                dialog->PathEdit()->setText(path);
                AnswerNextBox(replace ? QMessageBox::Yes : QMessageBox::No, &question);
                dialog->accept();
                if (dialog->isVisible())
                    dialog->reject();
            }
    });
    // Returns only when the dialog is closed; the handler queued above runs inside this call.
    control.RecordButton()->click();
    QVERIFY2(question.contains(QDir::toNativeSeparators(rawPath)), qPrintable(question));
    // An existing main file must appear in the question. Without one, only the path at the end of
    // a line is ruled out, as in a list of files, so the wording may still mention it elsewhere.
    // The raw path does not contain the main path, so it cannot match by accident.
    QCOMPARE(question.contains(QDir::toNativeSeparators(path) + (mainExists ? "" : "\n")), mainExists);
    QCOMPARE(control.RecordButton()->isChecked(), replace);
    QCOMPARE(control.IsRecording(), replace);
    if (replace) {
        // Opened (cut to zero) when confirmed, before any run.
        QCOMPARE(Content(path), QByteArray());
        QCOMPARE(Content(rawPath), QByteArray());
        // Ends the recording that Yes started, although no run has taken place.
        control.RecordButton()->click();
    } else {
        // After No, a main file that was missing must still be missing, and an old one must keep
        // its text.
        QCOMPARE(Content(path), mainExists ? QByteArray("old recording\n") : QByteArray("(none)"));
        QCOMPARE(Content(rawPath), QByteArray("old raw values\n"));
    }
}

// The file changes while the operator reads the question: it is left as it
// is, the dialog says why and stays open.
void SaveDialogTests::changedDuringTheQuestion_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("says");
    QTest::newRow("replaced by a symbolic link") << "link" << "symbolic link";
    QTest::newRow("replaced by another file") << "file" << "replaced by another file";
}

// The answer is Yes, but it was given for the file that was there when the question was asked. The
// file found afterwards is a different one, so the consent must not carry over to it.
void SaveDialogTests::changedDuringTheQuestion()
{
    QFETCH(QString, change);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString path = dir.filePath("run.csv");
    const QString other = dir.filePath("precious.txt");
    Make(path, "old recording\n");
    Make(other, "precious\n");
    OVIX27_RecordControl control;
    QString problem;
    bool stillOpen = false;
    QTimer::singleShot(0, [&] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<OVIX27_SaveDialog *>(widget); dialog && dialog->isVisible()) {
                dialog->PathEdit()->setText(path);
                AnswerNextBox(QMessageBox::Yes, nullptr, [&] {
                    if (change == "link") {
                        QFile::remove(path);
                        // The path now leads to the other file, so opening it for writing would
                        // empty that file.
                        QFile::link(other, path);
                    } else {
                        // The new file is made while the old one still exists, so the two cannot
                        // share an inode number. Removing first and creating afterwards could
                        // reuse the number and make the files look the same.
                        Make(path + ".new", "planted\n");
                        QFile::remove(path);
                        // QFile::rename does not replace an existing file, so the old one has to
                        // be removed first.
                        QFile::rename(path + ".new", path);
                    }
                });
                dialog->accept();
                stillOpen = dialog->isVisible();
                problem = dialog->Problem();
                dialog->reject();
            }
    });
    control.RecordButton()->click();
    QVERIFY(stillOpen);
    QVERIFY2(problem.contains(says), qPrintable(problem));
    QVERIFY(!control.RecordButton()->isChecked());
    QVERIFY(!control.IsRecording());
    QCOMPARE(Content(other), QByteArray("precious\n"));
    // Reading through the link gives the other file's text. In both cases the content is what was
    // put there during the question, neither emptied nor replaced.
    QCOMPARE(Content(path), change == "link" ? QByteArray("precious\n") : QByteArray("planted\n"));
}

// Qt's own file dialog writes its history into the user's settings file;
// this one leaves the file as it was, or absent.
void SaveDialogTests::keepsNoSettings()
{
    // Asks QSettings just for the name of the file in which Qt's file dialog keeps its history;
    // nothing is written by this.
    const QString settingsFile = QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName();
    const QFileInfo before(settingsFile);
    // Both values are read before the dialog opens. QFileInfo caches what it has read, so the
    // state afterwards is taken from a new object.
    const bool existed = before.exists();
    const QDateTime modified = before.lastModified();
    QTemporaryDir dir;
    // Whatever dialog the record control asks with is answered.
    QTimer::singleShot(0, [] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<QDialog *>(widget); dialog && dialog->isVisible())
                dialog->accept();
    });
    OVIX27_RecordControl control;
    // Calls the control's default callback directly, without a click. The file does not exist, so
    // no question comes up and the single accept() is enough.
    QCOMPARE(control.AskFileName(nullptr, dir.filePath("run.csv")), dir.filePath("run.csv"));
    const QFileInfo after(settingsFile);
    QCOMPARE(after.exists(), existed);
    // The time is compared only if there was a file before; otherwise the check above, that it is
    // still absent, says it all.
    if (existed)
        QCOMPARE(after.lastModified(), modified);
}

MONITOR_TEST(SaveDialogTests, "savedialog")
#include "tst_savedialog.moc"
