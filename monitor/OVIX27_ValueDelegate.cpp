/*
 * Draws a table cell from the model's roles and keeps the laid-out text for the next paint.
 * paint() fills the background, looks up the cell's entry in laid, lays the text out again only if
 * text, width or font has changed, then places and draws it. The cache is mutable because paint()
 * is const.
 */
#include "OVIX27_ValueDelegate.h"

#include <QApplication>
#include <QBrush>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QTransform>

void OVIX27_ValueDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QVariant background = index.data(Qt::BackgroundRole);
    if (background.canConvert<QBrush>())
        painter->fillRect(option.rect, background.value<QBrush>());
    const QVariant foreground = index.data(Qt::ForegroundRole);
    const QVariant fontRole = index.data(Qt::FontRole);
    const QVariant alignmentRole = index.data(Qt::TextAlignmentRole);
    const QString text = index.data(Qt::DisplayRole).toString();
    // Tested after the background is filled, so an empty cell still shows its colour.
    if (text.isEmpty())
        return;
    const QStyle *style = option.widget ? option.widget->style() : QApplication::style();
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, option.widget) + 1;
    const QRect textRect = option.rect.adjusted(margin, 0, -margin, 0);
    const QFont font = fontRole.isValid() ? fontRole.value<QFont>() : painter->font();

    // The row fills the upper 32 bits and the column the lower: row 2, column 3 gives 2 *
    // 4294967296 + 3. A new entry holds an empty text, which never equals the non-empty one here,
    // so it is always laid out.
    Laid &cell = laid[(quint64(quint32(index.row())) << 32) | quint32(index.column())];
    if (cell.text != text || cell.room != textRect.width() || cell.font != font) {
        cell.text = text;
        cell.room = textRect.width();
        cell.font = font;
        cell.shown.setTextFormat(Qt::PlainText);
        cell.shown.setText(text);
        cell.shown.prepare(QTransform(), font);
        cell.size = cell.shown.size();
        // A number cut off at one end would read as another number: a
        // narrow column shows "…" instead.
        if (cell.size.width() > textRect.width()) {
            cell.shown.setText(QFontMetrics(font).elidedText(text, Qt::ElideRight, textRect.width()));
            cell.shown.prepare(QTransform(), font);
            cell.size = cell.shown.size();
        }
        ++layouts;
    }

    // With left 10, width 60 and a text 45 wide, right alignment gives x = 25 and centring 17.5.
    // Without a top or bottom flag the text is centred vertically. The point is the text's top
    // left corner, not its baseline.
    const int alignment = alignmentRole.isValid() ? alignmentRole.toInt() : int(Qt::AlignLeft | Qt::AlignVCenter);
    qreal x = textRect.left();
    if (alignment & Qt::AlignRight)
        x = textRect.left() + textRect.width() - cell.size.width();
    else if (alignment & Qt::AlignHCenter)
        x = textRect.left() + (textRect.width() - cell.size.width()) / 2;
    qreal y = textRect.top();
    if (alignment & Qt::AlignBottom)
        y = textRect.top() + textRect.height() - cell.size.height();
    else if (!(alignment & Qt::AlignTop))
        y = textRect.top() + (textRect.height() - cell.size.height()) / 2;
    painter->save();
    painter->setPen(foreground.canConvert<QBrush>() ? foreground.value<QBrush>().color()
                                                    : option.palette.color(QPalette::Text));
    painter->setFont(font);
    painter->drawStaticText(QPointF(x, y), cell.shown);
    painter->restore();
}
