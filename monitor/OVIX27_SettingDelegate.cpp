/*
 * Edits a channel setting through a drop-down list whose index is the value exchanged with the
 * model. createEditor() fills the list by column, setEditorData() selects the model's index, and a
 * pick sends the new index back through setModelData() before the editor closes.
 */
#include "OVIX27_SettingDelegate.h"

#include "OVIX27_ChannelTableModel.h"
#include "OVIX27_Codes.h"

#include <QComboBox>

QWidget *OVIX27_SettingDelegate::createEditor(QWidget *parent, const QStyleOptionViewItem &, const QModelIndex &index) const
{
    auto *box = new QComboBox(parent);
    box->setObjectName(QStringLiteral("ChannelSettingEditor"));
    switch (index.column()) {
    case OVIX27_ChannelTableModel::InputColumn:
        for (int i = 1; i <= 16; ++i)
            box->addItem(QString::number(i));
        break;
    case OVIX27_ChannelTableModel::ModeColumn:
        for (const char *item : ovix::kModeItems)
            box->addItem(QString::fromLatin1(item));
        break;
    default:
        for (const char *item : ovix::kRangeItems)
            box->addItem(QString::fromLatin1(item));
        break;
    }
    // The operator's pick is the edit: taken at once, the editor closed.
    connect(box, &QComboBox::activated, this, [this, box] {
        // commitData must come before closeEditor, while the box still exists to be read.
        // activated comes from the user's pick, not from setCurrentIndex(), so loading the editor
        // commits nothing. The cast is needed because createEditor() is const and the signals are
        // not.
        auto *self = const_cast<OVIX27_SettingDelegate *>(this);
        emit self->commitData(box);
        emit self->closeEditor(box);
    });
    return box;
}

void OVIX27_SettingDelegate::setEditorData(QWidget *editor, const QModelIndex &index) const
{
    if (auto *box = qobject_cast<QComboBox *>(editor))
        box->setCurrentIndex(index.data(Qt::EditRole).toInt());
}

void OVIX27_SettingDelegate::setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const
{
    if (auto *box = qobject_cast<QComboBox *>(editor))
        model->setData(index, box->currentIndex(), Qt::EditRole);
}
