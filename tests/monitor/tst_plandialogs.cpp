// The dialogs around a plan run: the plan file dialog takes only a regular
// file (a FIFO, a link refused, a folder entered) and lists the folder's
// plans; the folder dialog takes a folder or makes one; neither keeps
// anything in the user's settings; the unit dialog asks serial and operator
// first and needs both; the prompt answers Continue or Abort.
#include "MonitorTests.h"
#include "OVIX27_PathDialog.h"
#include "OVIX27_PromptBox.h"
#include "OVIX27_UnitDialog.h"
#include "PlanFixtures.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

#include <sys/stat.h>

namespace {

// A failed open is not reported here; the file is then missing for the test that needs it. The
// one-byte default is no plan, which is enough because the dialog takes a file without judging its
// text.
void Touch(const QString &path, const QByteArray &text = "x")
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(text);
}

// Acts on the first visible widget of type T once the event loop runs.
template <typename T>
void WhenOpen(std::function<void(T *)> act)
{
    // The timer fires once, when an event loop next runs, so this has to be called before the call
    // that blocks in a dialog. If no such widget is visible by then, nothing is done and it does
    // not try again.
    QTimer::singleShot(0, [act] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *w = qobject_cast<T *>(widget); w && w->isVisible()) {
                act(w);
                // The action may close or destroy widgets, so the rest of the list is not looked
                // at after it.
                return;
            }
    });
}

// The names the dialog lists once the model has read the folder.
QStringList Listed(QFileSystemModel *model, OVIX27_PathDialog &dialog, const QStringList &expected)
{
    QStringList names;
    (void)QTest::qWaitFor([&] {
        // QFileSystemModel reads a folder in the background, so the rows are collected afresh at
        // each poll until the expected names are there. After five seconds the last rows seen are
        // returned, and the caller's own check fails with them.
        names.clear();
        const QModelIndex root = dialog.EntryList()->rootIndex();
        for (int row = 0; row < model->rowCount(root); ++row)
            names << model->fileName(model->index(row, 0, root));
        for (const QString &name : expected)
            if (!names.contains(name))
                return false;
        return true;
    }, 5000);
    return names;
}

}  // namespace

// A slot whose name ends in _data supplies the rows for the slot of the same name without it,
// which runs once for each row. Each test makes its own temporary folder or dialog, so none
// depends on another.
class PlanDialogTests : public QObject
{
    Q_OBJECT

private slots:
    void openTakesOnlyARegularFile_data();
    void openTakesOnlyARegularFile();
    void openListsTheFolder();
    void folderChooser_data();
    void folderChooser();
    void keepNoSettings();
    void unitAsksSerialAndOperatorFirst();
    void promptAnswers_data();
    void promptAnswers();
};

void PlanDialogTests::openTakesOnlyARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("says");
    QTest::newRow("regular file") << "file" << true << "";
    QTest::newRow("FIFO") << "fifo" << false << "is not a regular file";
    QTest::newRow("link to a plan") << "link" << false << "is a link";
    QTest::newRow("missing") << "missing" << false << "does not exist";
    // Neither taken nor expected to report a problem: the dialog stays open inside the folder.
    QTest::newRow("folder: entered") << "dir" << false << "";
}

void PlanDialogTests::openTakesOnlyARegularFile()
{
    QFETCH(QString, kind);
    QFETCH(bool, taken);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString plan = dir.filePath("plan.toml");
    Touch(plan);
    // Every kind gets a name ending in .toml, even the folder, so a refusal comes from what the
    // entry is and not from the name filter. For "missing" nothing is made at the path.
    const QString path = dir.filePath(kind == "file" ? "plan.toml" : kind + ".toml");
    if (kind == "fifo")
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == "link")
        QVERIFY(QFile::link(plan, path));
    else if (kind == "dir")
        QVERIFY(QDir().mkdir(path));

    OVIX27_PathDialog dialog(nullptr, OVIX27_PathDialog::Mode::kOpenFile, "Open plan", dir.path(), {"*.toml"});
    // Shown without exec, so accept() can be called straight away and the dialog looked at
    // afterwards. A refused accept leaves the result at its initial value, which is not Accepted.
    dialog.show();
    dialog.PathEdit()->setText(path);
    dialog.accept();
    QCOMPARE(dialog.result() == QDialog::Accepted, taken);
    if (taken)
        QCOMPARE(dialog.Path(), plan);
    if (!says.isEmpty())
        QVERIFY2(dialog.Problem().contains(says), qPrintable(dialog.Problem()));
    if (kind == "dir") {
        // A folder is entered: its path stands in the field, its entries in the list.
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.PathEdit()->text(), path + "/");
        // The list must use the file system model directly; with a proxy between them this cast
        // would give null.
        auto *model = qobject_cast<QFileSystemModel *>(dialog.EntryList()->model());
        QCOMPARE(model->filePath(dialog.EntryList()->rootIndex()), path);
    }
}

