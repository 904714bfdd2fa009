/*
 * Labels axis ticks with the range and step kept from the last getTickStep call, which therefore
 * has to come before getTickLabel.
 */
#include "OVIX27_AxisTicker.h"

#include "OVIX27_Format.h"

#include <algorithm>
#include <cmath>

QString OVIX27_AxisTicker::Label(double tick, const QCPRange &range, double step) const
{
    // The end farther from zero sets the scale for every label: a range of -5 to 2 gives 5.
    const double scale = std::max(std::fabs(range.lower), std::fabs(range.upper));
    return QString::fromStdString(ovix::TickText(tick, scale, step, unit_.c_str()));
}

double OVIX27_AxisTicker::getTickStep(const QCPRange &range)
{
    // Remembered for the labels, which QCustomPlot asks for one by one.
    range_ = range;
    step_ = QCPAxisTicker::getTickStep(range);
    return step_;
}

QString OVIX27_AxisTicker::getTickLabel(double tick, const QLocale &locale, QChar, int)
{
    QString text = Label(tick, range_, step_);
    const QString point = locale.decimalPoint();
    if (point != QLatin1String("."))
        text.replace(QLatin1Char('.'), point);
    return text;
}
