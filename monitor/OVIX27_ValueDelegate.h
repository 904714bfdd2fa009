// Paints the table's value cells: the text once, in the model's colours,
// font and alignment, "…" when it does not fit. The style's general item
// painting lays each text out three times, the larger part of a 16-channel
// block's repaint.
#pragma once

#include <QStyledItemDelegate>

class OVIX27_ValueDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};