void PlanDialogTests::openListsTheFolder()
{
    QTemporaryDir dir;
    Touch(dir.filePath("acceptance.toml"));
    Touch(dir.filePath("short.toml"));
    Touch(dir.filePath("notes.txt"));
    QVERIFY(QDir().mkdir(dir.filePath("older")));
    OVIX27_PathDialog dialog(nullptr, OVIX27_PathDialog::Mode::kOpenFile, "Open plan", dir.path(), {"*.toml"});
    auto *model = qobject_cast<QFileSystemModel *>(dialog.EntryList()->model());
    QVERIFY(model);
    // Waiting for the names that must appear also makes the later check on notes.txt meaningful,
    // since an unread folder would lack it too. The folder "older" is expected although it does
    // not match *.toml: the filter applies to files only.
    const QStringList names = Listed(model, dialog, {"acceptance.toml", "short.toml", "older"});
    QVERIFY2(names.contains("acceptance.toml") && names.contains("short.toml") && names.contains("older"),
             qPrintable(names.join(',')));
    QVERIFY(!names.contains("notes.txt"));
    // A click on a file puts it into the path; activating it opens it.
    const QModelIndex shortPlan = model->index(dir.filePath("short.toml"));
    // The signals are emitted by hand, so the test needs no mouse position or visible window.
    emit dialog.EntryList()->clicked(shortPlan);
    QCOMPARE(dialog.PathEdit()->text(), dir.filePath("short.toml"));
    emit dialog.EntryList()->activated(shortPlan);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

void PlanDialogTests::folderChooser_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("answer");  // to "make it?"
    QTest::addColumn<bool>("taken");
    // NoButton means that no question is expected, so no answer is prepared.
    QTest::newRow("existing folder") << "dir" << int(QMessageBox::NoButton) << true;
    QTest::newRow("a file") << "file" << int(QMessageBox::NoButton) << false;
    QTest::newRow("new folder, made") << "new" << int(QMessageBox::Yes) << true;
    QTest::newRow("new folder, not made") << "new" << int(QMessageBox::No) << false;
}

void PlanDialogTests::folderChooser()
{
    QFETCH(QString, kind);
    QFETCH(int, answer);
    QFETCH(bool, taken);
    QTemporaryDir dir;
    // Neither "reports" nor "line-3" exists for the new folder, so a Yes has to make the parent as
    // well.
    const QString path = dir.filePath(kind == "new" ? "reports/line-3" : kind);
    if (kind == "dir")
        QVERIFY(QDir().mkdir(path));
    if (kind == "file")
        Touch(path);
    bool stillOpen = false;
    // Capturing by reference works because AskFolder, called below, does not return before this
    // has run and closed the dialog.
    WhenOpen<OVIX27_PathDialog>([&](OVIX27_PathDialog *dialog) {
        // Prepared before accept(), because the question is asked and answered inside that call.
        // Queued afterwards, the answer would come too late and the test would hang on the box.
        if (answer != int(QMessageBox::NoButton))
            WhenOpen<QMessageBox>([answer](QMessageBox *box) { box->button(QMessageBox::StandardButton(answer))->click(); });
        dialog->PathEdit()->setText(path);
        dialog->accept();
        stillOpen = dialog->isVisible();
        // A refused path leaves the dialog open, and AskFolder would wait for ever unless it is
        // closed here.
        if (stillOpen)
            dialog->reject();
    });
    const QString got = OVIX27_PathDialog::AskFolder(nullptr, "Reports into", dir.path());
    QCOMPARE(got, taken ? path : QString());
    QCOMPARE(stillOpen, !taken);
    // Answering No must leave no folder behind, and a plain file must still be a file.
    QCOMPARE(QFileInfo(path).isDir(), kind == "dir" || taken);
}

// Qt's own file dialog writes its history into the user's settings file;
// these leave the file as it was, or absent.
void PlanDialogTests::keepNoSettings()
{
    // This QSettings object serves only to find where Qt keeps the file; nothing is written
    // through it.
    const QString settingsFile = QSettings(QSettings::UserScope, QStringLiteral("QtProject")).fileName();
    const QFileInfo before(settingsFile);
    const bool existed = before.exists();
    const QDateTime modified = before.lastModified();
    QTemporaryDir dir;
    Touch(dir.filePath("plan.toml"));
    // Accepts the proposed path unchanged. Each WhenOpen acts once, so the second dialog needs its
    // own.
    WhenOpen<QDialog>([&](QDialog *dialog) { dialog->accept(); });
    QCOMPARE(OVIX27_PathDialog::AskOpenFile(nullptr, "Open plan", dir.filePath("plan.toml"), {"*.toml"}),
             dir.filePath("plan.toml"));
    WhenOpen<QDialog>([&](QDialog *dialog) { dialog->accept(); });
    QCOMPARE(OVIX27_PathDialog::AskFolder(nullptr, "Reports into", dir.path()), dir.path());
    const QFileInfo after(settingsFile);
    QCOMPARE(after.exists(), existed);
    // Without a file beforehand there is no time to compare; its continued absence is checked
    // above.
    if (existed)
        QCOMPARE(after.lastModified(), modified);
}

