// What the window and the worker show: numbers in the value text format and
// the plain message box.
#pragma once

#include <QLocale>
#include <QString>

class QWidget;

// General format with up to 15 significant digits, trailing zeros dropped:
// fixed notation when the value, rounded to 15 digits, is at least 0.00001 in
// magnitude and has at most 15 integer digits; otherwise a mantissa, "E" and
// the exponent ("1.5E20", "1E-6"). The decimal separator is the locale's.
QString FormatValue(long double value, const QLocale &locale = QLocale());

// The conversion frequency that a divider gives, 15 000 000 / (divider × 1875),
// formed with a 64-bit mantissa before it is formatted.
QString FormatFrequency(int divider, const QLocale &locale = QLocale());

// Modal box with a text, a caption, an OK button and no icon. Not shown
// when the parent's window has the property kWindowGoneProperty set (its
// platform window was destroyed from outside, so nobody would see it).
void ShowMessage(QWidget *parent, const QString &text, const QString &caption);
inline constexpr char kWindowGoneProperty[] = "ovixWindowGone";
