/*
 * Asks for a file path in a modal dialog and reports Accepted only after the path has passed the
 * checks and the callback raised no objection. Ask() builds and runs the dialog; Save leads to
 * accept(), which resolves the text with Path(), looks at that path and its companions, asks once
 * about existing files and then hands the path and the checks to confirm. Each refusal returns
 * before QDialog::accept(), so the dialog stays open with the typed text, and the next edit hides
 * the old problem text.
 */
#include "OVIX27_SaveDialog.h"

#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

OVIX27_SaveDialog::OVIX27_SaveDialog(QWidget *parent, const QString &proposed, Companions companionFiles,
                                     Confirm confirmFiles)
    : QDialog(parent), companions(std::move(companionFiles)), confirm(std::move(confirmFiles))
{
    setWindowTitle(tr("Record to"));
    auto *label = new QLabel(tr("File (CSV):"));
    edit = new QLineEdit(QDir::toNativeSeparators(proposed));
    edit->setObjectName(QStringLiteral("RecordPathEdit"));
    edit->setMinimumWidth(edit->fontMetrics().horizontalAdvance(QLatin1Char('x')) * 60);
    label->setBuddy(edit);
    auto *files = new QFileSystemModel(this);
    files->setRootPath(QString());
    auto *completer = new QCompleter(files, this);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    edit->setCompleter(completer);
    // The name is selected, so typing replaces it and keeps the folder.
    const int nameAt = edit->text().lastIndexOf(QDir::separator()) + 1;
    // For "/data/OVX-0001.csv" the last separator is at 5, so nameAt is 6 and the 12 characters of
    // the name are selected. Without a separator lastIndexOf gives -1, nameAt is 0 and the whole
    // text is selected.
    edit->setSelection(nameAt, int(edit->text().size()) - nameAt);

    problem = new QLabel;
    problem->setObjectName(QStringLiteral("RecordPathProblem"));
    problem->setWordWrap(true);
    problem->hide();

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    save = buttons->button(QDialogButtonBox::Save);
    connect(buttons, &QDialogButtonBox::accepted, this, &OVIX27_SaveDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &OVIX27_SaveDialog::reject);
    connect(edit, &QLineEdit::textChanged, this, [this](const QString &text) {
        save->setEnabled(!text.trimmed().isEmpty());
        problem->hide();
    });

    // The layout makes the dialog the parent of the widgets created without one, so edit, problem
    // and save live as long as the dialog.
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(edit);
    layout->addWidget(problem);
    layout->addWidget(buttons);
}

QString OVIX27_SaveDialog::Path() const
{
    const QString text = QDir::fromNativeSeparators(edit->text().trimmed());
    return text.isEmpty() ? QString() : QFileInfo(text).absoluteFilePath();
}

QString OVIX27_SaveDialog::Problem() const
{
    // isVisibleTo() asks whether the label was hidden explicitly; isVisible() would also be false
    // while the dialog itself is not on screen.
    return problem->isVisibleTo(this) ? problem->text() : QString();
}

void OVIX27_SaveDialog::ShowProblem(const QString &text)
{
    problem->setText(text);
    problem->show();
}

void OVIX27_SaveDialog::accept()
{
    const QString path = Path();
    if (path.isEmpty())
        return;
    // isDir() follows links, so a link to a folder is left to CheckPath below.
    if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink()) {
        ShowProblem(tr("%1 is a folder; add a file name.").arg(QDir::toNativeSeparators(path)));
        return;
    }
    QStringList paths{path};
    if (companions)
        paths += companions(path);
    // Every file is looked at (lstat, no open) before the question, and
    // only regular files pass.
    std::vector<ovix::PathCheck> checks;
    QStringList existing;
    for (const QString &file : paths) {
        // The checks keep the order of paths, the recording first; confirm relies on it.
        checks.push_back(ovix::CheckPath(QFile::encodeName(file).toStdString()));
        const ovix::PathCheck &check = checks.back();
        if (check.kind == ovix::PathCheck::kRefused) {
            ShowProblem(QString::fromStdString(check.problem));
            return;
        }
        if (check.kind == ovix::PathCheck::kRegular)
            existing << QDir::toNativeSeparators(file);
    }
    if (!existing.isEmpty()) {
        const QString question = existing.size() == 1
                                     ? tr("%1 exists. Replace it?").arg(existing.first())
                                     : tr("These files exist:\n%1\nReplace them?").arg(existing.join(QLatin1Char('\n')));
        // No is the default button, so a stray Enter replaces nothing.
        if (QMessageBox::question(this, tr("Record to"), question, QMessageBox::Yes | QMessageBox::No,
                                  QMessageBox::No) != QMessageBox::Yes)
            return;
    }
    if (confirm) {
        const QString failed = confirm(path, checks);
        if (!failed.isEmpty()) {
            ShowProblem(failed);
            return;
        }
    }
    QDialog::accept();
}

QString OVIX27_SaveDialog::Ask(QWidget *parent, const QString &proposed, Companions companions, Confirm confirm)
{
    OVIX27_SaveDialog dialog(parent, proposed, std::move(companions), std::move(confirm));
    return dialog.exec() == QDialog::Accepted ? dialog.Path() : QString();
}
