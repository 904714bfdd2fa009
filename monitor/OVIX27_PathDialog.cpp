/*
 * Asks for a path with a line edit and a folder listing that are kept in step: typing an absolute
 * path moves the listing, and clicking or activating an entry rewrites the edit. The edit's text
 * is the one record of the choice, which Path() turns into a clean absolute path. accept() checks
 * that path on the disk and then closes the dialog, enters a folder, or shows a reason and stays
 * open. The static functions run the dialog modally and read Path() once it has closed.
 */
#include "OVIX27_PathDialog.h"

#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <sys/stat.h>

namespace {

enum class Kind { kMissing, kRegular, kFolder, kLink, kOther };

// What the path names, the link itself rather than what it points at.
Kind KindOf(const QString &path)
{
    struct stat info {};
    // lstat does not follow a link. Any failure counts as missing, a folder that may not be
    // searched included.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return Kind::kMissing;
    if (S_ISLNK(info.st_mode))
        return Kind::kLink;
    if (S_ISDIR(info.st_mode))
        return Kind::kFolder;
    if (S_ISREG(info.st_mode))
        return Kind::kRegular;
    return Kind::kOther;
}

// Follows links, unlike KindOf: a link to a folder is a folder here and a kLink there.
bool IsFolder(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

OVIX27_PathDialog::OVIX27_PathDialog(QWidget *parent, Mode mode, const QString &title, const QString &start,
                                     const QStringList &nameFilters)
    : QDialog(parent), mode(mode)
{
    setWindowTitle(title);
    const bool files = mode == Mode::kOpenFile;
    auto *label = new QLabel(files ? tr("File:") : tr("Folder:"));
    edit = new QLineEdit;
    edit->setObjectName(QStringLiteral("PathEdit"));
    edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 60);
    label->setBuddy(edit);
    // The completer has a model of its own, so that moving the list's root or filtering its names
    // leaves the proposals alone.
    auto *completionModel = new QFileSystemModel(this);
    completionModel->setFilter(files ? QDir::AllEntries | QDir::NoDotAndDotDot : QDir::AllDirs | QDir::NoDotAndDotDot);
    completionModel->setRootPath(QString());
    auto *completer = new QCompleter(completionModel, this);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    edit->setCompleter(completer);

    entries = new QFileSystemModel(this);
    // Only "." is left out; ".." stays in the list as the way up.
    entries->setFilter(files ? QDir::AllDirs | QDir::Files | QDir::NoDot : QDir::AllDirs | QDir::NoDot);
    if (!nameFilters.isEmpty()) {
        entries->setNameFilters(nameFilters);
        // Files that do not match are hidden instead of greyed.
        entries->setNameFilterDisables(false);
    }
    list = new QListView;
    list->setObjectName(QStringLiteral("EntryList"));
    list->setModel(entries);
    list->setMinimumHeight(list->fontMetrics().height() * 12);

    problem = new QLabel;
    problem->setObjectName(QStringLiteral("PathProblem"));
    problem->setWordWrap(true);
    problem->hide();

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    ok = buttons->button(QDialogButtonBox::Ok);
    ok->setText(files ? tr("Open") : tr("Choose"));
    connect(buttons, &QDialogButtonBox::accepted, this, &OVIX27_PathDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &OVIX27_PathDialog::reject);
    connect(edit, &QLineEdit::textChanged, this, [this](const QString &text) {
        ok->setEnabled(!text.trimmed().isEmpty());
        problem->hide();
        FollowTypedFolder(text);
    });
    connect(list, &QListView::activated, this, &OVIX27_PathDialog::EntryActivated);
    // One click only fills in a file's path; a folder has to be activated. The lambda needs
    // this->mode because the constructor's parameter of the same name hides the member.
    connect(list, &QListView::clicked, this, [this](const QModelIndex &index) {
        if (this->mode == Mode::kOpenFile && !entries->isDir(index))
            edit->setText(QDir::toNativeSeparators(entries->filePath(index)));
    });

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(edit);
    layout->addWidget(list, 1);
    layout->addWidget(problem);
    layout->addWidget(buttons);

    // With /data/a.toml as the start, the list shows /data and, when a file is asked for, the edit
    // holds the whole path. An empty start means the home folder.
    const QFileInfo startInfo(start.isEmpty() ? QDir::homePath() : start);
    const QString folder = IsFolder(startInfo.absoluteFilePath()) ? startInfo.absoluteFilePath() : startInfo.absolutePath();
    EnterFolder(folder);
    if (files && !IsFolder(startInfo.absoluteFilePath()))
        edit->setText(QDir::toNativeSeparators(startInfo.absoluteFilePath()));
    ok->setEnabled(!edit->text().trimmed().isEmpty());
    // Typing replaces the path: a name alone is taken in the listed folder.
    edit->selectAll();
}

void OVIX27_PathDialog::EnterFolder(const QString &folder)
{
    const QString clean = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    list->setRootIndex(entries->setRootPath(clean));
    QString shown = QDir::toNativeSeparators(clean);
    // The separator lets a name typed at the end fall into this folder: "/data" is shown as
    // "/data/", while "/" already ends with one.
    if (mode == Mode::kOpenFile && !shown.endsWith(QDir::separator()))
        shown += QDir::separator();
    if (edit->text() != shown) {
        // Without the blocker, textChanged would call FollowTypedFolder for a root that is already
        // set. What else its handler does follows by hand.
        const QSignalBlocker blocker(edit);
        edit->setText(shown);
        ok->setEnabled(!shown.isEmpty());
        problem->hide();
    }
}

void OVIX27_PathDialog::FollowTypedFolder(const QString &text)
{
    // The list shows the folder that the typed path is in, or is.
    QString path = QDir::fromNativeSeparators(text.trimmed());
    // A relative path must not move the list, since Path() reads it against the listed folder.
    if (path.isEmpty() || QDir::isRelativePath(path))
        return;
    // "/data/pl" lists /data, and so does "/data/". "/data" lists itself when a folder is chosen,
    // but its parent "/" when a file is.
    const QString folder = path.endsWith(QLatin1Char('/')) || (mode == Mode::kChooseFolder && IsFolder(path))
                               ? path
                               : QFileInfo(path).absolutePath();
    // The root is set only when it changes, not at every key; a folder that does not exist leaves
    // the list where it was.
    if (IsFolder(folder) && entries->rootPath() != QDir::cleanPath(QFileInfo(folder).absoluteFilePath()))
        list->setRootIndex(entries->setRootPath(QDir::cleanPath(QFileInfo(folder).absoluteFilePath())));
}

void OVIX27_PathDialog::EntryActivated(const QModelIndex &index)
{
    const QString path = entries->filePath(index);
    if (entries->isDir(index)) {
        EnterFolder(path);
        return;
    }
    edit->setText(QDir::toNativeSeparators(path));
    accept();
}

// With /data listed, "a.toml" gives /data/a.toml and "../b" gives /b. Blanks at either end are
// dropped.
QString OVIX27_PathDialog::Path() const
{
    QString text = QDir::fromNativeSeparators(edit->text().trimmed());
    if (text.isEmpty())
        return {};
    // A name alone is in the folder the list shows.
    if (QDir::isRelativePath(text))
        text = QDir(entries->rootPath()).filePath(text);
    return QDir::cleanPath(QFileInfo(text).absoluteFilePath());
}

// isHidden() tells whether the label itself was hidden, so this also works while the dialog is not
// on the screen.
QString OVIX27_PathDialog::Problem() const { return problem->isHidden() ? QString() : problem->text(); }

void OVIX27_PathDialog::ShowProblem(const QString &text)
{
    problem->setText(text);
    problem->show();
}

void OVIX27_PathDialog::accept()
{
    const QString path = Path();
    if (path.isEmpty())
        return;
    const QString shown = QDir::toNativeSeparators(path);
    const Kind kind = KindOf(path);
    if (mode == Mode::kOpenFile) {
        switch (kind) {
        case Kind::kRegular: QDialog::accept(); return;
        // Open on a folder enters it, and the dialog stays.
        case Kind::kFolder: EnterFolder(path); return;
        case Kind::kMissing: ShowProblem(tr("%1 does not exist.").arg(shown)); return;
        case Kind::kLink: ShowProblem(tr("%1 is a link; pick the file it names.").arg(shown)); return;
        case Kind::kOther: ShowProblem(tr("%1 is not a regular file.").arg(shown)); return;
        }
        return;
    }
    // Asked before the kind is looked at, so that a link to a folder is taken. A link that leads
    // nowhere is refused below instead of being offered for making.
    if (IsFolder(path)) {
        QDialog::accept();
        return;
    }
    if (kind != Kind::kMissing) {
        ShowProblem(tr("%1 is not a folder.").arg(shown));
        return;
    }
    if (QMessageBox::question(this, windowTitle(), tr("%1 does not exist. Make it?").arg(shown),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::Yes)
        return;
    // mkpath also makes the missing parents.
    if (!QDir().mkpath(path)) {
        ShowProblem(tr("%1 could not be made.").arg(shown));
        return;
    }
    QDialog::accept();
}

QString OVIX27_PathDialog::AskOpenFile(QWidget *parent, const QString &title, const QString &start,
                                       const QStringList &nameFilters)
{
    OVIX27_PathDialog dialog(parent, Mode::kOpenFile, title, start, nameFilters);
    return dialog.exec() == QDialog::Accepted ? dialog.Path() : QString();
}

QString OVIX27_PathDialog::AskFolder(QWidget *parent, const QString &title, const QString &start)
{
    OVIX27_PathDialog dialog(parent, Mode::kChooseFolder, title, start);
    return dialog.exec() == QDialog::Accepted ? dialog.Path() : QString();
}