void PlanDialogTests::unitAsksSerialAndOperatorFirst()
{
    ovix::plan::Plan p = TwoStepPlan();
    // The plan names its own field first and leaves the operator out.
    p.unitFields = {{"fixture", "Fixture", false}, {"serial", "Unit serial", true}};
    // The serial moves to the front with the plan's own label, the missing operator is added after
    // it, and the plan's other field follows.
    const auto fields = OVIX27_UnitDialog::FieldsOf(p);
    QCOMPARE(fields.size(), std::size_t(3));
    QCOMPARE(fields[0].key, std::string("serial"));
    QCOMPARE(fields[0].label, std::string("Unit serial"));
    QCOMPARE(fields[1].key, std::string("operator"));
    QCOMPARE(fields[2].key, std::string("fixture"));

    OVIX27_UnitDialog dialog(nullptr, p, {{"serial", "SN-1"}, {"operator", "Kim"}, {"fixture", "F2"}});
    // The serial is asked afresh; the others are proposed again.
    QVERIFY(dialog.Field("serial")->text().isEmpty());
    QCOMPARE(dialog.Field("operator")->text(), QString("Kim"));
    QVERIFY(!dialog.OkButton()->isEnabled());
    // Blanks alone count as empty for a required field.
    dialog.Field("serial")->setText("   ");
    QVERIFY(!dialog.OkButton()->isEnabled());
    // Calling accept() goes round the disabled button, so the dialog itself must refuse too.
    dialog.accept();
    QVERIFY(dialog.result() != QDialog::Accepted);
    dialog.Field("serial")->setText("  SN-2 ");
    QVERIFY(dialog.OkButton()->isEnabled());
    dialog.Field("fixture")->clear();  // optional
    QVERIFY(dialog.OkButton()->isEnabled());
    dialog.Field("operator")->clear();
    QVERIFY(!dialog.OkButton()->isEnabled());
    dialog.Field("operator")->setText("Kim Lee");
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    const auto values = dialog.Values();
    QCOMPARE(values.size(), std::size_t(3));
    // Values come in the order of the fields and without outer blanks: "  SN-2 " gives "SN-2". An
    // optional field left empty keeps its place with an empty text.
    QCOMPARE(values[0], std::make_pair(std::string("serial"), std::string("SN-2")));
    QCOMPARE(values[1], std::make_pair(std::string("operator"), std::string("Kim Lee")));
    QCOMPARE(values[2], std::make_pair(std::string("fixture"), std::string()));
}

void PlanDialogTests::promptAnswers_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("continued");
    QTest::newRow("Continue") << "continue" << true;
    QTest::newRow("Abort") << "abort" << false;
    QTest::newRow("Escape") << "escape" << false;
    // Whatever ends the prompt other than Continue counts as an abort.
    QTest::newRow("window closed") << "closed" << false;
}

void PlanDialogTests::promptAnswers()
{
    QFETCH(QString, how);
    QFETCH(bool, continued);
    OVIX27_PromptBox box(nullptr, "DC levels", "Connect the 10 V reference to inputs 1-8, then continue.");
    QCOMPARE(box.text(), QString("Connect the 10 V reference to inputs 1-8, then continue."));
    QVERIFY(box.windowTitle().contains("DC levels"));
    QCOMPARE(box.ContinueButton()->text(), QString("Continue"));
    QCOMPARE(box.AbortButton()->text(), QString("Abort"));
    // Attached before the box opens, so that no finish is missed.
    QSignalSpy finished(&box, &QDialog::finished);
    // Unlike exec(), open() returns at once, which lets the test press the buttons itself.
    box.open();
    if (how == "continue")
        box.ContinueButton()->click();
    else if (how == "abort")
        box.AbortButton()->click();
    else if (how == "escape")
        QTest::keyClick(&box, Qt::Key_Escape);
    else
        box.Abort();
    // Exactly one finish, however the box was ended; a second signal would report the same answer
    // twice.
    QCOMPARE(finished.count(), 1);
    QVERIFY(!box.isVisible());
    QCOMPARE(box.Continued(), continued);
}

// Registers the group during static initialisation, so it is known before main() looks up the name
// given as its first argument.
MONITOR_TEST(PlanDialogTests, "plandialogs")
#include "tst_plandialogs.moc"
