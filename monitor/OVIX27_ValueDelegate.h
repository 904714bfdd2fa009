// Paints the table's value cells: the text in the model's colours, font and
// alignment, "…" when it does not fit. Each cell's text is laid out once,
// when it changes, and kept as a QStaticText: a repaint of an unchanged
// cell draws the glyphs laid out before. The style's general item painting
// lays each text out three times on every paint.
#pragma once

#include <QFont>
#include <QHash>
#include <QSizeF>
#include <QStaticText>
#include <QString>
#include <QStyledItemDelegate>

class OVIX27_ValueDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // Texts laid out so far, for tests and benchmarks.
    int Layouts() const { return layouts; }

private:
    struct Laid {
        QString text;   // as the model gave it
        QFont font;
        int room = -1;  // the width it was laid out for
        QStaticText shown;  // the text, or its elided form
        QSizeF size;
    };
    // One entry a cell (row and column): the table has at most 16 rows of
    // six value columns.
    mutable QHash<quint64, Laid> laid;
    mutable int layouts = 0;
};
