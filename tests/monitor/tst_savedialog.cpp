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
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

namespace {

// Runs act on the dialog once its event loop runs, then Ask's answer.
QString AskAnd(const QString &proposed, std::function<void(OVIX27_SaveDialog *)> act)
{
    QTimer::singleShot(0, [act] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<OVIX27_SaveDialog *>(widget); dialog && dialog->isVisible())
                act(dialog);
    });
    return OVIX27_SaveDialog::Ask(nullptr, proposed);
}

// Answers the next question box with the given button.
void AnswerNextBox(QMessageBox::StandardButton answer)
{
    QTimer::singleShot(0, [answer] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
                box->button(answer)->click();
    });
}

}  // namespace

class SaveDialogTests : public QObject
{
    Q_OBJECT

private slots:
    void answers_data();
    void answers();
    void replaceAsksFirst_data();
    void replaceAsksFirst();
    void folderIsRefused();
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

void SaveDialogTests::answers()
{
    QFETCH(QString, typed);
    QFETCH(bool, cancel);
    QFETCH(QString, answer);
    QTemporaryDir dir;
    const QString proposed = dir.filePath("OVX-0001_slot3.csv");
    const QString got = AskAnd(proposed, [&](OVIX27_SaveDialog *dialog) {
        QCOMPARE(dialog->windowTitle(), QString("Record to"));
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
    const QString got = AskAnd(dir.path(), [&](OVIX27_SaveDialog *dialog) {
        dialog->accept();
        refused = dialog->isVisible() && dialog->findChild<QLabel *>("RecordPathProblem")->isVisibleTo(dialog);
        dialog->reject();
    });
    QVERIFY(refused);
    QVERIFY(got.isEmpty());
}

// Qt's own file dialog writes its history into the user's settings file;
// this one leaves the file as it was, or absent.
void SaveDialogTests::keepsNoSettings()
{
    const QString settingsFile = QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName();
    const QFileInfo before(settingsFile);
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
    QCOMPARE(control.AskFileName(nullptr, dir.filePath("run.csv")), dir.filePath("run.csv"));
    const QFileInfo after(settingsFile);
    QCOMPARE(after.exists(), existed);
    if (existed)
        QCOMPARE(after.lastModified(), modified);
}

MONITOR_TEST(SaveDialogTests, "savedialog")
#include "tst_savedialog.moc"
