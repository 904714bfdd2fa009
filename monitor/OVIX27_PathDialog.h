// The dialogs that ask for a plan file to open and for the folder a report
// goes into: a path with completion from the file system and the folder's
// entries listed under it (a double-click enters a folder or takes a file).
// Like the recording's save dialog, they keep nothing: Qt's own file dialog
// writes its history and layout into a settings file of the user's.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

class QFileSystemModel;
class QLabel;
class QLineEdit;
class QListView;
class QModelIndex;
class QPushButton;

class OVIX27_PathDialog : public QDialog
{
    Q_OBJECT

public:
    enum class Mode {
        kOpenFile,     // an existing regular file: no folder, link, FIFO or device
        kChooseFolder  // an existing folder, or a new one made on request
    };

    OVIX27_PathDialog(QWidget *parent, Mode mode, const QString &title, const QString &start,
                      const QStringList &nameFilters = {});

    QString Path() const;
    QLineEdit *PathEdit() const { return edit; }
    QListView *EntryList() const { return list; }
    QString Problem() const;  // what was refused last; empty: nothing
    // Lists this folder's entries and puts it into the path.
    void EnterFolder(const QString &folder);

    void accept() override;

    // The chosen path, or empty when the operator cancels.
    static QString AskOpenFile(QWidget *parent, const QString &title, const QString &start,
                               const QStringList &nameFilters);
    static QString AskFolder(QWidget *parent, const QString &title, const QString &start);

private:
    void ShowProblem(const QString &text);
    void EntryActivated(const QModelIndex &index);
    void FollowTypedFolder(const QString &text);

    Mode mode;
    QLineEdit *edit = nullptr;
    QListView *list = nullptr;
    QFileSystemModel *entries = nullptr;
    QLabel *problem = nullptr;
    QPushButton *ok = nullptr;
};
