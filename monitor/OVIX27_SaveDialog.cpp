#include "OVIX27_SaveDialog.h"

#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

OVIX27_SaveDialog::OVIX27_SaveDialog(QWidget *parent, const QString &proposed) : QDialog(parent)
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

void OVIX27_SaveDialog::accept()
{
    const QString path = Path();
    if (path.isEmpty())
        return;
    const QFileInfo info(path);
    if (info.isDir()) {
        problem->setText(tr("%1 is a folder; add a file name.").arg(QDir::toNativeSeparators(path)));
        problem->show();
        return;
    }
    if (info.exists() &&
        QMessageBox::question(this, tr("Record to"), tr("%1 exists. Replace it?").arg(QDir::toNativeSeparators(path)),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    QDialog::accept();
}

QString OVIX27_SaveDialog::Ask(QWidget *parent, const QString &proposed)
{
    OVIX27_SaveDialog dialog(parent, proposed);
    return dialog.exec() == QDialog::Accepted ? dialog.Path() : QString();
}
