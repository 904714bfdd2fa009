// The editor of the channel table's Input, Mode and Range cells: the lists
// of the window's LCH rows ("1" to "16"; "U", "R (I+)", "R (I-)"; the three
// ranges). A pick is taken at once; the model gets the list index.
#pragma once

#include <QStyledItemDelegate>

class OVIX27_SettingDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;
};
