// The dialog that asks where a recording goes: a path with completion from
// the file system, Save and Cancel, and a question before an existing file
// is replaced. Qt's own file dialog keeps its history and layout in a
// settings file of the user's; the test program keeps nothing, so it asks
// with this one.
#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;

class OVIX27_SaveDialog : public QDialog
{
    Q_OBJECT

public:
    OVIX27_SaveDialog(QWidget *parent, const QString &proposed);

    QString Path() const;
    QLineEdit *PathEdit() const { return edit; }

    // The chosen path, or empty when the operator cancels.
    static QString Ask(QWidget *parent, const QString &proposed);

    void accept() override;

private:
    QLineEdit *edit = nullptr;
    QLabel *problem = nullptr;
    QPushButton *save = nullptr;
};
