/*
 * Turns measured numbers and conversion frequencies into display text and puts up the plain
 * message box. FormatFrequency computes a rate and hands it to FormatValue, which answers the
 * special values first, rounds once to 15 digits and from then on only rearranges those digits as
 * text. Nothing here holds state between calls.
 */
#include "OVIX27_Display.h"

#include <QMessageBox>
#include <QWidget>

#include <charconv>
#include <cmath>

namespace {

constexpr int kDigits = 15;

QString StripFraction(QString fraction)
{
    while (fraction.endsWith(QLatin1Char('0')))
        fraction.chop(1);
    return fraction;
}

}  // namespace

QString FormatValue(long double value, const QLocale &locale)
{
    if (std::isnan(value))
        return QStringLiteral("NAN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
    // Catches negative zero as well, so no sign is shown for it.
    if (value == 0)
        return QStringLiteral("0");

    // "d.dddddddddddddde±x": the digits and the exponent after rounding, so
    // the notation is chosen on the rounded value (999999999999999.6 is 1E15).
    // std::to_chars, unlike printf, never follows the C library's locale.
    char buffer[64];
    // One digit before the point and kDigits - 1 after it: 0.00123 becomes 1.23000000000000e-03.
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, kDigits - 1);
    QString text = QString::fromLatin1(buffer, int(written.ptr - buffer));
    const bool negative = text.startsWith(QLatin1Char('-'));
    if (negative)
        text.remove(0, 1);
    const int ePos = text.indexOf(QLatin1Char('e'));
    const int exponent = text.mid(ePos + 1).toInt();
    const QString digits = text.left(1) + text.mid(2, ePos - 2);  // 15 digits, no point

    const QString point = locale.decimalPoint();
    QString result;
    if (exponent >= -5 && exponent < kDigits) {
        QString integer, fraction;
        if (exponent >= 0) {
            integer = digits.left(exponent + 1);
            fraction = digits.mid(exponent + 1);
        } else {
            integer = QStringLiteral("0");
            // Exponent -3 puts two zeros before the digits, so 0.00123 gets the fraction 00123
            // once its trailing zeros are gone.
            fraction = QString(-exponent - 1, QLatin1Char('0')) + digits;
        }
        fraction = StripFraction(fraction);
        result = fraction.isEmpty() ? integer : integer + point + fraction;
    } else {
        const QString fraction = StripFraction(digits.mid(1));
        result = digits.left(1);
        if (!fraction.isEmpty())
            result += point + fraction;
        result += QLatin1Char('E') + QString::number(exponent);
    }
    return negative ? QLatin1Char('-') + result : result;
}

QString FormatFrequency(int divider, const QLocale &locale)
{
    // Divider 2 gives 3750 and so 4000; divider 7 gives 13125 and so 1142.85714285714.
    const int32_t product = divider * 1875;
    return FormatValue(15000000.0L / static_cast<long double>(product), locale);
}

void ShowMessage(QWidget *parent, const QString &text, const QString &caption)
{
    // Without a parent there is no window to ask, so the box is shown.
    if (parent && parent->window()->property(kWindowGoneProperty).toBool())
        return;
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, parent);
    box.exec();
}
