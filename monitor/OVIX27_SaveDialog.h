// The dialog that asks where a recording goes: a path with completion from
// the file system, Save and Cancel. On Save it checks the path and the files
// that go with it (the raw value file): a folder, FIFO, device, socket or
// symbolic link is refused with a text in the dialog; one question names
// every file that exists before any is replaced; then `confirm` opens the
// files, and a failure shows in the dialog, which stays open. Qt's own file
// dialog keeps its history and layout in a settings file of the user's; the
// test program keeps nothing, so it asks with this one.
#pragma once

#include "OVIX27_OutputFile.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

class OVIX27_SaveDialog : public QDialog
{
    Q_OBJECT

public:
    // The files that go with a recording path (its raw value file), for
    // the checks and the question.
    using Companions = std::function<QStringList(const QString &path)>;
    // Opens the files once the operator has confirmed them; `checks` holds
    // what each path (the recording, then its companions) was when asked
    // about. An empty answer: opened; else the reason, shown in the dialog.
    using Confirm = std::function<QString(const QString &path, const std::vector<ovix::PathCheck> &checks)>;

    OVIX27_SaveDialog(QWidget *parent, const QString &proposed, Companions companions = {}, Confirm confirm = {});

    QString Path() const;
    QLineEdit *PathEdit() const { return edit; }
    QString Problem() const;  // the text shown under the path, or empty

    // The chosen path, or empty when the operator cancels.
    static QString Ask(QWidget *parent, const QString &proposed, Companions companions = {}, Confirm confirm = {});

    void accept() override;

private:
    void ShowProblem(const QString &text);

    QLineEdit *edit = nullptr;
    QLabel *problem = nullptr;
    QPushButton *save = nullptr;
    Companions companions;
    Confirm confirm;
};
