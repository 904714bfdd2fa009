// The ticks of a value axis in the plot: the steps QCustomPlot chooses,
// labelled as an instrument shows numbers, in the unit's prefix that fits
// the axis ("0.5 mV", "1.2 kΩ") with the decimals the step needs.
#pragma once

#include <QString>

#include <qcustomplot.h>

class OVIX27_AxisTicker : public QCPAxisTicker
{
public:
    // "V", "Ω", or empty when the axis mixes units.
    void SetUnit(const QString &unit) { unit_ = unit.toStdString(); }
    const std::string &Unit() const { return unit_; }

    // The text of one tick on an axis over range with ticks step apart.
    QString Label(double tick, const QCPRange &range, double step) const;

protected:
    double getTickStep(const QCPRange &range) override;
    QString getTickLabel(double tick, const QLocale &locale, QChar formatChar, int precision) override;

private:
    std::string unit_ = "V";
    QCPRange range_;
    double step_ = 0;
};
